/*
 * Builds one JSON record from three sources: the checked state, the presence of a journal and the
 * executable's file version. Managed files and backups are hashed only when the state is active,
 * since otherwise there is nothing to compare them with. Problems are gathered as short texts, and
 * integrity is "ok" only when that list is empty.
 */
#include "installer/status.h"

#include "base/files.h"
#include "installer/store.h"
#include "installer/target.h"
#include "pe/pe_resources.h"

namespace olva::package_install {
namespace {

// An absent managed file or backup is a problem to report; one that cannot
// be examined or read is a failure.
Json integrity_problems(const fs::path& target, const std::optional<Json>& state) {
  Json problems = Json::array();
  for (const ManagedFile& managed : managed_files(target, state)) {
    if (!file_has_sha256(managed.file, {managed.installed_sha256})) {
      problems.push_back("installed:" + managed.path);
    }
    if (!file_has_sha256(managed.backup, {managed.original_sha256})) {
      problems.push_back("backup:" + managed.path);
    }
  }
  // Dereferences state unguarded, so the caller must pass an active one; check_state has then
  // already required application_sha256 as text.
  if (Json(pe::sha256(installation_folder(target) / APPLICATION_EXE)) !=
      state->at("application_sha256")) {
    problems.push_back("application_build_changed");
  }
  return problems;
}

}  // namespace

Json status(const fs::path& target) {
  const std::optional<Json> state = read_state(target);
  const bool pending = journal_pending(target);
  const bool active = is_active(state);

  Json problems = active ? integrity_problems(target, state) : Json::array();
  const std::optional<std::string> version =
      pe::file_version(installation_folder(target) / APPLICATION_EXE);

  Json record = Json::object();
  // A journal outranks an active state, yet package_id still names the recorded pack.
  record["status"] = pending ? "recovery_required" : active ? "installed" : "original";
  record["target"] = files::path_text(target);
  record["application_version"] = version ? Json(*version) : Json();
  record["package_id"] = active ? state->at("package_id") : Json();
  // Must be set before problems is moved from below.
  record["integrity"] = problems.empty() ? "ok" : "failed";
  record["problems"] = std::move(problems);
  return record;
}

}  // namespace olva::package_install
