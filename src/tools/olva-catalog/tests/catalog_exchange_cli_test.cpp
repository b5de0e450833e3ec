// A whole project out to PO, edited with polib as a translator's tool edits
// it, and back in through import; then validate. polib missing fails the
// test: scripts/install-deps installs it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "catalogs/translation_project.h"
#include "support/installation_builder.h"
#include "support/pe_builder.h"
#include "support/temp_folder.h"
#include "tools/olva-catalog/tests/cli_run.h"

namespace olva::catalog_cli {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// polib applies the edits to the PO file and saves it.
void polib_edit(const fs::path& file, const std::string& edits) {
  // The shell sees the path and the edits in single quotes, so neither may contain one. Error
  // output is merged into standard output to appear in the failure message.
  const std::string command = std::string(OLVA_EXCHANGE_PYTHON) + " " + OLVA_EXCHANGE_TOOLS +
                              " edit '" + file.string() + "' '" + edits + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  // ASSERT leaves only this function; the calling test goes on.
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  // Reads to the end before pclose, so the child can write all its output and is not cut off by a
  // closed pipe.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.append(buffer, n);
  ASSERT_EQ(pclose(pipe), 0) << "polib (python3-polib comes with scripts/install-deps): " << output;
}

TEST(CatalogCliExchange, ProjectOutToPoEditedAndBackIn) {
  test::TempFolder temp;
  // The entries get the numbers 1 to 4, at index 0 to 3 in the catalog. The s suffix keeps the NUL
  // characters of the file filter, at which a plain literal would end.
  const test::Installation sw = test::make_installation(
      temp / "SW", "32.5.0.48",
      {{"sldresu.dll", test::PeBuilder()
                           .version("32.5.0.48")
                           .string_table(1, {"", "&Open", "Copy %s to %d",
                                             "Parts (*.sldprt)\0*.sldprt\0"s, "Close"})
                           .build()
                           .bytes}});
  const std::string project = (temp / "project").string();
  ASSERT_EQ(olva_catalog({"prepare", "--source", sw.target.string(), "--project", project}).status,
            0);
  const fs::path catalog = temp / "project/translations/uk-UA/sldresu.dll.json";
  Json document = json::parse(files::read_bytes(catalog));
  // "Close" goes out as a draft, so that a later edit can change its status without touching its
  // text.
  document["entries"][3]["target"] = "Закрити";
  document["entries"][3]["status"] = "draft";
  prepare_catalogs::write_json(catalog, document);

  const std::string po = (temp / "po").string();
  const Outcome exported =
      olva_catalog({"export", "--project", project, "--format", "po", "--output", po});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.out,
            R"({"catalog": "sldresu.dll.json", "file": "sldresu.dll.po", "exported": 4, )"
            R"("locked": 0, "left_out": []})"
            "\n");

  // Four cases: a new translation, NUL characters written as the visible sign ␀, a cleared fuzzy
  // mark with no new text, and a translation that lost %d.
  polib_edit(temp / "po/sldresu.dll.po",
             R"([{"msgctxt": "string/1033/1", "msgstr": "&Відкрити"},)"
             R"( {"msgctxt": "string/1033/3", "msgstr": "Деталі (*.sldprt)␀*.sldprt␀"},)"
             R"( {"msgctxt": "string/1033/4", "fuzzy": false},)"
             R"( {"msgctxt": "string/1033/2", "msgstr": "Копіювати %s", "fuzzy": true}])");
  const std::string before = files::read_bytes(catalog);
  const Outcome imported = olva_catalog({"import", "--project", project, "--from", po});
  // One refused entry is enough for status 1, although the other three are written.
  EXPECT_EQ(imported.status, 1) << imported.err;
  const Json line = json::parse(imported.out);
  EXPECT_EQ(imported.out, json::line(line) + "\n");
  EXPECT_EQ(line["result"], "written");
  EXPECT_EQ(line["updated"], 3);
  // Both refusals belong to entry 2: "Copy %s to %d" against "Копіювати %s" fails the check of
  // argument order and that of placeholders. The fuzzy mark does not spare it.
  ASSERT_EQ(line["refusals"].size(), 2u) << imported.out;
  for (const Json& refusal : line["refusals"]) {
    EXPECT_EQ(refusal["id"], "string/1033/2");
    EXPECT_TRUE(refusal["where"].get<std::string>().starts_with("line ")) << refusal;
  }
  EXPECT_EQ(line["refusals"][0]["reason"], "Unnumbered printf argument order differs");
  EXPECT_EQ(line["refusals"][1]["reason"], "Placeholders differ");

  // The refused entry kept its place and bytes; the others changed.
  Json expected = json::parse(before);
  expected["entries"][0]["target"] = "&Відкрити";
  expected["entries"][0]["status"] = "reviewed";
  expected["entries"][2]["target"] = "Деталі (*.sldprt)\0*.sldprt\0"s;
  expected["entries"][2]["status"] = "reviewed";
  expected["entries"][3]["status"] = "reviewed";
  EXPECT_EQ(files::read_bytes(catalog), json::pretty(expected));

  const Outcome valid = olva_catalog({"validate", "--project", project});
  EXPECT_EQ(valid.status, 0) << valid.out;
  // Entries 1, 3 and 4; the refused entry 2 has no translation and is no error.
  EXPECT_EQ(json::parse(valid.out)["figures"]["total"]["reviewed"], 3);

  // Once more: the refusal stays, nothing else is written.
  const std::string after = files::read_bytes(catalog);
  const Outcome again = olva_catalog({"import", "--project", project, "--from", po});
  EXPECT_EQ(again.status, 1);
  // The PO file still holds the bad translation, so the status stays 1, while the other entries
  // already match the catalog.
  EXPECT_EQ(json::parse(again.out)["result"], "unchanged");
  EXPECT_EQ(files::read_bytes(catalog), after);

  // XLIFF out and straight back in changes nothing.
  const std::string xliff = (temp / "xliff").string();
  ASSERT_EQ(
      olva_catalog({"export", "--project", project, "--format", "xliff", "--output", xliff}).status,
      0);
  // Status 0 this time: the XLIFF files come from the catalog, which never took in the refused
  // translation.
  const Outcome unchanged = olva_catalog({"import", "--project", project, "--from", xliff});
  EXPECT_EQ(unchanged.status, 0) << unchanged.out;
  EXPECT_EQ(unchanged.out,
            R"({"file": "sldresu.dll.xlf", "catalog": "sldresu.dll.json", "result": "unchanged", )"
            R"("updated": 0, "refusals": []})"
            "\n");
  EXPECT_EQ(files::read_bytes(catalog), after);

  // A missing --format, a format that is not supported and a missing --from.
  for (const std::vector<std::string>& usage : std::vector<std::vector<std::string>>{
           {"export", "--project", project, "--output", po},
           {"export", "--project", project, "--format", "mo", "--output", po},
           {"import", "--project", project},
       }) {
    const Outcome result = olva_catalog(usage);
    EXPECT_EQ(result.status, 2) << testing::PrintToString(usage);
    EXPECT_TRUE(result.err.starts_with("usage: olva-catalog")) << result.err;
  }
}

}  // namespace
}  // namespace olva::catalog_cli
