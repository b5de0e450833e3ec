// A language pack built from a translation project: every file of the
// working copy that differs from the baseline becomes a payload, with the
// build identity of the source manifest. The result is written only after
// the engine's own pack loader has accepted it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"

namespace olva::language_pack {

namespace fs = std::filesystem;

// Writes the pack (by default `<project>/dist/<application version>-<package
// id>.olva-lang.zip`) and its `.sha256` sidecar, neither over an existing
// file, and returns package, sha256, package_id, application_version, files
// (the changed paths) and bytes (their total size). Refused with
// ValidationError, writing nothing: a package id that is not 20 lowercase
// hexadecimal digits, a working copy that does not hold exactly the
// baseline's files or changes none of them, a changed file that a pack
// cannot carry, and a pack that the loader refuses.
Json build(const fs::path& project, const std::string& package_id,
           const std::optional<fs::path>& output = std::nullopt);

}  // namespace olva::language_pack
