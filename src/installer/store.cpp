/*
 * Reads, checks and writes the JSON records kept in the STORE folder of a target. read_state is
 * the gate: it parses the file and runs check_state, and is_active and managed_files then use at()
 * in reliance on the keys that check guarantees. The recorded paths are only checked for presence
 * there; managed_files passes them through safe_path before handing them out.
 */
#include "installer/store.h"

#include "base/errors.h"
#include "base/files.h"
#include "diagnostics/desktop_diagnostics.h"
#include "installer/target.h"

namespace olva::package_install {

namespace diagnostics = desktop_diagnostics;

fs::path state_path(const fs::path& target) { return target / STORE / "state.json"; }

fs::path journal_path(const fs::path& target) { return target / STORE / "transaction.json"; }

void atomic_json(const fs::path& path, const Json& value) {
  diagnostics::event("state.write", {{"path", files::path_text(path)}});
  // A folder made here (the store of a first transaction) must outlast a
  // power loss as surely as the file the rename puts into it.
  for (const fs::path& folder : files::create_folders(path.parent_path())) {
    files::sync_folder(folder);
  }
  // A failure to clean up the temporary file is only recorded as a warning by this callback.
  files::write_atomic(path, json::pretty(value), [](const std::exception& cleanup_error) {
    diagnostics::failure(cleanup_error, "state.temporary_cleanup_warning");
  });
}

std::optional<Json> read_json(const fs::path& path) {
  if (!files::is_file(path)) return std::nullopt;
  return json::parse(files::read_bytes(path));
}

void check_state(const Json& state) {
  // The number 1 in any JSON spelling (1 or 1.0), never true or "1".
  const auto is_one = [](const Json& value) { return value.is_number() && value == 1; };
  // The object test comes first because value() throws on other kinds. A missing key yields null,
  // which equals neither TOOL nor 1, so it is refused with the same message as a wrong one.
  if (!state.is_object() || state.value("tool", Json()) != TOOL ||
      !is_one(state.value("schema_version", Json()))) {
    throw ValidationError("Unknown installer state format");
  }
  // Anything but true or false would make a state neither installed nor
  // restored: restore would find nothing to put back while the pack stays.
  if (!require(state, "active").is_boolean()) {
    throw TypeError("Installer state active must be true or false");
  }
  if (state.at("active") == false) return;
  require(state, "package_id");
  require_text(state, "application_version");
  require_text(state, "application_sha256");
  const Json& files = require(state, "files");
  if (!files.is_array()) throw TypeError("Installer state files must be a list");
  for (const Json& item : files) {
    // Presence is enough for path and original_backup: safe_path refuses anything but text when
    // managed_files reaches them. The digests get no such later check, so their kind is settled
    // here.
    require(item, "path");
    require_text(item, "original_sha256");
    require_text(item, "installed_sha256");
    require(item, "original_backup");
  }
}

std::optional<Json> read_state(const fs::path& target) {
  std::optional<Json> state = read_json(state_path(target));
  if (state) check_state(*state);
  return state;
}

bool journal_pending(const fs::path& target) {
  return files::entry_kind(journal_path(target), false) != files::EntryKind::none;
}

bool is_active(const std::optional<Json>& state) {
  return state && state->at("active") == true;
}

std::vector<ManagedFile> managed_files(const fs::path& target, const std::optional<Json>& state) {
  std::vector<ManagedFile> managed;
  if (!is_active(state)) return managed;
  for (const Json& item : state->at("files")) {
    // Runs before the get<std::string>() below, so a path that is not text fails as a
    // ValidationError rather than as a JSON type error. One bad entry throws and no partial list
    // is returned.
    const fs::path file = safe_path(target, item.at("path"));
    managed.push_back({item.at("path").get<std::string>(), file,
                       item.at("original_sha256").get<std::string>(),
                       item.at("installed_sha256").get<std::string>(), item.at("original_backup"),
                       safe_path(target, item.at("original_backup"))});
  }
  return managed;
}

// The result refers into record, so record must outlive it; never pass a temporary and keep the
// reference.
const Json& require(const Json& record, const char* key) {
  if (!record.is_object() || !record.contains(key)) {
    throw MissingKeyError(std::string("Missing key in installer record: ") + key);
  }
  return record.at(key);
}

const std::string& require_text(const Json& record, const char* key) {
  const Json& value = require(record, key);
  if (!value.is_string()) throw TypeError(std::string("Expected text for ") + key);
  return value.get_ref<const std::string&>();
}

}  // namespace olva::package_install
