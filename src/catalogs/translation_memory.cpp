/*
 * Groups translations by their English source so that one source given different targets can be
 * reported. add() files an entry under its source and target, find() hands out what was filed for
 * one source, and inconsistencies() lists the sources with two or more targets, shaped by
 * translations_record(). The three methods share sources_, a hash map without a dependable order,
 * so each source carries a number that restores the order of arrival.
 */
#include "catalogs/translation_memory.h"

#include <algorithm>
#include <utility>

namespace olva::prepare_catalogs {
namespace {

// Up to this many targets of one source are told apart by comparing them.
constexpr std::size_t SCANNED_TARGETS = 8;

}  // namespace

bool holds_translation(const Json& entry) {
  const auto target = entry.find("target");
  const auto status = entry.find("status");
  return target != entry.end() && target->is_string() && !target->get_ref<const std::string&>().empty() &&
         status != entry.end() && (*status == "draft" || *status == "reviewed");
}

void TranslationMemory::add(const std::string& source, const std::string& target,
                            std::string where) {
  auto [found, added] = sources_.try_emplace(source);
  Source& known = found->second;
  // The size is read after the insertion, so the first source gets 1 and the second gets 2.
  if (added) known.order = sources_.size();
  std::vector<Translation>& translations = known.translations;

  std::size_t at = translations.size();
  // Up to eight known targets are scanned. When the ninth is added, all nine enter the index
  // together; from the tenth on, each new target adds itself. Stored positions stay right because
  // translations are only appended.
  if (translations.size() <= SCANNED_TARGETS) {
    at = static_cast<std::size_t>(
        std::find_if(translations.begin(), translations.end(),
                     [&](const Translation& t) { return t.target == target; }) -
        translations.begin());
  } else if (const auto indexed = known.index.find(target); indexed != known.index.end()) {
    at = indexed->second;
  }
  if (at == translations.size()) {
    translations.push_back({target, {}});
    if (translations.size() == SCANNED_TARGETS + 1) {
      for (std::size_t i = 0; i < translations.size(); ++i) {
        known.index.emplace(translations[i].target, i);
      }
    } else if (translations.size() > SCANNED_TARGETS + 1) {
      known.index.emplace(target, at);
    }
  }
  translations[at].entries.push_back(std::move(where));
}

const std::vector<TranslationMemory::Translation>* TranslationMemory::find(
    const std::string& source) const {
  const auto found = sources_.find(source);
  // The pointer leads into the memory itself, so a later add() for this source can change the list
  // behind it.
  return found == sources_.end() ? nullptr : &found->second.translations;
}

Json TranslationMemory::inconsistencies() const {
  std::vector<std::pair<std::size_t, const std::string*>> sources;
  for (const auto& [source, known] : sources_) {
    if (known.translations.size() > 1) sources.emplace_back(known.order, &source);
  }
  // Order numbers are unique, so the sort never has to compare the pointers.
  std::sort(sources.begin(), sources.end());
  Json records = Json::array();
  for (const auto& [order, source] : sources) {
    Json record = Json::object();
    record["warning"] = "Source translated differently";
    record["source"] = *source;
    record["translations"] = translations_record(sources_.at(*source).translations);
    records.push_back(std::move(record));
  }
  return records;
}

Json translations_record(const std::vector<TranslationMemory::Translation>& translations) {
  Json records = Json::array();
  for (const TranslationMemory::Translation& translation : translations) {
    records.push_back(Json{{"target", translation.target}, {"entries", translation.entries}});
  }
  return records;
}

}  // namespace olva::prepare_catalogs
