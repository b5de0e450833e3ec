// Journaled transactions: whole-file replacements below a target that all
// take effect together with the new InstallState, or are all undone, also
// across a crash (any later process recovers from the journal).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace olva::package_install {

namespace fs = std::filesystem;

// Relative payload path → bytes (or SHA-256, or backup path), in the order
// the caller gave them; results list paths in that order.
using FileMap = nlohmann::ordered_map<std::string, std::string>;
// Relative payload path → the complete new content of that file, in the
// caller's order. The bytes stay where the caller keeps them for the call
// (a pack's payload, say), so that a large pack is held once.
using Contents = nlohmann::ordered_map<std::string, std::string_view>;
// Receives the backup made for each path (relative to the target, forward
// slashes) and returns the InstallState to commit.
using MakeState = std::function<Json(const FileMap& backups)>;

// Refuses unless SLDWORKS.exe of the target has exactly this file version
// and SHA-256.
void check_application(const fs::path& target, const Json& version, const Json& checksum);

// Writes `data` to `scratch` (exclusively, forced to disk) and renames it
// over `destination`, retrying a rename that another program's open handle
// refused.
void replace_payload(const fs::path& destination, std::string_view data, const fs::path& scratch);

// Runs one transaction; returns {transaction_id, backup, changed_files}.
Json transact(const fs::path& target, const Contents& desired, const FileMap& expected_current,
              const std::optional<Json>& old_state, const MakeState& make_state,
              const std::string& version, const std::string& checksum);

// Completes or rolls back a pending transaction: {recovered: false}, or
// {recovered: true, transaction_id, phase}.
Json recover(const fs::path& target);

// Removes from a committed transaction's backup folder all that `state`
// does not reference; a folder that was never made holds nothing to remove.
// Never throws for a file-system failure.
void prune_backups(const fs::path& target, const fs::path& folder, const Json& state);

// Tests may watch every step of a transaction or recovery that changes the
// file system, just before it happens, and make it fail by throwing (a
// refused rename, a failed write) or stop the process there. The steps:
// "backup.write", "journal.write", "scratch.write", "rename" (the path is
// the destination), "state.write", "state.remove", "journal.remove",
// "prune.remove". Besides them, and changing nothing, "folder.sync" (the
// path is the folder) comes just before the entries of a folder are forced
// to disk because a later step relies on them. Empty: no hook.
using StepHook = std::function<void(const std::string& step, const fs::path& path)>;
void set_step_hook_for_tests(StepHook hook);

}  // namespace olva::package_install
