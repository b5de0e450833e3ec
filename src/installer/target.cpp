/*
 * Turns a given folder into the lang/english target and joins relative paths from records below a
 * root. safe_path works in two stages: it first refuses by spelling alone, then resolves links and
 * checks where the path really leads. Both stages are needed, as a harmless-looking name can still
 * be a link to somewhere else.
 */
#include "installer/target.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/hashing.h"
#include "base/text.h"

namespace olva::package_install {
namespace {

std::string lowered_name(const fs::path& path) {
  return text::to_lower(files::path_text(path.filename()));
}

}  // namespace

fs::path normalize_target(const fs::path& path) {
  const fs::path resolved = files::resolved(path);
  // With SLDWORKS.exe in /opt/SW the candidate is /opt/SW/lang/english; without it the given
  // folder must itself be that target.
  const fs::path candidate =
      files::is_file(resolved / APPLICATION_EXE) ? resolved / "lang" / "english" : resolved;
  if (lowered_name(candidate) != "english" || lowered_name(candidate.parent_path()) != "lang") {
    throw ValidationError("Expected a SOLIDWORKS installation or its lang/english folder");
  }
  // A target given directly has not been tested for its executable yet, so it is looked for here
  // in either case.
  if (!files::is_file(installation_folder(candidate) / APPLICATION_EXE) ||
      !files::is_file(candidate / CORE_RESOURCE)) {
    throw ValidationError("SOLIDWORKS executable or core language resource is missing");
  }
  return candidate;
}

fs::path installation_folder(const fs::path& target) { return target.parent_path().parent_path(); }

fs::path safe_path(const fs::path& root, const Json& value) {
  if (!value.is_string()) throw ValidationError("Invalid relative path: " + json::line(value));
  const std::string& shown = value.get_ref<const std::string&>();
  const std::string_view relative = shown;
  // The split below knows only "/", but Windows also treats a backslash as a separator and a colon
  // as a drive or stream mark, so "a\..\b" would pass as one component.
  if (relative.find_first_of("\\:") != std::string_view::npos) {
    throw ValidationError("Invalid relative path: " + shown);
  }
  std::vector<std::string_view> components;
  for (std::size_t start = 0;;) {
    const std::size_t slash = relative.find('/', start);
    // For "a/b" this takes "a", then starts at 2 and finds no slash; the huge length is cut to the
    // rest, "b".
    components.push_back(relative.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  bool unsafe = relative.empty() || relative.front() == '/';
  for (std::string_view part : components) {
    // An empty component is a doubled, leading or trailing slash.
    unsafe = unsafe || part.empty() || part == "." || part == ".." || part.back() == ' ' ||
             part.back() == '.';
  }
  if (unsafe) throw ValidationError("Unsafe relative path: " + shown);

  const fs::path resolved_root = files::resolved(root);
  fs::path joined = resolved_root;
  for (std::string_view part : components) joined /= files::path_from_text(part);
  // The caller gets the path that was checked, with its links resolved,
  // not the one whose links the check looked through.
  const fs::path checked = files::resolved(joined);
  if (!files::strictly_inside(checked, resolved_root)) {
    throw ValidationError("Path escapes its root: " + shown);
  }
  return checked;
}

bool file_has_sha256(const fs::path& path, std::initializer_list<Json> digests) {
  if (!files::is_file(path)) return false;
  const Json actual = sha256_file(path);
  return std::find(digests.begin(), digests.end(), actual) != digests.end();
}

}  // namespace olva::package_install
