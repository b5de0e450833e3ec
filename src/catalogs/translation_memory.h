// The translations of a project's catalogs by their English source: which
// targets a source was given, and in which entries. A text that moved to
// another identifier or file between builds is found again by it, and a
// source translated in more than one way stands out.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.h"

namespace olva::prepare_catalogs {

// Whether an entry holds a translation that counts: a non-empty target
// with the status "draft" or "reviewed". An untranslated target, or one
// typed without its status set, is nobody's translation yet.
bool holds_translation(const Json& entry);

class TranslationMemory {
 public:
  struct Translation {
    std::string target;
    std::vector<std::string> entries;  // "{catalog}:{id}", in the order added
  };

  // The target of `source` in the entry named `where` ("{catalog}:{id}").
  void add(const std::string& source, const std::string& target, std::string where);

  // The distinct targets of the source, in the order first added; nullptr
  // when it has none. Sources compare byte for byte.
  const std::vector<Translation>* find(const std::string& source) const;

  // Every source with more than one distinct target, in the order the
  // sources were first added: {warning, source, translations}.
  Json inconsistencies() const;

 private:
  struct Source {
    std::size_t order = 0;
    std::vector<Translation> translations;
    // Made only for the rare source with many targets, so that none is
    // found by a long scan.
    std::unordered_map<std::string, std::size_t> index;
  };
  std::unordered_map<std::string, Source> sources_;
};

// The targets of a source as a record list: [{target, entries}].
Json translations_record(const std::vector<TranslationMemory::Translation>& translations);

}  // namespace olva::prepare_catalogs
