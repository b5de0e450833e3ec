#include "catalogs/catalog_carry.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"
#include "base/two_lanes.h"
#include "catalogs/catalog_apply.h"
#include "catalogs/translation_memory.h"
#include "catalogs/translation_project.h"

namespace olva::prepare_catalogs {
namespace {

constexpr std::size_t AMBIGUOUS = std::numeric_limits<std::size_t>::max();

const char* const COUNTS[] = {"entries", "carried", "for_review", "kept",
                              "new",     "locked",  "conflicts",  "refused"};

struct CatalogFile {
  std::string relative;  // the source file's path, as the manifest gives it
  std::string sha256;    // of the source file
  std::string name;      // "<relative>.json": the catalog below translations/uk-UA
  fs::path path;
};

struct Project {
  fs::path root;
  std::vector<CatalogFile> catalogs;  // in manifest order
};

// The catalogs a prepared project has: one for every file of its manifest
// that has an extractor.
Project project_at(const fs::path& folder) {
  Project project{os_call([&] { return fs::weakly_canonical(fs::absolute(folder)); }), {}};
  const fs::path manifest_path = project.root / files::path_from_text(SOURCE_MANIFEST);
  if (!files::is_file(manifest_path)) {
    throw ValidationError("Not a prepared translation project (no " +
                          std::string(SOURCE_MANIFEST) + "): " + files::path_text(project.root));
  }
  naming_file(files::path_text(manifest_path), [&] {
    const Json manifest = json::parse(json::decode_bytes(files::read_bytes(manifest_path)));
    const Json records = manifest.is_object() ? manifest.value("files", Json()) : Json();
    if (!records.is_array()) throw ValidationError("Source manifest files are not a list");
    for (const Json& record : records) {
      const std::string relative = required_text(record, "path", "source manifest");
      if (!has_extractor(files::path_from_text(relative))) continue;
      const std::string name = relative + ".json";
      project.catalogs.push_back(
          {relative, required_text(record, "sha256", "source manifest"), name,
           project.root / files::path_from_text(std::string(CATALOGS) + "/" + name)});
    }
  });
  return project;
}

// A catalog as read, refused when it is missing or when it is no record of
// entries with distinct text identifiers; errors name its file.
Json read_catalog(const CatalogFile& catalog) {
  const std::string where = files::path_text(catalog.path);
  if (!files::is_file(catalog.path)) throw ValidationError("Missing catalog: " + where);
  return naming_file(where, [&] {
    Json document = json::parse(json::decode_bytes(files::read_bytes(catalog.path)));
    entries_by_id(document);
    return document;
  });
}

const std::string& text_field(const Json& entry, const char* key) {
  const auto found = entry.find(key);
  if (found == entry.end() || !found->is_string()) {
    throw ValidationError("Catalog entry " + entry["id"].get<std::string>() + " has no text " +
                          key);
  }
  return found->get_ref<const std::string&>();
}

// What a translator did to one entry of the old build.
struct OldEntry {
  std::string id;
  std::string source;
  std::string target;
  Json status;
  std::optional<Json> note;
};

struct OldCatalog {
  std::string name;
  std::vector<OldEntry> translated;  // the entries holding a translation
  std::unordered_map<std::string, std::size_t> by_id;
};

OldCatalog old_catalog(const CatalogFile& file) {
  const Json document = read_catalog(file);
  OldCatalog catalog{file.name, {}, {}};
  naming_file(files::path_text(file.path), [&] {
    for (const Json& item : document["entries"]) {
      if (!holds_translation(item)) continue;
      std::optional<Json> note;
      if (item.contains("note")) note = item["note"];
      catalog.by_id.emplace(item["id"].get<std::string>(), catalog.translated.size());
      catalog.translated.push_back({item["id"].get<std::string>(), text_field(item, "source"),
                                    item["target"].get<std::string>(), item["status"],
                                    std::move(note)});
    }
  });
  return catalog;
}

// The old catalogs by path: as written, or in any letter case when that
// names only one of them (a build may rename a file's case).
class OldCatalogs {
 public:
  void add(OldCatalog catalog, const std::string& relative) {
    exact_.emplace(relative, catalogs_.size());
    const auto [folded, added] = folded_.emplace(text::fold_case_full(relative), catalogs_.size());
    if (!added) folded->second = AMBIGUOUS;
    catalogs_.push_back(std::move(catalog));
  }
  const OldCatalog* find(const std::string& relative) const {
    if (const auto found = exact_.find(relative); found != exact_.end()) {
      return &catalogs_[found->second];
    }
    const auto found = folded_.find(text::fold_case_full(relative));
    return found == folded_.end() || found->second == AMBIGUOUS ? nullptr
                                                                : &catalogs_[found->second];
  }

 private:
  std::vector<OldCatalog> catalogs_;
  std::unordered_map<std::string, std::size_t> exact_;
  std::unordered_map<std::string, std::size_t> folded_;
};

struct Carried {
  Json line;
  std::optional<std::string> bytes;  // the catalog to write, when it changed
};

// A translation offered to an entry.
struct Offer {
  const char* count;  // "carried" or "for_review"
  std::string target;
  Json status;
  const std::optional<Json>* note;
};

std::optional<Json> field_of(const Json& entry, const char* key) {
  const auto found = entry.find(key);
  return found == entry.end() ? std::nullopt : std::optional<Json>(*found);
}

void put_back(Json& entry, const char* key, const std::optional<Json>& value) {
  if (value) {
    entry[key] = *value;
  } else {
    entry.erase(key);
  }
}

// Takes the offer when the checks of validate accept it against the entry;
// otherwise the entry stays as it was and the findings are returned.
std::vector<std::string> take_offer(const CatalogFile& file, Json& entry, const Offer& offer) {
  const std::optional<Json> target = field_of(entry, "target");
  const std::optional<Json> status = field_of(entry, "status");
  entry["target"] = offer.target;
  entry["status"] = offer.status;
  // The entry stands in for the one extracted again: only the fields that
  // the checks leave out were changed.
  TranslationCheck check = check_translation(file.relative, file.sha256, entry, entry);
  if (check.findings.empty()) {
    if (offer.note && *offer.note && !entry.contains("note")) entry["note"] = **offer.note;
    return {};
  }
  put_back(entry, "target", target);
  put_back(entry, "status", status);
  return std::move(check.findings);
}

Carried carry_catalog(const CatalogFile& file, const OldCatalog* old,
                      const TranslationMemory& memory) {
  Json document = read_catalog(file);
  std::map<std::string, std::size_t> counts;
  Json conflicting = Json::array();
  Json refusals = Json::array();
  naming_file(files::path_text(file.path), [&] {
    for (Json& entry : document["entries"]) {
      ++counts["entries"];
      const std::string id = entry["id"].get<std::string>();
      const std::string source = text_field(entry, "source");
      const auto translatable = entry.find("translatable");
      const auto placeholders = entry.find("placeholders");
      if (translatable == entry.end() || !translatable->is_boolean() ||
          placeholders == entry.end() || !placeholders->is_array() ||
          std::any_of(placeholders->begin(), placeholders->end(),
                      [](const Json& p) { return !p.is_string(); })) {
        throw ValidationError("Catalog entry " + id + " is not as prepare made it");
      }
      if (entry.value("target", Json("")) != "") {
        ++counts["kept"];
        continue;
      }

      std::optional<Offer> offer;
      const OldEntry* same = nullptr;
      if (old) {
        const auto found = old->by_id.find(id);
        if (found != old->by_id.end() && old->translated[found->second].source == source) {
          same = &old->translated[found->second];
        }
      }
      if (same) {
        offer = Offer{"carried", same->target, same->status, &same->note};
      } else if (*translatable != true) {
        ++counts["locked"];
        continue;
      } else if (const auto* translations = memory.find(source); !translations) {
        ++counts["new"];
        continue;
      } else if (translations->size() > 1) {
        ++counts["conflicts"];
        conflicting.push_back(Json{{"id", id},
                                   {"source", source},
                                   {"translations", translations_record(*translations)}});
        continue;
      } else {
        offer = Offer{"for_review", translations->front().target, "draft", nullptr};
      }

      const std::vector<std::string> findings = take_offer(file, entry, *offer);
      if (findings.empty()) {
        ++counts[offer->count];
        continue;
      }
      ++counts["refused"];
      for (const std::string& finding : findings) {
        refusals.push_back(Json{{"id", id}, {"reason", finding}});
      }
    }
  });

  const bool changed = counts["carried"] + counts["for_review"] > 0;
  Carried carried;
  Json& line = carried.line;
  line["catalog"] = file.name;
  line["from"] = old ? Json(old->name) : Json(nullptr);
  line["result"] = changed ? "written" : "unchanged";
  for (const char* count : COUNTS) line[count] = counts[count];
  line["conflicting"] = std::move(conflicting);
  line["refusals"] = std::move(refusals);
  if (changed) carried.bytes = json_file_text(document);
  return carried;
}

}  // namespace

CarryReport carry(const fs::path& from, const fs::path& project_folder) {
  const Project old_project = project_at(from);
  const Project project = project_at(project_folder);
  if (files::same_name(old_project.root, project.root)) {
    throw ValidationError("The old and the new project are the same folder: " +
                          files::path_text(project.root));
  }

  // Every source of the old build is indexed once; each new entry then
  // looks its identifier and its source up, whatever the size of either.
  OldCatalogs old_catalogs;
  TranslationMemory memory;
  in_two_lanes(
      old_project.catalogs.size(),
      [&](std::size_t index) { return old_catalog(old_project.catalogs[index]); },
      [&](std::size_t index, OldCatalog catalog) {
        for (const OldEntry& entry : catalog.translated) {
          memory.add(entry.source, entry.target, catalog.name + ":" + entry.id);
        }
        old_catalogs.add(std::move(catalog), old_project.catalogs[index].relative);
      });

  // Every catalog is planned before the first is written, so that a
  // catalog refused as no catalog leaves the project as it was.
  std::vector<Carried> carried;
  in_two_lanes(
      project.catalogs.size(),
      [&](std::size_t index) {
        const CatalogFile& file = project.catalogs[index];
        return carry_catalog(file, old_catalogs.find(file.relative), memory);
      },
      [&](std::size_t, Carried result) { carried.push_back(std::move(result)); });

  CarryReport report;
  report.total = Json::object();
  report.total["catalogs"] = carried.size();
  report.total["written"] = 0;
  for (const char* count : COUNTS) report.total[count] = 0;
  for (std::size_t index = 0; index < carried.size(); ++index) {
    Carried& result = carried[index];
    if (result.bytes) {
      files::write_atomic(project.catalogs[index].path, *result.bytes);
      report.total["written"] = report.total["written"].get<std::size_t>() + 1;
    }
    for (const char* count : COUNTS) {
      report.total[count] = report.total[count].get<std::size_t>() +
                            result.line[count].get<std::size_t>();
    }
    report.catalogs.push_back(std::move(result.line));
  }
  return report;
}

}  // namespace olva::prepare_catalogs
