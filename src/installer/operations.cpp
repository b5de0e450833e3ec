/*
 * Turns a request to install, update or restore into one call of transact(). Any pending journal
 * is settled before the state is read; then the files on disk and their backups are compared with
 * the recorded digests, and the new contents are gathered together with the digests found. Only
 * after these checks and ensure_stopped() does a dry run return its file list or the transaction
 * start. update() adds checks of its own and then relies on install(), while restore() takes
 * everything it needs from the recorded state and the backups.
 */
#include "installer/operations.h"

#include <map>
#include <set>

#include "base/errors.h"
#include "base/files.h"
#include "base/hashing.h"
#include "installer/guards.h"
#include "installer/status.h"
#include "installer/store.h"
#include "installer/target.h"
#include "pe/pe_resources.h"

namespace olva::package_install {
namespace {

// A pending journal is resolved before anything else; a dry run only says so.
void settle_pending_journal(const fs::path& target, bool dry_run) {
  if (!journal_pending(target)) return;
  // Recovery could change files, which a dry run must not do, so it refuses instead.
  if (dry_run) throw ValidationError("A pending transaction requires recovery");
  recover(target);
}

// Path → managed file of an active state.
std::map<std::string, ManagedFile> managed_by_path(const fs::path& target,
                                                   const std::optional<Json>& state) {
  std::map<std::string, ManagedFile> managed;
  for (ManagedFile& file : managed_files(target, state)) {
    // The key needs its own copy of the path, because the ManagedFile holding it is moved into the
    // map.
    std::string path = file.path;
    managed.emplace(std::move(path), std::move(file));
  }
  return managed;
}

Json file_list(const Contents& contents) {
  Json list = Json::array();
  for (const auto& entry : contents) list.push_back(entry.first);
  return list;
}

}  // namespace

// Builds the full set of new contents before anything is written, so a mismatch in any file
// refuses the whole package. The application check comes first, ahead even of the recovery of a
// pending journal.
Json install(const fs::path& target, const Json& package, const FileMap& payload, bool dry_run) {
  const std::string& version = require_text(package, "application_version");
  const std::string& checksum = require_text(package, "application_sha256");
  check_application(target, version, checksum);
  settle_pending_journal(target, dry_run);

  const std::optional<Json> state = read_state(target);
  const std::map<std::string, ManagedFile> managed = managed_by_path(target, state);

  // Pack files that the installation has (or that the old pack managed).
  std::map<std::string, const Json*> carried;
  Json considered = Json::array();
  for (const Json& item : require(package, "files")) {
    const std::string& path = require_text(item, "path");
    // A pack file that is neither managed nor on disk is left out without an error. A managed one
    // that has vanished from disk is kept, so that the loop below refuses it as missing.
    if (managed.count(path) || files::is_file(safe_path(target, path))) {
      carried[path] = &item;
      considered.push_back(item);
    }
  }
  // The union covers files that only the old pack had. If the pack carries A and B while B and C
  // are managed, A is newly replaced, B gets new content and C gets its original back.
  std::set<std::string> paths;
  for (const auto& entry : carried) paths.insert(entry.first);
  for (const auto& entry : managed) paths.insert(entry.first);

  // The new contents view the caller's payload; only originals that come
  // back from their backups are read here, and kept (at fixed addresses) in
  // `originals`.
  Contents desired;
  FileMap expected_current;
  std::map<std::string, std::string> originals;
  bool unchanged = true;
  for (const std::string& path : paths) {
    const fs::path file = safe_path(target, path);
    if (!files::is_file(file)) throw ValidationError("Installed resource is missing: " + path);
    const std::string current = pe::sha256(file);
    const auto managed_file = managed.find(path);
    const auto pack_item = carried.find(path);
    // The digest of the new content: the pack's, which its loader checked
    // against the payload, or the original's, checked against its backup.
    std::string_view new_sha256;
    // A managed file must still hold what was installed, and its backup must still be the recorded
    // original. Any other path can only have come from `carried`, so the else branch may use
    // pack_item without a check.
    if (managed_file != managed.end()) {
      const ManagedFile& was = managed_file->second;
      if (current != was.installed_sha256) {
        throw ValidationError("Managed resource changed externally: " + path);
      }
      // An original that comes back is read once, for its check and its use.
      const bool comes_back = pack_item == carried.end();
      const std::string backup_sha256 =
          comes_back ? sha256_hex(originals[path] = files::read_bytes(was.backup))
                     : pe::sha256(was.backup);
      if (backup_sha256 != was.original_sha256) {
        throw ValidationError("Original backup changed: " + path);
      }
      // The pack must be made from the same original that the backup holds; the digest of the file
      // on disk cannot show this, as that is the previous translation.
      if (!comes_back &&
          require_text(*pack_item->second, "original_sha256") != was.original_sha256) {
        throw ValidationError("Package baseline differs: " + path);
      }
      if (comes_back) new_sha256 = was.original_sha256;
    } else if (current != require_text(*pack_item->second, "original_sha256")) {
      throw ValidationError("Original resource checksum does not match: " + path);
    }
    if (pack_item != carried.end()) {
      desired[path] = payload.at(path);
      new_sha256 = require_text(*pack_item->second, "sha256");
    } else {
      desired[path] = originals.at(path);
    }
    // Hands transact() the very digests that these checks were made against.
    expected_current[path] = current;
    // One file whose new digest differs from the one on disk makes this false for good.
    unchanged = unchanged && new_sha256 == current;
  }

  // Placed ahead of the early returns, so a dry run or a repeated install is also refused while
  // the application runs.
  ensure_stopped();
  const Json& package_id = require(package, "package_id");
  const Json target_text = files::path_text(target);
  // The same package_id is not enough. If a file the pack carries has appeared since the last
  // install, it still holds its original, `unchanged` is false and the transaction runs.
  if (is_active(state) && state->at("package_id") == package_id && unchanged) {
    return Json{{"status", "already_installed"}, {"target", target_text}, {"package_id", package_id}};
  }
  if (dry_run) {
    return Json{{"status", "dry_run"},
                {"target", target_text},
                {"package_id", package_id},
                {"files", file_list(desired)}};
  }

  // Builds the state to record, given the backups by path. A file that was already managed keeps
  // its first backup, so the record goes on pointing at the original and not at the previous
  // translation. Files that get their originals back are not in `considered` and so drop out of
  // the state.
  const MakeState make_state = [&](const FileMap& backups) {
    Json files = Json::array();
    for (const Json& item : considered) {
      const std::string& path = require_text(item, "path");
      const auto managed_file = managed.find(path);
      files.push_back(
          {{"path", path},
           {"original_sha256", require(item, "original_sha256")},
           {"installed_sha256", require(item, "sha256")},
           {"original_backup", managed_file != managed.end() ? managed_file->second.original_backup
                                                             : Json(backups.at(path))}});
    }
    return Json{{"tool", TOOL},
                {"schema_version", SCHEMA_VERSION},
                {"active", true},
                {"package_id", package_id},
                {"application_version", version},
                {"application_sha256", checksum},
                {"files", files}};
  };
  const Json result =
      transact(target, desired, expected_current, state, make_state, version, checksum);
  Json record = {{"status", "installed"}, {"target", target_text}, {"package_id", package_id}};
  // Entries of the transaction's result are added to the record and replace any of the same name.
  for (const auto& [key, value] : result.items()) record[key] = value;
  return record;
}

Json update(const fs::path& target, const Json& package, const FileMap& payload, bool dry_run) {
  settle_pending_journal(target, dry_run);
  const std::optional<Json> state = read_state(target);
  if (!is_active(state)) {
    throw ValidationError("No installed language package to update; use install");
  }
  // Taken from the state read before install() runs, so it names the package being replaced.
  const Json previous_package_id = state->at("package_id");
  // Asked for before install(), so that all the problems are listed in one message, where
  // install() would stop at the first.
  const Json problems = package_install::status(target)["problems"];
  if (!problems.empty()) {
    std::string listed;
    for (const Json& problem : problems) {
      listed += (listed.empty() ? "" : ", ") + problem.get<std::string>();
    }
    throw ValidationError(
        "Update refused: the installation does not match its recorded state (" + listed +
        "). Nothing was changed. Run restore to return the originals; if restore is refused, "
        "contact the developer.");
  }
  // install() makes its own checks again and reads the state anew, so nothing found here has to be
  // passed on.
  Json record = install(target, package, payload, dry_run);
  // "already_installed" and "dry_run" pass through as they are.
  if (record["status"] == "installed") record["status"] = "updated";
  record["previous_package_id"] = previous_package_id;
  return record;
}

// Needs no package: the version, the checksum and the list of files come from the recorded state.
// With no active state it returns "not_installed" before checking the application or asking
// whether it runs.
Json restore(const fs::path& target, bool dry_run) {
  settle_pending_journal(target, dry_run);
  const std::optional<Json> state = read_state(target);
  const Json target_text = files::path_text(target);
  if (!is_active(state)) return Json{{"status", "not_installed"}, {"target", target_text}};
  const std::string& version = state->at("application_version").get_ref<const std::string&>();
  const std::string& checksum = state->at("application_sha256").get_ref<const std::string&>();
  check_application(target, version, checksum);

  Contents desired;
  FileMap expected_current;
  std::map<std::string, std::string> originals;  // what `desired` views, at fixed addresses
  for (const ManagedFile& managed : managed_files(target, state)) {
    // A file changed since the install is refused rather than overwritten with its original.
    if (pe::sha256(managed.file) != managed.installed_sha256) {
      throw ValidationError("Restore integrity check failed: " + managed.path);
    }
    // The backup is read once, for its check and its use.
    std::string& original = originals[managed.path] = files::read_bytes(managed.backup);
    if (sha256_hex(original) != managed.original_sha256) {
      throw ValidationError("Restore integrity check failed: " + managed.path);
    }
    desired[managed.path] = original;
    // Equal to the digest on disk, as the check above has just shown.
    expected_current[managed.path] = managed.installed_sha256;
  }
  ensure_stopped();
  if (dry_run) {
    return Json{{"status", "dry_run"},
                {"action", "restore"},
                {"target", target_text},
                {"files", file_list(desired)}};
  }
  // The rest of the old state is kept, but it is inactive and lists no files. A second restore()
  // then returns "not_installed", and update() refuses.
  Json inactive = *state;
  inactive["active"] = false;
  inactive["files"] = Json::array();
  // The backups passed to the callback are ignored, because the inactive state names no files.
  const Json result = transact(
      target, desired, expected_current, state, [&](const FileMap&) { return inactive; }, version,
      checksum);
  Json record = {{"status", "restored"}, {"target", target_text}};
  for (const auto& [key, value] : result.items()) record[key] = value;
  return record;
}

}  // namespace olva::package_install
