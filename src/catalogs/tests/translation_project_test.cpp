/*
 * Runs prepare, validate and the extraction helpers against a made-up installation in a temporary
 * folder. In the fixture tests prepare copies the language folder into a baseline and a working
 * copy and writes a manifest, a summary and one catalog per file that has an extractor; validate
 * then checks the catalogs against the baseline and, on request, the installed files too. Tests
 * that edit a catalog or the baseline must therefore call prepare first, and a change they make on
 * disk stays there for the statements after it. The last three tests need no project and call the
 * helpers directly.
 */
#include "catalogs/translation_project.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/hashing.h"
#include "base/json.h"
#include "base/timestamp.h"
#include "catalogs/dll_catalog.h"
#include "support/expect_error.h"
#include "support/installation_builder.h"
#include "support/pe_builder.h"
#include "support/temp_folder.h"

namespace olva::prepare_catalogs {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;
using test::fails_with;
using Texts = std::vector<std::string>;

// The folder comes from a macro that the build has to define. The tests use the real bytes of this
// file because the approved title is tied to its SHA-256, so editing the data file would make the
// approved cases fail.
const fs::path PMDICTIONARY = fs::path(OLVA_CATALOG_TEST_DATA) / "pmdictionary.xaml";
const char* const TITLE_ID = "xaml/propertyTabBuilderTitle_EnglishOnly_NoTranslation";
// Validate accepts this target for the otherwise locked title when the status is reviewed. The
// same text with status draft is reported as a changed locked entry.
const char* const TITLE_TARGET = "Публікатор конфігурацій";

// The value reads as "Dark &Grey" once the XML reference is resolved. The ampersand matters: the
// edit table translates this entry without one and expects no accelerator error, whereas the same
// loss in a DLL string is an error.
const std::string GREYS =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<swatches><swatch rgb=\"404040\" displayname=\"Dark &amp;Grey\"/></swatches>\n";
// The first record has no english element and gives no entry, yet it still counts in the
// numbering. The single entry made from this table is therefore xml/rec/1, not xml/rec/0.
const std::string TRANS =
    "<table>\n"
    "  <rec code=\"A1\"><translation/></rec>\n"
    "  <rec code=\"B2\" table_used_in=\"holes\"><english>Hole</english></rec>\n"
    "</table>\n";

// The texts fill block 1 of a Windows string table, whose slots are numbered from 0, so "&File"
// has id 1 and "Copy %s to %d" has id 4. Catalog ids such as string/1033/1 end in that number. The
// empty text in slot 0 yields no entry, which leaves four entries for five slots. The others carry
// what the checks look at: an accelerator, a line break, a brace placeholder and two printf
// arguments whose order matters.
std::string sldresu(const std::string& version) {
  return test::PeBuilder()
      .version(version)
      .string_table(1, {"", "&File", "Open %s\nfile", "Size: {0}", "Copy %s to %d"})
      .build()
      .bytes;
}

std::string read(const fs::path& path) {
  return files::read_bytes(path);
}

// Creates or replaces a file. The old file is removed first so that write_new_durable starts from
// a free path; fs::remove just returns false when there is nothing to remove. An argument that
// reads the same path is still fine, because it is evaluated before the call.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  fs::remove(path);
  files::write_new_durable(path, bytes);
}

Json read_json(const fs::path& path) {
  return json::parse(read(path));
}

class ProjectTest : public ::testing::Test {
 protected:
  // Members are built in the order of declaration: the installation needs the temporary folder,
  // and the catalog path needs the project path. Destruction runs the other way, so the folder
  // outlives whatever was built inside it.
  test::TempFolder temp;
  // The application and sldresu.dll get the same version, since prepare refuses a pair that
  // differs. The six files listed here and the link made in SetUp add up to the seven source files
  // that the tests count.
  test::Installation sw = test::make_installation(temp / "SW", "32.5.0.48",
                                                  {{"sldresu.dll", sldresu("32.5.0.48")},
                                                   {"pmdictionary.xaml", read(PMDICTIONARY)},
                                                   {"trans.xml", TRANS},
                                                   {"colorswatches/greys.sldclr", GREYS},
                                                   {"sub/readme.txt", "plain text\n"},
                                                   {"data.bin", "\x01\x02"s}});
  // Nothing creates the project folder here. PrepareRefusals relies on that when it checks that a
  // refused run has left no such folder behind.
  fs::path project = temp / "project";
  fs::path catalogs = project / "translations" / "uk-UA";

  void SetUp() override {
    // An empty folder and a link are made here as the two cases a plain copy of files could miss:
    // the folder has to reappear in both copies, and the link has to arrive as an ordinary file
    // holding the text of its target.
    fs::create_directories(sw.target / "empty");
    fs::create_symlink(sw.target / "sub" / "readme.txt", sw.target / "link.txt");
    // The fixed time has microseconds so that the manifest's full format shows: it must come out
    // as 2025-01-31T09:15:02.123456+00:00.
    set_clock_for_tests([] {
      return TimePoint(std::chrono::sys_days(std::chrono::year_month_day(
                 std::chrono::year(2025), std::chrono::month(1), std::chrono::day(31)))) +
             9h + 15min + 2s + 123456us;
    });
  }
  // The test clock outlives the fixture object, so without this reset later tests in the same
  // process would go on reading the fixed time.
  void TearDown() override { set_clock_for_tests(nullptr); }

  fs::path catalog(const std::string& name) { return catalogs / name; }

  // Edits one catalog as a translator would, validates, and puts it back.
  Json validate_edited(const std::string& name, const std::function<void(Json&)>& edit,
                       bool installed = false) {
    const fs::path path = catalog(name);
    // The original bytes are kept, not the parsed document, so that the catalog goes back exactly
    // as prepare wrote it. This is what lets many edits run in turn over one prepared project
    // without adding up.
    const std::string original = read(path);
    Json document = json::parse(original);
    edit(document);
    write(path, json::pretty(document));
    const Json result = validate(project, installed);
    write(path, original);
    return result;
  }
};

// Returns a reference into the document, so that an edit through it reaches the catalog that is
// written back. The reference holds only until the entries array is changed. An id that is not
// there throws, because returning some other entry would test the wrong thing.
Json& entry_with_id(Json& document, const std::string& id) {
  for (Json& item : document["entries"]) {
    if (item["id"] == id) return item;
  }
  throw std::out_of_range(id);
}

TEST_F(ProjectTest, PrepareSnapshotsAndExports) {
  const Json summary = prepare(sw.target, project);
  // The manifest is expected to hold the resolved path of the source, so the comparison has to
  // start from the canonical form; a temporary folder reached through a link would otherwise
  // differ in spelling.
  const fs::path source = fs::canonical(sw.target);
  const fs::path baseline = project / "resources/original/solidworks-32.5.0.48/english";
  const fs::path working = project / "build/uk-UA/english";

  const std::string manifest_text = read(project / "docs/source-manifest.json");
  const Json manifest = json::parse(manifest_text);
  // Parsing the file and printing it again must give the same bytes. This pins indentation, key
  // order and the platform's line ends, which a comparison of parsed values would not notice.
  EXPECT_EQ(manifest_text, json::pretty(manifest, {.line_end = json::LineEnd::platform}));
  Json head = manifest;
  // The file records are taken out so that the head can be compared as a whole. Both sides are
  // turned into text, so a key that is extra, missing or in another place fails the test.
  head.erase("files");
  EXPECT_EQ(json::line(head),
            json::line(Json{{"schema_version", 1},
                            {"source_id", "solidworks-32.5.0.48"},
                            {"captured_at_utc", "2025-01-31T09:15:02.123456+00:00"},
                            {"installed_source", files::path_text(source)},
                            {"application_path", files::path_text(sw.folder / "SLDWORKS.exe")},
                            {"application_sha256", sw.application_sha256()},
                            {"application_version", "32.5.0.48"},
                            {"core_resource_version", "32.5.0.48"},
                            {"source_language", "en-US"},
                            {"baseline", "resources/original/solidworks-32.5.0.48/english"},
                            {"working_copy", "build/uk-UA/english"}}));
  // The order is part of the contract, and the checks below index into it: 1 is data.bin, 3 is
  // pmdictionary.xaml, 4 is sldresu.dll, 5 is sub/readme.txt and 6 is trans.xml. A file added to
  // the fixture shifts these numbers.
  Texts paths;
  for (const Json& record : manifest["files"]) paths.push_back(record["path"]);
  EXPECT_EQ(paths, (Texts{"colorswatches/greys.sldclr", "data.bin", "link.txt", "pmdictionary.xaml",
                          "sldresu.dll", "sub/readme.txt", "trans.xml"}));
  const std::string dll = sw.read("sldresu.dll");
  EXPECT_EQ(json::line(manifest["files"][4]), json::line(Json{{"path", "sldresu.dll"},
                                                              {"bytes", dll.size()},
                                                              {"sha256", sha256_hex(dll)},
                                                              {"file_version", "32.5.0.48"}}));
  // The whole record is compared, which shows that a binary file without version data gets neither
  // an encoding nor a file_version key.
  EXPECT_EQ(manifest["files"][1],
            Json({{"path", "data.bin"}, {"bytes", 2}, {"sha256", sha256_hex("\x01\x02"s)}}));
  EXPECT_EQ(manifest["files"][3]["encoding"], "utf-8-bom");
  EXPECT_EQ(manifest["files"][5]["encoding"], "ascii");
  EXPECT_EQ(manifest["files"][6]["encoding"], "ascii");

  // Both copies: every file with its time, the empty folder, a link as a file.
  for (const fs::path& copy : {baseline, working}) {
    for (const std::string& path : paths) {
      EXPECT_EQ(read(copy / path), read(source / path)) << path;
      // For link.txt the time on the source side is that of the file it points to, because
      // last_write_time follows links. The copy must have that time, not the time of the link.
      EXPECT_EQ(fs::last_write_time(copy / path), fs::last_write_time(source / path)) << path;
    }
    EXPECT_TRUE(fs::is_directory(copy / "empty"));
    EXPECT_FALSE(fs::is_symlink(copy / "link.txt"));
  }

  // One catalog per file with an extractor, as catalog_document makes it.
  for (const std::string path :
       {"colorswatches/greys.sldclr", "pmdictionary.xaml", "sldresu.dll", "trans.xml"}) {
    // The path inside the source is kept in the catalog folder with .json added, so
    // colorswatches/greys.sldclr becomes colorswatches/greys.sldclr.json.
    const std::string text = read(catalogs / (path + ".json"));
    EXPECT_EQ(text, json::pretty(*catalog_document(path, source / path),
                                 {.line_end = json::LineEnd::platform}));
  }
  // These files are in the manifest and in both copies, but no extractor takes them, and no empty
  // catalog is written in their place.
  for (const char* none : {"data.bin.json", "link.txt.json", "sub/readme.txt.json"}) {
    EXPECT_FALSE(fs::exists(catalogs / none)) << none;
  }
  const Json document = read_json(catalogs / "sldresu.dll.json");
  EXPECT_EQ(document["resource_inventory"], Json(dll_catalog(source / "sldresu.dll").inventory));
  EXPECT_EQ(document["source_sha256"], sha256_hex(dll));

  // The byte total is built from the parts: 2 for data.bin, 11 for "plain text" with its line feed
  // in sub/readme.txt, and 11 again for link.txt, which counts as a file of its own. The nine
  // entries are 1 from the swatches, 3 from the dictionary, 4 from the DLL and 1 from trans.xml;
  // the locked one is the title in the dictionary.
  EXPECT_EQ(json::line(summary),
            R"({"source_id": "solidworks-32.5.0.48", "source_files": 7, "source_bytes": )" +
                std::to_string(manifest["files"][0]["bytes"].get<int>() + 2 + 11 +
                               read(PMDICTIONARY).size() + dll.size() + 11 + TRANS.size()) +
                R"(, "catalog_files": 4, "entries": 9, "locked_entries": 1, )"
                R"("entries_by_kind": {"xmlattr": 1, "xaml": 3, "string": 4, "xml": 1}, )"
                R"("catalogs": [)"
                R"({"catalog": "colorswatches/greys.sldclr.json", "source_file": )"
                R"("colorswatches/greys.sldclr", "entries": 1, "locked": 0}, )"
                R"({"catalog": "pmdictionary.xaml.json", "source_file": "pmdictionary.xaml", )"
                R"("entries": 3, "locked": 1}, )"
                R"({"catalog": "sldresu.dll.json", "source_file": "sldresu.dll", "entries": 4, )"
                R"("locked": 0}, )"
                R"({"catalog": "trans.xml.json", "source_file": "trans.xml", "entries": 1, )"
                R"("locked": 0}], )"
                R"("scope": ["PE RT_STRING", "PE RT_DIALOG", "PE RT_MENU", "XAML sys:String", )"
                R"("trans.xml rec/english"], "not_extracted": "Other resource types, help, )"
                R"(templates, materials, and text configuration files remain in both pack )"
                R"(copies for later review."})");
  EXPECT_EQ(read_json(project / "docs/preparation-summary.json"), summary);
  EXPECT_EQ(read(catalogs / "index.json"), read(project / "docs/preparation-summary.json"));

  // The snapshot is verified and validates clean.
  Json checked = validate(project);
  // The totals are copied out before figures is erased. The rest can then be compared exactly,
  // while the word counts, which depend on the dictionary's text, are checked more loosely.
  const Json total = checked["figures"]["total"];
  EXPECT_EQ(checked["figures"]["catalogs"].size(), 4u);
  checked.erase("figures");
  EXPECT_EQ(checked, Json({{"checked_entries", 9},
                           {"translated_entries", 0},
                           {"checked_baseline_files", 7},
                           {"checked_installed_source", false},
                           {"errors", Json::array()}}));
  // Untranslated and locked entries are counted apart: with nothing translated yet, 8 and 1 make
  // up the nine.
  EXPECT_EQ(total["untranslated"].get<int>() + total["locked"].get<int>(), 9);
  EXPECT_EQ(total["locked"], 1);
  EXPECT_EQ(total["words_translated"], 0);
  EXPECT_GT(total["words_remaining"], 0);
}

// The steps build on each other. Each refusal is set up, checked and undone before the next, so
// that the expected message can come from one cause alone, and the project folder must stay absent
// until the first prepare that succeeds.
TEST_F(ProjectTest, PrepareRefusals) {
  const std::string separate = "Expected a separate installed english language folder";
  const fs::path english2 = temp / "SW2" / "lang" / "english2";
  fs::create_directories(english2);
  EXPECT_TRUE(fails_with<ValidationError>([&] { prepare(english2, project); }, separate));
  // The project may not lie inside the language folder, be that folder, or be the application
  // folder. In such a place the copies would end up among the files they are taken from.
  EXPECT_TRUE(
      fails_with<ValidationError>([&] { prepare(sw.target, sw.target / "project"); }, separate));
  EXPECT_TRUE(fails_with<ValidationError>([&] { prepare(sw.target, sw.target); }, separate));
  EXPECT_TRUE(fails_with<ValidationError>([&] { prepare(sw.target, sw.folder); }, separate));

  // Failures before the copies leave the project untouched.
  sw.set_version("32.5.0.49");
  EXPECT_TRUE(fails_with<ValidationError>(
      [&] { prepare(sw.target, project); },
      "The application and core language resource builds do not match"));
  sw.set_version("32.5.0.48");
  // A file that fails is named by its path among hundreds.
  sw.write("sub/bad.dll", test::PeBuilder().leaf(4u, 7u, 1033u, "\x02\x00\x00\x00"s).build().bytes);
  EXPECT_TRUE(fails_with<ValidationError>(
      [&] { prepare(sw.target, project); },
      "sub/bad.dll: Unsupported or malformed resources in bad.dll: [{'type': 4, 'name': 7, "
      "'language': 1033, 'error': 'Unsupported menu version 2'}]"));
  fs::remove(sw.target / "sub/bad.dll");
  EXPECT_FALSE(fs::exists(project));

  // A translated installation would become the baseline: an installed pack
  // or an unfinished operation refuses, and the store itself is never
  // taken.
  sw.write(".olva-ukr/transaction.json", "{}");
  EXPECT_TRUE(fails_with<ValidationError>(
      [&] { prepare(sw.target, project); },
      "The language folder has an unfinished operation; recover it before preparing"));
  fs::remove(sw.target / ".olva-ukr/transaction.json");
  sw.write(".olva-ukr/state.json", json::pretty(Json{{"schema_version", 1},
                                                     {"tool", "olva-ukr"},
                                                     {"active", true},
                                                     {"package_id", "0123456789abcdef0123"},
                                                     {"application_version", "32.5.0.48"},
                                                     {"application_sha256", sw.application_sha256()},
                                                     {"files", Json::array()}}));
  EXPECT_TRUE(fails_with<ValidationError>(
      [&] { prepare(sw.target, project); },
      "The language folder has a language pack installed; restore the English files before "
      "preparing"));
  EXPECT_FALSE(fs::exists(project));
  // With active set to false the store no longer blocks prepare. The folder is left in place on
  // purpose for the next checks: it must be missing from the working copy and must not raise the
  // count of seven files.
  sw.write(".olva-ukr/state.json",
           json::pretty(Json{{"schema_version", 1}, {"tool", "olva-ukr"}, {"active", false}}));

  // A catalog folder without JSON files does not block; any JSON file does.
  write(catalogs / "notes.txt", "x");
  prepare(sw.target, project);
  EXPECT_FALSE(fs::exists(project / "build/uk-UA/english/.olva-ukr"));
  EXPECT_EQ(json::parse(files::read_bytes(project / "docs/source-manifest.json"))["files"].size(),
            7u);
  const std::string prepared = "Prepared files already exist; refusing to overwrite them";
  EXPECT_TRUE(fails_with<ValidationError>([&] { prepare(sw.target, project); }, prepared));
  const fs::path other = temp / "other";
  // The file sits one folder deeper and has its extension in capitals, so the search for existing
  // catalogs has to go into subfolders and ignore case. The refusal must also come before docs is
  // created.
  write(other / "translations/uk-UA/old/X.JSON", "{}");
  EXPECT_TRUE(fails_with<ValidationError>([&] { prepare(sw.target, other); }, prepared));
  EXPECT_FALSE(fs::exists(other / "docs"));
}

TEST_F(ProjectTest, SourceFolderNameInAnyCaseWithASuppliedIdentity) {
  const fs::path english = temp / "copy" / "English";
  fs::create_directories(english);
  fs::copy_file(sw.target / "sldresu.dll", english / "sldresu.dll");
  // A bare copy of the folder has no application next to it, so the caller supplies version and
  // digest. Prepare then records a null application path, and the installed-source check of
  // validate has to report that there is no executable to compare.
  const Json identity = {{"application_version", "32.5.0.48"},
                         {"application_sha256", std::string(64, 'a')}};
  const Json summary = prepare(english, project, identity);
  EXPECT_EQ(summary["source_files"], 1);
  const Json manifest = read_json(project / "docs/source-manifest.json");
  EXPECT_EQ(manifest["application_path"], Json());
  EXPECT_EQ(manifest["application_sha256"], std::string(64, 'a'));
  EXPECT_EQ(validate(project, true)["errors"],
            Json({"Executable is not available for an installed-source check"}));

  EXPECT_TRUE(fails_with<ValidationError>(
      [&] {
        prepare(english, temp / "p2",
                Json{{"application_version", "32.5.0.47"},
                     {"application_sha256", std::string(64, 'a')}});
      },
      "The application and core language resource builds do not match"));
}

// One row of the edit table: the change to make in one catalog, the complete list of errors it
// must cause, and the expected count of translated entries. An empty list means that the edit is
// allowed.
struct Edit {
  const char* name;
  const char* catalog;
  std::function<void(Json&)> edit;
  Texts errors;
  // Counts entries with a target even if a check then fails: a lost accelerator still gives 1. An
  // entry whose fields are invalid gives 0, as with the unknown status "final" or a number as
  // target.
  int translated = 0;
};

void translate(Json& entry, const std::string& target, const std::string& status = "draft") {
  entry["target"] = target;
  entry["status"] = status;
}

TEST_F(ProjectTest, ValidateReportsEveryFindingOfAnEditedCatalog) {
  prepare(sw.target, project);
  const std::string dll = "sldresu.dll.json:";
  const std::string xaml = "pmdictionary.xaml.json:";
  // The rows show what a translator may touch: target, status and note. Another added key counts
  // as a change of context, and so does an edited source. Status and target must agree, so a draft
  // needs a target and a filled target cannot stay untranslated. Entries are matched by id, which
  // is why swapping two of them is fine while removing or doubling one is not. Each row expects at
  // most one error.
  const std::vector<Edit> edits = {
      {"a note",
       "sldresu.dll.json",
       [](Json& d) { entry_with_id(d, "string/1033/1")["note"] = "checked"; },
       {}},
      {"a reviewed translation",
       "sldresu.dll.json",
       [](Json& d) { translate(entry_with_id(d, "string/1033/1"), "&Файл", "reviewed"); },
       {},
       1},
      {"target left untranslated",
       "sldresu.dll.json",
       [](Json& d) { translate(entry_with_id(d, "string/1033/1"), "&Файл", "untranslated"); },
       {"Translation status does not match target: " + dll + "string/1033/1"},
       1},
      {"draft without target",
       "sldresu.dll.json",
       [](Json& d) { entry_with_id(d, "string/1033/1")["status"] = "draft"; },
       {"Translation status does not match target: " + dll + "string/1033/1"}},
      {"translatable entry locked",
       "sldresu.dll.json",
       [](Json& d) { entry_with_id(d, "string/1033/1")["status"] = "locked"; },
       {"Translation status does not match target: " + dll + "string/1033/1"}},
      {"another key",
       "sldresu.dll.json",
       [](Json& d) { entry_with_id(d, "string/1033/1")["comment"] = "x"; },
       {"Source or context changed: " + dll + "string/1033/1"}},
      {"source changed",
       "sldresu.dll.json",
       [](Json& d) { entry_with_id(d, "string/1033/1")["source"] = "&Folder"; },
       {"Source or context changed: " + dll + "string/1033/1"}},
      {"unknown status",
       "sldresu.dll.json",
       [](Json& d) { translate(entry_with_id(d, "string/1033/1"), "&Файл", "final"); },
       {"Invalid translation fields: " + dll + "string/1033/1"}},
      {"target not text",
       "sldresu.dll.json",
       [](Json& d) { entry_with_id(d, "string/1033/1")["target"] = 5; },
       {"Invalid translation fields: " + dll + "string/1033/1"}},
      {"accelerator lost",
       "sldresu.dll.json",
       [](Json& d) { translate(entry_with_id(d, "string/1033/1"), "Файл"); },
       {"Accelerator markers differ: " + dll + "string/1033/1"},
       1},
      {"LF became CR LF",
       "sldresu.dll.json",
       [](Json& d) { translate(entry_with_id(d, "string/1033/2"), "Відкрити %s\r\nфайл"); },
       {"Control characters differ: " + dll + "string/1033/2"},
       1},
      {"extra placeholder",
       "sldresu.dll.json",
       [](Json& d) { translate(entry_with_id(d, "string/1033/3"), "Розмір: {0} {0}"); },
       {"Placeholders differ: " + dll + "string/1033/3"},
       1},
      {"printf order",
       "sldresu.dll.json",
       [](Json& d) { translate(entry_with_id(d, "string/1033/4"), "Копіювати в %d з %s"); },
       {"Unnumbered printf argument order differs: " + dll + "string/1033/4"},
       1},
      {"accelerator in a display name",
       "colorswatches/greys.sldclr.json",
       [](Json& d) { translate(d["entries"][0], "Темно-сірий"); },
       {},
       1},
      {"metadata changed",
       "sldresu.dll.json",
       [](Json& d) { d["source_sha256"] = std::string(64, '0'); },
       {"Catalog metadata changed: sldresu.dll.json"}},
      {"metadata key added",
       "trans.xml.json",
       [](Json& d) { d["translator"] = "me"; },
       {"Catalog metadata changed: trans.xml.json"}},
      {"keys in another order",
       "trans.xml.json",
       [](Json& d) {
         // The object is rebuilt because assigning to an existing key would leave it in its old
         // place. Here schema_version moves to the end of the catalog, and status to the end of
         // the first entry; validate must accept both.
         Json reordered = Json::object();
         for (auto it = d.items().begin(); it != d.items().end(); ++it) {
           if (it.key() != "schema_version") reordered[it.key()] = it.value();
         }
         reordered["schema_version"] = d["schema_version"];
         // This is a reference into the rebuilt document, so the change to the entry has to be
         // made before the document is copied back into d.
         Json& item = reordered["entries"][0];
         item.erase("status");
         item["status"] = "untranslated";
         d = reordered;
       },
       {}},
      {"entry removed",
       "sldresu.dll.json",
       [](Json& d) { d["entries"].erase(0); },
       {"Catalog identifiers changed or duplicated: sldresu.dll.json"}},
      {"entry duplicated",
       "sldresu.dll.json",
       [](Json& d) { d["entries"][1] = d["entries"][0]; },
       {"Catalog identifiers changed or duplicated: sldresu.dll.json"}},
      {"entries in another order",
       "sldresu.dll.json",
       [](Json& d) { std::swap(d["entries"][0], d["entries"][3]); },
       {}},
      {"locked entry translated",
       "pmdictionary.xaml.json",
       [](Json& d) { translate(entry_with_id(d, TITLE_ID), "Інше"); },
       {"Locked entry changed: " + xaml + TITLE_ID},
       1},
      {"locked entry unlocked",
       "pmdictionary.xaml.json",
       [](Json& d) { entry_with_id(d, TITLE_ID)["status"] = "untranslated"; },
       {"Locked entry changed: " + xaml + TITLE_ID}},
      {"the approved title",
       "pmdictionary.xaml.json",
       [](Json& d) { translate(entry_with_id(d, TITLE_ID), TITLE_TARGET, "reviewed"); },
       {},
       1},
      {"the approved title as a draft",
       "pmdictionary.xaml.json",
       [](Json& d) { translate(entry_with_id(d, TITLE_ID), TITLE_TARGET, "draft"); },
       {"Locked entry changed: " + xaml + TITLE_ID},
       1},
  };
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.name);
    const Json result = validate_edited(edit.catalog, edit.edit);
    EXPECT_EQ(result["errors"], Json(edit.errors));
    EXPECT_EQ(result["translated_entries"], edit.translated);
  }
  // A last run without edits shows that the loop has put back each catalog it changed.
  EXPECT_EQ(validate(project)["errors"], Json::array());
}

TEST_F(ProjectTest, ValidateChecksFilesAndTheInstalledSource) {
  prepare(sw.target, project);
  const fs::path baseline = project / "resources/original/solidworks-32.5.0.48/english";
  // Three separate faults are set up before one run: a missing catalog, a changed baseline file
  // and a changed installed file. Validate must go through all of them and list them in one result
  // instead of stopping at the first.
  fs::remove(catalog("trans.xml.json"));
  write(baseline / "sub" / "readme.txt", "changed\n");
  sw.write("data.bin", "new");
  Json result = validate(project, true);
  result.erase("figures");
  // The missing catalog takes its one entry out of the count, 9 - 1 = 8, while all seven baseline
  // files are still checked. The two changed files come first, in path order, and the missing
  // catalog follows.
  EXPECT_EQ(json::line(result),
            R"({"checked_entries": 8, "translated_entries": 0, "checked_baseline_files": 7, )"
            R"("checked_installed_source": true, "errors": ["Installed source changed or )"
            R"(missing: data.bin", "Baseline changed or missing: sub/readme.txt", )"
            R"("Missing catalog: trans.xml"]})");
  EXPECT_EQ(validate(project)["errors"].size(), 2u);  // the installed source unchecked

  write(sw.folder / "SLDWORKS.exe", "another executable");
  EXPECT_EQ(validate(project, true)["errors"].back(), "Installed SOLIDWORKS executable changed");

  // Faults that are no findings end the run, naming their file.
  write(catalog("sldresu.dll.json"), "{not json");
  // Just the start of the message is compared, since what follows the path is the JSON parser's
  // own wording.
  EXPECT_TRUE(test::fails_containing<ValidationError>(
      [&] { validate(project); }, "translations/uk-UA/sldresu.dll.json: "));
  write(catalog("sldresu.dll.json"), R"({"entries": [{"source": "x"}]})");
  EXPECT_TRUE(fails_with<ValidationError>(
      [&] { validate(project); },
      "translations/uk-UA/sldresu.dll.json: Catalog entry without a text id"));
  write(baseline / "sldresu.dll", "not a DLL");
  // The manifest gets the digest of the damaged DLL, so that the file passes as an unchanged
  // baseline and reaches the extractor. With the old digest it would be an ordinary finding. The
  // catalog still holds the entry without an id, so the expected message also depends on the
  // baseline file being read before its catalog.
  write(project / "docs/source-manifest.json", [&] {
    Json manifest = json::parse(files::read_bytes(project / "docs/source-manifest.json"));
    for (Json& record : manifest["files"]) {
      if (record["path"] == "sldresu.dll") record["sha256"] = sha256_hex("not a DLL");
    }
    return json::pretty(manifest);
  }());
  EXPECT_TRUE(fails_with<ValidationError>(
      [&] { validate(project); },
      "resources/original/solidworks-32.5.0.48/english/sldresu.dll: Not a PE file"));
}

TEST(ApprovedDisplayValue, OnlyTheReviewedTitleOverTheReviewedFile) {
  const std::string digest = sha256_file(PMDICTIONARY);
  // The override holds for one exact combination: this path, this file digest and this entry with
  // all its fields. The cases below each break one part of it and must lose the approval.
  const Json approved = {
      {"id", TITLE_ID},
      {"source", "Configuration Publisher"},
      {"target", TITLE_TARGET},
      {"status", "reviewed"},
      {"translatable", false},
      {"context", {{"key", "propertyTabBuilderTitle_EnglishOnly_NoTranslation"}}},
      {"placeholders", Json::array()}};
  EXPECT_TRUE(approved_display_value_override("pmdictionary.xaml", digest, approved));
  EXPECT_FALSE(approved_display_value_override("pmdictionary.xaml", sha256_hex("other"), approved));
  EXPECT_FALSE(approved_display_value_override("sub/pmdictionary.xaml", digest, approved));
  // The value 0 in place of false must fail as well, so the comparison has to respect JSON types.
  // The other rows cover a shortened target, a change of letter case, an extra context key,
  // another id and a missing field.
  const std::vector<std::function<void(Json&)>> changes = {
      [](Json& e) { e["translatable"] = 0; },
      [](Json& e) { e["target"] = "Публікатор"; },
      [](Json& e) { e["source"] = "Configuration publisher"; },
      [](Json& e) { e["context"]["extra"] = 1; },
      [](Json& e) { e["id"] = "xaml/other"; },
      [](Json& e) { e.erase("status"); },
  };
  for (const auto& change : changes) {
    Json changed = approved;
    change(changed);
    EXPECT_FALSE(approved_display_value_override("pmdictionary.xaml", digest, changed))
        << json::line(changed);
  }
}

TEST(TextEncoding, LabelsInRuleOrder) {
  // The rules apply in this order: byte order mark, declared name, plain ASCII, valid UTF-8, and
  // last the label for other bytes. A UTF-8 mark thus wins over a declared windows-1251. The
  // declared name is returned as spelled; a blank after the equals sign or an empty name is passed
  // over, so the third candidate, latin1, is taken. After 200 blanks a declaration is no longer
  // looked at. The \xE9 literal is split because the following c and d would be read as hex
  // digits.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xFF\xFE<\0a\0"s, "utf-16-le-bom"},
      {"\xFE\xFF\0<"s, "utf-16-be-bom"},
      {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"windows-1251\"?>", "utf-8-bom"},
      {"<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n<a>\xE9</a>", "windows-1251"},
      {"<?xml version='1.0' encoding='UTF-8'?>", "UTF-8"},
      {"encoding= \"x\" encoding=\"\" encoding='latin1'", "latin1"},
      {std::string(200, ' ') + "encoding=\"utf-8\"", "ascii"},
      {"plain ASCII", "ascii"},
      {"", "ascii"},
      {"Кирилиця", "utf-8"},
      {"ab\xE9"
       "cd",
       "undetermined-8bit"},
  };
  for (const auto& [bytes, label] : cases) {
    EXPECT_EQ(text_encoding_of(bytes), label) << bytes;
  }
  // A declared name that holds a byte outside ASCII is an error, not a reason to fall through to
  // the later rules.
  EXPECT_THROW(text_encoding_of("encoding=\"wi\xE9\""), DecodingError);
}

TEST(ExtractFile, XamlStringsAndTransRecords) {
  test::TempFolder temp;
  // Eight elements, four entries. The empty string, the one without a key, the String in no
  // namespace and the Double are left out, while a string of blanks is kept. A key that contains
  // EnglishOnly or NoTranslation locks its entry.
  const std::string xaml =
      "<ResourceDictionary xmlns=\"http://schemas.microsoft.com/winfx/2006/xaml/presentation\" "
      "xmlns:x=\"http://schemas.microsoft.com/winfx/2006/xaml\" "
      "xmlns:sys=\"clr-namespace:System;assembly=mscorlib\">"
      "<sys:String x:Key=\"fooEnglishOnly\">Foo</sys:String>"
      "<sys:String x:Key=\"bar_NoTranslation\">Bar</sys:String>"
      "<sys:String x:Key=\"spaces\">   </sys:String>"
      "<sys:String x:Key=\"empty\"></sys:String>"
      "<sys:String>No key</sys:String>"
      "<String xmlns=\"\" x:Key=\"plain\">No namespace</String>"
      "<sys:Double x:Key=\"size\">12</sys:Double>"
      "<sys:String x:Key=\"lines\">a\r\nb<!-- c --></sys:String>"
      "</ResourceDictionary>";
  write(temp / "Dict.XAML", xaml);
  const auto found = extract_file(temp / "Dict.XAML");
  ASSERT_TRUE(found);
  Texts ids;
  for (const Json& item : found->entries) ids.push_back(item["id"]);
  EXPECT_EQ(ids,
            (Texts{"xaml/fooEnglishOnly", "xaml/bar_NoTranslation", "xaml/spaces", "xaml/lines"}));
  EXPECT_EQ(found->entries[0]["status"], "locked");
  EXPECT_EQ(found->entries[1]["translatable"], false);
  EXPECT_EQ(found->entries[2]["status"], "untranslated");
  // The parser turns CR LF into LF, and the comment inside the element adds nothing to the text.
  EXPECT_EQ(found->entries[3]["source"], "a\nb");
  EXPECT_EQ(found->entries[3]["context"], Json({{"key", "lines"}}));
  EXPECT_EQ(found->inventory, Json::array());

  // The file is recognised by its name in any letter case and in any folder.
  write(temp / "sub" / "TRANS.xml", TRANS);
  const auto records = extract_file(temp / "sub" / "TRANS.xml");
  ASSERT_TRUE(records);
  ASSERT_EQ(records->entries.size(), 1u);
  EXPECT_EQ(json::line(records->entries[0]),
            R"({"id": "xml/rec/1", "source": "Hole", "target": "", "status": "untranslated", )"
            R"("translatable": true, "context": {"record_index": 1, "code": "B2", )"
            R"("table_used_in": "holes", "target_element": "translation"}, "placeholders": []})");

  write(temp / "readme.txt", "x");
  EXPECT_FALSE(extract_file(temp / "readme.txt"));
  EXPECT_FALSE(catalog_document("readme.txt", temp / "readme.txt"));

  write(temp / "twice.xaml",
        "<d xmlns:x=\"http://schemas.microsoft.com/winfx/2006/xaml\" xmlns:s=\"s\">"
        "<s:String x:Key=\"k\">A</s:String><s:String x:Key=\"k\">B</s:String></d>");
  // The message names the path passed as the first argument, not the place the file was read from.
  // Duplicates have to be refused here because validate finds entries by their id.
  EXPECT_TRUE(
      fails_with<ValidationError>([&] { catalog_document("sub/twice.xaml", temp / "twice.xaml"); },
                                  "Duplicate catalog identifiers in sub/twice.xaml"));
  write(temp / "broken.xaml", "<d>");
  EXPECT_THROW(extract_file(temp / "broken.xaml"), XmlSyntaxError);
}

}  // namespace
}  // namespace olva::prepare_catalogs
