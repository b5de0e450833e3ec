/*
 * Tests the start of olva-zud at two levels: parse_options is called directly, and the built
 * program is run through a shell so that its exit status and printed text can be compared. Each
 * run starts from an environment stripped of display settings, and a test adds back just what it
 * needs. LOCALAPPDATA points into a temporary folder, so a test can tell from that folder whether
 * the program wrote anything. Status 0 means success or help, 1 a failed check or start, 2 a usage
 * error.
 */
#include "tools/olva-zud/startup.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QtGlobal>
#include <cstdio>
#include <string>
#include <vector>

#include "base/files.h"
#include "support/pack_builder.h"
#include "support/temp_folder.h"

namespace olva::startup {
namespace {

namespace fs = std::filesystem;

// Lower case with hyphens and no braces: the form parse_options must return for each accepted
// spelling of this UUID.
const std::string CANONICAL = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(ParseOptions, ValuesChoicesAndUuids) {
  // Development defaults to true so that --packages is accepted; the refused table passes its own
  // flag.
  const auto parse = [](std::vector<std::string> arguments, bool development = true) {
    return parse_options(arguments, development);
  };
  // Mixes "--name value" with "--name=value", and gives one UUID in braces and upper case, then as
  // 32 bare digits. The dereference needs a result, so help must not be among the arguments.
  const Options options = *parse({"--target", "/sw", "--action=install-file", "--package-file",
                                  "/p.zip", "--operation-id", "{0F8FAD5B-D9CB-469F-A165-70867728950E}",
                                  "--installer-id", "0f8fad5bd9cb469fa16570867728950e",
                                  "--statistics", "off", "--explicit-result", "--parent-session",
                                  "x", "--packages", "/packs"});
  EXPECT_EQ(options.target, fs::path("/sw"));
  EXPECT_EQ(options.action, "install-file");
  EXPECT_EQ(options.package_file, fs::path("/p.zip"));
  EXPECT_EQ(options.operation_id, CANONICAL);
  EXPECT_EQ(options.installer_id, CANONICAL);
  // Compares an optional<bool>: an unset one is not equal to false, so this also proves that "off"
  // differs from not given.
  EXPECT_EQ(options.statistics, false);
  EXPECT_TRUE(options.explicit_result);
  EXPECT_EQ(options.parent_session, "x");
  EXPECT_EQ(options.packages, fs::path("/packs"));

  // Unambiguous abbreviations; nothing given is nothing set.
  const Options short_forms = *parse({"--stat", "on", "--oper", "urn:uuid:" + CANONICAL});
  // "--stat" begins just --statistics and "--oper" just --operation-id, so both resolve. A new
  // option sharing either beginning would make them ambiguous and fail here.
  EXPECT_EQ(short_forms.statistics, true);
  EXPECT_EQ(short_forms.operation_id, CANONICAL);
  EXPECT_FALSE(short_forms.target);
  EXPECT_FALSE(short_forms.explicit_result);
  // With no --packages the folder comes from base_folder(), which is the source root in a build
  // that is not a release.
  EXPECT_EQ(packages_folder(short_forms), fs::path(OLVA_SOURCE_DIR) / "packages");
  EXPECT_FALSE(parse({"--help"}));

  // The flag beside each argument list is the development setting. "--packages" with a value is
  // refused solely because its row has false.
  const std::vector<std::pair<std::vector<std::string>, bool>> refused = {
      {{"--action", "uninstall"}, true},
      {{"--statistics", "yes"}, true},
      {{"--operation-id", "0f8fad5b-d9cb-469f-a165"}, true},
      {{"--installer-id", "not a uuid"}, true},
      {{"--pack", "x"}, true},  // --package-file or --packages
      {{"--packages", "/packs"}, false},
      {{"--target"}, true},
      {{"--unknown"}, true},
      {{"extra"}, true},
  };
  for (const auto& [arguments, development] : refused) {
    EXPECT_THROW(parse(arguments, development), UsageError) << arguments[0];
  }
}

// A status of -1 means that the pipe could not be opened or that the shell did not exit normally.
struct Finished {
  int status = -1;
  std::string output;  // standard output and error
};

// Runs olva-zud without a display unless `display` names a Qt platform.
Finished run_program(const std::string& environment, const std::string& arguments) {
  // The removals come before `environment`, so a QT_QPA_PLATFORM given there still takes effect.
  // Both parameters reach the shell as they are, so callers must quote paths themselves.
  const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " +
                              environment + " '" + OLVA_ZUD + "' " + arguments + " 2>&1";
  Finished finished;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return finished;
  char buffer[4096];
  // Reads until the program closes its output; calling pclose earlier could leave a program with
  // much to print stuck or cut off.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    finished.output.append(buffer, n);
  }
  const int status = pclose(pipe);
  finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return finished;
}

// Keeps spaces and shell characters in a path literal. The path itself must contain no single
// quote.
std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// Runs the self-check on a folder with one valid pack, on a folder that does not exist, and then
// on one with a broken pack added.
TEST(SelfCheck, WritesTheJsonOfTheLocalPacksAndTheWindow) {
  test::TempFolder temp;
  const test::Payloads files{{"sldresu.dll", "MZ uk"}};
  Json manifest = test::pack_manifest("32.5.0.48", std::string(64, 'a'), files);
  manifest["package_id"] = "0d3e5a1b2c4f6a7b8c9d";
  fs::create_directories(temp / "packs");
  test::make_pack(manifest, files).write(temp / "packs" / "a.olva-lang.zip");
  // The offscreen platform lets Qt create the window with no display, which
  // "window_initialization": "ok" depends on.
  const std::string environment = "QT_QPA_PLATFORM=offscreen LOCALAPPDATA=" + quoted(temp / "local");
  // Major and minor only, compared as a bare JSON number: Qt 6.4.2 would give 6.4, without quotes.
  const std::string toolkit =
      std::to_string(QT_VERSION_MAJOR) + "." + std::to_string(QT_VERSION_MINOR);

  // A missing packs folder is no error: it gives status 0 and an empty list.
  const struct {
    fs::path packs;
    std::string ids;
  } cases[] = {{temp / "packs", "\"0d3e5a1b2c4f6a7b8c9d\""}, {temp / "none", ""}};
  for (const auto& c : cases) {
    const fs::path output = temp / "check.json";
    const Finished finished = run_program(environment, "--self-check " + quoted(output) + " --packages " +
                                                 quoted(c.packs));
    ASSERT_EQ(finished.status, 0) << finished.output;
    // Compares the whole text, so key order, spacing and the absence of a final newline are fixed
    // too. A new program version has to be entered here.
    EXPECT_EQ(files::read_bytes(output),
              "{\"version\": \"0.3.5\", \"packages\": [" + c.ids + "], \"tk\": " + toolkit +
                  ", \"window_initialization\": \"ok\", \"frozen\": false}");
    // Without this the second case could read the first one's report, and the later check that
    // nothing was written would find an old file.
    fs::remove(output);
  }
  EXPECT_FALSE(fs::exists(temp / "local")) << "the self-check starts no log";

  // A pack that fails verification fails the check, and nothing is written.
  test::write_zip(temp / "packs" / "b.olva-lang.zip", {{"package.json", "{}"}});
  // The valid pack is still in the folder, so one bad pack is enough to fail the whole check.
  const Finished bad = run_program(environment, "--self-check " + quoted(temp / "check.json") +
                                               " --packages " + quoted(temp / "packs"));
  EXPECT_EQ(bad.status, 1) << bad.output;
  EXPECT_FALSE(fs::exists(temp / "check.json"));
}

// The options are judged before anything is created under LOCALAPPDATA, so that folder must still
// be absent after four refused command lines.
TEST(Startup, UsageErrorsStopBeforeAnyLog) {
  test::TempFolder temp;
  const std::string environment = "LOCALAPPDATA=" + quoted(temp / "local");
  for (const std::string arguments :
       {"--action nope", "--operation-id 12345", "--statistics maybe", "--bogus"}) {
    const Finished finished = run_program(environment, arguments);
    EXPECT_EQ(finished.status, 2) << arguments;
    EXPECT_NE(finished.output.find("usage: olva-zud"), std::string::npos) << finished.output;
  }
  EXPECT_FALSE(fs::exists(temp / "local"));
  const Finished help = run_program(environment, "--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("--self-check"), std::string::npos);
}

// Neither a display nor a Qt platform is set, so the start fails after the command line was
// accepted, with status 1.
TEST(Startup, AFailedStartShowsItsMessageWithTheReportPathWhenOneCouldBeWritten) {
  test::TempFolder temp;
  const Finished finished = run_program("LOCALAPPDATA=" + quoted(temp / "local"), "");
  EXPECT_EQ(finished.status, 1);
  EXPECT_TRUE(finished.output.starts_with("OLVA-ZUD — помилка запуску\n")) << finished.output;
  const std::string marker = "\n\nЗвіт для розробника: ";
  const std::size_t at = finished.output.find(marker);
  ASSERT_NE(at, std::string::npos) << finished.output;
  // Takes what follows the marker, less the final newline. The marker is 40 bytes in UTF-8: found
  // at 60 in an output of 131 bytes, it leaves 131 - 60 - 40 - 1 = 30 bytes of path.
  const std::string report = finished.output.substr(at + marker.size(),
                                               finished.output.size() - at - marker.size() - 1);
  EXPECT_TRUE(fs::is_regular_file(report)) << report;
  EXPECT_TRUE(report.starts_with((temp / "local").string())) << report;

  // Nowhere to write: the message alone.
  files::write_atomic(temp / "file", "");
  // A regular file stands where both folders should be, so no folder or report can be created
  // beneath it. TMPDIR is blocked as well, so the temporary folder cannot take the report instead.
  const Finished nowhere =
      run_program("LOCALAPPDATA=" + quoted(temp / "file") + " TMPDIR=" + quoted(temp / "file"), "");
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_EQ(nowhere.output.find("Звіт для розробника"), std::string::npos) << nowhere.output;
  EXPECT_TRUE(nowhere.output.starts_with("OLVA-ZUD — помилка запуску\n")) << nowhere.output;
}

}  // namespace
}  // namespace olva::startup
