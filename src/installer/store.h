// The engine's store inside the target: state, journal and backups. Its JSON
// files are written so that no reader ever sees half of one.
#pragma once

#include <filesystem>
#include <optional>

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

// The JSON content of a file; nothing when `path` is not a file.
std::optional<Json> read_json(const fs::path& path);

// The InstallState of a target, or nothing before the first install.
std::optional<Json> read_state(const fs::path& target);

// record[key], or MissingKeyError when a store record lacks it.
const Json& require(const Json& record, const char* key);

}  // namespace olva::package_install
