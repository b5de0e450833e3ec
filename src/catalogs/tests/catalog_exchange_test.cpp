// PO and XLIFF files judged by tools written elsewhere: msgfmt, polib and
// translate-toolkit read what export writes, and what they write (or
// convert) comes back through import into the same catalogs. Missing tools
// fail these tests: scripts/install-deps installs them.
#include "catalogs/catalog_exchange.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/json.h"
#include "catalogs/prepare_catalogs.h"
#include "catalogs/translation_project.h"
#include "support/expect_error.h"
#include "support/installation_builder.h"
#include "support/pe_builder.h"
#include "support/temp_folder.h"
#include "support/template_bytes.h"

namespace olva::prepare_catalogs {
namespace {

using namespace std::string_literals;
using Texts = std::vector<std::string>;

struct Run {
  // The exit code of the command, or -1 when it did not end by exiting, for instance when a signal
  // killed it. Callers treat any value but 0 as failure.
  int status;
  std::string output;
};

// A command of the shell, its standard output and error together.
Run run(const std::string& command) {
  // popen hands over standard output alone, so the redirection is what brings a tool's error
  // messages into the test's failure text.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot start " + command);
  std::string output;
  char buffer[4096];
  // Reads until fread returns 0 and appends by count, so output with NUL bytes stays whole. The
  // pipe has to be drained before pclose, which waits for the command to finish.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.append(buffer, n);
  // pclose returns a wait status, not an exit code, hence the macros. A command the shell cannot
  // find exits with 127 and so counts as a failure, not as an exception.
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Between single quotes the shell expands nothing, so spaces, dollar signs and backslashes in a
// path reach the tool as they are.
std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// What exchange_tools.py prints for a file; a tool that cannot run fails
// the test with its own words.
Json tool_report(const std::string& command, const fs::path& file, const std::string& more = "") {
  // The optional third argument is added only when it is not empty. It is single-quoted like the
  // path, so JSON with double quotes and backslashes passes through the shell untouched.
  const Run result = run(std::string(OLVA_EXCHANGE_PYTHON) + " " + OLVA_EXCHANGE_TOOLS + " " +
                         command + " " + quoted(file) + (more.empty() ? "" : " '" + more + "'"));
  if (result.status != 0) {
    // ADD_FAILURE lets the test go on, which a function with a return value needs. The empty array
    // returned next is a valid value for callers to loop over or compare.
    ADD_FAILURE() << "exchange_tools.py " << command << " failed (polib and translate-toolkit "
                  << "come with scripts/install-deps): " << result.output;
    return Json::array();
  }
  // run merges standard error into the output, so on success the tool must print nothing besides
  // its JSON, or parsing throws.
  return json::parse(result.output);
}

// A non-fatal check: the test goes on after a refusal, and the message carries both the command
// and the tool's own words.
void expect_tool_accepts(const std::string& command) {
  const Run result = run(command);
  EXPECT_EQ(result.status, 0) << command << "\n" << result.output;
}

// A classic dialog "Options" (200 × 100, MS Shell Dlg 8) with a static
// "&Name:" and a button "OK".
std::string options_dialog() {
  // Bytes of a Win32 DLGTEMPLATE. The sizes, IDs and font set here come back word for word in the
  // comments that PoFilesAreWhatGettextAndPolibRead expects, so a change here must be made there
  // too.
  test::TemplateBytes b;
  // In order: style, extended style, number of controls (2), x 10, y 20, width 200, height 100.
  // The 0x40 bit of the style is DS_SETFONT, which is why a point size and a font name must follow
  // the title.
  b.u32(0x80C80040).u32(0).u16(2).u16(10).u16(20).u16(200).u16(100);
  // The two zero words stand for no menu and the default window class; the title comes after them.
  b.u16(0).u16(0).text("Options").u16(8).text("MS Shell Dlg");
  // Each control has to start on a four-byte boundary, and the variable-length text before it can
  // end off one, so align comes first both here and before the button.
  b.align().u32(0x50020000).u32(0).u16(7).u16(7).u16(50).u16(8).u16(1001);
  b.ordinal(0x82).text("&Name:").u16(0);
  // The second control, at 7, 80, sized 50 × 14, with ID 1. Counted from zero it is control 1, and
  // the tests address it as dialog/1033/101/control/1/1.
  b.align().u32(0x50010001).u32(0).u16(7).u16(80).u16(50).u16(14).u16(1);
  b.ordinal(0x80).text("OK").u16(0);
  return b.data;
}

// The menu &File holding "&Open<TAB>Ctrl+O".
std::string file_menu() {
  // A classic menu template: a zero version and header size, then the items. 0x90 joins "popup"
  // (0x10) and "last on its level" (0x80), and a popup has no command word. 0x80 marks the sole
  // item inside it, whose command is 100.
  test::TemplateBytes b;
  b.u16(0).u16(0);
  b.u16(0x90).text("&File");
  b.u16(0x80).u16(100).text("&Open\tCtrl+O");
  return b.data;
}

// The position in this list is the string's number, because block 1 of a string table starts at 0:
// "&Open" is string/1033/1 and the filter is string/1033/3. Add new strings at the end, or the
// identifiers used by the tests shift. The filter needs its s suffix, since a plain literal would
// be cut at the first NUL. "OK" stands here twice and once more in the dialog, so one source text
// belongs to three entries.
const Texts STRINGS = {"",
                       "&Open",
                       "Copy %s to %d",
                       "Parts (*.sldprt)\0*.sldprt\0"s,
                       "First line\nSecond line",
                       "Say \"hi\" to C:\\temp\tnow",
                       "100% of {0}",
                       "Delete %1?",
                       "Size %d",
                       "OK",
                       "OK"};

// Gives one entry to translate and one, brandEnglishOnly, that the catalog holds as locked. The
// tests rely on both: export counts "exported": 1 and "locked": 1, and import refuses the locked
// one.
const std::string XAML =
    "<ResourceDictionary xmlns=\"http://schemas.microsoft.com/winfx/2006/xaml/presentation\" "
    "xmlns:x=\"http://schemas.microsoft.com/winfx/2006/xaml\" "
    "xmlns:sys=\"clr-namespace:System;assembly=mscorlib\">\n"
    "  <sys:String x:Key=\"applyButton\">Apply</sys:String>\n"
    "  <sys:String x:Key=\"brandEnglishOnly\">OLVA</sys:String>\n"
    "</ResourceDictionary>\n";
// The record has an English text and no <translation> element. The exported comment names that
// element as the place where the translation goes, and quotes the code B2 and the table holes.
const std::string TRANS =
    "<table><rec code=\"B2\" table_used_in=\"holes\"><english>Hole</english></rec></table>\n";
// The text sits in an attribute and contains an escaped ampersand, so this catalog covers both
// attribute entries and XML unescaping.
const std::string GREYS =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<swatches><swatch rgb=\"404040\" displayname=\"Dark &amp;Grey\"/></swatches>\n";

// The catalogs of a prepared project, path → bytes.
using CatalogBytes = std::map<std::string, std::string>;

// Each test gets its own folder and a freshly prepared project, so a test may change or import
// into the catalogs without touching another test.
class ExchangeTest : public ::testing::Test {
 protected:
  // Declared first because project and catalogs are initialised from it, and members are
  // initialised in the order they are declared.
  test::TempFolder temp;
  fs::path project = temp / "project";
  fs::path catalogs = project / "translations/uk-UA";

  // The installation holds four files with texts, which become four catalogs; several tests count
  // on that number. The edits are made after prepare, since prepare creates the catalogs they
  // change.
  void SetUp() override {
    const test::Installation sw =
        test::make_installation(temp / "SW", "32.5.0.48",
                                {{"sldresu.dll", test::PeBuilder()
                                                     .version("32.5.0.48")
                                                     .string_table(1, STRINGS)
                                                     .leaf(5u, 101u, 1033u, options_dialog())
                                                     .leaf(4u, 201u, 1033u, file_menu())
                                                     .build()
                                                     .bytes},
                                 {"ui/strings.xaml", XAML},
                                 {"sub/trans.xml", TRANS},
                                 {"colorswatches/greys.sldclr", GREYS}});
    prepare(sw.target, project);
    // Work under way, as export meets it: a reviewed and a draft
    // translation, a note, and a target left "untranslated".
    edit("sldresu.dll", [](Json& entries) {
      translate(entries, "string/1033/1", "&Відкрити", "reviewed");
      translate(entries, "string/1033/2", "Копіювати %s до %d", "draft");
      // This entry has a text although its status says there is none. Export marks it fuzzy,
      // import has to leave it as it stands, and validate reports it, so three tests depend on
      // this mismatch.
      translate(entries, "string/1033/8", "Розмір %d", "untranslated");
      translate(entries, "dialog/1033/101/title", "Параметри", "reviewed");
      // The line break in the note checks that a note of several lines survives the export into a
      // PO comment and an XLIFF note.
      at(entries, "dialog/1033/101/control/1/1")["note"] = "Standard\nbutton";
    });
  }

  // Returns a reference into entries, so it is valid until the array grows or goes away. An
  // unknown identifier throws and thereby fails the test, rather than adding an entry unnoticed.
  static Json& at(Json& entries, const std::string& id) {
    for (Json& entry : entries) {
      if (entry["id"] == id) return entry;
    }
    throw std::runtime_error("no entry " + id);
  }

  static void translate(Json& entries, const std::string& id, const std::string& target,
                        const std::string& status) {
    at(entries, id)["target"] = target;
    at(entries, id)["status"] = status;
  }

  // relative is the name of the source file, such as "ui/strings.xaml"; ".json" is added here. The
  // callback gets the entries by reference, so what it changes is already in document when that is
  // written back.
  template <class Edit>
  void edit(const std::string& relative, Edit&& change) {
    const fs::path path = catalogs / (relative + ".json");
    Json document = json::parse(files::read_bytes(path));
    change(document["entries"]);
    write_json(path, document);
  }

  Json entries_of(const std::string& relative) const {
    return json::parse(files::read_bytes(catalogs / (relative + ".json")))["entries"];
  }

  // Keys are relative to root, with forward slashes, so the maps of two projects in different
  // folders can be compared directly. The map also sorts them, as the order of a directory walk is
  // not fixed.
  CatalogBytes catalog_bytes(const fs::path& root) const {
    CatalogBytes bytes;
    for (const auto& item : fs::recursive_directory_iterator(root / "translations/uk-UA")) {
      if (item.is_regular_file()) {
        bytes[item.path().lexically_relative(root).generic_string()] =
            files::read_bytes(item.path());
      }
    }
    return bytes;
  }

  // Shortens each import line to "file result" for tests that care about neither counts nor
  // refusals. The order of the lines is kept and so is checked too.
  std::vector<std::string> results_of(const std::vector<Json>& lines) const {
    std::vector<std::string> results;
    for (const Json& line : lines)
      results.push_back(line["file"].get<std::string>() + " " + line["result"].get<std::string>());
    return results;
  }
};

// What a file should carry of an entry, as polib reads it.
Json po_expected(const Json& entries) {
  // Built in catalog order, so comparing it with the file also checks the order of the entries.
  Json expected = Json::array();
  for (const Json& entry : entries) {
    // Locked entries are not exported, so the file must not hold them.
    if (entry["status"] == "locked") continue;
    // Fuzzy means that there is a text but it is not approved. string/1033/8 is "untranslated"
    // with the text "Розмір %d" and counts as fuzzy, while an untranslated entry with an empty
    // target does not.
    const bool fuzzy =
        entry["status"] == "draft" || (entry["status"] == "untranslated" && entry["target"] != "");
    // exchange_text returns an empty optional for a text that cannot travel. The dereference is
    // valid as long as the fixture's texts can all be carried.
    expected.push_back({{"msgctxt", entry["id"]},
                        {"msgid", *exchange_text(entry["source"].get<std::string>())},
                        {"msgstr", *exchange_text(entry["target"].get<std::string>())},
                        {"fuzzy", fuzzy}});
  }
  return expected;
}

// Keeps just the four fields that po_expected builds, so that the two arrays can be compared.
// Comments and flags are checked on their own in the test.
Json po_read(const Json& polib_entries) {
  Json read = Json::array();
  for (const Json& entry : polib_entries) {
    read.push_back({{"msgctxt", entry["msgctxt"]},
                    {"msgid", entry["msgid"]},
                    {"msgstr", entry["msgstr"]},
                    {"fuzzy", entry["fuzzy"]}});
  }
  return read;
}

// The pointer leads into polib_entries, so the caller must keep that array in a variable for as
// long as it uses the result.
const Json* by_context(const Json& polib_entries, const std::string& id) {
  for (const Json& entry : polib_entries) {
    if (entry["msgctxt"] == id) return &entry;
  }
  ADD_FAILURE() << "no entry " << id;
  // Static, so that the pointer returned for a missing entry still leads to an object after the
  // function has ended.
  static const Json none = Json::object();
  return &none;
}

TEST_F(ExchangeTest, PoFilesAreWhatGettextAndPolibRead) {
  const fs::path out = temp / "po";
  const std::vector<Json> lines = export_project(project, ExchangeFormat::po, out);
  // Fatal, because lines[3] is read next. The lines are in order of the file names, which puts
  // ui/strings.xaml last.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(json::line(lines[3]),
            R"({"catalog": "ui/strings.xaml.json", "file": "ui/strings.xaml.po", "exported": 1, )"
            R"("locked": 1, "left_out": []})");
  for (const Json& line : lines) {
    const std::string relative = line["catalog"].get<std::string>();
    const fs::path file = out / line["file"].get<std::string>();
    // --check-format compares the placeholders of source and translation for each entry flagged as
    // a format string. Only the verdict matters, so the compiled catalog is thrown away.
    expect_tool_accepts("msgfmt --check-format -o /dev/null " + quoted(file));
    const Json read = tool_report("po", file);
    // Cutting five characters removes ".json": "sldresu.dll.json" becomes "sldresu.dll", the form
    // entries_of takes.
    EXPECT_EQ(po_read(read), po_expected(entries_of(relative.substr(0, relative.size() - 5))))
        << relative;
  }

  const Json sldresu = tool_report("po", out / "sldresu.dll.po");
  const auto comment = [&](const std::string& id) {
    return (*by_context(sldresu, id))["comment"].get<std::string>();
  };
  EXPECT_EQ(comment("dialog/1033/101/control/1/1"),
            "Dialog 101 \"Options\", 200 × 100 dialog units, font MS Shell Dlg 8 pt; control 1 "
            "(ID 1, button), 50 × 14 dialog units at 7, 80");
  // polib keeps the two kinds of PO comment apart: comment is what the exporting program says
  // about the place, tcomment is the translator's own. The catalog's note must arrive in the
  // second.
  EXPECT_EQ((*by_context(sldresu, "dialog/1033/101/control/1/1"))["tcomment"], "Standard\nbutton");
  // The path to the item is shown without its & and without the Ctrl+O behind the tab; the marker
  // is explained on a line of its own.
  EXPECT_EQ(comment("menu/1033/201/0/0"),
            "Menu 201: File > Open (command 100)\n"
            "Accelerator key: &O (the translation marks one key with a single & too)");
  // The filter's source has two NULs, which the file shows as ␀, so the translator is told to keep
  // each one.
  EXPECT_EQ(comment("string/1033/3"),
            "String 3 of the string table (language 1033)\n"
            "Control characters are shown as pictures: ␀ is the NUL between the fields of a "
            "file-dialog filter; keep each one");
  EXPECT_EQ(comment("string/1033/2"),
            "String 2 of the string table (language 1033)\n"
            "Placeholders, each to be kept: %s %d");
  const Json greys = tool_report("po", out / "colorswatches/greys.sldclr.po");
  EXPECT_EQ((*by_context(greys, "xmlattr/1/displayname"))["comment"],
            "XML element <swatch rgb=\"404040\">, attribute displayname");
  const Json trans = tool_report("po", out / "sub/trans.xml.po");
  EXPECT_EQ((*by_context(trans, "xml/rec/0"))["comment"],
            "trans.xml record 0, code B2, table holes; the translation goes into <translation>");

  // Only true printf conversions are C format strings to msgfmt.
  std::map<std::string, bool> c_format;
  // Records for each entry whether the c-format flag is set. Looking up an identifier that is
  // absent would also give false, so the two EXPECT_TRUE checks show that the flags were really
  // read.
  for (const Json& entry : sldresu) {
    c_format[entry["msgctxt"]] =
        std::find(entry["flags"].begin(), entry["flags"].end(), "c-format") != entry["flags"].end();
  }
  EXPECT_TRUE(c_format["string/1033/2"]);
  EXPECT_TRUE(c_format["string/1033/8"]);
  // "100% of {0}" is a trap: "% o" is a valid octal conversion with the space flag, so a plain
  // printf reading would find a placeholder in ordinary words. In "Delete %1?" nothing valid
  // follows the width.
  EXPECT_FALSE(c_format["string/1033/6"]);
  EXPECT_FALSE(c_format["string/1033/7"]);
}

TEST_F(ExchangeTest, XliffFilesAreWhatTranslateToolkitReads) {
  // Both formats are exported from the same project, because the PO comments serve as the expected
  // developer notes of the XLIFF units.
  const fs::path xliff = temp / "xliff", po = temp / "po";
  const std::vector<Json> lines = export_project(project, ExchangeFormat::xliff, xliff);
  export_project(project, ExchangeFormat::po, po);
  for (const Json& line : lines) {
    const std::string relative = line["catalog"].get<std::string>();
    const std::string stem = relative.substr(0, relative.size() - 5);
    EXPECT_EQ(line["file"], stem + ".xlf");
    const Json units = tool_report("xliff", xliff / line["file"].get<std::string>());
    const Json po_entries = tool_report("po", po / (stem + ".po"));
    Json expected = Json::array(), read = Json::array();
    // Position in the PO file. It moves only for entries that are exported, which keeps it level
    // with po_entries while the catalog's locked entries are skipped.
    std::size_t k = 0;
    for (const Json& entry : entries_of(stem)) {
      if (entry["status"] == "locked") continue;
      const std::string status = entry["status"];
      // The catalog status maps to two flags here: "reviewed" gives approved, and a text with
      // another status gives fuzzy. An empty target that is not reviewed has neither. If the PO
      // report is too short, the null developer value makes the comparison fail instead of reading
      // past its end.
      expected.push_back({{"id", entry["id"]},
                          {"resname", entry["id"]},
                          {"source", *exchange_text(entry["source"].get<std::string>())},
                          {"target", *exchange_text(entry["target"].get<std::string>())},
                          {"fuzzy", entry["target"] != "" && status != "reviewed"},
                          {"approved", status == "reviewed"},
                          // The same words as the PO file's comments.
                          {"developer", k < po_entries.size() ? po_entries[k]["comment"] : Json()},
                          {"translator", entry.value("note", "")}});
      ++k;
    }
    for (const Json& unit : units) {
      Json kept = unit;
      // The state attribute is dropped before comparing, since the expectation describes its
      // meaning through fuzzy and approved.
      kept.erase("state");
      read.push_back(kept);
    }
    EXPECT_EQ(read, expected) << relative;
  }
}

// Export, then import with nothing edited, directly and through
// translate-toolkit's converters, changes no byte of any catalog.
TEST_F(ExchangeTest, RoundTripsChangeNoByte) {
  // Taken once for all four trips, which share one project. Should a trip change a catalog, the
  // comparisons of the later trips fail as well.
  const CatalogBytes before = catalog_bytes(project);
  struct Trip {
    const char* name;
    ExchangeFormat format;
    const char* converter;  // its output in "<name>-converted"
    const char* extension;
  };
  // The first two trips import what export wrote; the last two put a converter in between, so the
  // other format is the one that comes back. Each trip has its own folder under its name.
  for (const Trip& trip : {Trip{"po", ExchangeFormat::po, nullptr, ""},
                           Trip{"xliff", ExchangeFormat::xliff, nullptr, ""},
                           Trip{"po2xliff", ExchangeFormat::po, "po2xliff", ".xlf"},
                           Trip{"xliff2po", ExchangeFormat::xliff, "xliff2po", ".po"}}) {
    SCOPED_TRACE(trip.name);
    fs::path files = temp / trip.name;
    const std::vector<Json> exported = export_project(project, trip.format, files);
    if (trip.converter) {
      const fs::path converted = temp / (std::string(trip.name) + "-converted");
      for (const Json& line : exported) {
        const fs::path name = line["file"].get<std::string>();
        fs::path to = converted / name;
        // Replaces the last extension only: "sldresu.dll.po" becomes "sldresu.dll.xlf". The rest
        // has to stay, because import finds the catalog by it.
        to.replace_extension(trip.extension);
        // Some names contain a folder, such as sub/trans.xml.po, which must exist before the
        // converter writes into it.
        fs::create_directories(to.parent_path());
        expect_tool_accepts(std::string(trip.converter) + " --progress=none " +
                            quoted(files / name) + " " + quoted(to));
      }
      files = converted;
    }
    const std::vector<Json> imported = import_project(project, files);
    ASSERT_EQ(imported.size(), 4u);
    for (const Json& line : imported) {
      EXPECT_EQ(line["result"], "unchanged") << json::line(line);
      // An entry can be refused while nothing is written, so "unchanged" alone would not show that
      // every text was accepted.
      EXPECT_EQ(line["refusals"], Json::array()) << json::line(line);
    }
    // Compares the files themselves and not just the report. This includes string/1033/8, which
    // travels as fuzzy and must not come back as a draft.
    EXPECT_EQ(catalog_bytes(project), before);
  }
}

// A translator's tool edits the PO file; the same file converted to XLIFF
// by po2xliff imports into the same catalogs.
TEST_F(ExchangeTest, EditsComeBackAlikeThroughPoAndItsXliff) {
  const fs::path po = temp / "po", xliff = temp / "xliff";
  export_project(project, ExchangeFormat::po, po);
  const fs::path file = po / "sldresu.dll.po";
  tool_report(
      "edit", file,
      R"([{"msgctxt": "string/1033/3", "msgstr": "Деталі (*.sldprt)␀*.sldprt␀"},)"
      R"( {"msgctxt": "string/1033/2", "fuzzy": false},)"
      R"( {"msgctxt": "string/1033/4", "msgstr": "Перший рядок\nДругий рядок", "fuzzy": true},)"
      R"( {"msgctxt": "string/1033/5", "msgstr": "Скажіть \"привіт\" до C:\\temp\tзараз"},)"
      R"( {"msgctxt": "string/1033/1", "msgstr": ""}])");
  fs::create_directories(xliff);
  // Converted after the edits, so the XLIFF file carries the same five changes as the PO file.
  expect_tool_accepts("po2xliff --progress=none " + quoted(file) + " " +
                      quoted(xliff / "sldresu.dll.xlf"));
  // The copy must be made before the first import. Taken later, it would already hold the new
  // texts, and the second import would have nothing to write.
  const fs::path twin = temp / "twin";
  fs::copy(project, twin, fs::copy_options::recursive);

  const std::vector<Json> direct = import_project(project, po);
  const std::vector<Json> converted = import_project(twin, xliff);
  ASSERT_EQ(converted.size(), 1u);
  // One file was converted, so there is one line. Catalogs without a file in the folder are
  // neither reported nor refused.
  EXPECT_EQ(json::line(converted[0]),
            R"({"file": "sldresu.dll.xlf", "catalog": "sldresu.dll.json", "result": "written", )"
            R"("updated": 5, "refusals": []})");
  EXPECT_EQ(results_of(direct),
            (Texts{"colorswatches/greys.sldclr.po unchanged", "sldresu.dll.po written",
                   "sub/trans.xml.po unchanged", "ui/strings.xaml.po unchanged"}));
  // The strongest check here: both routes lead to identical bytes in all the catalogs, not just in
  // the edited one.
  EXPECT_EQ(catalog_bytes(twin), catalog_bytes(project));

  Json entries = entries_of("sldresu.dll");
  const auto pair = [&](const std::string& id) {
    const Json& entry = at(entries, id);
    return Texts{entry["target"], entry["status"]};
  };
  // The ␀ pictures typed by the translator are NUL characters again in the catalog.
  EXPECT_EQ(pair("string/1033/3"), (Texts{"Деталі (*.sldprt)\0*.sldprt\0"s, "reviewed"}));
  EXPECT_EQ(pair("string/1033/2"), (Texts{"Копіювати %s до %d", "reviewed"}));
  // A fuzzy text comes back as "draft"; clearing the text, as in string/1033/1, gives
  // "untranslated" although that entry was reviewed before.
  EXPECT_EQ(pair("string/1033/4"), (Texts{"Перший рядок\nДругий рядок", "draft"}));
  EXPECT_EQ(pair("string/1033/5"), (Texts{"Скажіть \"привіт\" до C:\\temp\tзараз", "reviewed"}));
  EXPECT_EQ(pair("string/1033/1"), (Texts{"", "untranslated"}));
  // The mismatch set up in SetUp is the single error left, so the imported entries are consistent
  // and import did not quietly repair string/1033/8.
  EXPECT_EQ(validate(project)["errors"],
            Json({"Translation status does not match target: sldresu.dll.json:string/1033/8"}));
}

// Turns the plan's records into plain arrays, so one comparison covers content, order and number:
// identifier, target and status for updates; identifier, place and reason for refusals.
Json plan_record(const ImportPlan& plan) {
  Json updates = Json::array(), refusals = Json::array();
  for (const auto& update : plan.updates) {
    updates.push_back(Texts{update.id, update.target, update.status});
  }
  for (const auto& refusal : plan.refusals) {
    refusals.push_back(Texts{refusal.id, refusal.where, refusal.reason});
  }
  return {{"updates", updates}, {"refusals", refusals}};
}

TEST_F(ExchangeTest, ImportTakesOnlyWhatPassesTheChecks) {
  const Json catalog = json::parse(files::read_bytes(catalogs / "sldresu.dll.json"));
  // An empty id stands for a unit with no identifier at all, not for one whose identifier is an
  // empty string. problem is the reason a reader gives when it could not use the unit.
  const auto unit = [](std::string id, std::string source, std::string target, bool reviewed,
                       std::string where, std::string problem = "") {
    return ExchangeUnit{id.empty() ? Texts{} : Texts{id},
                        std::move(source),
                        std::move(target),
                        reviewed,
                        std::move(where),
                        std::move(problem)};
  };
  const std::string differs =
      "The source differs from the catalog's: the English text changed, or the file is of another "
      "build";
  // The number given as where links each unit to its outcome below. Units 5 and 6 appear in
  // neither list: 5 repeats a reviewed text, and 6 repeats the text of string/1033/8 without
  // approval, so that entry keeps its odd status.
  const ImportPlan plan =
      plan_import("sldresu.dll", catalog,
                  {unit("string/1033/3", "Parts (*.sldprt)␀*.sldprt␀",
                        "Деталі (*.sldprt)␀*.sldprt␀", true, "1"),
                   unit("string/1033/3", "Parts (*.sldprt)␀*.sldprt␀", "Деталі", true, "1"),
                   unit("string/1033/4", "First line\nSecond line", "Перший\nДругий", false, "2"),
                   unit("string/1033/2", "Copy %s to %d", "Копіювати %s до %d", true, "3"),
                   unit("string/1033/1", "&Open", "", true, "4"),
                   unit("dialog/1033/101/title", "Options", "Параметри", true, "5"),
                   unit("string/1033/8", "Size %d", "Розмір %d", false, "6"),
                   unit("string/1033/5", "Say \"hi\" to C:\\temp\tnow",
                        "Скажіть \"привіт\" до C:\\temp", true, "7"),
                   unit("string/1033/6", "100% of {0}", "100% з {1}", true, "8"),
                   unit("menu/1033/201/0/0", "&Open\tCtrl+O", "Відкрити\tCtrl+O", true, "9"),
                   unit("string/1033/7", "Remove %1?", "Вилучити %1?", true, "10"),
                   unit("string/1033/99", "Gone", "Зникло", true, "11"),
                   unit("", "", "x", true, "12", "Plural forms are not used by these catalogs")});
  // Unit 3 keeps its text and changes just from draft to reviewed, which still counts as an
  // update. Unit 4 is marked reviewed but is empty, so its status becomes "untranslated".
  EXPECT_EQ(plan_record(plan)["updates"],
            Json({Texts{"string/1033/4", "Перший\nДругий", "draft"},
                  Texts{"string/1033/2", "Копіювати %s до %d", "reviewed"},
                  Texts{"string/1033/1", "", "untranslated"}}));
  // Both units for string/1033/3 are refused, including the first, which would have passed alone:
  // nothing tells which one is meant. Unit 7 lost its tab, unit 8 has {1} for {0}, and unit 9
  // lacks the & of its source.
  EXPECT_EQ(plan_record(plan)["refusals"],
            Json({Texts{"string/1033/3", "1", "The file holds this identifier more than once"},
                  Texts{"string/1033/3", "1", "The file holds this identifier more than once"},
                  Texts{"string/1033/5", "7", "Control characters differ"},
                  Texts{"string/1033/6", "8", "Placeholders differ"},
                  Texts{"menu/1033/201/0/0", "9", "Accelerator markers differ"},
                  Texts{"string/1033/7", "10", differs},
                  Texts{"string/1033/99", "11", "No entry of the catalog has this identifier"},
                  Texts{"", "12", "Plural forms are not used by these catalogs"}}));

  // A NUL field translated well comes back as NUL characters; of a unit's
  // identifiers the one that names an entry counts (xliff2po doubles the
  // msgctxt of a text that stands three times), but not two of them.
  ExchangeUnit garbled =
      unit("", "Parts (*.sldprt)␀*.sldprt␀", "Деталі (*.sldprt)␀*.sldprt␀", true, "1");
  // The doubled identifier names no entry and is passed over; the second one does and decides.
  garbled.ids = {"string/1033/3string/1033/3", "string/1033/3"};
  ExchangeUnit ambiguous = unit("", "&Open", "&Відкрити", true, "2");
  // Both identifiers exist, so there is no single entry to update. The refusal is reported under
  // the first of them.
  ambiguous.ids = {"string/1033/1", "string/1033/2"};
  const ImportPlan resolved = plan_import("sldresu.dll", catalog, {garbled, ambiguous});
  EXPECT_EQ(
      plan_record(resolved),
      Json({{"updates",
             Json({Texts{"string/1033/3", "Деталі (*.sldprt)\0*.sldprt\0"s, "reviewed"}})},
            {"refusals",
             Json({Texts{"string/1033/1", "2", "Its identifiers name different entries"}})}}));
  const Json xaml = json::parse(files::read_bytes(catalogs / "ui/strings.xaml.json"));
  // The unit is otherwise in order, with a matching source and a new text, so the lock is the
  // reason it is turned away.
  EXPECT_EQ(plan_record(plan_import("ui/strings.xaml", xaml,
                                    {unit("xaml/brandEnglishOnly", "OLVA", "ОЛВА", true, "1")})),
            Json({{"updates", Json::array()},
                  {"refusals", Json({Texts{"xaml/brandEnglishOnly", "1",
                                           "The entry is locked: it stays in English"}})}}));
}

// Only files named after the project's catalogs are read; a catalog is
// written only by the project's writer at its own place.
TEST_F(ExchangeTest, ImportMatchesFilesToCatalogsOnlyByName) {
  const fs::path po = temp / "po";
  export_project(project, ExchangeFormat::po, po);
  const fs::path from = temp / "from";
  fs::create_directories(from / "other");
  std::string text = files::read_bytes(po / "sldresu.dll.po");
  // The entry as export writes it. Searching for source and translation together makes sure that
  // this pair is replaced.
  const std::string reviewed = "msgid \"&Open\"\nmsgstr \"&Відкрити\"";
  // Fatal, because replace would throw if the position were npos.
  ASSERT_NE(text.find(reviewed), std::string::npos);
  text.replace(text.find(reviewed), reviewed.size(), "msgid \"&Open\"\nmsgstr \"&Відчинити\"");
  // The name differs from the catalog's in case only and must still match. The one changed text
  // makes its import visible as "updated": 1.
  files::write_new(from / "SLDRESU.DLL.PO", text);
  // The same content under the right file name but in the wrong folder: the whole relative path
  // has to match, so it is refused.
  files::write_new(from / "other/sldresu.dll.po", text);
  // The extension is not one of an exchange file, so this file appears in no result line, not even
  // as refused.
  files::write_new(from / "notes.txt", "not read");
  fs::create_directories(from / "sub");
  // .xliff is accepted beside .xlf. The XML is broken on purpose: the parser's message has to end
  // up as the refusal's reason, while the other files are still imported.
  files::write_new(from / "sub/trans.xml.xliff", "<xliff>\n<file>\n</xliff>\n");
  // The catalog belongs to sub/trans.xml, so at the top level this name matches none.
  files::write_new(from / "trans.xml.po", "");
  fs::create_directories(from / "ui");
  // Two files for one catalog: neither is preferred, both are refused, and each refusal names the
  // other file. The PO file would be acceptable by itself.
  files::write_new(from / "ui/strings.xaml.po", files::read_bytes(po / "ui/strings.xaml.po"));
  files::write_new(from / "ui/strings.xaml.xlf", "<xliff/>");
  const CatalogBytes before = catalog_bytes(project);

  const std::vector<Json> lines = import_project(project, from);
  Json records = Json::array();
  for (const Json& line : lines) records.push_back(json::line(line));
  // The order ignores case: "SLDRESU.DLL.PO" stands between "other" and "sub", where a comparison
  // of bytes would put it first.
  EXPECT_EQ(records,
            Json({R"({"file": "other/sldresu.dll.po", "catalog": null, "result": "refused", )"
                  R"("updated": 0, "refusals": [{"id": "", "where": "", "reason": "Not named )"
                  R"(after a catalog of the project: export names each file after its catalog"}]})",
                  R"({"file": "SLDRESU.DLL.PO", "catalog": "sldresu.dll.json", "result": )"
                  R"("written", "updated": 1, "refusals": []})",
                  R"({"file": "sub/trans.xml.xliff", "catalog": "sub/trans.xml.json", "result": )"
                  R"("refused", "updated": 0, "refusals": [{"id": "", "where": "", "reason": )"
                  R"("mismatched tag: line 3, column 2"}]})",
                  R"({"file": "trans.xml.po", "catalog": null, "result": "refused", )"
                  R"("updated": 0, "refusals": [{"id": "", "where": "", "reason": "Not named )"
                  R"(after a catalog of the project: export names each file after its catalog"}]})",
                  R"({"file": "ui/strings.xaml.po", "catalog": "ui/strings.xaml.json", )"
                  R"("result": "refused", "updated": 0, "refusals": [{"id": "", "where": "", )"
                  R"("reason": "Another file is for the same catalog: ui/strings.xaml.xlf"}]})",
                  R"({"file": "ui/strings.xaml.xlf", "catalog": "ui/strings.xaml.json", )"
                  R"("result": "refused", "updated": 0, "refusals": [{"id": "", "where": "", )"
                  R"("reason": "Another file is for the same catalog: ui/strings.xaml.po"}]})"}));
  CatalogBytes after = catalog_bytes(project);
  EXPECT_NE(after["translations/uk-UA/sldresu.dll.json"],
            before.at("translations/uk-UA/sldresu.dll.json"));
  // With the one expected change put back, comparing the whole maps shows that no other catalog
  // changed and that no file was added or removed.
  after["translations/uk-UA/sldresu.dll.json"] = before.at("translations/uk-UA/sldresu.dll.json");
  EXPECT_EQ(after, before);
  Json entries = entries_of("sldresu.dll");
  EXPECT_EQ(at(entries, "string/1033/1")["target"], "&Відчинити");
}

// Lists the fields by position: identifiers, source, target, reviewed, place, problem. The
// expected arrays of the reader tests use the same order.
Json units_record(const std::vector<ExchangeUnit>& units) {
  Json record = Json::array();
  for (const ExchangeUnit& unit : units) {
    record.push_back({unit.ids, unit.source, unit.target, unit.reviewed, unit.where, unit.problem});
  }
  return record;
}

TEST(ExchangeRead, PoAsGettextWritesIt) {
  // The header and the obsolete #~ entry give no units. The fuzzy flag above the obsolete entry
  // must not pass to "a", which therefore counts as reviewed. The flags for "b" follow the msgstr
  // of "a" without a blank line and still belong to "b".
  const std::string po =
      "# a header comment\n"
      "msgid \"\"\n"
      "msgstr \"\"\n"
      "\"Content-Type: text/plain; charset=UTF-8\\n\"\n"
      "\n"
      "#, fuzzy\n"
      "#~ msgctxt \"old\"\n"
      "#~ msgid \"Gone\"\n"
      "#~ msgstr \"Зникло\"\n"
      "\n"
      "#. where it stands\n"
      "#: elsewhere:12\n"
      "#, c-format\n"
      "msgctxt \"a\"\n"
      "msgid \"\"\n"
      "\"Two\\n\"\n"
      "\"lines\"\n"
      "msgstr \"Два\\n\"\n"
      "\"рядки\"\n"
      "#, fuzzy, c-format\n"
      "msgctxt \"b\"\n"
      "msgid \"Tab\\there \\\"q\\\" \\\\ \\101\\x42\"\n"
      "msgstr \"x\"\n"
      "\n"
      "#: string/1033/5+and%2Bmore\n"
      "msgid \"From a reference\"\n"
      "msgstr \"\"\n"
      "\n"
      "#: one two\n"
      "msgid \"Two references\"\n"
      "msgstr \"\"\n"
      "\n"
      "msgctxt \"p\"\n"
      "msgid \"One file\"\n"
      "msgid_plural \"%d files\"\n"
      "msgstr[0] \"a\"\n"
      "msgstr[1] \"b\"\n";
  const Json expected =
      Json::array({{Texts{"a", "elsewhere:12"}, "Two\nlines", "Два\nрядки", true, "line 14", ""},
                   {Texts{"b"}, "Tab\there \"q\" \\ AB", "x", false, "line 21", ""},
                   {Texts{"string/1033/5 and+more"}, "From a reference", "", true, "line 26", ""},
                   {Texts{}, "Two references", "", true, "line 30",
                    "The entry names no catalog entry: it has no msgctxt, nor one reference"},
                   {Texts{"p"}, "One file", "", true, "line 33",
                    "Plural forms are not used by these catalogs"}});
  EXPECT_EQ(units_record(read_po(po)), expected);
  // The same file with Windows line ends and a byte order mark must give equal texts and equal
  // line numbers. Line breaks inside the texts come from \n escapes, so the carriage returns must
  // not reach them.
  std::string crlf;
  for (const char c : po) crlf += c == '\n' ? "\r\n" : std::string(1, c);
  EXPECT_EQ(units_record(read_po("\xEF\xBB\xBF" + crlf)), expected);
}

TEST(ExchangeRead, MalformedPoNamesItsLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"msgid \"x\"\n", "line 1: the file ends before the entry's msgstr"},
      {"msgid \"a\nmsgstr \"\"\n", "line 1: a string in double quotes is expected"},
      {"msgid \"a\" x\nmsgstr \"\"\n", "line 1: a string in double quotes is expected"},
      {"msgid \"a\"b\"\nmsgstr \"\"\n", "line 1: a double quote inside a string is not escaped"},
      {"\n\nmsgstr \"x\"\n", "line 3: msgstr without its msgid"},
      {"msgid \"a\"\nmsgstr \"b\\q\"\n", "line 2: unknown escape \\q"},
      {"msgid \"a\"\nmsgsrt \"b\"\n", "line 2: unknown keyword \"msgsrt\""},
      {"\"orphan\"\n", "line 1: a string continues no keyword"},
      {"msgid \"a\"\n#. x\nmsgstr \"\"\n", "line 2: a comment inside an entry, before its msgstr"},
      {"msgid \"a\"\nmsgid \"b\"\n", "line 2: msgid before the msgstr of the entry before it"},
      {"msgid \"a\"\nmsgstr \"\xff\"\n", "line 2: the text is not UTF-8"},
      {"\nmsgid \"a\"\nmsgstr \"\\320\"\n", "line 2: escapes make a text that is not UTF-8"},
      {"msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=ISO-8859-1\\n\"\n",
       "line 1: the header declares charset iso-8859-1; only UTF-8 files are read"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_TRUE(test::fails_with<ValidationError>([&] { read_po(text); }, message)) << text;
  }
}

TEST(ExchangeRead, XliffUnitsAndTheirIdentifiers) {
  // The first unit is a converted PO header and is skipped, yet it is counted, so the next is
  // "trans-unit 2". &#13; is written as a reference because XML parsers turn a literal carriage
  // return and line feed into a single line feed. One unit sits in a <group>, to check that groups
  // are searched too.
  const std::string xliff =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<xliff version=\"1.2\" xmlns=\"urn:oasis:names:tc:xliff:document:1.2\">\n"
      " <file original=\"x.dll\" source-language=\"en-US\" datatype=\"winres\"><body>\n"
      "  <trans-unit id=\"1\" restype=\"x-gettext-domain-header\"><source>h</source></trans-unit>\n"
      "  <trans-unit id=\"n1\" resname=\"string/1033/1\" approved=\"yes\">\n"
      "   <source>Line&#13;\nend</source><target state=\"needs-review-translation\">Р&#13;\nк"
      "</target></trans-unit>\n"
      "  <group><trans-unit id=\"7\"><source>A &amp; B</source>\n"
      "   <target state=\"signed-off\">А і Б</target>\n"
      "   <context-group purpose=\"location\"><context context-type=\"sourcefile\">menu/1"
      "</context><context context-type=\"linenumber\">2</context></context-group>\n"
      "  </trans-unit></group>\n"
      "  <trans-unit id=\"string/1033/3\" approved=\"no\"><source>S</source>"
      "<target state=\"final\">T</target></trans-unit>\n"
      "  <trans-unit id=\"string/1033/4\"><source>S</source><target state=\"new\"/></trans-unit>\n"
      "  <trans-unit id=\"x\"><source>A <g id=\"1\">bold</g></source></trans-unit>\n"
      "  <trans-unit id=\"y\"><target>T</target></trans-unit>\n"
      " </body></file>\n"
      "</xliff>\n";
  // resname, or the source file and line of a context such as "menu/1:2", comes before the unit's
  // id. An approved attribute outweighs the state: "yes" wins over needs-review-translation and
  // "no" over final. Without the attribute, signed-off counts as reviewed.
  EXPECT_EQ(units_record(read_xliff(xliff)),
            Json::array(
                {{Texts{"string/1033/1", "n1"}, "Line\r\nend", "Р\r\nк", true, "trans-unit 2", ""},
                 {Texts{"menu/1:2", "7"}, "A & B", "А і Б", true, "trans-unit 3", ""},
                 {Texts{"string/1033/3"}, "S", "T", false, "trans-unit 4", ""},
                 {Texts{"string/1033/4"}, "S", "", false, "trans-unit 5", ""},
                 {Texts{"x"}, "", "", false, "trans-unit 6",
                  "Inline elements in <source> or <target> are not read; the texts are plain"},
                 {Texts{"y"}, "", "T", false, "trans-unit 7", "The unit has no <source>"}}));

  EXPECT_TRUE(test::fails_with<XmlSyntaxError>(
      [] { read_xliff("<xliff version=\"1.2\">\n<file>\n</xliff>\n"); },
      "mismatched tag: line 3, column 2"));
  EXPECT_TRUE(test::fails_with<ValidationError>([] { read_xliff("<po/>"); },
                                                "Not an XLIFF 1.2 document: its root is <po>"));
  EXPECT_TRUE(test::fails_with<ValidationError>(
      [] {
        read_xliff("<xliff xmlns=\"urn:oasis:names:tc:xliff:document:1.1\"><file/><file/></xliff>");
      },
      "The XLIFF document holds 2 <file> elements; one per catalog is read"));
}

// A catalog of one file whose entries carry these sources and translations.
Json catalog_of(const std::vector<std::pair<std::string, std::string>>& texts) {
  Json entries = Json::array();
  for (const auto& [source, target] : texts) {
    // The array's size before the push serves as the number, so identifiers run from string/1033/0
    // upwards.
    Json item = entry("string/1033/" + std::to_string(entries.size()), source, Json::object());
    item["target"] = target;
    // Keeps status and target consistent, so that export takes the entry unless a test alters it
    // afterwards.
    item["status"] = target.empty() ? "untranslated" : "reviewed";
    entries.push_back(std::move(item));
  }
  return {{"source_file", "x.dll"}, {"entries", entries}};
}

TEST(ExchangeFormat, CFormatOnlyWhereMsgfmtReadsAsWeDo) {
  struct Case {
    std::string source, target;
    bool c_format;
  };
  // A case is true when the printf reading agrees with the catalogs' own placeholders. In "100%
  // done, %d left", "% d" would be one conversion too many; in "%1sec %s", "%1s" would be a string
  // of width 1. "%s and %1$s" mixes numbered and plain arguments, which gettext does not allow. An
  // empty translation does not prevent the mark.
  const std::vector<Case> cases = {
      {"Copy %s to %d", "Копіювати %s до %d", true},
      {"%-5.2f mm, %Lf", "%-5.2f мм, %Lf", true},
      {"%1$s of %2$d", "%2$d з %1$s", true},
      {"%d%% done, %.*s", "%d%% готово, %.*s", true},
      {"%lld items, %zu bytes", "", true},
      {"%s", "%d", false},  // a translation msgfmt would refuse is left unmarked
      {"100% of {0}", "100% з {0}", false},
      {"100% done, %d left", "100% готово, %d лишилось", false},
      {"Delete %1?", "Вилучити %1?", false},
      {"%1!s! files", "%1!s! файлів", false},
      {"%I64d bytes, %ws", "%I64d байтів, %ws", false},
      {"%1sec %s", "%1сек %s", false},
      {"%s and %1$s", "%s і %1$s", false},
      {"Size: %5%", "Розмір: %5%", false},
      {"%n %S %hs", "%n %S %hs", false},
  };
  std::vector<std::pair<std::string, std::string>> texts;
  for (const Case& c : cases) {
    EXPECT_EQ(c_format(c.source, c.target), c.c_format) << c.source << " / " << c.target;
    texts.emplace_back(c.source, c.target);
  }
  test::TempFolder temp;
  const fs::path file = temp / "x.dll.po";
  // All cases go through a real export, so msgfmt itself confirms the table: a format mark on a
  // pair it rejects would fail here.
  files::write_new(file, export_catalog(catalog_of(texts), ExchangeFormat::po, "build").text);
  expect_tool_accepts("msgfmt --check-format -o /dev/null " + quoted(file));
}

TEST(ExchangeFormat, WhatCannotTravelStaysOut) {
  // The first source already contains a control picture. In an exchange file such pictures stand
  // for control characters, so on the way back it could not be told from a real one.
  Json catalog = catalog_of({{"Tab ␉ picture", ""}, {"Fine", "Добре"}, {"Odd", ""}});
  // "done" is not a status of the catalogs, so this entry is left out with a pointer to validate.
  catalog["entries"][2]["status"] = "done";
  catalog["entries"][1]["note"] = "NUL \0 in a note"s;  // XML holds no NUL, even as a reference
  const ExportedFile file = export_catalog(catalog, ExchangeFormat::xliff, "build");
  EXPECT_EQ(file.exported, 1u);
  // Fatal, because both elements are read below.
  ASSERT_EQ(file.left_out.size(), 2u);
  EXPECT_EQ(file.left_out[0].id, "string/1033/0");
  EXPECT_EQ(file.left_out[1].reason, "Invalid translation fields; validate reports them");
  // Export writes the identifier as both resname and id, so the reader returns it twice. The NUL
  // in the note must not stop the entry from being exported or the file from being parsed.
  EXPECT_EQ(units_record(read_xliff(file.text)),
            Json::array({{Texts{"string/1033/1", "string/1033/1"}, "Fine", "Добре", true,
                          "trans-unit 1", ""}}));
  EXPECT_EQ(catalog_text(*exchange_text("a\0b\x01\t\n\r"s)), "a\0b\x01\t\n\r"s);
  EXPECT_EQ(exchange_text("\xEF\xBF\xBF"), std::nullopt);  // U+FFFF, which XML cannot hold
}

TEST_F(ExchangeTest, ExportRefusesToWriteIntoTheProjectsCopies) {
  EXPECT_TRUE(test::fails_containing<ValidationError>(
      [&] { export_project(project, ExchangeFormat::po, project / "build/uk-UA/english/po"); },
      "The output folder lies in the project's baseline or working copy"));
  // The refusal has to come before any folder is created, so that a rejected export leaves no
  // trace in the project.
  EXPECT_FALSE(fs::exists(project / "build/uk-UA/english/po"));
}

}  // namespace
}  // namespace olva::prepare_catalogs
