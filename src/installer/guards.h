// The guards around the engine's file work: no running SOLIDWORKS, one
// operation per target at a time, and finding the one installation.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace olva::package_install {

namespace fs = std::filesystem;

// Refuses while a process named SLDWORKS.exe (any letter case) runs; never
// ends a process.
void ensure_stopped();

// "Local\OLVA_UKR_" + SHA-256 of the target's text, lower-cased.
std::string lock_name(const fs::path& target);

// Holds the target's lock for its lifetime; refused at once when another
// holder (of this or any process, this thread included) has it.
class TargetLock {
 public:
  explicit TargetLock(const fs::path& target);
  TargetLock(const TargetLock&) = delete;
  TargetLock& operator=(const TargetLock&) = delete;

 private:
  std::unique_ptr<platform::NamedLock> held_;
};

// Runs `work` under the target's lock.
template <class Work>
decltype(auto) target_lock(const fs::path& target, Work&& work) {
  TargetLock lock(target);
  return work();
}

// The target of the single registered installation (of build `version`
// when given).
fs::path locate(const std::optional<std::string>& version = std::nullopt);

}  // namespace olva::package_install
