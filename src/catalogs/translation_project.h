// The translators' project: a snapshot of an installed English language
// folder (an untouchable baseline and a working copy, both verified
// copies), one editable translation catalog per file with translatable
// texts, the source manifest and the preparation summary; and the check of
// translated catalogs against catalogs extracted again from the baseline.
//
// The installation is only read: DLLs are decoded as bytes, nothing of
// them is loaded or run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace olva::prepare_catalogs {

namespace fs = std::filesystem;

// Paths below the project folder.
inline constexpr const char* SOURCE_MANIFEST = "docs/source-manifest.json";
inline constexpr const char* PREPARATION_SUMMARY = "docs/preparation-summary.json";
inline constexpr const char* CATALOGS = "translations/uk-UA";
inline constexpr const char* CATALOG_INDEX = "translations/uk-UA/index.json";
inline constexpr const char* BASELINE_PREFIX = "resources/original/solidworks-";
inline constexpr const char* WORKING_COPY = "build/uk-UA/english";

struct Extraction {
  Json entries;    // CatalogEntry records in extraction order
  Json inventory;  // a DLL's resource inventory; empty for other files
};

// The entries of a language DLL, a supplemental XML display file, a XAML
// resource dictionary or trans.xml, chosen in that order by the path;
// nothing for any other file.
std::optional<Extraction> extract_file(const fs::path& path);

// Whether the path names a file that extract_file has an extractor for.
bool has_extractor(const fs::path& path);
// The same over the file's bytes, the path choosing the extractor.
std::optional<Extraction> extract_bytes(const fs::path& path, std::string_view bytes);

// The catalog document of a file (schema_version, source_file,
// source_sha256, source_language, target_language, entries,
// resource_inventory), or nothing when the file has no extractor.
// ValidationError "Duplicate catalog identifiers in {relative}" when two
// entries share an identifier.
std::optional<Json> catalog_document(const std::string& relative, const fs::path& path);
std::optional<Json> catalog_document_of(const std::string& relative, const fs::path& path,
                                        std::string_view bytes);

// Whether the entry's accelerator markers are checked: not for the XML
// display texts and rich tooltips, which have none.
bool checks_accelerators(std::string_view id);

// The findings of one translated catalog entry against the entry extracted
// again (`expected`), as the English reasons that validate reports, and
// whether it carries a translation.
struct TranslationCheck {
  std::vector<std::string> findings;
  bool translated = false;
};
TranslationCheck check_translation(std::string_view relative, std::string_view source_sha256,
                                   const Json& actual, const Json& expected);

// The text under `key` of a record read from a file that `what` names:
// MissingKeyError when the record lacks it, ValidationError when it is no
// text.
std::string required_text(const Json& record, const char* key, std::string_view what);

// How a text file is encoded: "utf-16-le-bom", "utf-16-be-bom",
// "utf-8-bom", the name its declaration gives (as written), "utf-8",
// "ascii" or "undetermined-8bit".
std::string text_encoding(const fs::path& path);
std::string text_encoding_of(std::string_view bytes);

// UTF-8, two-space indentation, the platform's line ends and a final one;
// parent folders are created and the file is replaced atomically.
void write_json(const fs::path& path, const Json& value);
// The bytes write_json writes.
std::string json_file_text(const Json& value);

// The one permitted change of a locked entry: the reviewed translation of
// the English-only window title of pmdictionary.xaml, accepted only over
// the reviewed baseline file.
bool approved_display_value_override(std::string_view relative, std::string_view source_sha256,
                                     const Json& entry);

// Snapshots `source` (an installed lang/english folder) into `project` and
// exports its catalogs; returns the preparation summary. An
// `application_identity` (application_version, application_sha256) stands
// in for the SLDWORKS.exe beside the source folder. Refusals are
// ValidationErrors; nothing is written when they come before the copies.
Json prepare(const fs::path& source, const fs::path& project,
             const std::optional<Json>& application_identity = std::nullopt);

// Checks the project's catalogs and baseline, with `installed` also the
// installed source; returns checked_entries, translated_entries,
// checked_baseline_files, checked_installed_source, errors (every finding,
// in order), warnings only when there are any (each source translated in
// more than one way, with its targets and their entries, as
// TranslationMemory::inconsistencies gives them; they are no findings) and
// figures: for each catalog and in total, the entries by status and the
// words of the sources translated and remaining. Faults that are no
// findings (an unreadable manifest or catalog, an entry without an id) are
// thrown. Changes nothing.
Json validate(const fs::path& project, bool installed = false);

}  // namespace olva::prepare_catalogs
