// The three operations a user asks of the engine. Each checks everything
// first and then changes the language files in one journaled transaction;
// each can run dry, making every check and changing nothing. Callers hold
// the target lock.
#pragma once

#include <filesystem>

#include "base/json.h"
#include "installer/transaction.h"

namespace olva::package_install {

namespace fs = std::filesystem;

// `package` is the manifest and `payload` the bytes by path, as
// load_package returned them.
Json install(const fs::path& target, const Json& package, const FileMap& payload,
             bool dry_run = false);
Json update(const fs::path& target, const Json& package, const FileMap& payload,
            bool dry_run = false);
Json restore(const fs::path& target, bool dry_run = false);

}  // namespace olva::package_install
