// Carrying the translations of a project into the project of a new build.
//
// A new build changes a few texts, moves some to other identifiers or
// files and adds others; everything else is the same English. What a
// translator already did is taken over where the English is still the
// same, byte for byte: a changed source never takes the old target, as a
// translation of other words would pass for a finished one.
#pragma once

#include <filesystem>
#include <vector>

#include "base/json.h"

namespace olva::prepare_catalogs {

namespace fs = std::filesystem;

// Which entries carry and which are found in `from`, and what happens to
// an entry of `project` whose target is empty:
// - its catalog in `from` (the same path; in other letter case when that
//   names one catalog only) has an entry of the same identifier and source
//   holding a translation (holds_translation): it takes that entry's
//   target, status and note ("carried");
// - otherwise, when it is translatable and its source holds translations
//   in `from` under other identifiers or in other catalogs, all with the
//   same target: it takes that target with the status "draft", to be
//   reviewed ("for_review"); different targets give none ("conflicts");
// - an entry that is not translatable takes only the target of its own
//   entry, which validate accepts for the one approved display value;
// - a target that the checks of validate refuse against the new entry is
//   left out ("refused").
// Entries with a target are kept as they are ("kept"); an entry that keeps
// its note keeps it too.
struct CarryReport {
  // Per catalog of `project`, in manifest order: catalog, from (the
  // catalog of `from` it was matched with, or null), result ("written" or
  // "unchanged"), the counts entries, carried, for_review, kept, new,
  // locked, conflicts, refused (each entry counts once), conflicting
  // ([{id, source, translations: [{target, entries}]}]) and refusals
  // ([{id, reason}]).
  std::vector<Json> catalogs;
  // The catalogs, those written, and every count summed.
  Json total;
};

// Fills the empty targets of `project` from `from`. Both must be prepared
// projects with a catalog for every file of their manifests that has one;
// a catalog that is no catalog is refused, naming its file, before
// anything is written. A catalog is written (atomically) only when an
// entry of it changed; all others keep their bytes.
CarryReport carry(const fs::path& from, const fs::path& project);

}  // namespace olva::prepare_catalogs
