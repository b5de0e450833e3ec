#include "installer/operations.h"

#include <set>
#include <system_error>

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

bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

const std::string& text(const Json& record, const char* key) {
  const Json& value = require(record, key);
  if (!value.is_string()) throw TypeError(std::string("Expected text for ") + key);
  return value.get_ref<const std::string&>();
}

// A pending journal is resolved before anything else; a dry run only says so.
void settle_pending_journal(const fs::path& target, bool dry_run) {
  std::error_code error;
  if (!fs::exists(fs::symlink_status(journal_path(target), error))) return;
  if (dry_run) throw ValidationError("A pending transaction requires recovery");
  recover(target);
}

bool is_active(const std::optional<Json>& state) {
  return state && require(*state, "active") == true;
}

// Path → managed item of an active state.
std::map<std::string, Json> managed_files(const std::optional<Json>& state) {
  std::map<std::string, Json> managed;
  if (!is_active(state)) return managed;
  for (const Json& item : require(*state, "files")) managed[text(item, "path")] = item;
  return managed;
}

Json file_list(const FileMap& contents) {
  Json list = Json::array();
  for (const auto& entry : contents) list.push_back(entry.first);
  return list;
}

}  // namespace

Json install(const fs::path& target, const Json& package, const FileMap& payload, bool dry_run) {
  const std::string& version = text(package, "application_version");
  const std::string& checksum = text(package, "application_sha256");
  check_application(target, version, checksum);
  settle_pending_journal(target, dry_run);

  const std::optional<Json> state = read_state(target);
  const std::map<std::string, Json> managed = managed_files(state);

  // Pack files that the installation has (or that the old pack managed).
  std::map<std::string, const Json*> carried;
  Json considered = Json::array();
  for (const Json& item : require(package, "files")) {
    const std::string& path = text(item, "path");
    if (managed.count(path) || is_file(safe_path(target, path))) {
      carried[path] = &item;
      considered.push_back(item);
    }
  }
  std::set<std::string> paths;
  for (const auto& entry : carried) paths.insert(entry.first);
  for (const auto& entry : managed) paths.insert(entry.first);

  FileMap desired, expected_current;
  bool unchanged = true;
  for (const std::string& path : paths) {
    const fs::path file = safe_path(target, path);
    if (!is_file(file)) throw ValidationError("Installed resource is missing: " + path);
    const std::string current = pe::sha256(file);
    const auto managed_item = managed.find(path);
    const auto pack_item = carried.find(path);
    if (managed_item != managed.end()) {
      const Json& item = managed_item->second;
      if (current != text(item, "installed_sha256")) {
        throw ValidationError("Managed resource changed externally: " + path);
      }
      if (pe::sha256(safe_path(target, require(item, "original_backup"))) !=
          text(item, "original_sha256")) {
        throw ValidationError("Original backup changed: " + path);
      }
      if (pack_item != carried.end() &&
          text(*pack_item->second, "original_sha256") != text(item, "original_sha256")) {
        throw ValidationError("Package baseline differs: " + path);
      }
    } else if (current != text(*pack_item->second, "original_sha256")) {
      throw ValidationError("Original resource checksum does not match: " + path);
    }
    expected_current[path] = current;
    desired[path] = pack_item != carried.end()
                        ? payload.at(path)
                        : files::read_bytes(safe_path(
                              target, require(managed_item->second, "original_backup")));
    unchanged = unchanged && sha256_hex(desired[path]) == current;
  }

  ensure_stopped();
  const Json& package_id = require(package, "package_id");
  const Json target_text = files::path_text(target);
  if (is_active(state) && require(*state, "package_id") == package_id && unchanged) {
    return Json{{"status", "already_installed"}, {"target", target_text}, {"package_id", package_id}};
  }
  if (dry_run) {
    return Json{{"status", "dry_run"},
                {"target", target_text},
                {"package_id", package_id},
                {"files", file_list(desired)}};
  }

  const MakeState make_state = [&](const FileMap& backups) {
    Json files = Json::array();
    for (const Json& item : considered) {
      const std::string& path = text(item, "path");
      const auto managed_item = managed.find(path);
      files.push_back(
          {{"path", path},
           {"original_sha256", require(item, "original_sha256")},
           {"installed_sha256", require(item, "sha256")},
           {"original_backup", managed_item != managed.end()
                                   ? require(managed_item->second, "original_backup")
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
  for (const auto& [key, value] : result.items()) record[key] = value;
  return record;
}

Json update(const fs::path& target, const Json& package, const FileMap& payload, bool dry_run) {
  settle_pending_journal(target, dry_run);
  const std::optional<Json> state = read_state(target);
  if (!is_active(state)) {
    throw ValidationError("No installed language package to update; use install");
  }
  const Json previous_package_id = require(*state, "package_id");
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
  Json record = install(target, package, payload, dry_run);
  if (record["status"] == "installed") record["status"] = "updated";
  record["previous_package_id"] = previous_package_id;
  return record;
}

Json restore(const fs::path& target, bool dry_run) {
  settle_pending_journal(target, dry_run);
  const std::optional<Json> state = read_state(target);
  const Json target_text = files::path_text(target);
  if (!is_active(state)) return Json{{"status", "not_installed"}, {"target", target_text}};
  check_application(target, require(*state, "application_version"),
                    require(*state, "application_sha256"));

  FileMap desired, expected_current;
  Json listed = Json::array();
  for (const Json& item : require(*state, "files")) {
    const std::string& path = text(item, "path");
    const fs::path file = safe_path(target, path);
    const fs::path backup = safe_path(target, require(item, "original_backup"));
    if (pe::sha256(file) != text(item, "installed_sha256") ||
        pe::sha256(backup) != text(item, "original_sha256")) {
      throw ValidationError("Restore integrity check failed: " + path);
    }
    desired[path] = files::read_bytes(backup);
    expected_current[path] = text(item, "installed_sha256");
    listed.push_back(path);
  }
  ensure_stopped();
  if (dry_run) {
    return Json{{"status", "dry_run"}, {"action", "restore"}, {"target", target_text},
                {"files", listed}};
  }
  Json inactive = *state;
  inactive["active"] = false;
  inactive["files"] = Json::array();
  const Json result = transact(target, desired, expected_current, state,
                               [&](const FileMap&) { return inactive; },
                               text(*state, "application_version"),
                               text(*state, "application_sha256"));
  Json record = {{"status", "restored"}, {"target", target_text}};
  for (const auto& [key, value] : result.items()) record[key] = value;
  return record;
}

}  // namespace olva::package_install
