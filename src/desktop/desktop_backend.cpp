/*
 * Finds SOLIDWORKS installations through the registry, matches them against language packs from a
 * folder, the download cache or the website, and carries out the chosen change. Inspection turns
 * the installed state, the program's hash and the candidate packs into one JSON record whose
 * "action" tells what can be done. An install or update inspects again, downloads the pack if need
 * be, loads it, and only then takes the target lock to change files. Preferences follow the files,
 * and a failure there is marked so that callers can tell that the files are finished. Discovery
 * and cache reading log bad entries and go on.
 */
#include "desktop/desktop_backend.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <set>

#include "base/errors.h"
#include "base/files.h"
#include "base/hashing.h"
#include "base/text.h"
#include "desktop/desktop_preferences.h"
#include "desktop/online_packs.h"
#include "diagnostics/desktop_diagnostics.h"
#include "installer/guards.h"
#include "installer/operations.h"
#include "installer/package.h"
#include "installer/status.h"
#include "installer/store.h"
#include "installer/target.h"
#include "installer/transaction.h"
#include "pe/pe_resources.h"
#include "platform/platform.h"

namespace olva::desktop_backend {
namespace {

namespace pi = package_install;
namespace diagnostics = desktop_diagnostics;

constexpr const char* VENDOR_KEY = "SOFTWARE\\SolidWorks";
constexpr const char* FOLDER_VALUE = "SolidWorks Folder";

// The numbers Windows gives these views and hives, as the log records them.
constexpr std::array<std::pair<platform::Hive, std::uint32_t>, 2> HIVES{{
    {platform::Hive::local_machine, 2147483650u},
    {platform::Hive::current_user, 2147483649u},
}};
// The order of both tables decides who wins: discover_installations lets a later hit on the same
// target replace an earlier one. So current_user beats local_machine and, within one hive, view32
// beats view64.
constexpr std::array<std::pair<platform::View, int>, 2> VIEWS{{
    {platform::View::view64, 256},
    {platform::View::view32, 512},
}};

// The characters of a bare $name reference. ASCII only, so a byte of a multi-byte UTF-8 character
// ends the name; "-" belongs to it, so "$A-B" asks for the variable "A-B".
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The result refers into `record`, which must outlive it. A value of another JSON type is refused
// here rather than converted.
const std::string& text_of(const Json& record, const char* key) {
  const Json& value = pi::require(record, key);
  if (!value.is_string()) throw ValidationError(std::string("Not a text: ") + key);
  return value.get_ref<const std::string&>();
}

const std::string& package_id(const LocalPack& pack) {
  return text_of(pack.manifest, "package_id");
}

// The installation of one registry version key, or nothing when the key
// does not name one.
std::optional<Installation> installation_of(platform::Hive hive, platform::View view,
                                            const std::string& name) {
  // The trailing space is part of the test: "SOLIDWORKS 2024" passes in any letter case, while a
  // bare "SolidWorks" does not.
  if (!text::fold_case_full(name).starts_with("solidworks ")) return std::nullopt;
  const platform::RegistryValue folder = platform::registry_value(
      hive, view, std::string(VENDOR_KEY) + "\\" + name + "\\Setup", FOLDER_VALUE);
  // Both string types are accepted, and both are expanded below, so a plain string holding
  // "%NAME%" is resolved as well.
  if (folder.type != platform::RegistryType::sz &&
      folder.type != platform::RegistryType::expand_sz) {
    throw ValidationError(std::string("Registry value is not a text: ") + FOLDER_VALUE);
  }
  // Expansion comes before normalisation because the normalised path becomes the key under which
  // discovery recognises the same installation twice.
  const fs::path target =
      pi::normalize_target(files::path_from_text(expand_variables(folder.text)));
  return Installation{files::path_text(target), name};
}

// Lists the pack files directly inside the folder, without descending into subfolders, in an order
// that does not depend on letter case. A folder that does not exist gives an empty list.
std::vector<fs::path> pack_files(const fs::path& folder) {
  std::vector<std::pair<std::vector<std::string>, fs::path>> found;
  if (!os_call([&] { return fs::is_directory(folder); })) return {};
  os_call([&] {
    for (const fs::directory_entry& item : fs::directory_iterator(folder)) {
      if (!item.is_regular_file()) continue;
      if (!pi::is_pack_file_name(item.path())) continue;
      std::vector<std::string> components;
      // The sort key is the list of lower-cased path parts, so parts are compared one by one and
      // the separator has no influence on the order.
      for (const fs::path& part : item.path()) {
        components.push_back(text::to_lower(files::path_text(part)));
      }
      found.emplace_back(std::move(components), item.path());
    }
  });
  // The order has consequences: choose_package takes the last copy of a repeated id and falls back
  // to the last distinct id. Names that differ only in letter case keep the order of the directory
  // listing.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::path> paths;
  for (auto& [key, path] : found) paths.push_back(std::move(path));
  return paths;
}

std::optional<fs::path> cache_folder() {
  try {
    return online_packs::cache_folder();
  } catch (const MissingKeyError&) {
    return std::nullopt;  // no per-user data folder, so no cache either
  }
}

// Whether every file the pack replaces is still the one it was made for.
// Sets `reaches_unmanaged` when it replaces a file no installed pack manages.
bool pack_fits_files(const fs::path& target, const Json& manifest, bool& reaches_unmanaged) {
  // Maps each path of the active installation to the original hash recorded for it. An inactive
  // state contributes nothing, so its files are judged by what is on disk.
  std::map<std::string, std::string> managed;
  const std::optional<Json> state = pi::read_state(target);
  if (state && pi::require(*state, "active") == true) {
    for (const Json& item : pi::require(*state, "files")) {
      managed[text_of(item, "path")] = text_of(item, "original_sha256");
    }
  }
  for (const Json& item : pi::require(manifest, "files")) {
    const std::string& path = text_of(item, "path");
    const std::string& original = text_of(item, "original_sha256");
    if (const auto found = managed.find(path); found != managed.end()) {
      // For a managed file the recorded original hashes are compared and the disk is not read,
      // since the file there may already be the installed replacement.
      if (found->second != original) return false;
      continue;
    }
    const fs::path file = pi::safe_path(target, item.at("path"));
    // A file that does not exist cannot conflict: it neither fails the check nor counts as
    // unmanaged.
    if (!os_call([&] { return fs::exists(file); })) continue;
    // Only ever set to true, so the caller must start it at false. It is meaningful only when the
    // function returns true, because a mismatch ends the loop early.
    reaches_unmanaged = true;
    if (sha256_file(file) != original) return false;
  }
  return true;
}

// Marks an error of the preference step: the language files are already done.
template <class Work>
void after_files_done(Work&& work) {
  try {
    work();
  } catch (Error& error) {
    // The flag is set on the exception in flight, and the bare throw passes on that same object,
    // so its concrete type survives for the handlers further up.
    error.resources_done = true;
    throw;
  } catch (const std::exception& error) {
    // Other exceptions have no place for the flag, so an Error with the same message carries it
    // and keeps the first exception as its cause.
    Error wrapped(error.what());
    wrapped.set_cause(std::current_exception());
    wrapped.resources_done = true;
    throw wrapped;
  }
}

// Inspects again (downloading the website pack it asks for) and loads the
// pack that the requested action would install.
pi::LoadedPackage pack_for(const fs::path& target, const std::string& action,
                           const std::vector<LocalPack>& packages,
                           const std::optional<std::vector<Json>>& online) {
  // "installed" also satisfies an install request, which lets the same pack be applied again. An
  // update request accepts nothing but "update".
  const std::set<std::string> allowed = action == "install"
                                            ? std::set<std::string>{"install", "installed"}
                                            : std::set<std::string>{"update"};
  const auto is_allowed = [&](const Json& inspection) {
    return allowed.contains(inspection.at("action").get<std::string>());
  };
  Json inspection = inspect_installation(target, packages, online);
  // The action is checked before the download, so a request that no longer fits costs no network
  // transfer.
  if (is_allowed(inspection) && inspection.contains("download")) {
    const fs::path downloaded = online_packs::download(inspection["download"]);
    std::vector<LocalPack> extended = packages;
    // With the downloaded pack in the list, choose_package finds the website's id locally. The
    // second inspection then reports a "package" path and also compares the pack's files, which
    // the website branch cannot do.
    extended.push_back({downloaded, pi::verify_package(downloaded)});
    inspection = inspect_installation(target, extended, online);
  }
  // The second look may have changed the answer, for example to "resource_mismatch". A null
  // "package" means that there is still no local file to load.
  if (!is_allowed(inspection) || !inspection.at("package").is_string()) {
    throw ValidationError("The installation no longer matches the selected package");
  }
  return pi::load_package(files::path_from_text(inspection["package"].get<std::string>()));
}

}  // namespace

// Expands %name%, ${name} and $name from the environment in one pass from left to right. Values
// put in are not scanned again, so a variable whose value contains "%" cannot trigger another
// expansion.
std::string expand_variables(std::string_view text) {
  if (text.find_first_of("%$") == std::string_view::npos) return std::string(text);
  std::string out;
  std::size_t i = 0;
  // The name between `opening` (at i) and the next `closing`; the
  // reference stays as written when the variable is not set. Without the
  // closing character the rest of the text is kept as it is.
  const auto closed = [&](std::string_view opening, char closing) {
    // For "%ProgramFiles%\X" at i = 0 the closing sign is at 13, the name is the 12 characters
    // from 1, and scanning goes on at 14.
    const std::size_t close = text.find(closing, i + opening.size());
    if (close == std::string_view::npos) {
      out += text.substr(i);
      i = text.size();
      return;
    }
    const std::string name(text.substr(i + opening.size(), close - i - opening.size()));
    const auto found = platform::environment_variable(name);
    out += found ? *found : std::string(opening) + name + closing;
    i = close + 1;
  };
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    // References inside single quotes are not expanded. A quote without a partner protects the
    // rest of the text.
    if (rest.starts_with('\'')) {
      // Quoted text is copied with its quotes.
      const std::size_t close = text.find('\'', i + 1);
      const std::size_t end = close == std::string_view::npos ? text.size() : close + 1;
      out += text.substr(i, end - i);
      i = end;
    } else if (rest.starts_with("%%") || rest.starts_with("$$")) {
      // A doubled sign stands for one: "100%%" becomes "100%". This test must precede the
      // single-sign branches, which would read the second sign as part of a reference.
      out += rest[0];
      i += 2;
    } else if (rest.starts_with('%')) {
      closed("%", '%');
    } else if (rest.starts_with("${")) {
      closed("${", '}');
    } else if (rest.starts_with('$')) {
      std::size_t end = i + 1;
      while (end < text.size() && is_name_char(text[end])) ++end;
      // The name may be empty, as in "$/x"; then the "$" is written back alone. Since `end` is at
      // least i + 1, the loop still moves forward.
      const std::string name(text.substr(i + 1, end - i - 1));
      const auto found = name.empty() ? std::nullopt : platform::environment_variable(name);
      out += found ? *found : "$" + name;
      i = end;
    } else {
      out += rest[0];
      ++i;
    }
  }
  return out;
}

std::vector<Installation> discover_installations() {
  return diagnostics::traced("discovery", [] {
    // Keyed by the case-folded target; a later entry replaces an earlier
    // one but keeps its place.
    std::vector<Installation> found;
    // Holds indexes rather than pointers, because `found` may move its elements as it grows.
    std::map<std::string, std::size_t> position;
    for (const auto& [hive, hive_number] : HIVES) {
      for (const auto& [view, view_number] : VIEWS) {
        std::vector<std::string> names;
        try {
          names = platform::registry_subkeys(hive, view, VENDOR_KEY);
        } catch (const OsError& error) {
          diagnostics::event(
              "discovery.registry_unavailable",
              {{"error", error.what()}, {"view", view_number}, {"hive", hive_number}});
          // A hive and view that cannot be read is logged and passed over, so the remaining
          // combinations are still searched.
          continue;
        }
        for (const std::string& name : names) {
          std::optional<Installation> installation;
          try {
            installation = installation_of(hive, view, name);
          } catch (const OsError& error) {
            diagnostics::failure(error, "discovery.entry_skipped");
          } catch (const ValidationError& error) {
            diagnostics::failure(error, "discovery.entry_skipped");
          }
          // Empty both for a key that is no installation and for one whose reading failed and was
          // logged above.
          if (!installation) continue;
          const std::string key = text::fold_case_full(installation->target);
          if (const auto known = position.find(key); known != position.end()) {
            // Replaces the label along with the target, so the name shown is that of the last
            // registry key pointing to this folder.
            found[known->second] = std::move(*installation);
          } else {
            position.emplace(key, found.size());
            found.push_back(std::move(*installation));
          }
        }
      }
    }
    // Labels are compared as plain text, and equal labels keep the order in which they were
    // discovered.
    std::stable_sort(found.begin(), found.end(), [](const Installation& a, const Installation& b) {
      return a.label < b.label;
    });
    return found;
  });
}

// Folder packs come first and cached ones after them, so for a repeated id choose_package prefers
// the cached copy. The two sources differ in strictness: a bad pack in the folder ends the call, a
// refused one in the cache is skipped.
std::vector<LocalPack> available_packages(const fs::path& folder, bool include_cache) {
  std::vector<LocalPack> packs;
  for (const fs::path& path : pack_files(folder)) {
    packs.push_back({path, pi::verify_package(path)});
  }
  if (!include_cache) return packs;
  const std::optional<fs::path> cache = cache_folder();
  if (!cache) return packs;
  for (const fs::path& path : pack_files(*cache)) {
    try {
      packs.push_back({path, pi::verify_package(path)});
    } catch (const std::exception& error) {
      // Only a refusal of the pack itself may be skipped; any other error goes to the caller.
      if (!pi::is_refusal(error)) throw;
      diagnostics::failure(error, "cache.entry_skipped", {{"path", files::path_text(path)}});
    }
  }
  return packs;
}

// A website failure becomes an empty list with its message, so local packs stay usable offline.
// Errors other than OnlineError pass through.
OnlinePackages online_packages() {
  try {
    return {online_packs::fetch_manifest(), ""};
  } catch (const OnlineError& error) {
    diagnostics::failure(error, "catalog.unavailable");
    return {std::nullopt, error.what()};
  }
}

// Picks one pack from those that match the build. Preference goes to the website's id if held
// locally, then the website entry itself under the condition below, then the pack already
// installed, then the last distinct id.
std::optional<ChosenPack> choose_package(const std::vector<LocalPack>& matches,
                                         const std::string& installed_id,
                                         const std::optional<Json>& entry) {
  // Each id keeps the place where it first appeared and the pack where it
  // last appeared.
  std::vector<std::pair<std::string, const LocalPack*>> by_id;
  // The loop variable must stay a reference: the table keeps pointers into `matches`, and the
  // chosen pack is copied only on return.
  for (const LocalPack& pack : matches) {
    const std::string& id = package_id(pack);
    const auto known = std::find_if(by_id.begin(), by_id.end(),
                                    [&](const auto& item) { return item.first == id; });
    if (known == by_id.end()) {
      by_id.emplace_back(id, &pack);
    } else {
      known->second = &pack;
    }
  }
  const auto local = [&](const std::string& id) -> const LocalPack* {
    for (const auto& [known, pack] : by_id) {
      if (known == id) return pack;
    }
    return nullptr;
  };
  if (entry) {
    const std::string& entry_id = text_of(*entry, "package_id");
    // A local copy saves the download. Otherwise, with p1 installed and p2 on the site, p2 is
    // offered; with nothing installed and a local p1 that fits, p1 is used and the site's p2 is
    // not offered.
    if (const LocalPack* pack = local(entry_id)) return *pack;
    // The site offers the update when something is installed, and the pack
    // when nothing local fits.
    if (!installed_id.empty() || by_id.empty()) return WebsitePack{*entry};
  }
  if (const LocalPack* pack = local(installed_id)) return *pack;
  if (by_id.empty()) return std::nullopt;
  // Last by first appearance: packs with ids a, b, a give the table a, b, so b is returned.
  return *by_id.back().second;
}

// Decides what can be done with one installation, from the most urgent finding down; the first
// that applies ends the inspection. Takes the target lock itself, so no caller may hold it.
Json inspect_installation(const fs::path& source, const std::vector<LocalPack>& packages,
                          const std::optional<std::vector<Json>>& online) {
  return diagnostics::traced("installation.inspect", [&] {
    const fs::path target = pi::normalize_target(source);
    diagnostics::event("installation.selected", {{"target", files::path_text(target)}});
    return pi::target_lock(target, [&] {
      const Json state = pi::status(target);
      // Version and hash must both match later, so a pack made for another executable with the
      // same version number is not offered.
      const std::string fingerprint =
          sha256_file(pi::installation_folder(target) / pi::APPLICATION_EXE);
      const Json& version = state.at("application_version");
      diagnostics::event("installation.identity",
                         {{"version", version}, {"sha256", fingerprint}, {"state", state}});
      const std::optional<std::string> build =
          version.is_string() ? std::optional<std::string>(version.get<std::string>())
                              : std::nullopt;
      const std::string status = state.at("status").get<std::string>();
      const std::string installed_id =
          state.at("package_id").is_string() ? state["package_id"].get<std::string>() : "";

      // "collect" is the answer when no pack is found, so the early returns below only have to
      // change what differs.
      Json result = {{"target", files::path_text(target)},
                     {"version", version},
                     {"state", state},
                     {"action", "collect"},
                     {"package", nullptr},
                     {"can_restore", false}};
      // Comes before the integrity check, so an installation needing recovery is reported as such
      // whatever its integrity. can_restore stays false in both early exits.
      if (status == "recovery_required") {
        result["action"] = "recover";
        return result;
      }
      if (state.at("integrity") != "ok") {
        result["action"] = "repair_needed";
        return result;
      }
      // Also true when the files are no longer installed but a preference restore is still
      // pending, so that step can be repeated.
      result["can_restore"] =
          status == "installed" || desktop_preferences::pending_restore(target, build);

      std::vector<LocalPack> matches;
      for (const LocalPack& pack : packages) {
        if (pack.manifest.value("application_version", Json()) == version &&
            pack.manifest.value("application_sha256", Json()) == fingerprint) {
          matches.push_back(pack);
        }
      }
      // Without a readable version there is nothing to look up on the website, and only local
      // packs are considered.
      const std::optional<Json> entry =
          build ? online_packs::find_entry(online, *build, fingerprint) : std::nullopt;
      const std::optional<ChosenPack> chosen = choose_package(matches, installed_id, entry);
      if (!chosen) return result;

      // "package" stays null and "download" is set instead; pack_for relies on this to know that
      // it must fetch the pack. File hashes are not compared in this branch.
      if (const auto* website = std::get_if<WebsitePack>(&*chosen)) {
        const std::string& id = text_of(website->entry, "package_id");
        std::string action;
        if (installed_id == id) {
          action = desktop_preferences::needs_activation(build) ? "install" : "installed";
        } else {
          action = installed_id.empty() ? "install" : "update";
        }
        result["action"] = action;
        result["download"] = website->entry;
        result["package_id"] = id;
        return result;
      }

      const LocalPack& pack = std::get<LocalPack>(*chosen);
      const std::string& id = package_id(pack);
      bool reaches_unmanaged = false;
      // Comes before the action is chosen, so a pack made for different original files is never
      // offered as an install or update.
      if (!pack_fits_files(target, pack.manifest, reaches_unmanaged)) {
        result["action"] = "resource_mismatch";
        return result;
      }
      std::string action;
      // A different pack over an installed one is an update. The same pack counts as installed
      // unless it replaces an existing file that the active state does not list, or the
      // preferences need activation; both lead to "install" again.
      if (status == "installed" && installed_id != id) {
        action = "update";
      } else if (installed_id == id && !reaches_unmanaged) {
        action = desktop_preferences::needs_activation(build) ? "install" : "installed";
      } else {
        action = "install";
      }
      result["action"] = action;
      result["package"] = files::path_text(pack.path);
      result["package_id"] = id;
      return result;
    });
  });
}

// Carries out "install", "update", "restore" or "recover"; any other action is refused once the
// lock is held. The pack is chosen afresh from the arguments, so an earlier inspection result is
// not relied on.
Json perform_action(const fs::path& source, const std::string& action,
                    const std::vector<LocalPack>& packages,
                    const std::optional<std::vector<Json>>& online) {
  return diagnostics::traced("installation.action", [&] {
    const fs::path target = pi::normalize_target(source);
    diagnostics::event(
        "installation.action_requested",
        {{"action", action}, {"target", files::path_text(target)}, {"elevated", diagnostics::elevated_json()}});
    diagnostics::storage(target);

    // The lock is not re-entrant and the inspection takes it itself; the
    // engine's own checks cover the moment between the two.
    std::optional<pi::LoadedPackage> pack;
    if (action == "install" || action == "update")
      pack = pack_for(target, action, packages, online);

    return pi::target_lock(target, [&]() -> Json {
      if (pack) {
        // Files first, preferences second: if the files fail, preferences stay as they were, and
        // if the preferences fail, the error says that the files are done.
        const Json result = action == "install" ? pi::install(target, pack->manifest, pack->payload)
                                                : pi::update(target, pack->manifest, pack->payload);
        const std::string version = text_of(pack->manifest, "application_version");
        diagnostics::phase("preferences.enable", {{"version", version}}, [&] {
          after_files_done([&] { desktop_preferences::enable(target, version); });
        });
        diagnostics::event("installation.action_result", {{"result", result}});
        return result;
      }
      if (action == "restore") {
        // Comes first, so an exception here leaves both files and preferences untouched.
        pi::ensure_stopped();
        const Json result = pi::restore(target);
        diagnostics::phase("preferences.restore", [&] {
          after_files_done([&] {
            // The version is read from the executable after the files have been restored, and it
            // may be empty.
            desktop_preferences::restore(
                target, pe::file_version(pi::installation_folder(target) / pi::APPLICATION_EXE));
          });
        });
        diagnostics::event("installation.action_result", {{"result", result}});
        return result;
      }
      // Recovery leaves the preferences alone, so none of its errors is marked as coming after
      // finished files.
      if (action == "recover") return pi::recover(target);
      throw ValidationError("Unknown desktop action");
    });
  });
}

// Installs one pack file picked by the user. It inspects first only to turn each obstacle into a
// fitting message; perform_action then inspects again for itself.
Json install_file(const fs::path& source, const fs::path& path) {
  return diagnostics::traced("installation.from_file", [&] {
    LocalPack pack{path, Json()};
    try {
      pack.manifest = pi::verify_package(path);
    } catch (const std::exception& error) {
      // Only refusals get the message about a bad pack; other failures keep their own error.
      if (!pi::is_refusal(error)) throw;
      // The loader's error stays in the chain: it may hold the system error
      // that the user's message explains.
      throw ValidationError(
          std::string("Вибраний файл не є правильним мовним пакетом OLVA-ZUD.\n\n") + error.what())
          .with_cause(std::current_exception());
    }
    // With this single pack and no website list, choose_package can return nothing but the chosen
    // file.
    const std::vector<LocalPack> packages{pack};
    const Json inspection = inspect_installation(source, packages, std::nullopt);
    const std::string action = inspection.at("action").get<std::string>();
    if (action == "collect") throw ValidationError(std::string(FILE_REFUSED.collect));
    if (action == "resource_mismatch") {
      throw ValidationError(std::string(FILE_REFUSED.resource_mismatch));
    }
    // Catches the states that must be dealt with first, "recover" and "repair_needed".
    if (action != "install" && action != "installed" && action != "update") {
      throw ValidationError(std::string(FILE_REFUSED.other));
    }
    // "installed" becomes "install", so choosing the pack that is already in place applies it
    // again instead of failing.
    return perform_action(source, action == "update" ? "update" : "install", packages,
                          std::nullopt);
  });
}

fs::path documents_folder() {
  return platform::documents_folder();
}

// Zero-padded local time makes names of one version sort by clock time, and six random hex digits
// keep apart two collections made in the same second.
std::string collection_name(const std::string& version, TimePoint time) {
  const ClockFields t = local_fields(time);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return "SOLIDWORKS-" + version + "-" + stamp + "-" + Uuid::v4().hex().substr(0, 6) + ".zip";
}

Json collect(const fs::path& source, const source_receipt::Progress& progress,
             const std::optional<fs::path>& destination) {
  return diagnostics::traced("source.collect", [&] {
    const fs::path target = pi::normalize_target(source);
    const std::optional<std::string> version =
        pe::file_version(pi::installation_folder(target) / pi::APPLICATION_EXE);
    // Checked before any collecting starts, because the version is needed for the archive's name.
    if (!version) throw ValidationError("Cannot identify the SOLIDWORKS build");
    // `destination` names the folder, not the archive; the file name is generated in either case.
    const fs::path folder = destination ? *destination : documents_folder() / "OLVA-ZUD";
    return source_receipt::collect_for_translation(
        target, folder / collection_name(*version, now()), progress);
  });
}

}  // namespace olva::desktop_backend
