// What a target holds now: the build, the installed pack, the integrity of
// the managed files and their backups, and whether recovery is pending.
#pragma once

#include <filesystem>

#include "base/json.h"

namespace olva::package_install {

// The InstallationStatus record. Changes nothing and takes no lock.
Json status(const std::filesystem::path& target);

}  // namespace olva::package_install
