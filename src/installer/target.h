// The target of every engine operation: the lang/english folder of one
// installation, and the checked relative paths below it.
#pragma once

#include <filesystem>
#include <initializer_list>

#include "base/json.h"

namespace olva::package_install {

namespace fs = std::filesystem;

inline constexpr const char* APPLICATION_EXE = "SLDWORKS.exe";
inline constexpr const char* CORE_RESOURCE = "sldresu.dll";

// The target for an installation folder or its lang/english folder; refuses
// anything else with a ValidationError.
fs::path normalize_target(const fs::path& path);

// The installation folder of a target (its grandparent).
fs::path installation_folder(const fs::path& target);

// `root` joined with a checked relative path (forward slashes, no "." or
// ".." components, nothing that leaves `root` through links). The relative
// path comes from packs and store records, so it may be any JSON value.
fs::path safe_path(const fs::path& root, const Json& relative);

// Whether `path` is a file whose SHA-256 is one of `digests` (texts; any
// other value matches nothing). An absent file answers false; one that
// cannot be examined or read is an OsError.
bool file_has_sha256(const fs::path& path, std::initializer_list<Json> digests);

}  // namespace olva::package_install
