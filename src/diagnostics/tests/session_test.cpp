// The session's life: start, the ring, the disk log with its rotation and
// failure modes, pruning of old logs, and the space check.
#include <gmock/gmock.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>

#include "base/errors.h"
#include "diagnostics/tests/diagnostics_fixture.h"
#include "platform/platform.h"

namespace olva::desktop_diagnostics::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class SessionTest : public DiagnosticsTest {};

TEST_F(SessionTest, StartWritesSessionStartedAsFirstEntryInMemoryAndOnDisk) {
  using namespace std::chrono;
  // The fixed clock makes the id and the time predictable: 31 January 2025, 09:15:02 plus 123456
  // microseconds gives the id prefix 20250131-091502 and the time text ending in 02.123456+00:00.
  // The twelve hex digits after the prefix do not come from this time, so they are matched by
  // pattern alone.
  set_clock_for_tests(
      [] { return sys_days{year{2025} / 1 / 31} + 9h + 15min + 2s + microseconds(123456); });
  const fs::path logs = root() / "new" / "logs";  // missing parents are created
  const std::string parent = "20250130-080000-0123456789ab";

  auto session = start_in(logs, parent);

  EXPECT_EQ(current(), session);
  EXPECT_THAT(session->id(), MatchesRegex("20250131-091502-[0-9a-f]{12}"));
  EXPECT_EQ(session->parent(), parent);
  // ASSERT, because the log path is dereferenced further down and an empty optional must end the
  // test here.
  ASSERT_EQ(session->log(), logs / (session->id() + ".jsonl"));

  const std::vector<Json> events = session->events();
  ASSERT_EQ(events.size(), 1u);
  const Json& started = events[0];
  // ElementsAre compares in order, so this pins the sequence of the keys as well as their
  // presence; a new or moved key fails here.
  EXPECT_THAT(keys_of(started),
              ElementsAre("time_utc", "event", "version", "session_id", "parent_session", "windows",
                          "runtime", "architecture", "frozen", "elevated", "executable", "log_path",
                          "log_fallback_errors"));
  EXPECT_EQ(started["time_utc"], "2025-01-31T09:15:02.123456+00:00");
  EXPECT_EQ(started["event"], "session.started");
  EXPECT_EQ(started["version"], "0.3.5");
  EXPECT_EQ(started["session_id"], session->id());
  EXPECT_EQ(started["parent_session"], parent);
  for (const char* key : {"windows", "runtime", "architecture"}) {
    EXPECT_TRUE(started[key].is_string() && !started[key].get<std::string>().empty()) << key;
  }
  EXPECT_EQ(started["frozen"], false);
  EXPECT_EQ(started["elevated"], false);
  EXPECT_EQ(started["executable"], files::path_text(platform::executable_path()));
  EXPECT_EQ(started["log_path"], files::path_text(*session->log()));
  EXPECT_EQ(started["log_fallback_errors"], Json::array());

  // The disk holds the same entry, written by the one-line writer with an LF.
  EXPECT_EQ(files::read_bytes(*session->log()), json::line(started) + "\n");
}

TEST_F(SessionTest, OnlyAWholeLowercaseSessionIdIsAParent) {
  const std::string valid = "20250131-091502-0123456789ab";
  EXPECT_TRUE(matches_session_pattern(valid));
  // The bad values are, in turn, an empty text, uppercase hex, a leading space, a trailing line
  // feed, 27 of the 28 characters, a letter in the date and an underscore as separator. The line
  // feed case shows that the whole text has to match, not just its beginning.
  for (const std::string& invalid :
       {std::string(), std::string("20250131-091502-0123456789AB"), " " + valid, valid + "\n",
        valid.substr(0, 27), std::string("2025013a-091502-0123456789ab"),
        std::string("20250131_091502-0123456789ab")}) {
    EXPECT_FALSE(matches_session_pattern(invalid)) << invalid;
    // A bad parent does not stop the session from starting; it is dropped, and the first entry
    // carries null in its place.
    auto session = start_in(root() / "logs", invalid);
    EXPECT_EQ(session->parent(), std::nullopt) << invalid;
    EXPECT_TRUE(session->events().at(0)["parent_session"].is_null()) << invalid;
  }
}

TEST_F(SessionTest, StandardFoldersAreTheAppDataFolderThenThePrivateTemporaryFolder) {
  ScopedEnv local("LOCALAPPDATA");
  ScopedEnv data("XDG_DATA_HOME");
  ScopedEnv tmp("TMPDIR");
  tmp.set(files::path_text(root() / "tmp"));
  fs::create_directories(root() / "tmp");
  // The folder name ends in the effective user id, so user 1000 gets a folder ending in -1000, and
  // two users who share one temporary folder do not meet in it.
  const fs::path own_temporary = root() / "tmp" / ("OLVA-ZUD-" + std::to_string(::geteuid()));

  local.set(files::path_text(root() / "local"));
  auto first = start("0.3.5");
  EXPECT_EQ(first->log(), root() / "local" / "OLVA-ZUD" / "logs" / (first->id() + ".jsonl"));

  // An empty LOCALAPPDATA is no candidate at all: the next data folder is.
  local.set("");
  data.set(files::path_text(root() / "data"));
  auto second = start("0.3.5");
  EXPECT_EQ(second->log(), root() / "data" / "OLVA-ZUD" / "logs" / (second->id() + ".jsonl"));
  // Passing over an empty variable is not a failure, so it leaves no entry among the fallback
  // errors.
  EXPECT_EQ(second->events().at(0)["log_fallback_errors"], Json::array());

  // A data folder that cannot hold folders falls back to the user's own
  // temporary folder, with the reason.
  std::ofstream(root() / "blocker") << "x";
  // XDG_DATA_HOME still names a usable folder here, yet the log goes to the temporary folder with
  // a single error. A LOCALAPPDATA that is set therefore takes the place of the other data folder
  // even when it turns out to be unusable.
  local.set(files::path_text(root() / "blocker"));
  auto third = start("0.3.5");
  EXPECT_EQ(third->log(), own_temporary / "logs" / (third->id() + ".jsonl"));
  const Json errors = third->events().at(0)["log_fallback_errors"];
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0].get<std::string>(), HasSubstr(files::path_text(root() / "blocker")));
  // The mask leaves just the nine permission bits, which must be 0700: nobody but the owner may
  // enter the folder.
  EXPECT_EQ(fs::status(own_temporary).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(SessionTest, WithoutAnyUsableFolderEveryHookStillRecordsInMemory) {
  const fs::path blocker = root() / "blocker";
  std::ofstream(blocker) << "not a folder";

  // Both candidates lie below a regular file, so neither folder can be created. The two reasons
  // are expected in the order in which the candidates were given.
  auto session = start("0.3.5", std::vector<fs::path>{blocker / "a", blocker / "b"});

  EXPECT_EQ(session->log(), std::nullopt);
  const Json started = session->events().at(0);
  EXPECT_TRUE(started["log_path"].is_null());
  ASSERT_EQ(started["log_fallback_errors"].size(), 2u);
  EXPECT_THAT(started["log_fallback_errors"][0].get<std::string>(),
              HasSubstr(files::path_text(blocker / "a")));
  EXPECT_THAT(started["log_fallback_errors"][1].get<std::string>(),
              HasSubstr(files::path_text(blocker / "b")));

  // The hooks are free functions that find the running session by themselves. Four calls give five
  // entries, because phase records its start and its completion, and phase also passes on the
  // value of the function it ran.
  event("demo.event", {{"n", 1}});
  failure(ValidationError("broken"));
  const int result = phase("demo.phase", [] { return 7; });
  storage(root());
  EXPECT_EQ(result, 7);
  EXPECT_THAT(names_since(*session, 1),
              ElementsAre("demo.event", "operation.failed", "demo.phase.started",
                          "demo.phase.completed", "storage.checked"));
  // The last error is still the one from failure(); the phase and the storage check that succeeded
  // after it do not clear it.
  ASSERT_TRUE(session->last_error());
  EXPECT_EQ((*session->last_error())["errors"][0]["message"], "broken");
  EXPECT_EQ(files::read_bytes(blocker), "not a folder");
}

TEST_F(SessionTest, RingKeepsTheLast2000EntriesWhileTheDiskKeepsEverything) {
  auto session = start_in(root() / "logs");
  // With "session.started" this makes 2001 entries for a ring of 2000, so exactly one is dropped,
  // the oldest.
  for (int n = 0; n < 2000; ++n) session->record("tick", {{"n", n}});

  const std::vector<Json> events = session->events();
  ASSERT_EQ(events.size(), RING_SIZE);
  EXPECT_EQ(session->dropped_events(), 1u);
  EXPECT_EQ(events.front()["n"], 0);  // "session.started" was pushed out
  EXPECT_EQ(events.back()["n"], 1999);

  const std::vector<Json> disk = read_log(*session->log());
  ASSERT_EQ(disk.size(), 2001u);
  EXPECT_EQ(disk.front()["event"], "session.started");
  // The newest entry is the same in both places, so nothing is lost or changed between the ring
  // and the file.
  EXPECT_EQ(disk.back(), events.back());
}

TEST_F(SessionTest, LogIsRotatedOnceItReachesMaxLogBytes) {
  struct Case {
    std::uintmax_t size;
    bool rotated;
  };
  // The two sizes sit on either side of the limit: one byte below it the log is appended to,
  // exactly at it the log is rotated. The size is looked at before the new line is written, so a
  // log can end up longer than the limit by part of one line.
  for (const Case& c : {Case{MAX_LOG_BYTES - 1, false}, Case{MAX_LOG_BYTES, true}}) {
    SCOPED_TRACE(c.size);
    auto session = start_in(root() / ("logs-" + std::to_string(c.size)));
    const fs::path log = *session->log();
    const fs::path previous = log.parent_path() / (session->id() + ".previous.jsonl");
    // Growing the file fills it with zero bytes, which are not JSON lines. That is why the log is
    // parsed only in the rotated case, where it has begun anew.
    fs::resize_file(log, c.size);
    // An earlier rotated part is already there, to show that a rotation replaces it rather than
    // appending to it or failing.
    std::ofstream(previous) << "older part\n";

    session->record("after.check");

    EXPECT_EQ(session->log(), log);
    if (c.rotated) {
      // The full log has become the previous part, byte for byte in size, and the older text is
      // gone.
      EXPECT_EQ(fs::file_size(previous), MAX_LOG_BYTES);
      const std::vector<Json> lines = read_log(log);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0]["event"], "after.check");
    } else {
      EXPECT_EQ(files::read_bytes(previous), "older part\n");
      // The added 1 is the line feed after the entry.
      EXPECT_EQ(fs::file_size(log), c.size + json::line(session->events().back()).size() + 1);
    }
  }
}

TEST_F(SessionTest, DeletedLogStopsDiskLoggingForGoodButNotMemory) {
  auto session = start_in(root() / "logs");
  const fs::path log = *session->log();
  fs::remove(log);

  session->record("first.after.delete");
  // The second entry shows that the loss is lasting: the file is not created again by a later
  // record.
  session->record("second.after.delete");

  EXPECT_EQ(session->log(), std::nullopt);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_THAT(names_since(*session, 1), ElementsAre("first.after.delete", "second.after.delete"));
}

TEST_F(SessionTest, PruningKeepsTheNewest40AndSparesOwnAndParentLogs) {
  // 44 older logs and one older ".previous" part, the newest first; the
  // parent (index 43) owns the two oldest files.
  auto id_of = [](int i) {
    // The six decimal digits are also valid lowercase hex, so with "abcdef" they form the twelve
    // digits of an id: 43 gives 20240101-000000-abcdef000043. That is 28 characters and the
    // closing zero, which fit into 32.
    char text[32];
    std::snprintf(text, sizeof text, "20240101-000000-abcdef%06d", i);
    return std::string(text);
  };
  const std::string parent = id_of(43);
  struct Case {
    std::string parent;
    std::set<std::string> deleted;
  };
  const std::string p = parent + ".jsonl";
  const std::string pp = parent + ".previous.jsonl";
  // The session's own new log takes one of the 40 places, so indices 0 to 38 fill the rest and 39
  // to 42 go. Index 43 and its previous part are too old as well and survive only as the parent's.
  const std::vector<Case> cases = {
      {parent,
       {id_of(39) + ".jsonl", id_of(40) + ".jsonl", id_of(41) + ".jsonl", id_of(42) + ".jsonl"}},
      // A cut-off id is no parent, so it protects nothing.
      {parent.substr(0, 27),
       {id_of(39) + ".jsonl", id_of(40) + ".jsonl", id_of(41) + ".jsonl", id_of(42) + ".jsonl", p,
        pp}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parent);
    // The lengths 28 and 27 give each case a folder of its own.
    const fs::path logs = root() / ("prune-" + std::to_string(c.parent.size()));
    fs::create_directories(logs);
    const auto now = fs::file_time_type::clock::now();
    std::vector<std::string> names;
    for (int i = 0; i < 44; ++i) names.push_back(id_of(i) + ".jsonl");
    names.push_back(pp);
    // These names are no session logs: another extension, uppercase hex, and a letter before the
    // id. They are made older than all the logs and must still be there afterwards.
    const std::vector<std::string> unrelated = {"notes.txt", "20240101-000000-ABCDEF000001.jsonl",
                                                "x20240101-000000-abcdef000001.jsonl"};
    for (std::size_t i = 0; i < names.size() + unrelated.size(); ++i) {
      const std::string& name = i < names.size() ? names[i] : unrelated[i - names.size()];
      std::ofstream(logs / name) << "{}\n";
      // Index 0 is one hour old, index 43 is 44 hours old and the previous part 45. The names rise
      // while the ages grow, so pruning by name would keep the wrong files.
      fs::last_write_time(logs / name, now - std::chrono::hours(1 + i));
    }

    auto session = start_in(logs, c.parent);

    std::set<std::string> present;
    for (const auto& entry : fs::directory_iterator(logs)) {
      present.insert(files::path_text(entry.path().filename()));
    }
    std::set<std::string> expected(names.begin(), names.end());
    expected.insert(unrelated.begin(), unrelated.end());
    expected.insert(session->id() + ".jsonl");
    for (const std::string& name : c.deleted) expected.erase(name);
    // Comparing whole sets reports both a file deleted wrongly and one kept wrongly, whatever
    // order the folder is listed in.
    EXPECT_EQ(present, expected);
  }
}

TEST_F(SessionTest, StorageRecordsTheVolumeOrTheFailure) {
  auto session = start_in(root() / "logs");

  storage(root());
  const Json checked = session->events().back();
  EXPECT_EQ(checked["event"], "storage.checked");
  EXPECT_THAT(keys_of(checked),
              ElementsAre("time_utc", "event", "path", "free_bytes", "total_bytes"));
  EXPECT_EQ(checked["path"], files::path_text(root()));
  // The figures depend on the machine, so only their relation is checked: some total, and no more
  // free than that.
  EXPECT_GT(checked["total_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_LE(checked["free_bytes"].get<std::uint64_t>(),
            checked["total_bytes"].get<std::uint64_t>());

  // The failure is recorded and not thrown. Error number 2 is ENOENT, and the entry names the path
  // that was asked for.
  storage(root() / "missing");
  const Json unavailable = session->events().back();
  EXPECT_EQ(unavailable["event"], "storage.unavailable");
  EXPECT_EQ(unavailable["errors"][0]["type"], "OsError");
  EXPECT_EQ(unavailable["errors"][0]["errno"], 2);
  EXPECT_EQ(unavailable["errors"][0]["filename"], files::path_text(root() / "missing"));
}

}  // namespace
}  // namespace olva::desktop_diagnostics::testing
