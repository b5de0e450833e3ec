// Report archives: the allow-listed members in order, the summary's exact
// layout, the disk copies re-read and re-sanitised (or left out), the
// replacement of the destination, and where automatic reports go.
#include <gmock/gmock.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "base/errors.h"
#include "base/text.h"
#include "base/zip.h"
#include "diagnostics/tests/diagnostics_fixture.h"
#include "support/expect_error.h"

namespace olva::desktop_diagnostics::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const std::string PARENT = "20250130-080000-0123456789ab";
const std::string README =
    "Це діагностичний звіт OLVA-ZUD. Надішліть ZIP розробнику через https://" OLVA_SITE_HOST
    "/contact.\nУ звіті є версії, етапи операцій, помилки й технічні шляхи. Ім’я профілю Windows "
    "замінено на %USERPROFILE%.\n";

struct Archive {
  std::vector<std::string> names;
  std::map<std::string, std::string> files;
};

// Reads every member back and checks what the report window's reader will
// insist on: allowed names only, each once, the two required members, deflate,
// UTF-8 text, and a summary of our product and schema with a version.
Archive read_report(const fs::path& path) {
  Archive archive;
  zip::Reader reader(path);
  for (const zip::Member& member : reader.members()) {
    EXPECT_EQ(member.method, zip::DEFLATE) << member.name;
    EXPECT_NE(std::find(REPORT_FILES.begin(), REPORT_FILES.end(), member.name), REPORT_FILES.end())
        << member.name;
    std::string bytes = reader.read(member);
    EXPECT_TRUE(text::is_valid_utf8(bytes)) << member.name;
    EXPECT_TRUE(archive.files.emplace(member.name, std::move(bytes)).second) << member.name;
    archive.names.push_back(member.name);
  }
  EXPECT_TRUE(archive.files.contains("summary.json") && archive.files.contains("session.jsonl"));
  if (archive.files.contains("summary.json")) {
    const Json summary = json::parse(archive.files["summary.json"]);
    EXPECT_EQ(summary["product"], "olva-ukr");
    EXPECT_EQ(summary["schema_version"], 1);
    EXPECT_TRUE(summary["installer_version"].is_string());
  }
  return archive;
}

std::string jsonl_of(const std::vector<Json>& entries) {
  std::string out;
  for (const Json& entry : entries) out += json::line(entry) + "\n";
  return out;
}

std::vector<std::string> temporary_files_in(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = files::path_text(entry.path().filename());
    if (name.ends_with(".tmp")) found.push_back(name);
  }
  return found;
}

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// One JSON line of exactly `size` bytes with its LF.
std::string padded_line(std::size_t size) {
  const std::string frame = "{\"pad\": \"\"}\n";
  return "{\"pad\": \"" + std::string(size - frame.size(), 'x') + "\"}\n";
}

// A log of exactly `size` bytes made of short lines, as a real log is.
std::string log_of_size(std::size_t size) {
  std::string log;
  while (size - log.size() >= 2000) log += padded_line(1000);
  return log + padded_line(size - log.size());
}

class ReportExportTest : public DiagnosticsTest {
 protected:
  std::string elevated_text() const {
    const std::optional<bool> value = elevated();
    return value ? (*value ? "true" : "false") : "null";
  }
};

TEST_F(ReportExportTest, ExportWritesTheAllowedMembersInOrderWithReSanitisedDiskCopies) {
  const fs::path logs = root() / "app" / "logs";
  // The parent's log as another process wrote it: mixed line ends and the
  // profile in clear, which the copy sanitises again.
  write_file(logs / (PARENT + ".jsonl"),
             "{\"event\": \"session.started\", \"path\": \"C:\\\\Users\\\\Name\\\\Desktop\"}\r\n"
             "{\"event\": \"elevation.started\", \"n\": 1}\r"
             "{\"event\": \"x\", \"list\": [\"c:/users/name/a\", 2.5, null]}\n");
  auto session = start_in(logs, PARENT);
  write_file(logs / (session->id() + ".previous.jsonl"),
             "{\"event\": \"download\", \"url\": \"https://site/a?token=secret\"}");
  session->record("demo.event", {{"n", 1}});
  const fs::path destination = root() / "out" / "nested" / "report.zip";

  EXPECT_EQ(session->export_report(destination), destination);

  const Archive archive = read_report(destination);
  EXPECT_THAT(archive.names, ElementsAreArray(REPORT_FILES));
  EXPECT_EQ(archive.files.at("summary.json"),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"product\": \"olva-ukr\",\n"
            "  \"session_id\": \"" +
                session->id() +
                "\",\n"
                "  \"installer_version\": \"0.3.5\",\n"
                "  \"parent_session\": \"" +
                PARENT +
                "\",\n"
                "  \"elevated\": " +
                elevated_text() +
                ",\n"
                "  \"last_error\": null,\n"
                "  \"memory_events_dropped\": 0\n"
                "}");
  // The ring already holds the export request.
  const std::vector<Json> ring = session->events();
  EXPECT_EQ(ring.back()["event"], "report.export_requested");
  EXPECT_EQ(archive.files.at("session.jsonl"), jsonl_of(ring));
  EXPECT_EQ(archive.files.at("session-disk.jsonl"), files::read_bytes(*session->log()));
  EXPECT_EQ(archive.files.at("session-previous.jsonl"),
            "{\"event\": \"download\", \"url\": \"https://site/a?<redacted>\"}\n");
  EXPECT_EQ(archive.files.at("before-elevation.jsonl"),
            "{\"event\": \"session.started\", \"path\": \"%USERPROFILE%\\\\Desktop\"}\n"
            "{\"event\": \"elevation.started\", \"n\": 1}\n"
            "{\"event\": \"x\", \"list\": [\"%USERPROFILE%/a\", 2.5, null]}\n");
  EXPECT_EQ(archive.files.at("README-UK.txt"), README);
  EXPECT_THAT(temporary_files_in(destination.parent_path()), IsEmpty());
}

TEST_F(ReportExportTest, WithoutADiskLogTheReportHoldsTheRingTheLastErrorAndTheDropCount) {
  const fs::path blocker = root() / "blocker";
  write_file(blocker, "not a folder");
  auto session = start("0.3.5", std::vector<fs::path>{blocker / "logs"}, PARENT);
  for (std::size_t n = 0; n < RING_SIZE; ++n) session->record("tick", {{"n", n}});
  session->failure(ValidationError("broken C:\\Users\\Name\\x"));
  ASSERT_EQ(session->log(), std::nullopt);

  const Archive archive = read_report(session->export_report(root() / "report.zip"));

  EXPECT_THAT(archive.names, ElementsAre("summary.json", "session.jsonl", "README-UK.txt"));
  const Json summary = json::parse(archive.files.at("summary.json"));
  EXPECT_EQ(summary["parent_session"], PARENT);
  EXPECT_EQ(summary["last_error"], *session->last_error());
  EXPECT_EQ(summary["last_error"]["errors"][0]["message"], "broken %USERPROFILE%\\x");
  EXPECT_EQ(summary["memory_events_dropped"], session->dropped_events());
  EXPECT_EQ(session->dropped_events(), 3u);  // started, tick 0, tick 1
  EXPECT_EQ(archive.files.at("session.jsonl"), jsonl_of(session->events()));
}

TEST_F(ReportExportTest, DiskCopiesThatCannotBeVouchedForAreLeftOutSilently) {
  const fs::path outside = root() / "outside.jsonl";
  write_file(outside, "{\"event\": \"elsewhere\"}\n");
  struct Case {
    const char* name;
    std::function<void(const fs::path& parent_log)> make;
    std::optional<std::string> member;  // the copy, or nothing when left out
  };
  const std::vector<Case> cases = {
      {"a line that is not JSON",
       [](const fs::path& p) { write_file(p, "{\"event\": \"a\"}\nnot json\n"); }, std::nullopt},
      {"an empty line", [](const fs::path& p) { write_file(p, "{}\n\n{}\n"); }, std::nullopt},
      {"invalid UTF-8", [](const fs::path& p) { write_file(p, "{\"event\": \"\xff\"}\n"); },
       std::nullopt},
      {"missing", [](const fs::path&) {}, std::nullopt},
      {"a symbolic link to a valid log",
       [&](const fs::path& p) {
         fs::create_directories(p.parent_path());
         fs::create_symlink(outside, p);
       },
       std::nullopt},
      {"one byte over the limit",
       [](const fs::path& p) { write_file(p, log_of_size(MAX_COPIED_LOG_BYTES + 1)); },
       std::nullopt},
      {"exactly at the limit",
       [](const fs::path& p) { write_file(p, log_of_size(MAX_COPIED_LOG_BYTES)); },
       log_of_size(MAX_COPIED_LOG_BYTES)},
      {"texts longer than the log keeps are cut again",
       [](const fs::path& p) { write_file(p, padded_line(TEXT_CUT + 100)); },
       "{\"pad\": \"" + std::string(TEXT_CUT, 'x') + "\"}\n"},
      {"empty", [](const fs::path& p) { write_file(p, ""); }, "\n"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path logs = root() / ("logs-" + std::to_string(i));
    c.make(logs / (PARENT + ".jsonl"));
    auto session = start_in(logs, PARENT);

    const Archive archive = read_report(session->export_report(root() / "reports" / "r.zip"));

    if (c.member) {
      EXPECT_THAT(archive.names, ElementsAre("summary.json", "session.jsonl", "session-disk.jsonl",
                                             "before-elevation.jsonl", "README-UK.txt"));
      EXPECT_EQ(archive.files.at("before-elevation.jsonl"), *c.member);
    } else {
      EXPECT_THAT(archive.names, ElementsAre("summary.json", "session.jsonl", "session-disk.jsonl",
                                             "README-UK.txt"));
    }
    EXPECT_EQ(archive.files.at("session-disk.jsonl"), files::read_bytes(*session->log()));
  }
  EXPECT_EQ(files::read_bytes(outside), "{\"event\": \"elsewhere\"}\n");
}

TEST_F(ReportExportTest, TheArchiveShowsOneMomentWhileOtherThreadsRecord) {
  auto session = start_in(root() / "logs");
  std::atomic<bool> stop = false;
  std::thread recorder([&] {
    for (int n = 0; !stop; ++n) session->record("tick", {{"n", n}});
  });
  Archive archive;
  for (int attempt = 0; attempt < 5; ++attempt) {
    archive = read_report(session->export_report(root() / "report.zip"));
  }
  stop = true;
  recorder.join();

  // The ring and the disk log were copied under the same lock, so both end
  // with the same entry.
  const std::string& ring = archive.files.at("session.jsonl");
  const std::string& disk = archive.files.at("session-disk.jsonl");
  ASSERT_TRUE(ring.ends_with("\n") && disk.ends_with("\n"));
  auto last_line = [](const std::string& text) {
    return text.substr(text.rfind('\n', text.size() - 2) + 1);
  };
  EXPECT_EQ(last_line(ring), last_line(disk));
}

TEST_F(ReportExportTest, ExportReplacesTheDestinationAndNeverLeavesItsTemporaryFile) {
  auto session = start_in(root() / "logs");
  const fs::path out = root() / "out";

  write_file(out / "report.zip", "an older file");
  session->export_report(out / "report.zip");
  EXPECT_THAT(read_report(out / "report.zip").names,
              ElementsAre("summary.json", "session.jsonl", "session-disk.jsonl", "README-UK.txt"));

  // A folder in the way: the replacement fails, and nothing is left over.
  write_file(out / "taken.zip" / "inside.txt", "kept");
  EXPECT_THROW(session->export_report(out / "taken.zip"), OsError);
  EXPECT_EQ(files::read_bytes(out / "taken.zip" / "inside.txt"), "kept");
  EXPECT_THAT(temporary_files_in(out), IsEmpty());

  // A file where the folder should be.
  EXPECT_TRUE(test::fails_containing<OsError>(
      [&] { session->export_report(out / "report.zip" / "sub" / "r.zip"); },
      files::path_text(out / "report.zip")));
}

TEST_F(ReportExportTest, AutoReportGoesBesideTheLogsThenToTheTemporaryFolder) {
  ScopedEnv tmp("TMPDIR");
  tmp.set(files::path_text(root() / "tmp"));
  fs::create_directories(root() / "tmp");
  auto session = start_in(root() / "app" / "logs");
  const std::string name = "OLVA-ZUD-report-" + session->id() + ".zip";
  auto requests = [](const Archive& archive) {
    const std::string& ring = archive.files.at("session.jsonl");
    std::size_t count = 0;
    for (std::size_t at = ring.find("report.export_requested"); at != std::string::npos;
         at = ring.find("report.export_requested", at + 1)) {
      ++count;
    }
    return count;
  };

  // Beside the log folder; a second report of the run replaces the first.
  const fs::path beside = root() / "app" / "reports" / name;
  EXPECT_EQ(session->auto_report(), beside);
  EXPECT_EQ(session->auto_report(), beside);
  EXPECT_EQ(requests(read_report(beside)), 2u);
  EXPECT_THAT(temporary_files_in(beside.parent_path()), IsEmpty());

  // That folder unusable: the temporary folder.
  fs::remove_all(root() / "app" / "reports");
  write_file(root() / "app" / "reports", "blocked");
  const fs::path own_temporary = root() / "tmp" / ("OLVA-ZUD-" + std::to_string(::geteuid()));
  const fs::path fallback = own_temporary / "reports" / name;
  EXPECT_EQ(session->auto_report(), fallback);
  // The failed attempt stopped at its folder, before recording a request.
  EXPECT_EQ(requests(read_report(fallback)), 3u);

  // Both unusable: the temporary folder's error is the one thrown.
  fs::remove_all(own_temporary);
  write_file(own_temporary, "blocked");
  EXPECT_TRUE(test::fails_containing<OsError>([&] { session->auto_report(); },
                                              files::path_text(own_temporary)));

  // Without a disk log only the temporary folder is tried.
  fs::remove(own_temporary);
  auto memory_only = start("0.3.5", std::vector<fs::path>{root() / "app" / "reports" / "x"});
  ASSERT_EQ(memory_only->log(), std::nullopt);
  EXPECT_EQ(memory_only->auto_report(),
            own_temporary / "reports" / ("OLVA-ZUD-report-" + memory_only->id() + ".zip"));
}

}  // namespace
}  // namespace olva::desktop_diagnostics::testing
