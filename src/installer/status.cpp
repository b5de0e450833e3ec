#include "installer/status.h"

#include <system_error>

#include "base/errors.h"
#include "base/files.h"
#include "installer/store.h"
#include "installer/target.h"
#include "pe/pe_resources.h"

namespace olva::package_install {
namespace {

// Whether `path` is a file whose SHA-256 is `expected`. An absent file is
// an answer; an unreadable one is a failure.
bool file_matches(const fs::path& path, const Json& expected) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return false;
  return expected.is_string() && pe::sha256(path) == expected.get_ref<const std::string&>();
}

Json integrity_problems(const fs::path& target, const Json& state) {
  Json problems = Json::array();
  const Json& files = require(state, "files");
  if (!files.is_array()) throw TypeError("Installer state files must be a list");
  for (const Json& item : files) {
    const Json& path = require(item, "path");
    const std::string shown = path.is_string() ? path.get<std::string>() : json::line(path);
    if (!file_matches(safe_path(target, path), require(item, "installed_sha256"))) {
      problems.push_back("installed:" + shown);
    }
    if (!file_matches(safe_path(target, require(item, "original_backup")),
                      require(item, "original_sha256"))) {
      problems.push_back("backup:" + shown);
    }
  }
  const Json& application_sha256 = require(state, "application_sha256");
  if (pe::sha256(installation_folder(target) / APPLICATION_EXE) != application_sha256) {
    problems.push_back("application_build_changed");
  }
  return problems;
}

}  // namespace

Json status(const fs::path& target) {
  const std::optional<Json> state = read_state(target);
  std::error_code error;
  const bool journal_pending = fs::exists(fs::symlink_status(journal_path(target), error));
  const bool active = state && require(*state, "active") == true;

  Json problems = active ? integrity_problems(target, *state) : Json::array();
  const std::optional<std::string> version =
      pe::file_version(installation_folder(target) / APPLICATION_EXE);

  Json record = Json::object();
  record["status"] = journal_pending ? "recovery_required" : active ? "installed" : "original";
  record["target"] = files::path_text(target);
  record["application_version"] = version ? Json(*version) : Json();
  record["package_id"] = active ? require(*state, "package_id") : Json();
  record["integrity"] = problems.empty() ? "ok" : "failed";
  record["problems"] = std::move(problems);
  return record;
}

}  // namespace olva::package_install
