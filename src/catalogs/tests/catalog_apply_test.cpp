// Writing translated catalogs into the working copy: every kind of text of
// a real resource compiler's DLL and of an XML display file, the refusals
// that keep a file as it was, and the check that packs rest on.
#include "catalogs/catalog_apply.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/hashing.h"
#include "base/json.h"
#include "catalogs/dll_catalog.h"
#include "catalogs/translation_project.h"
#include "pe/pe_resources.h"
#include "support/expect_error.h"
#include "support/installation_builder.h"
#include "support/pe_builder.h"
#include "support/temp_folder.h"

namespace olva::prepare_catalogs {
namespace {

using test::fails_with;

// Relative to the language folder; the same name serves for the installed file, its catalog and
// the working copy.
const char* const MATERIALS = "graphics/mapping/pw_materials.xml";
// The same word stands in `name` and in `displayname`, so a translation written to the wrong
// attribute would show.
const char* const MATERIALS_XML =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<materials><material name=\"Steel\" displayname=\"Steel\"/></materials>\n";

// A translation that keeps everything the checks look at: placeholders,
// accelerators, control characters and markers stay in the source.
std::string ukrainian(const std::string& source) {
  // "Save {0}" becomes "Укр Save {0}": a prefix changes the text and leaves what the checks
  // compare in place.
  return "Укр " + source;
}

// Removing the old file first frees the name for write_new_durable. Removing a file that is not
// there is no error.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  fs::remove(path);
  files::write_new_durable(path, bytes);
}

Json read_json(const fs::path& path) {
  return json::parse(files::read_bytes(path));
}

// Returns a reference into the caller's entries, so an assignment changes the document itself. An
// unknown identifier throws, so that a case cannot pass by editing nothing.
Json& entry_with(Json& entries, const std::string& id) {
  for (Json& entry : entries) {
    if (entry["id"] == id) return entry;
  }
  throw std::out_of_range("no entry " + id);
}

// Prepares a fresh project for each test from an installation of three files: a compiled DLL, a
// display file with one text, and trans.xml, which the tests leave untranslated.
class CatalogApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The macro holds the reason why the DLL could not be had. GTEST_FAIL returns from SetUp, and
    // the test body is then skipped.
    if (*OLVA_LANGUAGE_DLL_ERROR) GTEST_FAIL() << OLVA_LANGUAGE_DLL_ERROR;
    sw = test::make_installation(temp / "SW", "32.5.0.48",
                                 {{"sldresu.dll", files::read_bytes(OLVA_LANGUAGE_DLL)},
                                  {MATERIALS, MATERIALS_XML},
                                  {"trans.xml", "<table><rec><english>Hole</english></rec></table>"}});
    prepare(sw.target, project);
  }

  // "sldresu.dll" gives translations/uk-UA/sldresu.dll.json under the project.
  fs::path catalog(const std::string& relative) const {
    return project / "translations/uk-UA" / (relative + ".json");
  }
  fs::path working(const std::string& relative) const {
    return project / "build/uk-UA/english" / relative;
  }
  // The folder name carries the build given to make_installation in SetUp; the two must change
  // together.
  fs::path baseline(const std::string& relative) const {
    return project / "resources/original/solidworks-32.5.0.48/english" / relative;
  }
  // Reads the whole catalog, lets `change` alter its entries in place and writes it back, so the
  // catalog has to be valid JSON when this is called.
  void edit(const std::string& relative, const std::function<void(Json& entries)>& change) {
    Json document = read_json(catalog(relative));
    change(document["entries"]);
    write(catalog(relative), json::pretty(document));
  }
  // Every entry translated, the statuses taken in turn from `statuses`.
  void translate_all(const std::string& relative, const std::vector<std::string>& statuses) {
    edit(relative, [&](Json& entries) {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        // With three statuses, entries 0, 3 and 6 take the first one, 1 and 4 the second, 2 and 5
        // the third. An entry whose turn is "untranslated" is left as it is.
        const std::string status = statuses[i % statuses.size()];
        if (status == "untranslated") continue;
        entries[i]["target"] = ukrainian(entries[i]["source"].get<std::string>());
        entries[i]["status"] = status;
      }
    });
  }
  // Runs apply, so a call writes working copies as well as returning the report lines by file
  // name.
  std::map<std::string, Json> lines(const ApplyOptions& options = {}) const {
    std::map<std::string, Json> by_file;
    for (Json& line : apply(project, options)) {
      // The name is copied out before the line is moved from.
      const std::string file = line["file"].get<std::string>();
      by_file[file] = std::move(line);
    }
    return by_file;
  }

  // Must stay the first member: `project` is initialized from it, and the folder has to outlive
  // the others.
  test::TempFolder temp;
  test::Installation sw;
  fs::path project = temp / "project";
};

TEST_F(CatalogApplyTest, WritesEveryKindOfTextAndKeepsEverythingElse) {
  translate_all("sldresu.dll", {"reviewed", "draft", "untranslated"});
  translate_all(MATERIALS, {"reviewed"});
  const Json entries = read_json(catalog("sldresu.dll"))["entries"];
  std::size_t translated = 0;
  // Counted from the catalog itself, so the expected figures follow the DLL that was compiled.
  for (const Json& entry : entries) translated += entry["target"] != "";

  std::map<std::string, Json> result = lines();
  ASSERT_EQ(result.size(), 3u);
  // Comparing the serialized lines checks all the fields at once and prints both in full on a
  // failure.
  EXPECT_EQ(json::line(result["sldresu.dll"]),
            json::line(Json{{"file", "sldresu.dll"},
                            {"result", "written"},
                            {"written", translated},
                            {"skipped", entries.size() - translated},
                            {"signature_removed", false},
                            {"refusals", Json::array()}}));
  EXPECT_EQ(result[MATERIALS]["result"], "written");
  EXPECT_EQ(result["trans.xml"]["result"], "not written");

  // Every text of the rewritten DLL is its target, or its source where
  // there is none; every leaf without texts is as it was.
  const std::string written = files::read_bytes(working("sldresu.dll"));
  // Reading the written DLL as a fresh catalog turns each translated target into a source, which
  // the loop below compares entry by entry.
  const DllCatalog again = dll_catalog_of("sldresu.dll", written);
  ASSERT_EQ(again.entries.size(), entries.size());
  const Json records = again.entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i]["id"].get<std::string>());
    EXPECT_EQ(records[i]["id"], entries[i]["id"]);
    EXPECT_EQ(records[i]["context"], entries[i]["context"]);
    const Json& target = entries[i]["target"];
    EXPECT_EQ(records[i]["source"], target == "" ? entries[i]["source"] : target);
  }
  const auto before = pe::pe_resources(files::read_bytes(OLVA_LANGUAGE_DLL));
  const auto after = pe::pe_resources(written);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i].type, before[i].type);
    EXPECT_EQ(after[i].name, before[i].name);
    EXPECT_EQ(after[i].language, before[i].language);
    EXPECT_EQ(after[i].codepage, before[i].codepage);
    // The inventory runs parallel to the leaves, one item each, so index i names the same resource
    // in both. Leaves with texts were checked through the entries above.
    if (again.inventory[i].entries == 0) {
      EXPECT_EQ(after[i].data, before[i].data);
    }
  }
  EXPECT_EQ(files::read_bytes(working(MATERIALS)),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<materials><material name=\"Steel\" displayname=\"Укр Steel\"/></materials>\n");

  // What apply writes is what validate and the pack check accept, and a
  // second run changes nothing.
  EXPECT_EQ(validate(project)["errors"], Json::array());
  EXPECT_TRUE(catalog_text_mismatches("sldresu.dll", working("sldresu.dll"), written,
                                      read_json(catalog("sldresu.dll")))
                  .empty());
  EXPECT_EQ(lines()["sldresu.dll"]["result"], "unchanged");

  // Reviewed only: the drafts go back to English, and that too matches.
  const std::map<std::string, Json> reviewed = lines({.files = {}, .reviewed_only = true});
  EXPECT_EQ(reviewed.at("sldresu.dll")["result"], "written");
  // The drafts counted in `translated` fall away here, so the figure has to be smaller.
  EXPECT_LT(reviewed.at("sldresu.dll")["written"], translated);
  EXPECT_TRUE(catalog_text_mismatches("sldresu.dll", working("sldresu.dll"),
                                      files::read_bytes(working("sldresu.dll")),
                                      read_json(catalog("sldresu.dll")))
                  .empty());
}

// Each case damages the catalog in one way and expects the working file untouched. The first
// refusal must name the entry, or carry an empty identifier when the catalog as a whole is at
// fault.
TEST_F(CatalogApplyTest, ARefusedFileKeepsItsBytes) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string id;
    std::string reason;
  };
  // The reasons are compared as beginnings, since some go on with details such as the parser's
  // message.
  const std::vector<Case> cases = {
      {"a catalog of another build",
       [&] {
         Json document = read_json(catalog("sldresu.dll"));
         document["source_sha256"] = sha256_hex("another build");
         write(catalog("sldresu.dll"), json::pretty(document));
       },
       "",
       "The file no longer matches the catalog's source_sha256: the catalog was made from "
       "another file"},
      {"a source that is not the baseline's",
       [&] { edit("sldresu.dll", [](Json& e) { entry_with(e, "string/1033/1")["source"] = "Opened"; }); },
       "string/1033/1", "The source no longer matches the file"},
      {"a target with findings",
       [&] {
         // The new target drops the placeholders of its source, while the other entries keep valid
         // targets.
         edit("sldresu.dll", [](Json& e) {
           entry_with(e, "string/1033/17")["target"] = "Перебудувати";
         });
       },
       "string/1033/17", "Placeholders differ"},
      {"an entry the baseline lacks",
       [&] {
         // A copy of a valid entry under an unused identifier, so that nothing but the identifier
         // is wrong.
         edit("sldresu.dll", [](Json& e) {
           Json extra = e[0];
           extra["id"] = "string/1033/999";
           e.push_back(extra);
         });
       },
       "string/1033/999", "Not a text of the file"},
      {"a catalog that is no JSON",
       [&] { write(catalog("sldresu.dll"), "{\"entries\": [}"); },
       "", "translations/uk-UA/sldresu.dll.json: "},
  };
  for (const Case& refusal : cases) {
    SCOPED_TRACE(refusal.name);
    // Kept to undo the case at the end of the loop, so that the damage does not reach the next
    // one.
    const std::string before = files::read_bytes(catalog("sldresu.dll"));
    // Has to come before the damage: it parses the catalog, which the last case makes unreadable.
    translate_all("sldresu.dll", {"reviewed"});
    refusal.change();
    // Bytes that apply would not produce itself, so that a rewrite of the file, even with the
    // baseline, would show.
    write(working("sldresu.dll"), "the translator's own bytes");

    const Json line = lines()["sldresu.dll"];
    EXPECT_EQ(line["result"], "refused");
    ASSERT_FALSE(line["refusals"].empty());
    EXPECT_EQ(line["refusals"][0]["id"], refusal.id);
    EXPECT_TRUE(line["refusals"][0]["reason"].get<std::string>().starts_with(refusal.reason))
        << line["refusals"][0]["reason"];
    EXPECT_EQ(files::read_bytes(working("sldresu.dll")), "the translator's own bytes");
    write(catalog("sldresu.dll"), before);
  }
}

TEST_F(CatalogApplyTest, ChosenFiles) {
  translate_all("sldresu.dll", {"reviewed"});
  translate_all(MATERIALS, {"reviewed"});
  // The file is asked for in other letter case and still found; the report gives it as the project
  // spells it.
  const std::vector<Json> chosen = apply(project, {.files = {"GRAPHICS/Mapping/PW_Materials.xml"}, .reviewed_only = false});
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0]["file"], MATERIALS);
  // The DLL has reviewed translations too, but was not asked for, so its working copy still equals
  // the baseline.
  EXPECT_EQ(files::read_bytes(working("sldresu.dll")), files::read_bytes(baseline("sldresu.dll")));

  // One unknown name among the chosen files fails the call, even beside a valid one.
  EXPECT_TRUE(fails_with<ValidationError>(
      [&] { apply(project, {.files = {"sldresu.dll", "missing.dll"}, .reviewed_only = false}); },
      "Not a file of the project's source manifest: missing.dll"));
}

TEST_F(CatalogApplyTest, ADroppedSignatureIsReported) {
  // A signed DLL: the security directory names a certificate table at the
  // end of the file.
  test::PeImage image = test::PeBuilder().version("32.5.0.48").string_table(1, {"", "Open"}).build();
  const std::string certificate(512, '\x5A');
  // Entries of the PE data directory take 8 bytes each. Resources are at index 2 and security at
  // index 4, hence 2 × 8 = 16 bytes further on.
  const std::size_t security = image.resource_table + 16;
  // The security entry holds a file offset and not a virtual address. The size before the append
  // is exactly where the certificate will start, so it must be read before the bytes are added.
  image.set_u32(security, static_cast<std::uint32_t>(image.bytes.size()));
  image.set_u32(security + 4, static_cast<std::uint32_t>(certificate.size()));
  image.bytes += certificate;
  const test::Installation signed_sw =
      test::make_installation(temp / "Signed", "32.5.0.48", {{"sldresu.dll", image.bytes}});
  const fs::path signed_project = temp / "signed";
  prepare(signed_sw.target, signed_project);
  const fs::path path = signed_project / "translations/uk-UA/sldresu.dll.json";
  Json document = read_json(path);
  document["entries"][0]["target"] = "Відкрити";
  document["entries"][0]["status"] = "reviewed";
  write(path, json::pretty(document));

  const std::vector<Json> result = apply(signed_project);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0]["result"], "written");
  EXPECT_EQ(result[0]["signature_removed"], true);
  const std::string written = files::read_bytes(signed_project / "build/uk-UA/english/sldresu.dll");
  // The table has to be gone from the file, not just from the directory.
  EXPECT_EQ(written.find(certificate), std::string::npos);
  for (const pe::ResourceLeaf& leaf : pe::pe_resources(written)) {
    // Type 6 is the string table; its block must equal one built from the translated strings, with
    // the empty first string kept.
    if (leaf.type == pe::ResourceId(6u)) {
      EXPECT_EQ(leaf.data, test::string_table_block({"", "Відкрити"}));
    }
  }
}

}  // namespace
}  // namespace olva::prepare_catalogs
