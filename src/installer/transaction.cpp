/*
 * Replaces a set of files below a target as one unit, using an on-disk journal so that a later run
 * can finish or undo interrupted work. transact copies and syncs the originals, writes a
 * "prepared" journal, replaces the files one by one, writes the new state, marks the journal
 * "committed" and removes it. If a step after the journal fails, it calls recover, which reads the
 * journal back and lets its phase decide between completing and rolling back. Pruning of backups
 * comes last, once no journal names them. Writes, renames and removals announce themselves through
 * step, whose hook is the only state shared between calls.
 */
#include "installer/transaction.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/hashing.h"
#include "diagnostics/desktop_diagnostics.h"
#include "installer/guards.h"
#include "installer/store.h"
#include "installer/target.h"
#include "pe/pe_resources.h"

namespace olva::package_install {
namespace {

namespace diagnostics = desktop_diagnostics;

// Guards step_hook, and is held only while the hook is copied or set.
std::mutex hook_mutex;
StepHook step_hook;

void step(const std::string& name, const fs::path& path) {
  // The hook is copied under the lock and called after its release, because a hook that called
  // set_step_hook_for_tests would otherwise block on a mutex its own thread holds.
  StepHook hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = step_hook;
  }
  if (hook) hook(name, path);
}

// The step is announced first, so a hook that throws leaves the file at this path as it was.
void write_json_step(const std::string& name, const fs::path& path, const Json& value) {
  step(name, path);
  atomic_json(path, value);
}

void remove_step(const std::string& name, const fs::path& path) {
  step(name, path);
  files::remove_if_exists(path);
}

void sync_step(const fs::path& folder) {
  step("folder.sync", folder);
  files::sync_folder(folder);
}

// A state or journal removed for good: after a power loss it must not come
// back to describe files that have moved on.
void remove_durably(const std::string& name, const fs::path& path) {
  remove_step(name, path);
  // Removing a file changes the entries of its parent folder, so the parent is what must reach the
  // disk.
  sync_step(path.parent_path());
}

// Gives recover a printable path for its messages. Values that are not strings take the json::line
// branch, since get<std::string> would throw a type error on them.
std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : json::line(value);
}

// The reference points into the map, so the map must outlive it unchanged. A missing key throws,
// so a file without an expected checksum is never replaced.
const std::string& lookup(const FileMap& map, const std::string& key) {
  const auto found = map.find(key);
  if (found == map.end()) throw MissingKeyError("Missing expected checksum for " + key);
  return found->second;
}

}  // namespace

void set_step_hook_for_tests(StepHook hook) {
  std::lock_guard lock(hook_mutex);
  step_hook = std::move(hook);
}

void check_application(const fs::path& target, const Json& version, const Json& checksum) {
  const fs::path application = installation_folder(target) / APPLICATION_EXE;
  const std::optional<std::string> found = pe::file_version(application);
  // The version is tested first, so a mismatch skips the hashing. Both sides are compared as JSON,
  // so a journal value of the wrong type counts as a mismatch and raises no type error.
  if (!found || Json(*found) != version || Json(pe::sha256(application)) != checksum) {
    throw ValidationError("The installed SOLIDWORKS build does not match this package");
  }
}

void replace_payload(const fs::path& destination, std::string_view data, const fs::path& scratch) {
  const Json details = {{"destination", files::path_text(destination)},
                        {"scratch", files::path_text(scratch)},
                        {"bytes", data.size()}};
  diagnostics::phase("resource.replace", details, [&] {
    files::create_folders(scratch.parent_path());
    step("scratch.write", scratch);
    // Kept outside the retry loop: the write is exclusive, so a second attempt would collide with
    // the scratch file of the first. The destination is not touched until these bytes are
    // complete.
    files::write_new_durable(scratch, data);
    for (int attempt = 1;; ++attempt) {
      try {
        // Announced inside the try block, so an OsError thrown by a hook is handled just like a
        // refused rename.
        step("rename", destination);
        files::replace(scratch, destination);
        return;
      } catch (OsError& error) {
        // At most three renames are tried, with waits of 200 ms after the first and 400 ms after
        // the second, so 600 ms in all. An error that is not a sharing error is passed on at once.
        if (attempt == 3 || !diagnostics::sharing_error(error, destination)) throw;
        diagnostics::failure(error, "resource.sharing_retry",
                             {{"attempt", attempt}, {"destination", files::path_text(destination)}});
        std::this_thread::sleep_for(std::chrono::milliseconds(attempt == 1 ? 200 : 400));
      }
    }
  });
}

// A failure before the journal is written leaves the target's own files untouched and needs no
// recovery, though part of a backup folder may remain.
Json transact(const fs::path& target, const Contents& desired, const FileMap& expected_current,
              const std::optional<Json>& old_state, const MakeState& make_state,
              const std::string& version, const std::string& checksum) {
  return diagnostics::phase("transaction", [&] {
    ensure_stopped();
    const std::string id = Uuid::v4().hex();
    const std::string backup_relative = std::string(STORE) + "/backups/" + id;
    const fs::path backup_folder = target / STORE / "backups" / id;
    diagnostics::event("transaction.created", {{"transaction_id", id},
                                               {"target", files::path_text(target)},
                                               {"version", version},
                                               {"file_count", desired.size()},
                                               {"backup", files::path_text(backup_folder)}});

    // Backups and replacements go in code-point order of the paths.
    std::vector<std::string> order;
    for (const auto& entry : desired) order.push_back(entry.first);
    // std::string compares bytes as unsigned values, which for UTF-8 text is the same as
    // code-point order.
    std::sort(order.begin(), order.end());

    FileMap backups;
    std::vector<fs::path> backup_files;  // written, to be synced as one batch
    Json journal_files = Json::array();
    // A set, so that a folder shared by many backups is synced once.
    std::set<fs::path> gained_entries;  // folders where backups or their folders were made
    for (const std::string& path : order) {
      const std::string_view data = desired.at(path);
      const std::string& expected = lookup(expected_current, path);
      const fs::path current = safe_path(target, path);
      // The bytes checked are the very bytes the backup gets.
      const std::string original = files::read_bytes(current);
      if (sha256_hex(original) != expected) {
        throw ValidationError("File changed during preflight: " + path);
      }
      const fs::path backup = safe_path(backup_folder / "files", path);
      diagnostics::event("backup.started", {{"source", files::path_text(current)},
                                            {"destination", files::path_text(backup)}});
      for (fs::path& folder : files::create_folders(backup.parent_path())) {
        gained_entries.insert(std::move(folder));
      }
      step("backup.write", backup);
      files::write_new(backup, original);
      backup_files.push_back(backup);
      gained_entries.insert(backup.parent_path());
      // The copy is read back from its own path and hashed, so a bad backup stops the transaction
      // while the original is still in place.
      const std::string copied = pe::sha256(backup);
      if (copied != expected) throw ValidationError("Backup verification failed: " + path);
      diagnostics::event("backup.verified",
                         {{"path", files::path_text(backup)}, {"sha256", copied}});
      // Relative to the target with forward slashes, because recover resolves it against the
      // target again. For the path "a/b.dll" it ends in "/files/a/b.dll".
      backups[path] = backup_relative + "/files/" + path;
      // With both hashes recorded, recover can tell from a file's content alone whether it was
      // already replaced.
      journal_files.push_back({{"path", path},
                               {"backup", backups[path]},
                               {"before_sha256", expected},
                               {"after_sha256", sha256_hex(data)}});
    }

    // Whatever survives of the journal must find its backups: every backup,
    // and each folder that gained an entry, is synced before the journal
    // exists. One batch after all the writes, as the disk prefers.
    for (const fs::path& backup : backup_files) {
      step("backup.sync", backup);
      files::sync_file(backup);
    }
    for (const fs::path& folder : gained_entries) sync_step(folder);

    // Called before the journal exists, so an exception from the caller's function leaves nothing
    // to recover.
    const Json new_state = make_state(backups);
    Json journal = {{"tool", TOOL},
                    {"schema_version", SCHEMA_VERSION},
                    {"transaction_id", id},
                    {"phase", "prepared"},
                    {"application_version", version},
                    {"application_sha256", checksum},
                    {"old_state", old_state ? *old_state : Json()},
                    {"new_state", new_state},
                    {"files", journal_files}};
    // The journal must be written before the first replacement, or a crash between the two would
    // leave changed files with no record of how to restore them.
    write_json_step("journal.write", journal_path(target), journal);

    try {
      // Checked again because copying and syncing the backups takes time, in which the answer may
      // have changed.
      ensure_stopped();
      for (const Json& item : journal_files) {
        const std::string& path = item["path"].get_ref<const std::string&>();
        const fs::path destination = safe_path(target, path);
        // The file may have changed since its backup was made, and replacing it now would lose
        // content that no backup holds.
        if (Json(pe::sha256(destination)) != item["before_sha256"]) {
          throw ValidationError("File changed immediately before replacement: " + path);
        }
        // "pending" sits beside "files" in the backup folder, so a scratch file cannot collide
        // with the backup of the same relative path.
        replace_payload(destination, desired.at(path), safe_path(backup_folder / "pending", path));
        const std::string written = pe::sha256(destination);
        if (Json(written) != item["after_sha256"]) {
          throw ValidationError("Installed file verification failed: " + path);
        }
        diagnostics::event("resource.verified",
                           {{"path", files::path_text(destination)}, {"sha256", written}});
      }
      // Written while the journal still says "prepared": after a crash here, recover puts back the
      // old files and overwrites or removes this state.
      write_json_step("state.write", state_path(target), new_state);
      journal["phase"] = "committed";
      // This write is the commit point. Before it recover rolls back, after it recover keeps the
      // new files.
      write_json_step("journal.write", journal_path(target), journal);
      remove_step("journal.remove", journal_path(target));
    } catch (std::exception& failure) {
      diagnostics::failure(failure, "transaction.write_failed", {{"transaction_id", id}});
      std::string outcome;
      try {
        // The phase comes from the journal on disk, not from the copy in memory. The outcome can
        // thus be "committed" although an exception is passed on, for example when only the
        // removal of the journal failed.
        outcome = recover(target)["phase"] == "committed" ? "committed" : "restored";
      } catch (const std::exception& recovery_error) {
        outcome = "required";
        diagnostics::failure(recovery_error, "transaction.recovery_failed",
                             {{"original_error", failure.what()}, {"transaction_id", id}});
      }
      diagnostics::event("transaction.failure_outcome",
                         {{"recovery", outcome}, {"transaction_id", id}});
      // Only Error has a recovery field. The exception is caught by reference, so the rethrown
      // object carries the value set here.
      if (auto* error = dynamic_cast<Error*>(&failure)) error->recovery = outcome;
      throw;
    }
    // Pruning takes away backups the journal names, so the journal must be
    // gone for good first. The new files and state stay either way.
    try {
      // Kept out of the try block above: with the journal removed, recover would find nothing
      // pending and the outcome would read "restored" although the new files are in place.
      sync_step(target / STORE);
    } catch (Error& error) {
      error.recovery = "committed";
      throw;
    }

    Json changed_files = Json::array();
    for (const auto& entry : desired) changed_files.push_back(entry.first);
    diagnostics::event("transaction.committed",
                       {{"transaction_id", id}, {"changed_files", changed_files}});
    prune_backups(target, backup_folder, new_state);
    bool kept = false;
    try {
      // Pruning removes the whole folder when the new state references nothing in it, and the
      // result then holds null for the backup.
      kept = files::entry_kind(backup_folder, false) != files::EntryKind::none;
    } catch (const OsError&) {
      // The transaction is done either way; only the answer names no backup.
    }
    return Json{{"transaction_id", id},
                {"backup", kept ? Json(files::path_text(backup_folder)) : Json()},
                {"changed_files", changed_files}};
  });
}

// Checks every item before it writes anything. The journal goes last, so an interrupted recovery
// can be run again and skips the files it has already restored.
Json recover(const fs::path& target) {
  return diagnostics::phase("transaction.recovery", [&] {
    const std::optional<Json> journal = read_json(journal_path(target));
    if (!journal) return Json{{"recovered", false}};
    // The object test comes first because value() throws on other types. A missing schema_version
    // reads as null and fails is_number, so at() is reached only when the key exists.
    if (!journal->is_object() || journal->value("tool", Json()) != TOOL ||
        !journal->value("schema_version", Json()).is_number() ||
        journal->at("schema_version") != SCHEMA_VERSION) {
      throw ValidationError("Unknown recovery journal");
    }
    check_application(target, require(*journal, "application_version"),
                      require(*journal, "application_sha256"));
    ensure_stopped();

    const Json& items = require(*journal, "files");
    if (!items.is_array()) throw ValidationError("Unknown recovery journal");
    // before and after point into the parsed journal, which must stay alive and unmodified as long
    // as these items are used.
    struct Item {
      std::string path;
      fs::path file, backup;
      const Json *before, *after;
    };
    std::vector<Item> checked;
    for (const Json& item : items) {
      const Json& path = require(item, "path");
      Item entry{text_of(path), safe_path(target, path), {}, &require(item, "before_sha256"),
                 &require(item, "after_sha256")};
      // A file listed twice has two answers to what it held before: rolled
      // back item by item it would keep only one of them, and the journal
      // would go as if it held both.
      for (const Item& earlier : checked) {
        if (files::same_name(earlier.file, entry.file)) {
          throw ValidationError("Recovery journal lists a file twice: " + entry.path);
        }
      }
      // Either hash is acceptable, since the crash may have come before or after this file's turn.
      // With three files and a crash after the first, they match after, before, before. Any other
      // content came from elsewhere and is not overwritten.
      if (!file_has_sha256(entry.file, {*entry.before, *entry.after})) {
        throw ValidationError("Recovery refused because a file changed externally: " + entry.path);
      }
      entry.backup = safe_path(target, require(item, "backup"));
      // Required of every item, even in a committed journal where no backup is copied back.
      if (!file_has_sha256(entry.backup, {*entry.before})) {
        throw ValidationError("Recovery backup failed integrity check: " + entry.path);
      }
      checked.push_back(std::move(entry));
    }

    // The state recovery ends with is checked before anything is written: a
    // journal whose state no operation could read would otherwise roll the
    // files back and then stop, for good, with its journal still pending.
    const Json& phase = require(*journal, "phase");
    // Any phase other than "committed" is rolled back.
    const bool committed = phase == "committed";
    const Json& final_state = require(*journal, committed ? "new_state" : "old_state");
    // A null old_state means there was no state before the transaction, so there is nothing to
    // check. A committed journal gets no such exception.
    if (!final_state.is_null() || committed) check_state(final_state);

    if (committed) {
      for (const Item& entry : checked) {
        if (!file_has_sha256(entry.file, {*entry.after})) {
          throw ValidationError("Committed transaction has inconsistent files");
        }
      }
      write_json_step("state.write", state_path(target), final_state);
    } else {
      for (const Item& entry : checked) {
        if (file_has_sha256(entry.file, {*entry.before})) continue;
        // A fresh name each time, so a scratch file left by an interrupted recovery does not block
        // the exclusive write.
        const fs::path scratch = target / STORE / "recovery" / (Uuid::v4().hex() + ".tmp");
        replace_payload(entry.file, files::read_bytes(entry.backup), scratch);
        if (!file_has_sha256(entry.file, {*entry.before})) {
          throw ValidationError("Recovery write verification failed");
        }
      }
      if (final_state.is_null()) {
        remove_durably("state.remove", state_path(target));
      } else {
        write_json_step("state.write", state_path(target), final_state);
      }
    }
    remove_durably("journal.remove", journal_path(target));
    const Json result = {{"recovered", true},
                         {"transaction_id", journal->value("transaction_id", Json())},
                         {"phase", phase}};
    diagnostics::event("transaction.recovery_result", {{"result", result}});
    return result;
  });
}

void prune_backups(const fs::path& target, const fs::path& folder, const Json& state) {
  try {
    if (files::entry_kind(folder, false) == files::EntryKind::none) return;
    std::set<fs::path> keep;
    // The state may also name backups in other transactions' folders; those match no entry here
    // and have no effect.
    for (const Json& item : require(state, "files")) {
      keep.insert(safe_path(target, require(item, "original_backup")));
    }
    std::vector<fs::path> entries = files::folder_entries(folder, true);
    const auto depth = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
    // Deepest entries come first, so a folder is judged after its contents: "files/a/b.dll" goes
    // before "files/a", which is then empty and can go too.
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const fs::path& a, const fs::path& b) { return depth(a) > depth(b); });
    const auto is_folder = [](const fs::path& p) {
      return files::entry_kind(p, false) == files::EntryKind::folder;
    };
    const auto is_empty = [](const fs::path& p) { return files::folder_entries(p).empty(); };
    for (const fs::path& entry : entries) {
      // A folder that still holds a kept backup is not empty, so it stays along with its parents.
      const bool removable =
          is_folder(entry) ? is_empty(entry) : !keep.count(files::resolved(entry));
      if (removable) remove_step("prune.remove", entry);
    }
    if (is_empty(folder)) remove_step("prune.remove", folder);
  } catch (const OsError& error) {
    // Only OsError ends here, leaving the remaining entries in place. Exceptions of other types
    // reach the caller.
    diagnostics::failure(error, "backup.cleanup_warning");
  }
}

}  // namespace olva::package_install
