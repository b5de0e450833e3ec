#include "installer/store.h"

#include <system_error>

#include "base/errors.h"
#include "base/files.h"
#include "diagnostics/desktop_diagnostics.h"

namespace olva::package_install {

namespace diagnostics = desktop_diagnostics;

fs::path state_path(const fs::path& target) { return target / STORE / "state.json"; }

fs::path journal_path(const fs::path& target) { return target / STORE / "transaction.json"; }

void atomic_json(const fs::path& path, const Json& value) {
  diagnostics::event("state.write", {{"path", files::path_text(path)}});
  os_call([&] { fs::create_directories(path.parent_path()); });
  files::write_atomic(path, json::pretty(value), [](const std::exception& cleanup_error) {
    diagnostics::failure(cleanup_error, "state.temporary_cleanup_warning");
  });
}

std::optional<Json> read_json(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  return json::parse(files::read_bytes(path));
}

std::optional<Json> read_state(const fs::path& target) {
  std::optional<Json> state = read_json(state_path(target));
  if (!state) return std::nullopt;
  // The number 1 in any JSON spelling (1 or 1.0), never true or "1".
  const auto is_one = [](const Json& value) { return value.is_number() && value == 1; };
  if (!state->is_object() || state->value("tool", Json()) != TOOL ||
      !is_one(state->value("schema_version", Json()))) {
    throw ValidationError("Unknown installer state format");
  }
  return state;
}

const Json& require(const Json& record, const char* key) {
  if (!record.is_object() || !record.contains(key)) {
    throw MissingKeyError(std::string("Missing key in installer record: ") + key);
  }
  return record.at(key);
}

}  // namespace olva::package_install
