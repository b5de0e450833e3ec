// The engine's store inside the target: state, journal and backups. Its JSON
// files are written so that no reader ever sees half of one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace olva::package_install {

namespace fs = std::filesystem;

inline constexpr const char* STORE = ".olva-ukr";
inline constexpr const char* TOOL = "olva-ukr";
inline constexpr int SCHEMA_VERSION = 1;

fs::path state_path(const fs::path& target);
fs::path journal_path(const fs::path& target);

// Writes `value` (two-space indentation, LF, final line end) through a
// temporary sibling forced to disk and one rename over `path`.
void atomic_json(const fs::path& path, const Json& value);

// The JSON content of a file; nothing when `path` is missing or is no file
// (a folder). Any other failure to look at it is an OsError.
std::optional<Json> read_json(const fs::path& path);

// Refuses an InstallState that an operation could not rely on: an unknown
// format (ValidationError "Unknown installer state format"), a missing key
// (MissingKeyError) or a value of the wrong kind (TypeError). An active
// state must also name its build, its pack and its files, each file with
// its path, both digests and its original backup; an inactive one keeps
// whatever else it holds unchecked, as nothing reads it.
void check_state(const Json& state);

// The InstallState of a target, checked, or nothing before the first install.
std::optional<Json> read_state(const fs::path& target);

// Whether anything (a file or not) exists at the journal's name.
bool journal_pending(const fs::path& target);

// Whether a state read by read_state has a pack installed.
bool is_active(const std::optional<Json>& state);

// One item of an active InstallState's `files`, its paths checked below
// the target.
struct ManagedFile {
  std::string path;  // relative payload path
  fs::path file;     // the file itself
  std::string original_sha256;
  std::string installed_sha256;
  Json original_backup;  // as recorded: relative to the target
  fs::path backup;       // the original backup itself
};

// The files a state read by read_state manages, in its order: none unless
// it is active. A path that breaks the path rules fails as safe_path does.
std::vector<ManagedFile> managed_files(const fs::path& target, const std::optional<Json>& state);

// record[key], or MissingKeyError when a store record lacks it.
const Json& require(const Json& record, const char* key);
// The same, and TypeError unless it is a text.
const std::string& require_text(const Json& record, const char* key);

}  // namespace olva::package_install
