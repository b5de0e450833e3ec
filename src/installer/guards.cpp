/*
 * Decides whether work on an installation may begin, and on which one. Process names are compared
 * to refuse while the application runs, and a named lock derived from the target's path keeps a
 * second operation out. The search reads both registry views into one map keyed by lower-cased
 * path and accepts the result only when a single entry remains. Refusals are thrown as
 * ValidationError.
 */
#include "installer/guards.h"

#include <map>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/hashing.h"
#include "base/text.h"
#include "installer/target.h"
#include "pe/pe_resources.h"

namespace olva::package_install {
namespace {

// The fallback keeps one undecodable process or key name from ending the whole scan with an
// exception.
std::string lowered(const std::string& name) {
  try {
    return text::to_lower(name);
  } catch (const DecodingError&) {
    // A name that is not text cannot be the one we look for.
    return text::ascii_lower(name);
  }
}

// One view's installations: the targets of its "SOLIDWORKS ..." keys that
// qualify, skipping the ones that are missing or broken.
void collect_targets(platform::View view, const std::optional<std::string>& version,
                     std::map<std::string, fs::path>& found) {
  std::vector<std::string> names;
  try {
    names = platform::registry_subkeys(platform::Hive::local_machine, view, "SOFTWARE\\SolidWorks");
  } catch (const OsError&) {
    // A view whose key cannot be read adds nothing, and the other view can still supply the
    // installation.
    return;
  }
  for (const std::string& name : names) {
    // The trailing space matters: "SOLIDWORKS 2024" passes, while a bare "SolidWorks" does not.
    if (!lowered(name).starts_with("solidworks ")) continue;
    try {
      const platform::RegistryValue folder =
          platform::registry_value(platform::Hive::local_machine, view,
                                   "SOFTWARE\\SolidWorks\\" + name + "\\Setup", "SolidWorks Folder");
      if (folder.type != platform::RegistryType::sz &&
          folder.type != platform::RegistryType::expand_sz) {
        continue;
      }
      const fs::path target = normalize_target(files::path_from_text(folder.text));
      // Without a requested version the executable's version is not read here, and every
      // normalized target counts.
      if (version &&
          pe::file_version(installation_folder(target) / APPLICATION_EXE) != *version) {
        continue;
      }
      // The same installation under two names or in both views counts once.
      found.emplace(lowered(files::path_text(target)), target);
    } catch (const OsError&) {
    } catch (const ValidationError&) {
    }
  }
}

}  // namespace

void ensure_stopped() {
  for (const std::string& name : platform::process_names()) {
    if (lowered(name) == "sldworks.exe") {
      throw ValidationError(std::string(SOLIDWORKS_RUNNING) +
                            ". Close it before installing, updating, restoring or "
                            "recovering; no process will be terminated.");
    }
  }
}

std::string lock_name(const fs::path& target) {
  // Lower-casing first gives two spellings of one path that differ only in letter case the same
  // digest, and so the same lock.
  return "Local\\OLVA_UKR_" + sha256_hex(lowered(files::path_text(target)));
}

TargetLock::TargetLock(const fs::path& target)
    : held_(platform::try_lock(lock_name(target), target)) {
  if (!held_) throw ValidationError("Another installer operation is using this installation");
}

fs::path locate(const std::optional<std::string>& version) {
  std::map<std::string, fs::path> found;
  collect_targets(platform::View::view64, version, found);
  collect_targets(platform::View::view32, version, found);
  // None and several are both refused, since picking one of several could change the wrong
  // installation. Two keys that lead to the same folder have already become one entry.
  if (found.size() != 1) {
    throw ValidationError("Expected one matching installation, found " +
                          std::to_string(found.size()) + "; use --target");
  }
  return found.begin()->second;
}

}  // namespace olva::package_install
