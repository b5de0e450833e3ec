/*
 * Builds each working-copy file from its untouched baseline plus the translations of its catalog.
 * The entry point reads the source manifest, settles which files are wanted, and hands each one to
 * a per-file step whose outcome becomes one JSON line. That step extracts the baseline's texts
 * afresh, plans which targets may go in, rewrites the bytes in memory, extracts the result once
 * more to compare it with the catalog, and only then touches the disk. A single refusal stops the
 * whole file, so a file is never written with part of its accepted translations.
 */
#include "catalogs/catalog_apply.h"

#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/errors.h"
#include "base/files.h"
#include "base/hashing.h"
#include "base/text.h"
#include "base/two_lanes.h"
#include "catalogs/dll_catalog.h"
#include "catalogs/translation_project.h"
#include "catalogs/xml_fields.h"
#include "pe/pe_resources.h"
#include "pe/resource_writer.h"

namespace olva::prepare_catalogs {
namespace {

// A status other than these two, or one that is no text, is never written; with `reviewed_only`
// set, "draft" joins them.
bool written_status(const Json& status, bool reviewed_only) {
  return status == "reviewed" || (!reviewed_only && status == "draft");
}

Json read_catalog(const fs::path& path) {
  return json::parse(json::decode_bytes(files::read_bytes(path)));
}

// The DLL with its texts replaced; the resource section is written again
// only when a leaf changed, so an untouched DLL keeps its signature.
std::string written_dll(std::string_view bytes, const TextTargets& targets,
                        bool& signature_removed) {
  std::vector<pe::ResourceLeafView> leaves = pe::resource_leaves(bytes);
  std::vector<std::string> rewritten;
  // At most one string is added per leaf, so this capacity is enough. Growing the vector would
  // move the strings, and a short string keeps its characters inside the object, so the views
  // already put into earlier leaves would dangle.
  rewritten.reserve(leaves.size());  // the leaves view these strings: no reallocation
  for (pe::ResourceLeafView& leaf : leaves) {
    if (std::optional<std::string> data = rewrite_leaf(leaf, targets)) {
      rewritten.push_back(std::move(*data));
      leaf.data = rewritten.back();
    }
  }
  // With no leaf changed the input is copied out as it is, and `signature_removed` keeps the value
  // the caller gave it.
  if (rewritten.empty()) return std::string(bytes);
  pe::ResourceRewrite result = pe::replace_resources(bytes, leaves);
  signature_removed = result.signature_removed;
  // A member of a local variable is not moved implicitly on return; without the move the whole
  // image would be copied.
  return std::move(result.image);
}

// An empty list gives an empty JSON array, not null.
Json refusal_records(const std::vector<TranslationPlan::Refusal>& refusals) {
  Json records = Json::array();
  for (const TranslationPlan::Refusal& refusal : refusals) {
    records.push_back(Json{{"id", refusal.id}, {"reason", refusal.reason}});
  }
  return records;
}

// `baseline_text` is the baseline folder as the manifest names it, below
// the project.
Json apply_file(const fs::path& project, const std::string& baseline_text, const fs::path& working,
                const std::string& relative, bool reviewed_only) {
  // The line begins as a complete refusal with zero counts, so that `refuse` only has to add the
  // reasons. The fields of a success are filled in after the file is in place.
  Json line = Json::object();
  line["file"] = relative;
  line["result"] = "refused";
  line["written"] = 0;
  line["skipped"] = 0;
  const auto refuse = [&](std::vector<TranslationPlan::Refusal> refusals) {
    line["refusals"] = refusal_records(refusals);
    return line;
  };

  // The source's own extension stays in the name, so "a/b.dll" has its catalog at "a/b.dll.json"
  // below the catalogs folder and cannot collide with that of "a/b.xml".
  const std::string catalog_name = std::string(CATALOGS) + "/" + relative + ".json";
  const fs::path catalog_path = project / files::path_from_text(catalog_name);
  if (!files::is_file(catalog_path)) return refuse({{"", "Missing catalog: " + catalog_name}});
  const std::string baseline_name = baseline_text + "/" + relative;
  const fs::path baseline_file = project / files::path_from_text(baseline_name);
  if (!files::is_file(baseline_file)) return refuse({{"", "Baseline missing: " + baseline_name}});
  try {
    const Json catalog = naming_file(catalog_name, [&] { return read_catalog(catalog_path); });
    // The file is read once: the hash check, the extraction and the rewrite all work on this one
    // buffer and therefore on the same content.
    const std::string bytes = files::read_bytes(baseline_file);
    // The result is dereferenced directly, so a document has to come back here; apply passes on
    // only paths that has_extractor accepts.
    const Json expected = *naming_file(
        baseline_name, [&] { return catalog_document_of(relative, baseline_file, bytes); });
    TranslationPlan plan = naming_file(catalog_name, [&] {
      return plan_translations(relative, bytes, expected["entries"], catalog, reviewed_only);
    });
    if (!plan.refusals.empty()) return refuse(std::move(plan.refusals));

    const bool dll = text::ascii_lower(files::path_text(baseline_file.extension())) == ".dll";
    const std::optional<std::string> mode = xml_fields::mode_for(baseline_file);
    if (!dll && !mode) {
      // The catalog has been checked in full by now, yet none of its targets can be stored. They
      // count as skipped: 3 skipped entries and 2 accepted targets give 5, and "written" stays 0.
      line["result"] = "not written";
      line["skipped"] = plan.skipped + plan.targets.size();
      line["note"] =
          "apply writes the DLLs and the XML display files; this kind of file is left as it is";
      line["refusals"] = Json::array();
      return line;
    }
    bool signature_removed = false;
    const std::string result =
        dll ? written_dll(bytes, plan.targets, signature_removed)
            : xml_fields::rewrite(bytes, *mode, plan.ordered_targets);

    // The file as written must carry exactly the catalog's texts; anything
    // else is a fault of this program, and nothing is written. The
    // baseline itself was just checked against the catalog.
    const std::vector<std::string> mismatches =
        result == bytes ? std::vector<std::string>()
                        : catalog_text_mismatches(relative, baseline_file, result, catalog);
    if (!mismatches.empty()) {
      throw ConsistencyError("The rewritten file does not carry its catalog's texts: " +
                             mismatches.front());
    }

    const fs::path working_file = working / files::path_from_text(relative);
    // The comparison is with the bytes now in the working copy, so a file edited there by hand is
    // replaced, while an identical one is not written at all.
    const bool same = files::is_file(working_file) && files::read_bytes(working_file) == result;
    if (!same) {
      files::create_folders(working_file.parent_path());
      files::write_atomic(working_file, result);
    }
    // "written" counts the targets the file carries, also when the result is "unchanged" and
    // nothing went to disk in this run.
    line["result"] = same ? "unchanged" : "written";
    line["written"] = plan.targets.size();
    line["skipped"] = plan.skipped;
    // Each DLL that gets this far has this field, false included. It compares the result with the
    // baseline, so it can be true on an "unchanged" line as well.
    if (dll) line["signature_removed"] = signature_removed;
    line["refusals"] = Json::array();
    return line;
  } catch (const ValidationError& error) {
    // A target the writer cannot store, a catalog that is no catalog, a
    // baseline its reader refuses: this file is refused, the others go on.
    return refuse({{"", error.message()}});
  } catch (const XmlSyntaxError& error) {
    return refuse({{"", error.message()}});
  } catch (const StructureError& error) {
    return refuse({{"", error.message()}});
  }
}

}  // namespace

// The map points into `catalog`, which must outlive it and stay unmodified; a temporary must not
// be passed if the map is kept. Iteration follows the sorted identifiers, not the order of the
// catalog.
std::map<std::string, const Json*> entries_by_id(const Json& catalog) {
  if (!catalog.is_object() || !catalog.contains("entries") || !catalog["entries"].is_array()) {
    throw ValidationError("The catalog has no list of entries");
  }
  std::map<std::string, const Json*> by_id;
  for (const Json& item : catalog["entries"]) {
    if (!item.is_object() || !item.contains("id") || !item["id"].is_string()) {
      throw ValidationError("Catalog entry without a text id");
    }
    // emplace leaves an existing key alone and reports false, which is how a repeated identifier
    // is noticed.
    if (!by_id.emplace(item["id"].get<std::string>(), &item).second) {
      throw ValidationError("Duplicate catalog identifier " + item["id"].get<std::string>());
    }
  }
  return by_id;
}

std::vector<Json> apply(const fs::path& project_folder, const ApplyOptions& options) {
  const fs::path project =
      os_call([&] { return fs::weakly_canonical(fs::absolute(project_folder)); });
  const Json manifest = naming_file(SOURCE_MANIFEST, [&] {
    return json::parse(files::read_bytes(project / files::path_from_text(SOURCE_MANIFEST)));
  });
  // A manifest that is no object is handled like one that lacks the key, so both end in the same
  // MissingKeyError.
  const auto text_of = [&](const char* key) {
    const Json value = manifest.is_object() ? manifest.value(key, Json()) : Json();
    if (!value.is_string()) {
      throw MissingKeyError(std::string("Missing text in source manifest: ") + key);
    }
    return value.get<std::string>();
  };
  const std::string baseline = text_of("baseline");
  const fs::path working = project / files::path_from_text(text_of("working_copy"));
  // Calling value() needs an object; text_of has already thrown for anything else.
  const Json records = manifest.value("files", Json());
  if (!records.is_array()) throw ValidationError("The source manifest has no list of files");

  std::map<std::string, std::string> unmatched;  // case-folded → as given
  for (const std::string& file : options.files) unmatched.emplace(text::fold_case_full(file), file);
  // Besides answering, this crosses the path off `unmatched`, so what remains after the loop are
  // requests that no record met. `all` is captured once and lets every path through when no files
  // were requested.
  const auto chosen = [&, all = options.files.empty()](const std::string& relative) {
    return unmatched.erase(text::fold_case_full(relative)) > 0 || all;
  };
  std::vector<std::string> relatives;
  for (const Json& record : records) {
    const Json path = record.is_object() ? record.value("path", Json()) : Json();
    if (!path.is_string()) throw MissingKeyError("Missing text in source manifest: path");
    const std::string relative = path.get<std::string>();
    // `chosen` has to come first: a requested file that has no extractor is then still crossed off
    // and merely left out, instead of being reported as not in the manifest.
    if (chosen(relative) && has_extractor(files::path_from_text(relative))) {
      relatives.push_back(relative);
    }
  }
  // This runs before the first file is processed, so a mistyped request leaves the working copy as
  // it was.
  if (!unmatched.empty()) {
    throw ValidationError("Not a file of the project's source manifest: " +
                          unmatched.begin()->second);
  }
  // Files are independent of each other: both cores make them, and the
  // lines still come in the manifest's order.
  std::vector<Json> lines;
  in_two_lanes(
      relatives.size(),
      [&](std::size_t index) {
        return apply_file(project, baseline, working, relatives[index], options.reviewed_only);
      },
      [&](std::size_t, Json line) { lines.push_back(std::move(line)); });
  return lines;
}

TranslationPlan plan_translations(const std::string& relative, std::string_view file_bytes,
                                  const Json& expected_entries, const Json& catalog,
                                  bool reviewed_only) {
  // This also establishes that the catalog is an object, which the value() call below relies on.
  const std::map<std::string, const Json*> actual = entries_by_id(catalog);
  TranslationPlan plan;
  const Json source_sha256 = catalog.value("source_sha256", Json());
  // A missing hash reads as null and differs too. The plan then returns with this one refusal,
  // rather than one for each text that no longer fits.
  if (source_sha256 != sha256_hex(file_bytes)) {
    plan.refusals.push_back({"", "The file no longer matches the catalog's source_sha256: the "
                                 "catalog was made from another file"});
    return plan;
  }
  std::set<std::string> seen;
  for (const Json& wanted : expected_entries) {
    const std::string id = wanted["id"].get<std::string>();
    seen.insert(id);
    const auto found = actual.find(id);
    if (found == actual.end()) {
      plan.refusals.push_back({id, "The file has this text and the catalog lacks it"});
      continue;
    }
    const Json& entry = *found->second;
    if (entry.value("source", Json()) != wanted["source"]) {
      plan.refusals.push_back({id, "The source no longer matches the file"});
      continue;
    }
    // The hash is known to be a string here, since it compared equal to one.
    const TranslationCheck check =
        check_translation(relative, source_sha256.get<std::string>(), entry, wanted);
    for (const std::string& finding : check.findings) plan.refusals.push_back({id, finding});
    // Of one reviewed, one draft and one untranslated entry, all without findings, two become
    // targets and one is skipped; with `reviewed_only`, one becomes a target and two are skipped.
    // An entry with findings is counted as skipped too, but its refusal stops the file and
    // apply_file then reports zero.
    if (check.findings.empty() && check.translated &&
        written_status(entry["status"], reviewed_only)) {
      const std::string target = entry["target"].get<std::string>();
      plan.targets.emplace(id, target);
      plan.ordered_targets[id] = target;
    } else {
      ++plan.skipped;
    }
  }
  // The loop above finds texts the catalog lacks; this one finds the reverse, entries whose
  // identifier the file does not have.
  for (const auto& [id, entry] : actual) {
    if (!seen.count(id)) plan.refusals.push_back({id, "Not a text of the file"});
  }
  return plan;
}

std::vector<std::string> catalog_text_mismatches(const std::string& relative, const fs::path& path,
                                                 std::string_view bytes, const Json& catalog) {
  const std::optional<Extraction> found =
      naming_file(relative, [&] { return extract_bytes(path, bytes); });
  // With nothing extracted there is nothing to compare, and the catalog's form is not checked
  // either.
  if (!found) return {};
  const std::map<std::string, const Json*> by_id = entries_by_id(catalog);
  std::vector<std::string> findings;
  std::set<std::string> seen;
  for (const Json& text : found->entries) {
    const std::string id = text["id"].get<std::string>();
    seen.insert(id);
    const auto entry = by_id.find(id);
    if (entry == by_id.end()) {
      findings.push_back("Text not in the catalog: " + relative + ":" + id);
      continue;
    }
    const Json& item = *entry->second;
    const Json& words = text["source"];
    const Json target = item.value("target", Json(""));
    const bool translated = (item.value("status", Json()) == "draft" ||
                             item.value("status", Json()) == "reviewed") &&
                            target != "";
    // The source is accepted even for a translated entry, because a draft left out under
    // `reviewed_only` stays in its source wording. For source "Open" and a draft target "X", the
    // file may hold either; were the status neither draft nor reviewed, only "Open" would pass.
    if (words != item.value("source", Json()) && !(translated && words == target)) {
      findings.push_back("Text differs from its catalog: " + relative + ":" + id);
    }
  }
  for (const auto& [id, item] : by_id) {
    if (!seen.count(id)) findings.push_back("Text missing from the file: " + relative + ":" + id);
  }
  return findings;
}

}  // namespace olva::prepare_catalogs
