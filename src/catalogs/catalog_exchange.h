// The catalogs out to the translators' own tools and back: one gettext PO
// or XLIFF 1.2 file per catalog, and from such files only the targets and
// statuses, each taken only when the checks validate applies find nothing.
//
// The files are outside input. A file is matched to a catalog by its name
// among the project's own catalogs, never by a path it carries, and an
// entry by its identifier and its English source: a unit whose text was
// changed upstream, or that names no entry, is refused, never guessed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "catalogs/exchange_files.h"

namespace olva::prepare_catalogs {

namespace fs = std::filesystem;

// Why an entry was left out of a file, or a unit refused. `where` is the
// unit's place in its file ("line 12", "trans-unit 3"); empty for the
// entries of an export.
struct ExchangeRefusal {
  std::string id;
  std::string where;
  std::string reason;
};

// The file of one catalog document. Entries that are locked (or not
// translatable) stay out, as do those whose texts cannot make the trip or
// whose target or status is no valid pair; `source_id` names the build.
struct ExportedFile {
  std::string text;
  std::size_t exported = 0;
  std::size_t locked = 0;
  std::vector<ExchangeRefusal> left_out;
};
ExportedFile export_catalog(const Json& catalog, ExchangeFormat format, std::string_view source_id);

// What the units change in one catalog: for each unit whose target or
// status differs from the entry's, the new pair, when the checks of
// validate find nothing in it; every other unit that names no entry (or
// two), or another source, or a locked entry, is refused with its
// findings. Units that read back as the export wrote them change nothing.
struct ImportPlan {
  struct Update {
    std::string id;
    std::string target;
    std::string status;
  };
  std::vector<Update> updates;
  std::vector<ExchangeRefusal> refusals;
};
ImportPlan plan_import(std::string_view relative, const Json& catalog,
                       const std::vector<ExchangeUnit>& units);

// Writes one file per catalog of the project to `output`, at the catalog's
// path below translations/uk-UA with ".po" or ".xlf" in place of ".json";
// one record per catalog: catalog, file, exported, locked, left_out
// ({id, reason}). `output` may not lie in the baseline or the working copy.
std::vector<Json> export_project(const fs::path& project, ExchangeFormat format,
                                 const fs::path& output);

// Reads every .po, .xlf and .xliff file below `from` and writes the
// updates of each into the catalog it is named after; a catalog is written
// (by write_json) only when an entry changed. One record per file, in path
// order: file, catalog (null when none), result ("written", "unchanged" or
// "refused": nothing of it taken), updated, refusals ({id, where, reason};
// id "" for the whole file).
std::vector<Json> import_project(const fs::path& project, const fs::path& from);

}  // namespace olva::prepare_catalogs
