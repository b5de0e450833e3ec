// Carrying translations into the project of a new build: an old build and
// a new one in which texts were edited, moved to other identifiers and
// files, added, translated in two ways and made to fail a check; and the
// warning of validate about a source translated in more than one way.
#include "catalogs/catalog_carry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/json.h"
#include "catalogs/catalog_apply.h"
#include "catalogs/translation_memory.h"
#include "catalogs/translation_project.h"
#include "support/expect_error.h"
#include "support/installation_builder.h"
#include "support/pe_builder.h"
#include "support/temp_folder.h"

namespace olva::prepare_catalogs {
namespace {

// In spite of its wording this entry can be translated and is carried as reviewed, unlike
// closeLabel_EnglishOnly in LABELS, which comes out locked.
const char* const TITLE_ID = "xaml/propertyTabBuilderTitle_EnglishOnly_NoTranslation";
const char* const TITLE_TARGET = "Публікатор конфігурацій";

// The attribute decodes to "Dark &Grey". Here the ampersand is plain text, but in a string table
// it marks an accelerator, which is what the refusal of the moved text rests on.
const std::string GREYS =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<swatches><swatch rgb=\"404040\" displayname=\"Dark &amp;Grey\"/></swatches>\n";
// One English-only string and one to translate, both "Close".
const std::string LABELS =
    "<ResourceDictionary xmlns=\"http://schemas.microsoft.com/winfx/2006/xaml/presentation\"\n"
    "    xmlns:x=\"http://schemas.microsoft.com/winfx/2006/xaml\"\n"
    "    xmlns:sys=\"clr-namespace:System;assembly=mscorlib\">\n"
    "  <sys:String x:Key=\"closeLabel_EnglishOnly\">Close</sys:String>\n"
    "  <sys:String x:Key=\"closeButton\">Close</sys:String>\n"
    "</ResourceDictionary>\n";

// The index in `strings` becomes the number in the identifier: the string at index 3 is
// string/1033/3. The first one is left empty by the callers, so that entries begin at 1.
std::string dll(const std::string& version, const std::vector<std::string>& strings) {
  return test::PeBuilder().version(version).string_table(1, strings).build().bytes;
}

Json read_json(const fs::path& path) {
  return json::parse(files::read_bytes(path));
}

// Without a note, translate leaves the entry's note as it was.
struct Translation {
  std::string target;
  std::string status;
  std::optional<std::string> note = std::nullopt;
};

// Prepares two projects, an old one with translations in several states and a new one of a later
// build, so that one carry meets each outcome: carried, for review, kept, new, locked, conflict
// and refused.
class CarryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string pmdictionary =
        files::read_bytes(fs::path(OLVA_CATALOG_TEST_DATA) / "pmdictionary.xaml");
    const test::Installation old_build = test::make_installation(
        temp / "SW-old", "32.5.0.48",
        {{"sldresu.dll", dll("32.5.0.48", {"", "&File", "Colour", "Close", "Save {0}", "Print",
                                            "Edit", "Help", "Copy %s to %d"})},
         {"SLDFEAT.DLL", dll("32.5.0.48", {"", "Print", "Rebuild"})},
         {"colorswatches/greys.sldclr", GREYS},
         {"pmdictionary.xaml", pmdictionary}});
    prepare(old_build.target, old_project);
    // Entries 1 and 3 carry notes, to show that a note follows a text that stayed in place and not
    // one that moved.
    translate(old_project, "sldresu.dll",
              {{"string/1033/1", {"&Файл", "reviewed", "checked"}},
               {"string/1033/2", {"Колір", "reviewed"}},
               {"string/1033/3", {"Закрити", "reviewed", "the window, not the file"}},
               {"string/1033/4", {"Зберегти {0}", "draft"}},
               {"string/1033/5", {"Друк", "reviewed"}},
               {"string/1033/6", {"Редагувати", "draft"}},
               // Typed but never marked translated: nobody's translation.
               {"string/1033/7", {"Довідка", "untranslated"}},
               // Already wrong in the old build.
               {"string/1033/8", {"Копіювати %d до %s", "draft"}}});
    // "Print" is translated differently here than in sldresu.dll. The two claims meet in the new
    // build, where "Print" has moved to string/1033/9.
    translate(old_project, "SLDFEAT.DLL",
              {{"string/1033/1", {"Друкувати", "draft"}},
               {"string/1033/2", {"Перебудувати", "reviewed"}}});
    // Display names keep no accelerators, so this one passes here.
    translate(old_project, "colorswatches/greys.sldclr",
              {{"xmlattr/1/displayname", {"Темно-сірий", "draft"}}});
    translate(old_project, "pmdictionary.xaml", {{TITLE_ID, {TITLE_TARGET, "reviewed"}}});

    // The new build: "Colour" became "Color"; "Close" moved to sldfeat.dll
    // (now in lower case) and to a new XAML file; "Save {0}" to another
    // identifier; "Dark &Grey" became a string; "Print" moved where both
    // of its translations could claim it; the rest is the same or new.
    const test::Installation new_build = test::make_installation(
        temp / "SW-new", "33.0.0.1",
        {{"sldresu.dll", dll("33.0.0.1", {"", "&File", "Color", "Save as", "Dark &Grey", "Export",
                                           "Edit", "Help", "Copy %s to %d", "Print", "Save {0}"})},
         {"sldfeat.dll", dll("33.0.0.1", {"", "Close", "Rebuild"})},
         {"colorswatches/greys.sldclr", GREYS},
         {"pmdictionary.xaml", pmdictionary},
         {"labels.xaml", LABELS},
         {"trans.xml", "<table><rec><english>Export</english></rec></table>"}});
    prepare(new_build.target, new_project);
    // A translator began in the new project already.
    translate(new_project, "sldresu.dll", {{"string/1033/6", {"Правка", "draft"}}});
  }

  static fs::path catalog(const fs::path& project, const std::string& relative) {
    return project / "translations/uk-UA" / (relative + ".json");
  }
  // Translations by entry identifier, as a translator types them.
  static void translate(const fs::path& project, const std::string& relative,
                        const std::map<std::string, Translation>& translations) {
    Json document = read_json(catalog(project, relative));
    // Counts the identifiers that matched. A mistyped one would otherwise leave the catalog short
    // of a translation; the assertion stops before the file is written.
    std::size_t found = 0;
    for (Json& item : document["entries"]) {
      const auto translation = translations.find(item["id"].get<std::string>());
      if (translation == translations.end()) continue;
      ++found;
      item["target"] = translation->second.target;
      item["status"] = translation->second.status;
      if (translation->second.note) item["note"] = *translation->second.note;
    }
    ASSERT_EQ(found, translations.size()) << relative;
    files::write_atomic(catalog(project, relative), json::pretty(document));
  }
  // Every catalog of both projects by its path.
  std::map<fs::path, std::string> catalog_bytes() const {
    // Keyed by full path, so a file that was added or removed changes the map as well as one with
    // other bytes.
    std::map<fs::path, std::string> bytes;
    for (const fs::path& project : {old_project, new_project}) {
      for (const auto& item : fs::recursive_directory_iterator(project / "translations")) {
        if (item.is_regular_file()) bytes[item.path()] = files::read_bytes(item.path());
      }
    }
    return bytes;
  }

  test::TempFolder temp;
  fs::path old_project = temp / "old";
  fs::path new_project = temp / "new";
};

// The last seven numbers add up to `entries`, since each entry has one outcome. `fresh` goes under
// the key "new", which C++ reserves.
Json counts(int entries, int carried, int for_review, int kept, int fresh, int locked,
            int conflicts, int refused) {
  return Json{{"entries", entries}, {"carried", carried}, {"for_review", for_review},
              {"kept", kept},       {"new", fresh},       {"locked", locked},
              {"conflicts", conflicts}, {"refused", refused}};
}

// A null `from` stands for a file that has no catalog in the old project. The counts are merged in
// the middle because json::line also compares the order of the keys.
Json line(const std::string& catalog, const Json& from, const std::string& result,
          const Json& numbers, Json conflicting = Json::array(), Json refusals = Json::array()) {
  Json line{{"catalog", catalog}, {"from", from}, {"result", result}};
  line.update(numbers);
  line["conflicting"] = std::move(conflicting);
  line["refusals"] = std::move(refusals);
  return line;
}

// Checks one carry three ways: the report, the resulting catalogs, and a second run that must
// change nothing.
TEST_F(CarryTest, CarriesOnlyWhereTheEnglishStayedTheSame) {
  const std::string trans_before = files::read_bytes(catalog(new_project, "trans.xml"));
  const CarryReport report = carry(old_project, new_project);

  // Both translations are listed with the entries they came from, so a translator can see where
  // the choice arose.
  const Json print_conflict{
      {"id", "string/1033/9"},
      {"source", "Print"},
      {"translations",
       {{{"target", "Друкувати"}, {"entries", {"SLDFEAT.DLL.json:string/1033/1"}}},
        {{"target", "Друк"}, {"entries", {"sldresu.dll.json:string/1033/5"}}}}}};
  // For sldresu.dll the ten entries fall out as: 1 carried; 10 for review, since it moved; 6 kept;
  // 2, 3, 5 and 7 new; 9 in conflict; 4 and 8 refused. That is 1 + 1 + 1 + 4 + 1 + 2 = 10.
  const std::vector<Json> expected = {
      line("colorswatches/greys.sldclr.json", "colorswatches/greys.sldclr.json", "written",
           counts(1, 1, 0, 0, 0, 0, 0, 0)),
      line("labels.xaml.json", nullptr, "written", counts(2, 0, 1, 0, 0, 1, 0, 0)),
      line("pmdictionary.xaml.json", "pmdictionary.xaml.json", "written",
           counts(3, 1, 0, 0, 2, 0, 0, 0)),
      line("sldfeat.dll.json", "SLDFEAT.DLL.json", "written", counts(2, 1, 1, 0, 0, 0, 0, 0)),
      line("sldresu.dll.json", "sldresu.dll.json", "written", counts(10, 1, 1, 1, 4, 0, 1, 2),
           {print_conflict},
           {{{"id", "string/1033/4"}, {"reason", "Accelerator markers differ"}},
            {{"id", "string/1033/8"}, {"reason", "Unnumbered printf argument order differs"}}}),
      line("trans.xml.json", nullptr, "unchanged", counts(1, 0, 0, 0, 1, 0, 0, 0)),
  };
  ASSERT_EQ(report.catalogs.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(json::line(report.catalogs[i]), json::line(expected[i]));
  }
  // The sums of the six lines: carried 1 + 1 + 1 + 1 = 4, for review 1 + 1 + 1 = 3, new 2 + 4 + 1
  // = 7. trans.xml is the one catalog that was not written.
  Json total{{"catalogs", 6}, {"written", 5}};
  total.update(counts(19, 4, 3, 1, 7, 1, 1, 2));
  EXPECT_EQ(json::line(report.total), json::line(total));

  // The catalogs as a translator finds them: "" is an entry left for them.
  const struct {
    std::string catalog;
    std::string id;
    std::string target;
    std::string status;
    // Null stands for an entry without a note. "Закрити" had one in the old project, but as the
    // text moved to another file it arrives as a draft without it.
    Json note;
  } entries[] = {
      {"sldresu.dll", "string/1033/1", "&Файл", "reviewed", "checked"},
      {"sldresu.dll", "string/1033/2", "", "untranslated", nullptr},   // Colour → Color
      {"sldresu.dll", "string/1033/4", "", "untranslated", nullptr},   // refused
      {"sldresu.dll", "string/1033/6", "Правка", "draft", nullptr},    // kept, not replaced
      {"sldresu.dll", "string/1033/7", "", "untranslated", nullptr},   // never translated
      {"sldresu.dll", "string/1033/8", "", "untranslated", nullptr},   // refused
      {"sldresu.dll", "string/1033/9", "", "untranslated", nullptr},   // conflict
      {"sldresu.dll", "string/1033/10", "Зберегти {0}", "draft", nullptr},
      {"sldfeat.dll", "string/1033/1", "Закрити", "draft", nullptr},  // reviewed, but moved
      {"sldfeat.dll", "string/1033/2", "Перебудувати", "reviewed", nullptr},
      {"labels.xaml", "xaml/closeLabel_EnglishOnly", "", "locked", nullptr},
      {"labels.xaml", "xaml/closeButton", "Закрити", "draft", nullptr},
      {"pmdictionary.xaml", TITLE_ID, TITLE_TARGET, "reviewed", nullptr},
      {"colorswatches/greys.sldclr", "xmlattr/1/displayname", "Темно-сірий", "draft", nullptr},
  };
  for (const auto& wanted : entries) {
    SCOPED_TRACE(wanted.catalog + ":" + wanted.id);
    const Json document = read_json(catalog(new_project, wanted.catalog));
    // The identifiers map to pointers into `document`, which therefore has to stay alive while
    // `item` is used.
    const Json& item = *entries_by_id(document).at(wanted.id);
    EXPECT_EQ(item["target"], wanted.target);
    EXPECT_EQ(item["status"], wanted.status);
    // An absent note reads as null, which matches the nullptr in the table.
    EXPECT_EQ(item.value("note", Json()), wanted.note);
  }
  EXPECT_EQ(files::read_bytes(catalog(new_project, "trans.xml")), trans_before);

  // Everything carried passes validate, and nothing carried disagrees.
  const Json checked = validate(new_project);
  EXPECT_EQ(checked["errors"], Json::array());
  // The key is left out when there is nothing to warn about, so its absence is the check.
  EXPECT_FALSE(checked.contains("warnings"));

  // A second carry finds every target in place and writes nothing.
  const std::map<fs::path, std::string> before = catalog_bytes();
  const CarryReport again = carry(old_project, new_project);
  for (const Json& catalog_line : again.catalogs) {
    EXPECT_EQ(catalog_line["result"], "unchanged") << catalog_line["catalog"];
  }
  EXPECT_EQ(again.total["written"], 0);
  // The 4 carried, the 3 for review and the 1 kept at first now all have targets, and a target in
  // place is kept.
  EXPECT_EQ(again.total["kept"], 8);
  EXPECT_EQ(catalog_bytes(), before);
}

TEST_F(CarryTest, ValidateWarnsOfASourceTranslatedTwoWays) {
  const Json checked = validate(old_project);
  // The faulty entries are errors; the two translations of "Print" only a
  // warning, which adds no error.
  EXPECT_EQ(checked["errors"],
            Json({"Translation status does not match target: sldresu.dll.json:string/1033/7",
                  "Unnumbered printf argument order differs: sldresu.dll.json:string/1033/8"}));
  EXPECT_EQ(json::line(checked["warnings"]),
            json::line(Json::array(
                {{{"warning", "Source translated differently"},
                  {"source", "Print"},
                  {"translations",
                   {{{"target", "Друкувати"}, {"entries", {"SLDFEAT.DLL.json:string/1033/1"}}},
                    {{"target", "Друк"}, {"entries", {"sldresu.dll.json:string/1033/5"}}}}}}})));
  // The keys keep their order, the warnings right after the errors.
  std::vector<std::string> keys;
  // Gathered by iteration, since comparing JSON objects need not show a change of order.
  for (const auto& item : checked.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"checked_entries", "translated_entries",
                                            "checked_baseline_files", "checked_installed_source",
                                            "errors", "warnings", "figures"}));

  // One translation given to both: no warning left.
  translate(old_project, "SLDFEAT.DLL", {{"string/1033/1", {"Друк", "reviewed"}}});
  // The sources still occur twice, but with one target between them.
  EXPECT_FALSE(validate(old_project).contains("warnings"));
}

// Each case pairs some damage with a call to carry that must throw and leave the catalogs of both
// projects as they were. Two of them spoil trans.xml, the last catalog in the report, so a carry
// that wrote while still checking would have changed earlier ones.
TEST_F(CarryTest, BadProjectsAreRefusedBeforeAnythingIsWritten) {
  const struct {
    // `damage` and `carry_it` are separate so that the snapshot can be taken between them; the
    // cases about the paths themselves have nothing to damage.
    const char* name;
    std::function<void()> damage;
    std::function<void()> carry_it;
    std::string message;
  } cases[] = {
      {"the same project twice", [] {}, [&] { carry(new_project, new_project / "."); },
       "The old and the new project are the same folder: "},
      {"no project", [] {}, [&] { carry(temp / "absent", new_project); },
       "Not a prepared translation project (no docs/source-manifest.json): "},
      {"a catalog of the new project that is no JSON",
       [&] { files::write_atomic(catalog(new_project, "trans.xml"), "{\"entries\": ["); },
       [&] { carry(old_project, new_project); }, catalog(new_project, "trans.xml").string()},
      {"an old catalog missing",
       [&] { fs::remove(catalog(old_project, "pmdictionary.xaml")); },
       [&] { carry(old_project, new_project); }, "Missing catalog: "},
      {"an entry without its placeholders",
       [&] {
         // The catalog stays valid JSON and lacks just one key, so the refusal comes from the
         // check of the entry's shape and not from the parser.
         Json document = read_json(catalog(new_project, "trans.xml"));
         document["entries"][0].erase("placeholders");
         files::write_atomic(catalog(new_project, "trans.xml"), json::pretty(document));
       },
       [&] { carry(old_project, new_project); },
       catalog(new_project, "trans.xml").string() +
           ": Catalog entry xml/rec/0 is not as prepare made it"},
  };
  const std::map<fs::path, std::string> intact = catalog_bytes();
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.name);
    bad.damage();
    // Taken after the damage, so the comparison shows what carry did and not what the case did.
    const std::map<fs::path, std::string> before = catalog_bytes();
    EXPECT_TRUE(test::fails_containing<ValidationError>(bad.carry_it, bad.message));
    EXPECT_EQ(catalog_bytes(), before);
    // Writes back each catalog, which also restores the one that a case deleted.
    for (const auto& [path, bytes] : intact) files::write_atomic(path, bytes);
  }
}

// A source given many targets: each stays one translation with all of its
// entries, past the number that is told apart by comparing.
TEST(TranslationMemory, ManyTargetsOfOneSource) {
  TranslationMemory memory;
  // The second round repeats the 20 targets under new identifiers, which start at 100. Target 3
  // thus gets the entries string/1033/3 and string/1033/103.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 20; ++i) {
      memory.add("Open", "Відкрити " + std::to_string(i),
                 "a.dll.json:string/1033/" + std::to_string(round * 100 + i));
    }
  }
  memory.add("Close", "Закрити", "a.dll.json:string/1033/500");
  // The pointer leads into `memory`, so it is taken after the last add.
  const std::vector<TranslationMemory::Translation>* open = memory.find("Open");
  ASSERT_NE(open, nullptr);
  // 40 additions make 20 translations, because an equal target joins the one that is there. They
  // keep the order in which they were first added.
  ASSERT_EQ(open->size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ((*open)[i].target, "Відкрити " + std::to_string(i));
    EXPECT_EQ((*open)[i].entries,
              (std::vector<std::string>{"a.dll.json:string/1033/" + std::to_string(i),
                                        "a.dll.json:string/1033/" + std::to_string(100 + i)}));
  }
  // The source is matched exactly: one trailing space makes it another text.
  EXPECT_EQ(memory.find("Open "), nullptr);
  const Json inconsistent = memory.inconsistencies();
  // "Close" has a single target and is not listed.
  ASSERT_EQ(inconsistent.size(), 1u);
  EXPECT_EQ(inconsistent[0]["source"], "Open");
}

}  // namespace
}  // namespace olva::prepare_catalogs
