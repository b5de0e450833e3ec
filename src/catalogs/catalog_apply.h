// Writing the translated catalogs into the project's working copy, and the
// check that a file's texts are those of its catalog. The catalogs are the
// single source of a pack: each file is made again from its baseline with
// the catalog's translations, so nothing typed outside them reaches a pack.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "catalogs/dll_catalog.h"
#include "catalogs/xml_fields.h"

namespace olva::prepare_catalogs {

namespace fs = std::filesystem;

struct ApplyOptions {
  // Project-relative paths of the manifest (letter case ignored); all
  // files with a catalog when empty.
  std::vector<std::string> files;
  // Write only "reviewed" targets; otherwise "draft" ones too.
  bool reviewed_only = false;
};

// One record per file with a catalog, in manifest order: file, result
// ("written", "unchanged", "refused" or "not written"), written (targets
// written), skipped (entries left in English), signature_removed for a DLL
// whose Authenticode signature the rewrite dropped, note (why a file of a
// kind without a writer is left alone), refusals ({id, reason}; id "" when
// the whole file is meant). A refused file keeps its working-copy bytes;
// every other file is replaced atomically, and only when its bytes change.
std::vector<Json> apply(const fs::path& project, const ApplyOptions& options = {});

// The translations of one file's catalog that may be written into it, or
// why the file is refused. `expected_entries` are the entries extracted
// from the file's bytes. A catalog made from other bytes (source_sha256),
// an entry whose source is not the file's, an entry missing or added, and
// a target with findings each give a refusal; only targets of "reviewed"
// (and unless `reviewed_only` "draft") entries are written, the others are
// skipped. A catalog that is no record of entries with distinct text
// identifiers fails with ValidationError.
struct TranslationPlan {
  struct Refusal {
    std::string id;  // "" for the whole file
    std::string reason;
  };
  TextTargets targets;
  xml_fields::Targets ordered_targets;  // the same, in the order of the file
  std::size_t skipped = 0;
  std::vector<Refusal> refusals;
};
TranslationPlan plan_translations(const std::string& relative, std::string_view file_bytes,
                                  const Json& expected_entries, const Json& catalog,
                                  bool reviewed_only);

// The catalog's entries by identifier; a catalog that is no record of
// entries with text identifiers, or that repeats one, is refused with
// ValidationError.
std::map<std::string, const Json*> entries_by_id(const Json& catalog);

// What differs between the texts of a file and its catalog document: the
// entries are extracted again from `bytes` (the file at `path`, named
// `relative`), and each text must equal its entry's source or, for a
// "draft" or "reviewed" entry, its target; no entry may be missing or
// added. Each finding is "{reason}: {relative}:{id}", or without the id for
// the whole file. A file that its extractor refuses fails, naming it.
std::vector<std::string> catalog_text_mismatches(const std::string& relative, const fs::path& path,
                                                 std::string_view bytes, const Json& catalog);

}  // namespace olva::prepare_catalogs
