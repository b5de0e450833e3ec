/*
 * Tests the command-line tool by running whole commands through olva_catalog and checking exit
 * status, standard output, standard error and the files left behind. The fixture tests work on a
 * small UTF-16 swatch file or a DLL built in memory; the project tests build an installation with
 * one DLL and take it through prepare, validate, apply, pack and carry. Inside a project test the
 * steps share one project folder, so each relies on the state the steps before it left there.
 * Expected output is often written out in full, which also fixes key order and spacing.
 */
#include "tools/olva-catalog/catalog_cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "catalogs/rich_tooltips.h"
#include "catalogs/xml_fields.h"
#include "support/installation_builder.h"
#include "support/pe_builder.h"
#include "support/temp_folder.h"
#include "tools/olva-catalog/tests/cli_run.h"

namespace olva::catalog_cli {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// Binary mode keeps CR LF, byte order marks and NUL bytes as given. An existing file is truncated,
// and the temporary stream closes at the end of the statement, so the next command sees the
// complete file. The parent folder must already exist.
void write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A swatch library in UTF-16 LE with a byte order mark and CR LF line ends.
const std::string SWATCHES_TEXT =
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
    "<swatches>\r\n"
    "  <swatch rgb=\"808080\" displayname=\"Grey {0}\"/>\r\n"
    "  <swatch rgb=\"000000\" DisplayName='Black'/>\r\n"
    "</swatches>\r\n";
// Must stay below SWATCHES_TEXT: objects at namespace scope in one source file are initialized in
// the order they are defined, and this one reads the other.
const std::string SWATCHES = "\xFF\xFE"s + text::utf8_to_utf16_bytes(SWATCHES_TEXT);
const char* const RELATIVE = "colorswatches/greys.sldclr";

// The byte counts matter: TooltipsOfADll expects the title at an exact position, so a change in
// the text before "New" moves the span it checks.
const std::string TOOLTIPS =
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<tooltips><toolbar id=\"100\"><tooltip id=\"5\"><title>New</title></tooltip></toolbar>"
    "</tooltips>\n";

// GoogleTest builds a new fixture object for each test, so a test may overwrite the swatch file
// without disturbing the others.
class CatalogCliTest : public ::testing::Test {
 protected:
  // Declared before swatches, whose initializer takes its path from this folder; members are
  // initialized in declaration order.
  test::TempFolder temp;
  fs::path swatches = temp / "greys.sldclr";
  void SetUp() override { write(swatches, SWATCHES); }

  // The catalog xml-catalog prints, with targets filled in.
  fs::path filled_catalog(const std::string& grey, const std::string& black) {
    // Starts from the tool's own output, so identifiers, sources and encoding fields fit the
    // swatch file. Only the first entry's status becomes "draft"; the second keeps the status it
    // was printed with, so a non-empty black gives a target that its status contradicts.
    const Outcome printed =
        olva_catalog({"xml-catalog", "--file", swatches.string(), "--relative", RELATIVE});
    // EXPECT and not ASSERT, because ASSERT returns without a value and this method has to return
    // a path.
    EXPECT_EQ(printed.status, 0) << printed.err;
    Json catalog = json::parse(printed.out);
    catalog["entries"][0]["target"] = grey;
    catalog["entries"][0]["status"] = "draft";
    catalog["entries"][1]["target"] = black;
    const fs::path path = temp / "greys.sldclr.json";
    // Each call uses the same path, so a later catalog replaces the earlier one. Removing a file
    // that is not there is no error, which covers the first call.
    fs::remove(path);
    write(path, json::pretty(catalog));
    return path;
  }
};

TEST_F(CatalogCliTest, XmlCatalogPrintsTheCatalogPretty) {
  const Outcome result =
      olva_catalog({"xml-catalog", "--file", swatches.string(), "--relative", RELATIVE});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // The library call on the same bytes gives the expected catalog, so the command may add nothing
  // to it but the layout of json::pretty.
  EXPECT_EQ(result.out, json::pretty(xml_fields::catalog(RELATIVE, SWATCHES)));
  // Written out by hand, since the comparison above would not notice a change in json::pretty
  // itself: two spaces of indent, schema_version first, source_file as given by --relative.
  EXPECT_TRUE(
      result.out.starts_with("{\n  \"schema_version\": 1,\n  \"source_file\": "
                             "\"colorswatches/greys.sldclr\",\n"));
  const Json catalog = json::parse(result.out);
  EXPECT_EQ(catalog["source_encoding"], "utf-16-le");
  // The mark is given as the hex digits of its bytes in file order, FF then FE.
  EXPECT_EQ(catalog["source_bom_hex"], "fffe");
  // The number in an identifier is not the index in entries: entry 0 has 1 and entry 1 has 2. The
  // attribute name keeps the spelling of the file, displayname here and DisplayName below.
  EXPECT_EQ(catalog["entries"][0]["id"], "xmlattr/1/displayname");
  EXPECT_EQ(catalog["entries"][1]["id"], "xmlattr/2/DisplayName");
}

TEST_F(CatalogCliTest, XmlApplyWritesOnlyTheTargets) {
  const fs::path output = temp / "out" / "greys.sldclr";
  // The folder is made here, so the test does not depend on xml-apply creating it.
  fs::create_directories(output.parent_path());
  // The table's path in other letter case names the same file.
  const auto xml_apply = [&](const fs::path& catalog, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"xml-apply", "--file", swatches.string(), "--relative",
                                     "ColorSwatches/Greys.SLDCLR", "--catalog", catalog.string(),
                                     "--output", output.string()};
    // Extra options go after the required ones, so one lambda serves the plain and the forced run.
    args.insert(args.end(), more.begin(), more.end());
    return olva_catalog(args);
  };
  const Outcome result = xml_apply(filled_catalog("Сірий {0}", ""));
  ASSERT_EQ(result.status, 0) << result.err;
  std::string expected = SWATCHES_TEXT;
  // "Grey {0}" is 8 bytes long. The exchange is made in the UTF-8 text and converted afterwards,
  // so the different length of the Cyrillic word needs no offsets in UTF-16.
  expected.replace(expected.find("Grey {0}"), 8, "Сірий {0}");
  // Comparing whole files shows that the rest stayed as it was: the byte order mark, the CR LF
  // line ends, the single quotes around Black and its empty target's source text.
  EXPECT_EQ(files::read_bytes(output), "\xFF\xFE"s + text::utf8_to_utf16_bytes(expected));

  // The output is never overwritten, unless asked; an untranslated or
  // reviewed-only run leaves the draft out.
  const Outcome again = xml_apply(filled_catalog("Інший {0}", ""));
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("olva-catalog: "), std::string::npos);
  // The second run carried another word, "Інший", so an overwrite would show up in these bytes.
  EXPECT_EQ(files::read_bytes(output), "\xFF\xFE"s + text::utf8_to_utf16_bytes(expected));
  const Outcome forced = xml_apply(filled_catalog("Інший {0}", ""), {"--force", "--reviewed-only"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  // --force lets the existing output be replaced, and --reviewed-only drops the draft. No target
  // is left to write, so the result equals the source file byte for byte.
  EXPECT_EQ(files::read_bytes(output), SWATCHES);
}

TEST_F(CatalogCliTest, XmlApplyRefusalWritesNothing) {
  const fs::path output = temp / "refused.sldclr";
  const auto xml_apply = [&](const fs::path& catalog) {
    return olva_catalog({"xml-apply", "--file", swatches.string(), "--relative", RELATIVE,
                         "--catalog", catalog.string(), "--output", output.string()});
  };
  // Every bad target is named, not only the first.
  const Outcome refused = xml_apply(filled_catalog("Сірий", "Чорний"));
  EXPECT_EQ(refused.status, 1);
  // "Сірий" lost the {0} of "Grey {0}". "Чорний" has a target, but filled_catalog left its status
  // as printed. The two faults are of different kinds and still come in one message, one line for
  // each identifier.
  EXPECT_EQ(refused.err,
            "olva-catalog: The catalog cannot be applied:\n"
            "  xmlattr/1/displayname: Placeholders differ\n"
            "  xmlattr/2/DisplayName: Translation status does not match target\n");

  // A catalog of another file: "Сталь" is never written onto Aluminium.
  const fs::path catalog = filled_catalog("Сірий {0}", "");
  Json other = json::parse(files::read_bytes(catalog));
  // The identifier, target and status stay valid and only the recorded source differs from "Grey
  // {0}" in the file. A matching identifier alone is therefore not enough for a target to be
  // written.
  other["entries"][0]["source"] = "Silver {0}";
  const fs::path from_elsewhere = temp / "elsewhere.json";
  write(from_elsewhere, json::pretty(other));
  const Outcome elsewhere = xml_apply(from_elsewhere);
  EXPECT_EQ(elsewhere.status, 1);
  EXPECT_EQ(elsewhere.err,
            "olva-catalog: The catalog cannot be applied:\n"
            "  xmlattr/1/displayname: The source no longer matches the file\n");

  // Read again from the file filled_catalog wrote, which the "Silver" edit did not touch because
  // it was saved under another name.
  other = json::parse(files::read_bytes(catalog));
  // Both entries now carry xmlattr/1/displayname. This is a fault of the catalog itself, so the
  // message names the catalog's path and not a list of entries.
  other["entries"][1] = other["entries"][0];
  write(from_elsewhere, json::pretty(other));
  const Outcome duplicated = xml_apply(from_elsewhere);
  EXPECT_EQ(duplicated.status, 1);
  EXPECT_EQ(duplicated.err, "olva-catalog: " + from_elsewhere.string() +
                                ": Duplicate catalog identifier xmlattr/1/displayname\n");

  const fs::path broken = temp / "broken.json";
  write(broken, R"({"entries": [{"target": "x"}]})");
  const Outcome no_id = xml_apply(broken);
  EXPECT_EQ(no_id.status, 1);
  EXPECT_EQ(no_id.err, "olva-catalog: " + broken.string() + ": Catalog entry without a text id\n");
  // Checked once at the end, for all four refused runs: they share this output path, and a file
  // written by one of them would still be there.
  EXPECT_FALSE(fs::exists(output));
}

TEST_F(CatalogCliTest, TooltipsOfADll) {
  const fs::path dll = temp / "sldresu.dll";
  // The DLL has a string table besides the XML resource, so the command has to pick the right one.
  // The resource is number 8312, language 1033, code page 65001, which is UTF-8.
  write(dll, test::PeBuilder()
                 .string_table(1, {"", "Open"})
                 .leaf(std::string("XML"), 8312u, 1033u, TOOLTIPS, 65001)
                 .build()
                 .bytes);
  const Outcome result = olva_catalog({"tooltips", "--dll", dll.string()});
  ASSERT_EQ(result.status, 0) << result.err;
  // The same resource goes straight to the library for comparison. Mind the order: here the code
  // page comes before the bytes, in leaf() it comes after them.
  const rich_tooltips::Extraction found =
      rich_tooltips::extract({std::string("XML"), 8312u, 1033u, 65001u, TOOLTIPS});
  EXPECT_EQ(result.out,
            json::pretty({{"fields", Json::array({rich_tooltips::field_record(found.fields[0])})},
                          {"statistics", found.statistics}}));
  // The identifier takes 1033 and 8312 from the resource and 100 and 5 from the id attributes. The
  // span counts from behind the byte order mark: 39 for the declaration and its line end, 10 for
  // tooltips, 18 for toolbar, 16 for tooltip and 7 for title make 90, and "New" ends before 93.
  EXPECT_TRUE(result.out.starts_with(
      "{\n  \"fields\": [\n    {\n      \"id\": \"tooltipxml/1033/8312/toolbar/0/100/0/5/title\",\n"
      "      \"source\": \"New\",\n      \"span\": [\n        90,\n        93\n      ],\n"));

  const fs::path plain = temp / "plain.dll";
  write(plain, test::PeBuilder().string_table(1, {"Open"}).build().bytes);
  const Outcome none = olva_catalog({"tooltips", "--dll", plain.string()});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  // A readable DLL without the resource is a failure and not an empty list. The message gives the
  // file name only, without its folder.
  EXPECT_EQ(none.err, "olva-catalog: No rich-tooltip resource in plain.dll\n");
}

TEST_F(CatalogCliTest, FailuresAndUsage) {
  const Outcome missing = olva_catalog({"tooltips", "--dll", (temp / "absent.dll").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("olva-catalog: ")) << missing.err;

  // A failed cross-check has no message of its own.
  write(swatches, "<r><![CDATA[a > <x>]]><e displayname='b'/></r>");
  // The text in the CDATA section looks like an element, but in XML it is character data. The run
  // ends in an exception whose name alone reaches the error line.
  const Outcome inconsistent =
      olva_catalog({"xml-catalog", "--file", swatches.string(), "--relative", RELATIVE});
  EXPECT_EQ(inconsistent.status, 1);
  EXPECT_EQ(inconsistent.err, "olva-catalog: ConsistencyError\n");

  // In turn: no command, an unknown command, a missing --dll, an unknown option and a missing
  // --relative. The test creates neither a.dll nor x.xml, and the status is still 2 and not 1:
  // arguments are judged before files are opened.
  for (const std::vector<std::string>& usage : std::vector<std::vector<std::string>>{
           {},
           {"prepare-everything"},
           {"tooltips"},
           {"tooltips", "--dll", "a.dll", "--verbose"},
           {"xml-catalog", "--file", "x.xml"},
       }) {
    const Outcome result = olva_catalog(usage);
    EXPECT_EQ(result.status, 2) << testing::PrintToString(usage);
    EXPECT_TRUE(result.err.starts_with("usage: olva-catalog")) << result.err;
    EXPECT_EQ(result.out, "");
  }
  // Help that was asked for goes to standard output with status 0; the same text after a usage
  // error goes to standard error with status 2.
  const Outcome help = olva_catalog({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: olva-catalog")) << help.out;

  // Unambiguous abbreviations and --option=value are accepted.
  write(swatches, SWATCHES);
  // --fi stands for --file and --rel for --relative. The swatch file had to be restored first, as
  // the cross-check case above replaced its content.
  EXPECT_EQ(olva_catalog({"xml-catalog", "--fi=" + swatches.string(), "--rel", RELATIVE}).status,
            0);
}

// The order of steps counts: pack refuses while the working copy equals the baseline, and apply
// changes that copy only once target and status agree.
TEST(CatalogCliProject, PrepareValidatePack) {
  test::TempFolder temp;
  // Strings lie in blocks of 16, so entry 1 of block 1 has the number (1 - 1) * 16 + 1 = 1, and
  // its identifier becomes string/1033/1. The empty string before it gives no entry.
  const test::Installation sw = test::make_installation(
      temp / "SW", "32.5.0.48",
      {{"sldresu.dll",
        test::PeBuilder().version("32.5.0.48").string_table(1, {"", "&Open"}).build().bytes}});
  const std::string project = (temp / "project").string();

  const Outcome prepared =
      olva_catalog({"prepare", "--source", sw.target.string(), "--project", project});
  ASSERT_EQ(prepared.status, 0) << prepared.err;
  Json summary = json::parse(files::read_bytes(temp / "project/docs/preparation-summary.json"));
  // The saved summary also lists the catalogs; the printed line is the same object without that
  // key.
  summary.erase("catalogs");
  EXPECT_EQ(prepared.out, json::line(summary) + "\n");
  EXPECT_TRUE(
      prepared.out.starts_with(R"({"source_id": "solidworks-32.5.0.48", "source_files": 1, )"));
  EXPECT_EQ(prepared.err, "");

  const Outcome again =
      olva_catalog({"prepare", "--source", sw.target.string(), "--project", project});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "olva-catalog: Prepared files already exist; refusing to overwrite them\n");

  const Outcome clean = olva_catalog({"validate", "--project", project});
  EXPECT_EQ(clean.status, 0) << clean.err;
  // One untranslated entry is no error, so the status is 0. "&Open" counts as one word remaining.
  // There is no "warnings" key here; the carry test below shows it when there is something to warn
  // about.
  EXPECT_EQ(clean.out,
            R"({"checked_entries": 1, "translated_entries": 0, "checked_baseline_files": 1, )"
            R"("checked_installed_source": false, "errors": [], "figures": {"catalogs": [)"
            R"({"catalog": "sldresu.dll.json", "untranslated": 1, "draft": 0, "reviewed": 0, )"
            R"("locked": 0, "words_translated": 0, "words_remaining": 1}], "total": )"
            R"({"untranslated": 1, "draft": 0, "reviewed": 0, "locked": 0, "words_translated": 0, )"
            R"("words_remaining": 1}}})"
            "\n");

  const fs::path catalog = temp / "project/translations/uk-UA/sldresu.dll.json";
  // Reads the catalog afresh and sets the same target each time, so calls differ only in the
  // status and can follow one another.
  const auto translate = [&](const std::string& status) {
    Json document = json::parse(files::read_bytes(catalog));
    document["entries"][0]["target"] = "&Відкрити";
    document["entries"][0]["status"] = status;
    fs::remove(catalog);
    write(catalog, json::pretty(document));
  };
  // A filled target with the status "untranslated" is a contradiction, which validate, and later
  // apply, must report.
  translate("untranslated");
  const Outcome found = olva_catalog({"validate", "--project", project, "--check-installed"});
  EXPECT_EQ(found.status, 1);
  const Json findings = json::parse(found.out);
  EXPECT_EQ(findings["checked_installed_source"], true);
  // An entry is named by its catalog file, a colon and its identifier, since identifiers such as
  // string/1033/1 can recur in other catalogs.
  EXPECT_EQ(findings["errors"],
            Json({"Translation status does not match target: sldresu.dll.json:string/1033/1"}));

  const Outcome unchanged =
      olva_catalog({"pack", "--project", project, "--package-id", "0123456789abcdef0123"});
  EXPECT_EQ(unchanged.status, 1);
  // The translation is in the catalog but has not been applied, so the DLL in the working copy is
  // still that of the baseline.
  EXPECT_EQ(unchanged.err, "olva-catalog: The working copy changes no file of the baseline\n");

  // A refused file sets the exit status; once mended, apply writes it.
  const Outcome refused = olva_catalog({"apply", "--project", project});
  EXPECT_EQ(refused.status, 1);
  // A refusal is reported as a result line on standard output, with the reason for each entry,
  // although the status is 1.
  EXPECT_EQ(refused.out,
            R"({"file": "sldresu.dll", "result": "refused", "written": 0, "skipped": 0, )"
            R"("refusals": [{"id": "string/1033/1", "reason": "Translation status does not )"
            R"(match target"}]})"
            "\n");
  translate("draft");
  // The file is named in capitals and still matches sldresu.dll. A draft is enough for apply to
  // write it.
  const Outcome applied = olva_catalog({"apply", "--project", project, "--file", "SLDRESU.DLL"});
  ASSERT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(applied.out,
            R"({"file": "sldresu.dll", "result": "written", "written": 1, "skipped": 0, )"
            R"("signature_removed": false, "refusals": []})"
            "\n");
  const Outcome figures = olva_catalog({"validate", "--project", project});
  EXPECT_EQ(figures.status, 0) << figures.out;
  // The one word of "&Open" has moved from words_remaining to words_translated, and the entry from
  // untranslated to draft.
  EXPECT_EQ(json::parse(figures.out)["figures"]["total"],
            Json({{"untranslated", 0}, {"draft", 1}, {"reviewed", 0}, {"locked", 0},
                  {"words_translated", 1}, {"words_remaining", 0}}));

  const fs::path output = temp / "uk.olva-lang.zip";
  const Outcome packed = olva_catalog({"pack", "--project", project, "--package-id",
                                       "0123456789abcdef0123", "--output", output.string()});
  ASSERT_EQ(packed.status, 0) << packed.err;
  const Json result = json::parse(packed.out);
  EXPECT_EQ(packed.out, json::line(result) + "\n");
  EXPECT_EQ(result["files"], Json({"sldresu.dll"}));
  // The checksum file's name is the whole name of the package with .sha256 added, not a replaced
  // extension.
  EXPECT_TRUE(fs::exists(output.string() + ".sha256"));

  // The project exists and is valid by now, so only the arguments can be at fault: four commands
  // lack a required option, and --check-installed is a switch that takes no value.
  for (const std::vector<std::string>& usage : std::vector<std::vector<std::string>>{
           {"prepare", "--source", sw.target.string()},
           {"validate"},
           {"validate", "--project", project, "--check-installed=yes"},
           {"pack", "--project", project},
           {"apply"},
       }) {
    const Outcome result = olva_catalog(usage);
    EXPECT_EQ(result.status, 2) << testing::PrintToString(usage);
    EXPECT_TRUE(result.err.starts_with("usage: olva-catalog")) << result.err;
  }
}

TEST(CatalogCliProject, CarryAndTheWarningsOfValidate) {
  test::TempFolder temp;
  // Gives each name its own installation and project folder, so two versions can stand side by
  // side. The check inside is an EXPECT because the lambda returns a string.
  const auto project_of = [&](const std::string& name, const std::string& version,
                              const std::vector<std::string>& strings) {
    const test::Installation sw = test::make_installation(
        temp / ("SW-" + name), version,
        {{"sldresu.dll", test::PeBuilder().version(version).string_table(1, strings).build().bytes}});
    const std::string project = (temp / name).string();
    const Outcome prepared =
        olva_catalog({"prepare", "--source", sw.target.string(), "--project", project});
    EXPECT_EQ(prepared.status, 0) << prepared.err;
    return project;
  };
  // Numbers 1 to 3 are "&Open", "&Open", "Close" in the old build and "&Open", "Close", "Exit" in
  // the new one, so number 2 changes its meaning and "Close" moves from 3 to 2.
  const std::string old_project = project_of("old", "32.5.0.48", {"", "&Open", "&Open", "Close"});
  const std::string new_project = project_of("new", "33.0.0.1", {"", "&Open", "Close", "Exit"});

  // "&Open" translated in two ways: a warning, and still exit status 0.
  const fs::path old_catalog = temp / "old/translations/uk-UA/sldresu.dll.json";
  Json document = json::parse(files::read_bytes(old_catalog));
  // In the order of the entries. The first two differ only in the place of the ampersand, and that
  // is enough to count as two translations of one source.
  const std::vector<std::string> targets = {"&Відкрити", "Від&крити", "Закрити"};
  for (std::size_t i = 0; i < targets.size(); ++i) {
    document["entries"][i]["target"] = targets[i];
    document["entries"][i]["status"] = "reviewed";
  }
  fs::remove(old_catalog);
  write(old_catalog, json::pretty(document));
  const Outcome warned = olva_catalog({"validate", "--project", old_project});
  EXPECT_EQ(warned.status, 0) << warned.out;
  EXPECT_NE(warned.out.find(R"("errors": [], "warnings": [{"warning": "Source translated )"
                            R"(differently", "source": "&Open", "translations": [{"target": )"
                            R"("&Відкрити", "entries": ["sldresu.dll.json:string/1033/1"]}, )"
                            R"({"target": "Від&крити", "entries": ["sldresu.dll.json:)"
                            R"(string/1033/2"]}]}], "figures": )"),
            std::string::npos)
      << warned.out;

  // The exact "&Open" carries; "Close" moved to another identifier and
  // comes for review; "Exit" is new.
  const Outcome carried = olva_catalog({"carry", "--from", old_project, "--project", new_project});
  ASSERT_EQ(carried.status, 0) << carried.err;
  // The counts add up: 1 carried, 1 for review and 1 new make 3 entries. The two translations of
  // "&Open" cause no conflict here. A line for each catalog is followed by a total.
  EXPECT_EQ(carried.out,
            R"({"catalog": "sldresu.dll.json", "from": "sldresu.dll.json", "result": "written", )"
            R"("entries": 3, "carried": 1, "for_review": 1, "kept": 0, "new": 1, "locked": 0, )"
            R"("conflicts": 0, "refused": 0, "conflicting": [], "refusals": []})"
            "\n"
            R"({"total": {"catalogs": 1, "written": 1, "entries": 3, "carried": 1, )"
            R"("for_review": 1, "kept": 0, "new": 1, "locked": 0, "conflicts": 0, "refused": 0}})"
            "\n");
  EXPECT_EQ(carried.err, "");
  // The carried project must pass validation as it stands, including the entry that waits for
  // review.
  EXPECT_EQ(olva_catalog({"validate", "--project", new_project}).status, 0);

  const Outcome absent =
      olva_catalog({"carry", "--from", (temp / "absent").string(), "--project", new_project});
  EXPECT_EQ(absent.status, 1);
  EXPECT_EQ(absent.out, "");
  // weakly_canonical also accepts a path whose last part does not exist, as is the case here;
  // canonical would throw.
  EXPECT_EQ(absent.err, "olva-catalog: Not a prepared translation project (no "
                        "docs/source-manifest.json): " +
                            files::path_text(fs::weakly_canonical(temp / "absent")) + "\n");

  // Both folders are required, and carry does not know --force, which xml-apply accepts.
  for (const std::vector<std::string>& usage : std::vector<std::vector<std::string>>{
           {"carry", "--project", new_project},
           {"carry", "--from", old_project},
           {"carry", "--from", old_project, "--project", new_project, "--force"},
       }) {
    const Outcome result = olva_catalog(usage);
    EXPECT_EQ(result.status, 2) << testing::PrintToString(usage);
    EXPECT_TRUE(result.err.starts_with("usage: olva-catalog")) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace
}  // namespace olva::catalog_cli
