/*
 * Runs the engine's commands inside the test process, through string streams, and compares the
 * exit status and both outputs. The fixtures build on one another: the first makes a temporary
 * installation and moves the application data folder beside it, the second adds a fake HTTPS site
 * that serves a pack, and the third adds a registry and a documents folder. Commands find these
 * through environment variables, which belong to the whole process, so the objects that set them
 * are fixture members and last as long as the test. Steps within a test often depend on what the
 * earlier ones left on disk.
 */
#include "tools/olva-ukr/engine_cli.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "base/files.h"
#include "base/hashing.h"
#include "base/json.h"
#include "base/version.h"
#include "base/zip.h"
#include "desktop/online_packs.h"
#include "installer/guards.h"
#include "platform/platform.h"
#include "support/fake_site.h"
#include "support/installation_builder.h"
#include "support/pack_builder.h"
#include "support/pe_builder.h"
#include "support/scoped_environment.h"
#include "support/temp_folder.h"

namespace olva::engine_cli {
namespace {

// Both streams are kept apart, so a test can also check that the one it expects nothing on stayed
// empty.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Puts a program name in front as argv[0] and calls run() directly. The insertion comes before the
// pointers are taken, because a vector that grows may move its strings and leave earlier pointers
// dangling. The terminal flag keeps its default of false, so no progress line is expected in
// `err`.
Outcome olva_ukr(std::vector<std::string> args) {
  args.insert(args.begin(), "olva-ukr");
  std::vector<const char*> argv;
  for (const auto& arg : args) argv.push_back(arg.c_str());
  std::ostringstream out, err;
  const int status = run(static_cast<int>(argv.size()), argv.data(), out, err);
  return {status, out.str(), err.str()};
}

class EngineCliTest : public ::testing::Test {
 protected:
  // Declared first because the members below build their paths from it. Members are destroyed in
  // reverse order, so the folder also outlives them.
  test::TempFolder temp;
  // Diagnostic logs and reports of the commands stay in the test's folder.
  test::ScopedEnvironment app_data{{{"LOCALAPPDATA", (temp.path() / "local").string()}}};
  test::Installation sw = test::make_installation(temp.path() / "SW 2024", "34.4.1.1011");
};

TEST_F(EngineCliTest, StatusPrintsOneJsonLine) {
  // Three spellings of one request: the value as its own argument, joined with "=", and with the
  // option's name shortened to --targ. Two of them pass the installation folder and one the target
  // folder, yet the output must name the target folder in each case.
  for (const auto& spelling : {std::vector<std::string>{"status", "--target", sw.folder.string()},
                               {"status", "--target=" + sw.target.string()},
                               {"status", "--targ", sw.folder.string()}}) {
    const Outcome result = olva_ukr(spelling);
    ASSERT_EQ(result.status, 0) << result.err;
    // Compared as text and not as parsed JSON, so the order of the keys, the spacing and the final
    // newline are held too.
    EXPECT_EQ(result.out,
              "{\"status\": \"original\", \"target\": " + json::line(Json(sw.target.string())) +
                  ", \"application_version\": \"34.4.1.1011\", \"package_id\": null,"
                  " \"integrity\": \"ok\", \"problems\": []}\n");
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(EngineCliTest, FileVersionKeepsThePathAsGiven) {
  const std::string exe = (sw.folder / "SLDWORKS.exe").string();
  EXPECT_EQ(olva_ukr({"file-version", exe}).out,
            "{\"path\": " + json::line(Json(exe)) + ", \"file_version\": \"34.4.1.1011\"}\n");
  // An image built with nothing added has no version to read. The field is then null, and the
  // command still prints its line.
  sw.write("plain.dll", test::PeBuilder().build().bytes);
  const std::string plain = (sw.target / "plain.dll").string();
  EXPECT_EQ(olva_ukr({"file-version", plain}).out,
            "{\"path\": " + json::line(Json(plain)) + ", \"file_version\": null}\n");
}

TEST_F(EngineCliTest, ResourcesListsEveryLeaf) {
  // One leaf is identified by strings and one by numbers: the first prints them as JSON strings,
  // the second as JSON numbers. The second leaf is given no code page, which prints as 0. `bytes`
  // is the length of the content, 4 for "<a/>" and 2 for "xy".
  sw.write("named.dll", test::PeBuilder()
                            .leaf(std::string("XML"), std::string("MATERIALS"), 1058u, "<a/>", 1200)
                            .leaf(6u, 1u, 1033u, "xy")
                            .build()
                            .bytes);
  const Outcome result = olva_ukr({"resources", (sw.target / "named.dll").string()});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "[{\"type\": \"XML\", \"name\": \"MATERIALS\", \"language\": 1058, "
            "\"codepage\": 1200, \"bytes\": 4, \"sha256\": \"" +
                sha256_hex("<a/>") +
                "\"}, {\"type\": 6, \"name\": 1, \"language\": 1033, "
                "\"codepage\": 0, \"bytes\": 2, \"sha256\": \"" +
                sha256_hex("xy") + "\"}]\n");
}

TEST_F(EngineCliTest, FailuresAndBadUsage) {
  // One command line and how it must end. An empty `err` leaves the wording open, and only the
  // status and the general shape of the output are checked.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the last line of standard error
  };
  // The cases with status 1 parse well and fail on what the path holds or lacks. Those with status
  // 2 never become a usable command: nothing given, an unknown command, a required option left
  // out, or an option that does not exist.
  const std::vector<Case> cases = {
      {{"status", "--target", temp.path().string()},
       1,
       "olva-ukr: Expected a SOLIDWORKS installation or its lang/english folder"},
      {{"file-version", (temp.path() / "missing.exe").string()},
       1,
       "olva-ukr: [Errno 2] No such file or directory: '" + (temp.path() / "missing.exe").string() +
           "'"},
      {{"resources", (sw.folder / "lang").string()}, 1, ""},
      {{}, 2, "olva-ukr: error: a command is required"},
      {{"frobnicate"}, 2, "olva-ukr: error: unknown command 'frobnicate'"},
      {{"status"}, 2, "olva-ukr: error: the option 'target' is required"},
      {{"status", "--target", "a", "--bogus"}, 2, ""},
      {{"file-version"}, 2, "olva-ukr: error: the option 'file' is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome result = olva_ukr(c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, "");
    // The message is looked up together with its newline, so it must end a line, while other text
    // such as the usage may stand around it.
    if (!c.err.empty()) {
      EXPECT_NE(result.err.find(c.err + "\n"), std::string::npos) << result.err;
    }
    if (c.status == 2) {
      EXPECT_NE(result.err.find("usage: olva-ukr"), std::string::npos);
    } else {
      // With a start position of 0, rfind can match only at the very beginning, so this checks the
      // prefix.
      EXPECT_EQ(result.err.rfind("olva-ukr: ", 0), 0u) << result.err;
    }
  }
}

// Takes one pack through its whole life on one installation. The order matters: each answer
// depends on the state before it, and the content of x.dll, "x0" originally and "x1" from the
// pack, shows whether the files were really changed.
TEST_F(EngineCliTest, PackOperationsRunUnderTheTargetLock) {
  sw.write("x.dll", "x0");
  const test::Payloads files = {{"x.dll", "x1"}};
  const Json manifest = test::manifest_for(sw, std::string(20, 'a'), files);
  const std::string pack = (temp.path() / "a.olva-lang.zip").string();
  test::make_pack(manifest, files).write(pack);
  const std::string target = sw.folder.string();

  EXPECT_EQ(olva_ukr({"verify-pack", pack}).out, json::line(manifest) + "\n");
  EXPECT_EQ(
      Json::parse(
          olva_ukr({"install", "--target", target, "--package", pack, "--dry-run"}).out)["status"],
      "dry_run");
  {
    // The commands run in this same process, so the test relies on the lock refusing a second
    // holder even there. It is released at the end of the block, which lets the install that
    // follows go through.
    package_install::TargetLock held(sw.target);
    for (const auto& args :
         {std::vector<std::string>{"install", "--target", target, "--package", pack},
          {"restore", "--target", target},
          {"recover", "--target", target}}) {
      const Outcome refused = olva_ukr(args);
      EXPECT_EQ(refused.status, 1);
      // The engine's message, what the desktop user would read, the report.
      EXPECT_TRUE(refused.err.starts_with(
          "olva-ukr: Another installer operation is using this installation\n"
          "Операцію не завершено. Передайте звіт розробнику.\n\n"
          "Another installer operation is using this installation\n"
          "Звіт для розробника: "))
          << refused.err;
    }
  }
  // The answer would be "already_installed" if the dry run or the refused install had put the
  // files in place.
  EXPECT_EQ(Json::parse(olva_ukr({"install", "--target", target, "--package", pack}).out)["status"],
            "installed");
  EXPECT_EQ(sw.read("x.dll"), "x1");
  // Updating to the very pack that is in place counts as success and reports that state.
  EXPECT_EQ(Json::parse(olva_ukr({"update", "--target", target, "--package", pack}).out)["status"],
            "already_installed");
  // With no interrupted operation to finish, recover succeeds and answers false.
  EXPECT_EQ(olva_ukr({"recover", "--target", target}).out, "{\"recovered\": false}\n");
  EXPECT_EQ(Json::parse(olva_ukr({"restore", "--target", target}).out)["status"], "restored");
  EXPECT_EQ(sw.read("x.dll"), "x0");
}

TEST_F(EngineCliTest, LocateReadsTheRegistry) {
  const std::string registry = (temp.path() / "registry.json").string();
  // Changes the environment of the whole process, so the last line of the test takes it back. The
  // checks in between are EXPECT ones on purpose: an ASSERT would return early and leave the
  // variable set for later tests.
  setenv("OLVA_REGISTRY", registry.c_str(), 1);
  // The file nests hive, view, key and value name in that order, and the value itself is a pair of
  // type and data.
  Json content;
  content["HKEY_LOCAL_MACHINE"]["view64"]["SOFTWARE\\SolidWorks\\SOLIDWORKS 2026\\Setup"]
         ["SolidWorks Folder"] = {"REG_SZ", sw.folder.string()};
  // The temporary stream is closed at the end of this statement, so the content is written out
  // before the command reads it.
  std::ofstream(registry) << json::pretty(content);
  EXPECT_EQ(olva_ukr({"locate"}).out,
            "{\"target\": " + json::line(Json(sw.target.string())) + "}\n");
  // The registry still lists the installation, but its version is 34.4.1.1011, so none matches and
  // the count in the message is 0.
  const Outcome none = olva_ukr({"locate", "--version", "1.0.0.0"});
  EXPECT_EQ(none.err, "olva-ukr: Expected one matching installation, found 0; use --target\n");
  unsetenv("OLVA_REGISTRY");
}

// Serves a pack at /pack and leaves it to each test to publish the catalogue that leads to it.
// Until publish() is called, nothing is set up at /resources.
class EngineCliOnlineTest : public EngineCliTest {
 protected:
  void SetUp() override {
    const test::Payloads payloads{{"sldresu.dll", "MZ translated"}};
    // The bytes are kept in `pack` as well as served, because entry() needs their hash and size
    // and a test compares the downloaded file with them.
    pack = test::zip_bytes(
        test::make_pack(test::manifest_for(sw, PACKAGE_ID, payloads), payloads).members);
    site.serve("/pack", pack);
  }

  // The hash, size and address describe the pack that is really served, so an entry differs from
  // another only in the build it is for: the version and the SHA-256 of SLDWORKS.exe.
  Json entry(const std::string& version, const std::string& checksum) const {
    return Json{{"package_id", PACKAGE_ID},       {"application_version", version},
                {"application_sha256", checksum}, {"sha256", sha256_hex(pack)},
                {"size_bytes", pack.size()},      {"download_url", site.https_url("/pack")}};
  }
  // Puts the entries into the envelope of a catalogue without checking them, so a test can publish
  // an invalid one.
  void publish(const Json& packages) {
    site.serve(
        "/resources",
        json::line(Json{{"product", "olva-ukr"}, {"schema_version", 1}, {"packages", packages}}));
  }

  static constexpr const char* PACKAGE_ID = "00112233445566778899";
  test::FakeSite site;
  // Must come after `site`, whose address and certificate file it reads. SSL_CERT_FILE makes the
  // fake site's certificate acceptable, and CURL_CA_BUNDLE has no value here so that a setting of
  // the machine running the tests does not take its place.
  test::ScopedEnvironment environment{{{"SSL_CERT_FILE", site.ca_file().string()},
                                       {"CURL_CA_BUNDLE", std::nullopt},
                                       {"LOCALAPPDATA", (temp.path() / "local").string()},
                                       {"OLVA_UKR_RESOURCES_URL", site.https_url("/resources")}}};
  std::string pack;
};

TEST_F(EngineCliOnlineTest, CataloguePrintsTheValidEntries) {
  const Json valid = entry("34.4.1.1011", sw.application_sha256());
  Json invalid = valid;
  // A size has to be a whole number, so this entry is left out. It stands first in the list to
  // show that the valid one after it is still printed.
  invalid["size_bytes"] = 1.5;
  publish(Json::array({invalid, valid}));
  const Outcome result = olva_ukr({"catalogue"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, json::line(Json::array({valid})) + "\n");
}

TEST_F(EngineCliOnlineTest, DownloadFetchesThePackOfTheInstalledBuild) {
  // Both entries carry the installed version. They differ in the checksum, and only the second has
  // that of the SLDWORKS.exe in this installation.
  publish(Json::array({entry("34.4.1.1011", sha256_hex("another build")),
                       entry("34.4.1.1011", sw.application_sha256())}));
  const Outcome result = olva_ukr({"download", "--target", sw.target.string()});
  ASSERT_EQ(result.status, 0) << result.err;
  // The name in the cache joins version and package id, here
  // 34.4.1.1011-00112233445566778899.olva-lang.zip, so packs for different builds do not overwrite
  // one another.
  const std::filesystem::path cached =
      temp.path() / "local" / "OLVA-ZUD" / "packages" /
      ("34.4.1.1011-" + std::string(PACKAGE_ID) + ".olva-lang.zip");
  EXPECT_EQ(result.out, "{\"path\": " + json::line(Json(cached.string())) + ", \"package_id\": \"" +
                            PACKAGE_ID + "\", \"application_version\": \"34.4.1.1011\"}\n");
  EXPECT_EQ(files::read_bytes(cached), pack);
}

TEST_F(EngineCliOnlineTest, FailuresExplainThemselves) {
  publish(Json::array({entry("34.4.1.1011", sha256_hex("another build"))}));
  Outcome result = olva_ukr({"download", "--target", sw.folder.string()});
  EXPECT_EQ(result.status, 1);
  // The version matches the published entry and the checksum does not, which is why the message
  // gives both. The whole text is compared, so this failure adds no desktop message and no report
  // line, unlike an install refused by the lock.
  EXPECT_EQ(result.err,
            "olva-ukr: The site has no language pack for SOLIDWORKS build 34.4.1.1011"
            " (SLDWORKS.exe SHA-256 " +
                sw.application_sha256() + ")\n");
  EXPECT_EQ(result.out, "");

  // Both commands need the catalogue first, so a site that answers 503 gives them the same
  // message.
  site.serve("/resources", "down", 503);
  for (const auto& command :
       {std::vector<std::string>{"catalogue"}, {"download", "--target", sw.folder.string()}}) {
    result = olva_ukr(command);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "olva-ukr: " + online_packs::OFFLINE + "\n");
  }
}

// The desktop back end's commands, on a registry and documents folder of
// the test's own.
class DesktopCommandsTest : public EngineCliOnlineTest {
 protected:
  // Inserts the target right after the command name: {"inspect", "--offline"} becomes inspect
  // --target <folder> --offline. `args` must hold at least the command, or begin() + 1 would be
  // past the end. Inside this fixture the name hides engine_cli::run, which olva_ukr still calls.
  Outcome run(std::vector<std::string> args) const {
    args.insert(args.begin() + 1, {"--target", sw.folder.string()});
    return olva_ukr(args);
  }
  // For commands that must succeed. A failure is recorded with its error text, and a null value is
  // returned so that the missing output is not parsed.
  Json run_json(const std::vector<std::string>& args) const {
    const Outcome result = run(args);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.status == 0 ? json::parse(result.out) : Json();
  }

  // Only a path: the folder does not exist until a test creates it. The tests of a failing action
  // pass it as it is and so offer no packs.
  std::filesystem::path packs = temp.path() / "packs";
  test::ScopedEnvironment desktop{{{"OLVA_REGISTRY", (temp.path() / "registry.json").string()},
                                   {"XDG_DOCUMENTS_DIR", (temp.path() / "Documents").string()}}};
};

// Follows the installation from discovery to install and restore, first from a local folder and
// then with the site. The restore in the middle is needed: the later inspections expect an
// installation without the pack.
TEST_F(DesktopCommandsTest, DiscoverInspectAndAct) {
  platform::set_registry_value(platform::Hive::local_machine, platform::View::view64,
                               "SOFTWARE\\SolidWorks\\SOLIDWORKS 2026\\Setup", "SolidWorks Folder",
                               platform::RegistryValue::text_value(sw.folder.string()));
  EXPECT_EQ(
      olva_ukr({"discover"}).out,
      json::line(Json::array({{{"target", sw.target.string()}, {"label", "SOLIDWORKS 2026"}}})) +
          "\n");

  std::filesystem::create_directories(packs);
  files::write_new_durable(packs / "pack.olva-lang.zip", pack);
  // No catalogue has been published at this point, so --offline keeps the site out of the answer.
  Json inspection = run_json({"inspect", "--packages", packs.string(), "--offline"});
  EXPECT_EQ(inspection["action"], "install");
  EXPECT_EQ(inspection["package"], (packs / "pack.olva-lang.zip").string());

  Json result = run_json({"act", "--action", "install", "--packages", packs.string(), "--offline"});
  EXPECT_EQ(result["status"], "installed");
  // The same question as before the install, now answered by the changed state of the files.
  EXPECT_EQ(run_json({"inspect", "--packages", packs.string(), "--offline"})["action"],
            "installed");
  result = run_json({"act", "--action", "restore", "--packages", packs.string(), "--offline"});
  EXPECT_EQ(result["status"], "restored");

  // Online, with no local packs: the site's pack is offered for download.
  publish(Json::array({entry("34.4.1.1011", sw.application_sha256())}));
  inspection = run_json({"inspect", "--packages", (temp.path() / "none").string()});
  EXPECT_EQ(inspection["action"], "install");
  EXPECT_EQ(inspection["download"]["package_id"], PACKAGE_ID);
  // The site down: the inspection goes on without it and says why.
  site.serve("/resources", "down", 503);
  const Outcome offline = run({"inspect", "--packages", (temp.path() / "none").string()});
  EXPECT_EQ(offline.status, 0);
  // With neither a local pack nor a catalogue there is nothing to install, so the action offered
  // is to collect the files. The message on standard error does not change the status, which stays
  // 0.
  EXPECT_EQ(json::parse(offline.out)["action"], "collect");
  EXPECT_EQ(offline.err, "olva-ukr: " + online_packs::OFFLINE + "\n");

  // An action outside the known ones is bad usage, status 2, and the message repeats the value.
  const Outcome bad = run({"act", "--action", "reinstall"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("reinstall"), std::string::npos) << bad.err;
}

// The report that a failed command names on its last line, or "".
std::string report_of(const Outcome& failed) {
  const std::string marker = "Звіт для розробника: ";
  const std::size_t at = failed.err.rfind(marker);
  if (at == std::string::npos) return "";
  // The final 1 drops the newline at the end. The marker is 38 bytes long in UTF-8, so in a text
  // of 100 bytes with the marker at 40 the path starts at 78 and has 100 - 40 - 38 - 1 = 21 bytes.
  return failed.err.substr(at + marker.size(), failed.err.size() - at - marker.size() - 1);
}

TEST_F(DesktopCommandsTest, FailureLeavesALogAndAReport) {
  // An update asked of an original installation, with no packs to choose from, is a dependable way
  // to make the action fail.
  const Outcome failed =
      run({"act", "--action", "update", "--packages", packs.string(), "--offline"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(
      failed.err.starts_with("olva-ukr: The installation no longer matches the selected package\n"))
      << failed.err;
  const std::string report = report_of(failed);
  ASSERT_NE(report, "") << failed.err;
  // Between the two: the message a desktop user would read.
  EXPECT_GT(failed.err.rfind("Звіт для розробника: "), failed.err.find('\n') + 1);
  ASSERT_TRUE(std::filesystem::is_regular_file(report)) << report;
  zip::Reader reader(report);
  const std::string log = reader.read(*reader.find("session.jsonl"));
  EXPECT_NE(log.find("\"command.act.failed\""), std::string::npos);
  // Looked up in its JSON spelling, because the log holds the path as a JSON string with its
  // escapes.
  EXPECT_NE(log.find(json::line(Json(sw.folder.string()))), std::string::npos);

  // The report passes the check a reviewer's copy of the program makes.
  const Outcome checked = olva_ukr({"report-check", report});
  ASSERT_EQ(checked.status, 0) << checked.err;
  const Json summary = json::parse(checked.out);
  EXPECT_EQ(summary["sha256"], sha256_file(report));
  EXPECT_EQ(summary["version"], VERSION);
  // Only the two ends of the list are held here; the next test names the logs between them.
  EXPECT_EQ(summary["files"].front(), "summary.json");
  EXPECT_EQ(summary["files"].back(), "README-UK.txt");
  // Plain text in place of the archive shows that the check depends on the content, not on the
  // file's name.
  files::write_atomic(report, "not a report", {});
  EXPECT_EQ(olva_ukr({"report-check", report}).status, 1);
}

// A POSIX file name is bytes, not always UTF-8. Such a name reaches the log
// with U+FFFD in place of its bad bytes, so the report of a failed action
// on that installation can still be reviewed, disk copy included.
TEST_F(DesktopCommandsTest, ANameThatIsNotUtf8StillGivesAReviewableReport) {
  // The byte 0xFF cannot occur in UTF-8. The space after it also ends the hex escape, which would
  // otherwise take in the digits of 2024.
  const test::Installation odd =
      test::make_installation(temp.path() / "SW \xff 2024", "34.4.1.1011");
  // Calls olva_ukr and not run(), which would add the fixture's own installation as the target.
  const Outcome failed = olva_ukr({"act", "--target", odd.folder.string(), "--action", "update",
                                   "--packages", packs.string(), "--offline"});
  EXPECT_EQ(failed.status, 1);
  const std::string report = report_of(failed);
  ASSERT_NE(report, "") << failed.err;
  const Outcome checked = olva_ukr({"report-check", report});
  ASSERT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(json::parse(checked.out)["files"],
            Json::array({"summary.json", "session.jsonl", "session-disk.jsonl", "README-UK.txt"}));

  std::string shown = odd.folder.string();
  // One bad byte becomes one replacement character. That takes three bytes in UTF-8, so the
  // expected text is two bytes longer than the real path.
  shown.replace(shown.find('\xff'), 1, "\uFFFD");
  zip::Reader reader(report);
  const Json summary = json::parse(reader.read(*reader.find("summary.json")));
  EXPECT_EQ(summary["last_error"]["target"], shown);
  for (const char* member : {"session.jsonl", "session-disk.jsonl"}) {
    const std::string log = reader.read(*reader.find(member));
    EXPECT_NE(log.find("\"command.act.failed\""), std::string::npos) << member;
    EXPECT_NE(log.find("\"target\": " + json::line(Json(shown))), std::string::npos) << member;
    // A single raw byte left in the log would make the whole file invalid UTF-8.
    EXPECT_EQ(log.find('\xff'), std::string::npos) << member;
  }
}

TEST_F(DesktopCommandsTest, InstallFileCollectAndCheckReceipt) {
  // Lies outside the packs folder, since install-file is given the file itself and searches
  // nowhere.
  files::write_new_durable(temp.path() / "pack.olva-lang.zip", pack);
  const Json installed =
      run_json({"install-file", "--package", (temp.path() / "pack.olva-lang.zip").string()});
  EXPECT_EQ(installed["package_id"], PACKAGE_ID);

  // A second installation, because the first now holds the translated file and a collection is to
  // be made from original English ones.
  const test::Installation english = test::make_installation(
      temp.path() / "English", "32.5.0.48",
      {{"sldresu.dll", test::english_dll("32.5.0.48")}});
  const std::filesystem::path out = temp.path() / "out";
  const Outcome collected =
      olva_ukr({"collect", "--target", english.folder.string(), "--output-dir", out.string()});
  ASSERT_EQ(collected.status, 0) << collected.err;
  EXPECT_EQ(collected.err, "");  // no progress line off a terminal
  const Json result = json::parse(collected.out);
  const std::filesystem::path archive = result["archive"].get<std::string>();
  EXPECT_EQ(archive.parent_path(), out);

  // Unpacked as a translator receives it, the receipt checks out.
  zip::Reader reader(archive);
  for (const zip::Member& member : reader.members()) {
    const std::filesystem::path file = temp.path() / "unpacked" / member.name;
    // Member names contain folders, such as SOLIDWORKS/lang/english, which have to exist before
    // the file can be written.
    std::filesystem::create_directories(file.parent_path());
    files::write_new_durable(file, reader.read(member));
  }
  const std::filesystem::path root = temp.path() / "unpacked" / "SOLIDWORKS";
  const Outcome checked = olva_ukr({"check-receipt", root.string()});
  ASSERT_EQ(checked.status, 0) << checked.err;
  // A successful check prints the receipt. Both sides are parsed, so a difference in layout does
  // not matter.
  EXPECT_EQ(json::parse(checked.out), json::parse(files::read_bytes(root / "source-info.json")));
  // One changed file under an unchanged receipt is enough to fail the check.
  files::write_atomic(root / "lang" / "english" / "sldresu.dll", "changed", {});
  EXPECT_EQ(olva_ukr({"check-receipt", root.string()}).status, 1);
}

}  // namespace
}  // namespace olva::engine_cli
