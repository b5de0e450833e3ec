// What the main window asks of the system, usable without a window: the
// installations of the machine, the packs at hand, what one installation
// needs, and the actions that change it or collect its English files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/timestamp.h"
#include "catalogs/source_receipt.h"

namespace olva::desktop_backend {

namespace fs = std::filesystem;

struct Installation {
  std::string target;  // the target path as text
  std::string label;   // the name of its registry key, e.g. "SOLIDWORKS 2024"
  bool operator==(const Installation&) const = default;
};

struct LocalPack {
  fs::path path;
  Json manifest;  // the pack's package.json
};

// A website pack that must be downloaded before it can be used.
struct WebsitePack {
  Json entry;  // the catalogue entry
};

using ChosenPack = std::variant<LocalPack, WebsitePack>;

struct OnlinePackages {
  std::optional<std::vector<Json>> entries;  // nothing when the site cannot be used
  std::string note;                          // the user's message then, else empty
};

// %NAME%, $NAME and ${NAME} replaced by the variable's value; "%%" and "$$"
// stand for "%" and "$"; text between single quotes stays as written, and
// so does a reference to a variable that is not set.
std::string expand_variables(std::string_view text);

// The installations registered on this machine, sorted by label.
std::vector<Installation> discover_installations();

// The packs in `folder` (all must be valid), then those of the download
// cache (invalid ones are skipped).
std::vector<LocalPack> available_packages(const fs::path& folder, bool include_cache = true);

OnlinePackages online_packages();

// The pack for one build: from the fitting local packs (in order), the
// installed package id (empty when none) and the fitting website entry.
std::optional<ChosenPack> choose_package(const std::vector<LocalPack>& matches,
                                         const std::string& installed_id,
                                         const std::optional<Json>& entry);

// The InspectionResult of an installation folder or target, under its lock.
Json inspect_installation(const fs::path& source, const std::vector<LocalPack>& packages,
                          const std::optional<std::vector<Json>>& online);

// Messages for a picked pack file that the installation cannot take, by the
// action its inspection gave.
struct RefusalMessages {
  std::string_view collect;
  std::string_view resource_mismatch;
  std::string_view other;  // "recover", "repair_needed"
};
inline constexpr RefusalMessages FILE_REFUSED{
    "Вибраний мовний пакет створено для іншої збірки SOLIDWORKS. Потрібен пакет саме для "
    "вашої збірки.",
    "Файли цієї інсталяції SOLIDWORKS відрізняються від тих, для яких створено вибраний пакет.",
    "Спершу виконайте дію, яку пропонує застосунок для цієї інсталяції.",
};

// "install", "update", "restore" or "recover" on an installation, under its
// lock; the engine's result record (the recovery result for "recover").
Json perform_action(const fs::path& source, const std::string& action,
                    const std::vector<LocalPack>& packages,
                    const std::optional<std::vector<Json>>& online);

// Installs (or updates to) a pack file the user picked, offline.
Json install_file(const fs::path& source, const fs::path& path);

fs::path documents_folder();

// "SOLIDWORKS-<version>-<YYYYMMDD-HHMMSS>-<6 hex>.zip" for a collection
// started at `time` (written in local time).
std::string collection_name(const std::string& version, TimePoint time);

// Collects the installation's English files into a new archive in
// `destination` (Documents/OLVA-ZUD when not given); the CollectionResult.
Json collect(const fs::path& source, const source_receipt::Progress& progress = {},
             const std::optional<fs::path>& destination = std::nullopt);

}  // namespace olva::desktop_backend
