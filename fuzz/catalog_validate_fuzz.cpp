// Arbitrary bytes as a translated catalog coming back from a translator,
// checked by validate in a translators' project made once per process:
// one project over the tests' reviewed pmdictionary.xaml, one over a small
// trans.xml. Each holds that one baseline file and its source manifest;
// the input is its catalog.
//
// Input: the catalog, then the selector as the last byte (0 the XAML
// project, 1 the trans.xml project).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "base/files.h"
#include "base/hashing.h"
#include "base/json.h"
#include "catalogs/translation_project.h"
#include "fuzz_support.h"

namespace pc = olva::prepare_catalogs;
namespace fs = std::filesystem;

namespace {

using olva::Json;
using olva::fuzz::check;

// src/catalogs/tests/data/pmdictionary.xaml byte for byte: the translated
// title of its locked entry is accepted over exactly these bytes.
const char* const PMDICTIONARY =
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<ResourceDictionary xmlns=\"http://schemas.microsoft.com/winfx/2006/xaml/presentation\"\r\n"
    "                    xmlns:x=\"http://schemas.microsoft.com/winfx/2006/xaml\"\r\n"
    "                    xmlns:sys=\"clr-namespace:System;assembly=mscorlib\">\r\n"
    "  <sys:String x:Key=\"propertyTabBuilderTitle_EnglishOnly_NoTranslation\">Configuration "
    "Publisher</sys:String>\r\n"
    "  <sys:String x:Key=\"propertyTabBuilderAddTab\">Add &amp;Tab</sys:String>\r\n"
    "  <sys:String x:Key=\"propertyTabBuilderSaved\">Saved {0} of {1} properties.</sys:String>\r\n"
    "</ResourceDictionary>\r\n";
const char* const TRANS =
    "<table>\n"
    "  <rec code=\"A1\"><translation/></rec>\n"
    "  <rec code=\"B2\" table_used_in=\"holes\"><english>Hole %d of %s</english></rec>\n"
    "  <rec code=\"C3\"><english>&amp;Cut\tall</english></rec>\n"
    "</table>\n";

struct Project {
  fs::path folder;
  std::string relative;
  fs::path catalog;
  std::set<std::string> ids;  // of the catalog extracted from the baseline

  Project(const std::string& name, const std::string& file, const std::string& bytes)
      : folder(olva::fuzz::process_folder() / name), relative(file) {
    const std::string baseline = "resources/original/solidworks-32.5.0.48/english";
    const fs::path source = folder / baseline / relative;
    fs::create_directories(source.parent_path());
    olva::files::write_atomic(source, bytes);
    const Json record = {{"path", relative},
                         {"bytes", bytes.size()},
                         {"sha256", olva::sha256_hex(bytes)},
                         {"encoding", pc::text_encoding_of(bytes)}};
    pc::write_json(folder / pc::SOURCE_MANIFEST, Json{{"schema_version", 1},
                                                       {"source_id", "solidworks-32.5.0.48"},
                                                       {"source_language", "en-US"},
                                                       {"baseline", baseline},
                                                       {"working_copy", pc::WORKING_COPY},
                                                       {"files", Json::array({record})}});
    catalog = folder / pc::CATALOGS / (relative + ".json");
    fs::create_directories(catalog.parent_path());
    const Json document = *pc::catalog_document_of(relative, source, bytes);
    for (const Json& entry : document.at("entries")) {
      ids.insert(entry.at("id").get<std::string>());
    }
  }
};

void validate(const Project& project, const std::string& bytes) {
  olva::files::remove_if_exists(project.catalog);
  olva::files::write_new(project.catalog, bytes);
  const Json result = pc::validate(project.folder);
  const std::size_t checked = result.at("checked_entries").get<std::size_t>();
  const std::size_t translated = result.at("translated_entries").get<std::size_t>();
  check(checked <= project.ids.size() && translated <= checked,
        "validate counts more entries than the catalog can have");
  if (!result.at("errors").empty()) return;

  // A clean catalog is the baseline's, each entry once, with a target
  // that its status admits; the figures count every entry.
  const Json catalog = olva::json::parse(bytes);
  const Json& entries = catalog.at("entries");
  std::set<std::string> ids;
  std::size_t with_target = 0;
  for (const Json& entry : entries) {
    ids.insert(entry.at("id").get<std::string>());
    const std::string& status = entry.at("status").get_ref<const std::string&>();
    const bool targeted = !entry.at("target").get_ref<const std::string&>().empty();
    with_target += targeted ? 1 : 0;
    check(targeted ? status == "draft" || status == "reviewed"
                   : status == "untranslated" || status == "locked",
          "a clean catalog has a target that its status does not admit");
  }
  check(ids == project.ids && entries.size() == ids.size(),
        "a clean catalog does not hold the baseline's entries once each");
  check(checked == entries.size() && translated == with_target,
        "validate's counts do not follow a clean catalog");
  std::size_t by_status = 0;
  for (const char* status : {"untranslated", "draft", "reviewed", "locked"}) {
    by_status += result.at("figures").at("total").at(status).get<std::size_t>();
  }
  check(by_status == entries.size(), "the figures do not count every entry");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Project dictionary("xaml", "pmdictionary.xaml", PMDICTIONARY);
  static const Project records("trans", "trans.xml", TRANS);
  FuzzedDataProvider input(data, size);
  const Project& project = input.ConsumeIntegralInRange<int>(0, 1) == 0 ? dictionary : records;
  const std::string bytes = input.ConsumeRemainingBytesAsString();
  olva::fuzz::refuse_or_return([&] { validate(project, bytes); });
  return 0;
}
