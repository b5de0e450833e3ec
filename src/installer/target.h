// The target of every engine operation: the lang/english folder of one
// installation, and the checked relative paths below it.
#pragma once

#include <filesystem>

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

}  // namespace olva::package_install
