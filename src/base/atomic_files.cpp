// Temporary siblings and the write-then-replace built on them: the one part
// of the file helpers that needs the random source, kept apart so that the
// rest builds with the standard library and the system alone.
#include "base/files.h"
#include "base/hashing.h"

namespace olva::files {

fs::path temporary_sibling(const fs::path& path, std::string_view suffix) {
  fs::path name = path.filename();
  name += fs::path(path_from_text("." + Uuid::v4().hex() + "." + std::string(suffix)));
  return path.parent_path() / name;
}

void write_atomic(const fs::path& path, std::string_view bytes,
                  const std::function<void(const std::exception&)>& on_cleanup_failure) {
  const fs::path temporary = temporary_sibling(path);
  std::exception_ptr failure;
  try {
    write_new_durable(temporary, bytes);
    replace(temporary, path);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    remove_if_exists(temporary);
  } catch (const std::exception& cleanup_error) {
    if (on_cleanup_failure) on_cleanup_failure(cleanup_error);
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace olva::files
