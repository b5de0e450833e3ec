/*
 * Exercises the desktop feedback client: its settings and consent, the outbox of JSON records, the
 * background sender and the question history kept for each target folder. An operation record
 * passes through queue, answer or finish into one outbox file per event, and the sender deletes
 * that file once the send succeeds. Tests swap in senders that fail, record or block, while the
 * StatisticsSite tests post over HTTPS to a local fake. Sending runs on its own thread, so a test
 * waits for that thread or holds the client's lock before it judges the outbox. The clock and the
 * event URL are overrides that outlast a call, so helper objects take them back when a test ends.
 */
#include "desktop/desktop_feedback.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/hashing.h"
#include "base/http.h"
#include "base/timestamp.h"
#include "support/expect_error.h"
#include "support/fake_site.h"
#include "support/fake_statistics_site.h"
#include "support/scoped_environment.h"
#include "support/temp_folder.h"

namespace olva::desktop_feedback {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempFolder;

// The expected record text in the Queue test spells this value out again, so the two have to
// change together.
const std::string VERSION = "0.3.5";
// The event ids below are derived from this value, so changing it means working them out again. It
// also serves as the default operation in the helpers.
const std::string OPERATION_ID = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
const std::string INSTALLER_ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string PACKAGE_ID = "0123456789abcdef0123";
const std::string NEW_PACKAGE_ID = "fedcba9876543210fedc";
// Name-based ids of OPERATION_ID's events, as any UUID library makes them.
const std::string STARTED_ID = "fb01d11d-6f07-5ad3-b981-f0f069c742d7";
// Written out rather than computed with Uuid::v5, so a change in how ids are derived fails the
// tests instead of moving both sides of the comparison at once.
const std::string PROBLEM_ID = "dd115080-72ae-57b8-a6ef-bc2a10319ed1";
const std::string REASON_ID = "f652f7c6-52c8-52a7-a58c-86cf468bca83";

// The time of day is 09:15:02.123456 UTC, not midday. The microseconds are there so that stamps
// must show all six decimals, as in 09:15:02.123456+00:00.
const TimePoint NOON =
    std::chrono::sys_days{std::chrono::year{2025} / 1 / 31} + 9h + 15min + 2s + 123456us;

// A sender that never reaches the site: records stay in the outbox.
void offline(const Json&) {
  throw OsError("Could not resolve host");
}

// The clock stands still at a chosen time for as long as this lives.
class FixedClock {
 public:
  explicit FixedClock(TimePoint time) { set(time); }
  // Without this the chosen time would leak into the tests that run later in the same process.
  ~FixedClock() { set_clock_for_tests({}); }
  void set(TimePoint time) {
    // The time is captured by value, because the function is called long after set has returned
    // and its parameter is gone.
    set_clock_for_tests([time] { return time; });
  }
};

// Waits for the client's sender thread so that nothing runs past the test.
class Settled {
 public:
  // Only a reference is kept, so declare this after the client: locals are destroyed in reverse
  // order, and the wait then happens while the client still exists.
  explicit Settled(FeedbackClient& client) : client_(client) {}
  ~Settled() { EXPECT_TRUE(client_.wait_for_sender(20s)); }

 private:
  FeedbackClient& client_;
};

// The same five keys in the same order as begin produces. The order matters, since several tests
// compare dumped text. The package id is a Json value so that a test can pass null.
Json operation_record(const std::string& id = OPERATION_ID, const Json& package_id = PACKAGE_ID) {
  return Json{{"installer_id", INSTALLER_ID},
              {"operation_id", id},
              {"action", "install"},
              {"sw_version", "32.5.0.48"},
              {"package_id", package_id}};
}

// Builds what begin reads: the chosen pack sits at the top level, the installed one inside
// "state". The fixed "action" here differs from what most callers pass to begin, and the record is
// expected to carry the action given to begin.
Json inspection(const Json& chosen, const Json& installed) {
  Json result{{"target", "/opt/sw/lang/english"},
              {"version", "32.5.0.48"},
              {"state", {{"status", "installed"}, {"package_id", installed}}},
              {"action", "update"},
              {"package", nullptr},
              {"can_restore", true}};
  // A null choice leaves the key out altogether, so begin also meets an inspection without
  // "package_id". An empty string, in contrast, is stored as it is.
  if (!chosen.is_null()) result["package_id"] = chosen;
  return result;
}

std::string text_of(const fs::path& path) {
  return files::read_bytes(path);
}
Json json_of(const fs::path& path) {
  return json::parse(files::read_bytes(path));
}

// Keeps the order in which pending lists the files. Tests compare the result with sorted lists, so
// they rely on pending going by file name.
std::vector<std::string> names(const FeedbackClient& client) {
  std::vector<std::string> out;
  for (const fs::path& path : client.pending()) out.push_back(path.filename().string());
  return out;
}

fs::path outbox_file(const FeedbackClient& client, const std::string& event_id) {
  return client.folder() / "outbox" / (event_id + ".json");
}

// The operation's UUID is the namespace and the event type is the name, so one operation and one
// type give the same id every time. That is why a repeated event lands on the same file. The
// operation must be a valid UUID, because the parse result is dereferenced unchecked.
std::string event_id(const std::string& type, const std::string& operation = OPERATION_ID) {
  return Uuid::v5(*Uuid::parse(operation), type).str();
}

// Puts a record straight into the outbox, as an earlier run left it.
void put(const fs::path& folder, const std::string& name, const Json& stamp,
         bool explicit_event = false) {
  // Plain writes: hundreds of records forced to disk one by one take long.
  fs::create_directories(folder / "outbox");
  // The id is the file name without its last five characters, ".json": "0007.json" gives "0007".
  // The stamp is plain Json so that a test can store a number where a time belongs. The temporary
  // stream closes at the end of the statement, so the record is complete when put returns.
  std::ofstream(folder / "outbox" / name, std::ios::binary) << json::line(Json{
      {"explicit", explicit_event},
      {"payload", {{"event_id", name.substr(0, name.size() - 5)}, {"occurred_at_utc", stamp}}}});
}

// A sender that holds every send until the test opens it, and tells the
// test how many sends have started and how many ran at once.
class Gate {
 public:
  // Runs on whichever thread sends. It notes the payload and the thread on entry, wakes the test,
  // then blocks until open is called, so an entry in sent_ means that a send has started, not that
  // it has finished.
  void send(const Json& payload) {
    std::unique_lock guard(lock_);
    ++active_;
    most_active_ = std::max(most_active_, active_);
    sent_.push_back(payload);
    threads_.push_back(std::this_thread::get_id());
    changed_.notify_all();
    // Waiting releases the lock, so a second send could enter and raise active_ to 2. Without
    // that, most_active_ could not reveal sends that overlap. Once the gate is open the condition
    // holds at once and later sends pass straight through.
    changed_.wait(guard, [this] { return open_; });
    --active_;
  }
  Sender sender(const std::shared_ptr<Gate>& self) {
    // The function owns a share of the gate, because the sender thread may still be inside send
    // after the test's own client is gone.
    return [self](const Json& payload) { self->send(payload); };
  }
  bool wait_for_sends(std::size_t count) {
    std::unique_lock guard(lock_);
    // The time limit turns a send that never starts into a failed check instead of a test that
    // hangs.
    return changed_.wait_for(guard, 20s, [&] { return sent_.size() >= count; });
  }
  void open() {
    {
      // The flag changes under the lock, so a send that has just found the gate closed cannot miss
      // the wake-up. The gate is never closed again.
      std::lock_guard guard(lock_);
      open_ = true;
    }
    changed_.notify_all();
  }
  std::vector<Json> sent() const {
    std::lock_guard guard(lock_);
    return sent_;
  }
  int most_active() const {
    std::lock_guard guard(lock_);
    return most_active_;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard guard(lock_);
    return threads_;
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
  int active_ = 0;
  int most_active_ = 0;
  std::vector<Json> sent_;
  std::vector<std::thread::id> threads_;
};

// Opens the gate when the test ends, however it ends.
struct OpenAtEnd {
  // A failed ASSERT leaves the test early, and a sender still blocked in the gate would then wait
  // for ever. Sharing ownership keeps the gate alive until it has been opened.
  std::shared_ptr<Gate> gate;
  ~OpenAtEnd() { gate->open(); }
};

// A sender that records every payload (thread-safe) and succeeds.
class Recorder {
 public:
  Sender sender() {
    // Captures a bare pointer to the recorder, so the recorder must be declared before the client
    // and must outlive any send still running.
    return [this](const Json& payload) {
      std::lock_guard guard(lock_);
      sent_.push_back(payload);
    };
  }
  std::vector<Json> sent() const {
    std::lock_guard guard(lock_);
    return sent_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<Json> sent_;
};

// ---- Files ----------------------------------------------------------------

TEST(WriteJson, WritesOneLineThroughAReplacement) {
  TempFolder temp;
  // Neither "a" nor "b" exists yet, so this also checks that write_json creates missing parent
  // folders.
  const fs::path file = temp / "a" / "b" / "settings.json";
  // The keys are deliberately out of alphabetical order and one value is not ASCII: the text must
  // keep the insertion order, leave the letter unescaped and end without a line break.
  write_json(file, Json{{"z", "ї"}, {"a", {1, 2}}, {"n", nullptr}});
  EXPECT_EQ(text_of(file), R"({"z": "ї", "a": [1, 2], "n": null})");
  write_json(file, Json{{"k", true}});
  EXPECT_EQ(text_of(file), R"({"k": true})");
  // Nothing but the file itself is left in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  // A plain file stands where a folder is needed. The failure must reach the caller as OsError,
  // since the client has to know that it cannot store anything.
  files::write_atomic(temp / "plain", "x");
  EXPECT_THROW(write_json(temp / "plain" / "below.json", Json::object()), OsError);
}

TEST(ReadJson, AnyProblemGivesTheDefault) {
  TempFolder temp;
  const Json fallback{{"default", 1}};
  // Fills up with spaces after a complete object. Trailing spaces are valid JSON, so the texts of
  // 65536 and 65537 bytes differ only in size, and the limit alone decides between them.
  auto padded = [](std::size_t size) {
    std::string text = R"({"a": 1})";
    text.resize(size, ' ');
    return text;
  };
  struct Case {
    std::string label;
    std::string bytes;
    bool read;
  };
  const std::vector<Case> cases{
      {"object", R"({"a": 1, "б": [true]})", true},
      {"exactly the limit", padded(65536), true},
      {"one byte over the limit", padded(65537), false},
      {"array", "[1, 2]", false},
      {"text", R"("a")", false},
      {"not JSON", "{a: 1}", false},
      {"empty", "", false},
      {"byte order mark", "\xEF\xBB\xBF{\"a\": 1}", false},
      {"invalid UTF-8", "{\"a\": \"\xC3\x28\"}", false},
  };
  // A value that parses is not enough: an array or a bare string also gives the default, because
  // callers look up keys in what they get back.
  for (const Case& c : cases) {
    const fs::path file = temp / "file.json";
    fs::remove(file);
    files::write_new_durable(file, c.bytes);
    const Json value = read_json(file, fallback);
    if (c.read) {
      EXPECT_EQ(value, json::parse(c.bytes)) << c.label;
    } else {
      EXPECT_EQ(value, fallback) << c.label;
    }
  }
  EXPECT_EQ(read_json(temp / "missing.json", fallback), fallback);
  // A folder cannot be read as a file, and like a missing file it must give the default rather
  // than an exception. With no default passed, the result is an empty object.
  EXPECT_EQ(read_json(temp.path(), fallback), fallback);
  EXPECT_EQ(read_json(temp / "missing.json"), Json::object());
}

TEST(ValidUuid, AcceptsTheStandardFormsAndGivesTheCanonicalOne) {
  for (const std::string& text : {INSTALLER_ID, std::string("0F8FAD5B-D9CB-469F-A165-70867728950E"),
                                  std::string("{0f8fad5bd9cb469fa16570867728950e}"),
                                  std::string("urn:uuid:0F8FAD5B-D9CB-469F-A165-70867728950E"),
                                  std::string("0f8fad5bd9cb469fa16570867728950e")}) {
    EXPECT_EQ(valid_uuid(text), INSTALLER_ID) << text;
  }
  // The last three are near misses of INSTALLER_ID: one digit short, one digit too many, and a "g"
  // in place of a hexadecimal digit. Parsing has to check both the exact length and each digit.
  for (const std::string& text : {std::string(), std::string("not-a-uuid"),
                                  std::string("0f8fad5b-d9cb-469f-a165-70867728950"),
                                  std::string("0f8fad5b-d9cb-469f-a165-70867728950e0"),
                                  std::string("0f8fad5g-d9cb-469f-a165-70867728950e")}) {
    EXPECT_THROW(valid_uuid(text), ValidationError) << text;
  }
}

// ---- Settings and consent ---------------------------------------------------

TEST(Settings, UnknownKeysAndTheirOrderSurviveEveryStart) {
  TempFolder temp;
  const fs::path settings = temp / "settings.json";
  files::write_new_durable(
      settings,
      R"({"theme": "dark", "enabled": "true", "installer_id": "NOT-A-UUID", "window": {"x": 1}})");
  std::string first_id;
  {
    // The two empty arguments are the installer id and the on/off choice from the command line, so
    // here the file alone decides.
    FeedbackClient client(VERSION, temp.path(), std::nullopt, std::nullopt, offline);
    EXPECT_TRUE(client.available());
    EXPECT_FALSE(client.enabled()) << "only the JSON value true enables";
    EXPECT_FALSE(client.consent_known());
    first_id = client.installer_id();
    EXPECT_EQ(valid_uuid(first_id), first_id);
    // Comparing the whole text shows that bad values are replaced in their own places: "enabled"
    // stays second, "theme" and "window" are untouched. No "consent_known" is written, because
    // nobody has made a choice yet.
    EXPECT_EQ(text_of(settings), R"({"theme": "dark", "enabled": false, "installer_id": ")" +
                                     first_id + R"(", "window": {"x": 1}})");
  }
  {
    // The stored id is kept; a choice from the command line makes the consent known.
    FeedbackClient client(VERSION, temp.path(), std::nullopt, true, offline);
    EXPECT_EQ(client.installer_id(), first_id);
    EXPECT_TRUE(client.enabled());
    EXPECT_TRUE(client.consent_known());
    // An existing key keeps its place while a new one goes to the end, so "consent_known" follows
    // "window".
    EXPECT_EQ(text_of(settings), R"({"theme": "dark", "enabled": true, "installer_id": ")" +
                                     first_id + R"(", "window": {"x": 1}, "consent_known": true})");
  }
  {
    FeedbackClient client(VERSION, temp.path(), std::nullopt, std::nullopt, offline);
    EXPECT_TRUE(client.enabled()) << "the stored true decides without a choice";
  }

  // A fresh folder: missing keys are appended in the order they are first set.
  TempFolder other;
  // A choice of false is still a choice: "consent_known" becomes true although statistics are off.
  FeedbackClient fresh(VERSION, other.path(), std::nullopt, false, offline);
  EXPECT_EQ(text_of(other / "settings.json"), R"({"consent_known": true, "installer_id": ")" +
                                                  fresh.installer_id() + R"(", "enabled": false})");
}

TEST(Settings, InstallerIdComesFromTheCommandLineOrTheFileOrIsMadeNew) {
  struct Case {
    std::string label;
    std::optional<std::string> given;
    std::optional<Json> stored;
    std::optional<std::string> expected;  // nothing: a new random id
  };
  const std::string other = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
  // An empty id on the command line counts as none, so the stored one is used. A given id that is
  // not a UUID does not fall back to the stored one; a new random id is made. A stored id in
  // another accepted form is kept, but in canonical spelling.
  const std::vector<Case> cases{
      {"stored, braces and capitals", std::nullopt, Json("{0F8FAD5B-D9CB-469F-A165-70867728950E}"),
       INSTALLER_ID},
      {"given wins", "urn:uuid:" + other, Json(INSTALLER_ID), other},
      {"empty given", "", Json(INSTALLER_ID), INSTALLER_ID},
      {"stored number", std::nullopt, Json(5), std::nullopt},
      {"stored empty", std::nullopt, Json(""), std::nullopt},
      {"given garbage", "garbage", Json(INSTALLER_ID), std::nullopt},
      {"nothing", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    TempFolder temp;
    if (c.stored) write_json(temp / "settings.json", Json{{"installer_id", *c.stored}});
    FeedbackClient client(VERSION, temp.path(), c.given, std::nullopt, offline);
    const std::string id = client.installer_id();
    if (c.expected) {
      EXPECT_EQ(id, *c.expected) << c.label;
    } else {
      // A random id has UUID version 4. The fallback value lets text that does not parse fail the
      // comparison instead of dereferencing an empty optional.
      EXPECT_EQ(Uuid::parse(id).value_or(Uuid()).version(), 4) << c.label << ": " << id;
      EXPECT_NE(id, INSTALLER_ID) << c.label;
    }
    // Whatever the source, the id in use is written back, so the next start without arguments
    // finds the same one.
    EXPECT_EQ(json_of(temp / "settings.json")["installer_id"], id) << c.label;
  }
}

TEST(Settings, DefaultFolderIsUnderLocalAppDataOrTheHomeFolder) {
  TempFolder temp;
  {
    test::ScopedEnvironment environment{{{"LOCALAPPDATA", (temp / "local").string()}}};
    EXPECT_EQ(feedback_folder(), temp / "local" / "OLVA-ZUD" / "feedback");
    // Without a folder argument the client uses the default folder, and constructing it is enough
    // to create the settings file there.
    FeedbackClient client(VERSION, std::nullopt, std::nullopt, false, offline);
    EXPECT_TRUE(fs::is_regular_file(temp / "local" / "OLVA-ZUD" / "feedback" / "settings.json"));
  }
  // The first environment was restored at the end of its block. Here LOCALAPPDATA is removed, not
  // just emptied, so the home folder has to serve.
  test::ScopedEnvironment environment{
      {{"LOCALAPPDATA", std::nullopt}, {"USERPROFILE", (temp / "home").string()}}};
  EXPECT_EQ(feedback_folder(), temp / "home" / "OLVA-ZUD" / "feedback");
}

TEST(Settings, AnUnwritableFolderMakesTheClientDoNothing) {
  TempFolder temp;
  // A file in place of the parent folder blocks the client for any user. Permission bits would not
  // do, as an administrator account can ignore them.
  files::write_atomic(temp / "file", "x");
  Recorder recorder;
  FeedbackClient client(VERSION, temp / "file" / "feedback", std::nullopt, true, recorder.sender());
  Settled settled(client);
  EXPECT_FALSE(client.available());
  EXPECT_FALSE(client.enabled());
  // begin still returns a usable record, so the installing code needs no special path when
  // feedback cannot be stored. Nothing is queued, not even an event marked explicit.
  const Json operation = client.begin("install", inspection(PACKAGE_ID, nullptr), OPERATION_ID);
  EXPECT_EQ(operation["operation_id"], OPERATION_ID);
  EXPECT_FALSE(client.queue("restore.reason", operation, true, {{"reason", "other"}}));
  EXPECT_FALSE(client.answer(temp / "target", operation, "problem"));
  EXPECT_TRUE(client.pending().empty());
  EXPECT_TRUE(recorder.sent().empty());
}

TEST(Consent, TurningStatisticsOffDeletesOnlyAutomaticRecords) {
  TempFolder temp;
  FeedbackClient client(VERSION, temp.path(), INSTALLER_ID, true, offline);
  {
    Settled settled(client);
    // Three different operations give three automatic records, as a repeated id would only replace
    // the first. With the explicit answer and the broken file that makes the five counted below.
    for (const std::string& id : {OPERATION_ID, std::string("11111111-2222-4333-8444-555555555555"),
                                  std::string("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee")}) {
      client.begin("install", inspection(PACKAGE_ID, nullptr), id);
    }
    EXPECT_TRUE(client.answer(temp / "target", operation_record(), "problem"));
  }
  // Added only after the sender thread has ended. The sender prunes, and pruning deletes
  // unreadable records, so an earlier write could vanish before the count.
  files::write_new_durable(temp / "outbox" / "broken.json", "not json");
  ASSERT_EQ(client.pending().size(), 5u);

  Settled settled(client);
  EXPECT_TRUE(client.set_enabled(false));
  EXPECT_FALSE(client.enabled());
  // The broken file goes along with the automatic records: it cannot show that the user asked for
  // it to be sent.
  EXPECT_EQ(names(client), std::vector<std::string>{PROBLEM_ID + ".json"});
  const Json settings = json_of(temp / "settings.json");
  EXPECT_EQ(settings["enabled"], false);
  EXPECT_EQ(settings["consent_known"], true);
  EXPECT_TRUE(client.consent_known());
}

TEST(Consent, WithStatisticsOffOnlyWhatTheUserSendsGoesOut) {
  TempFolder temp;
  Recorder recorder;
  FeedbackClient client(VERSION, temp.path(), INSTALLER_ID, false, recorder.sender());
  // With statistics off, begin queues nothing but still hands back the record, which the later
  // answer needs for its ids.
  const Json operation = client.begin("install", inspection(PACKAGE_ID, nullptr), OPERATION_ID);
  EXPECT_TRUE(client.pending().empty());
  EXPECT_FALSE(client.queue("operation.succeeded", operation, false, {{"result", "installed"}}));
  EXPECT_TRUE(client.pending().empty());

  // An answer is the user's own act, so it is queued and sent although statistics stay off. The
  // send happens on the sender thread, hence the wait before the recorder is read.
  EXPECT_TRUE(client.answer(temp / "target", operation, "problem"));
  ASSERT_TRUE(client.wait_for_sender(20s));
  const std::vector<Json> sent = recorder.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["event_type"], "feedback");
  EXPECT_EQ(sent[0]["event_id"], PROBLEM_ID);
  EXPECT_EQ(sent[0]["data"]["answer"], "problem");
  EXPECT_TRUE(client.pending().empty()) << "an acknowledged record is deleted";
}

TEST(Consent, ASettingThatCannotBeSavedTurnsStatisticsOff) {
  TempFolder temp;
  FeedbackClient client(VERSION, temp.path(), INSTALLER_ID, true, offline);
  Settled settled(client);
  // A folder under the name of the settings file makes every later save fail, while the outbox
  // beside it still works.
  fs::remove(temp / "settings.json");
  fs::create_directory(temp / "settings.json");
  // Statistics were on before this call and are off after it. A choice that cannot be stored would
  // be unknown at the next start, so the client falls back to sending nothing automatic.
  EXPECT_FALSE(client.set_enabled(true));
  EXPECT_FALSE(client.enabled());
  EXPECT_FALSE(client.queue("operation.started", operation_record()));
  EXPECT_TRUE(client.queue("restore.reason", operation_record(), true, {{"reason", "other"}}));
}

// ---- Events ------------------------------------------------------------------

TEST(Queue, WritesTheRecordUnderItsNameBasedId) {
  TempFolder temp;
  // Declared first and so destroyed last: the client and the wait for its sender end while the
  // clock is still fixed.
  FixedClock clock(NOON);
  FeedbackClient client(VERSION, temp.path(), INSTALLER_ID, true, offline);
  Settled settled(client);

  const Json operation = client.begin("install", inspection(PACKAGE_ID, nullptr), OPERATION_ID);
  EXPECT_EQ(operation, operation_record());
  // The sender works on the outbox from its own thread. Waiting until it has failed and stopped
  // leaves the files still for the checks.
  ASSERT_TRUE(client.wait_for_sender(20s));
  EXPECT_EQ(names(client), std::vector<std::string>{STARTED_ID + ".json"});
  // The full text pins the stored format. "explicit" stands outside "payload" because it only
  // steers this client; senders receive the payload alone.
  EXPECT_EQ(text_of(outbox_file(client, STARTED_ID)),
            R"({"explicit": false, "payload": {"schema_version": 1, "event_id": ")" + STARTED_ID +
                R"(", "event_type": "operation.started", "occurred_at_utc": )"
                R"("2025-01-31T09:15:02.123456+00:00", "app_version": "0.3.5", "data": )"
                R"({"installer_id": ")" +
                INSTALLER_ID + R"(", "operation_id": ")" + OPERATION_ID +
                R"(", "action": "install", "sw_version": "32.5.0.48", "package_id": ")" +
                PACKAGE_ID + R"("}}})");

  // The same event again replaces the waiting record; a detail named like an
  // operation key takes its place.
  clock.set(NOON + 1s);
  // "action" exists already, so its value changes where it stands, while the unknown "extra" is
  // appended. The later stamp, one second on, shows that the file was really rewritten.
  ASSERT_TRUE(
      client.queue("operation.started", operation, false, {{"extra", 1}, {"action", "update"}}));
  ASSERT_TRUE(client.wait_for_sender(20s));
  EXPECT_EQ(names(client), std::vector<std::string>{STARTED_ID + ".json"});
  const Json payload = json_of(outbox_file(client, STARTED_ID))["payload"];
  EXPECT_EQ(payload["occurred_at_utc"], "2025-01-31T09:15:03.123456+00:00");
  // Comparing dumps makes the order of the keys part of the check, not just their values.
  EXPECT_EQ(payload["data"].dump(), Json({{"installer_id", INSTALLER_ID},
                                          {"operation_id", OPERATION_ID},
                                          {"action", "update"},
                                          {"sw_version", "32.5.0.48"},
                                          {"package_id", PACKAGE_ID},
                                          {"extra", 1}})
                                        .dump());

  // The user's own words are written as they are.
  ASSERT_TRUE(client.queue("restore.reason", operation, true,
                           {{"reason", "translation"}, {"comment", "Незрозумілі терміни"}}));
  ASSERT_TRUE(client.wait_for_sender(20s));
  const std::string reason = text_of(outbox_file(client, REASON_ID));
  EXPECT_NE(reason.find(R"("reason": "translation", "comment": "Незрозумілі терміни"})"),
            std::string::npos)
      << reason;
  EXPECT_TRUE(reason.starts_with(R"({"explicit": true, )"));

  // An operation id that is no UUID cannot name an event.
  EXPECT_FALSE(client.queue("operation.started", operation_record("not-a-uuid")));
  // The started record and the reason are left. The refused call must not have written a file.
  EXPECT_EQ(client.pending().size(), 2u);
}

TEST(Queue, BeginTakesThePackThatTheActionIsAbout) {
  TempFolder temp;
  FeedbackClient client(VERSION, temp.path(), INSTALLER_ID, false, offline);
  struct Case {
    std::string action;
    Json chosen, installed, expected;
  };
  // "restore" is about the pack that is installed, the other actions about the one that was
  // chosen. With chosen NEW_PACKAGE_ID and installed PACKAGE_ID, "update" reports the new pack and
  // "restore" the old one. An empty string or a missing key becomes null, and the other pack is
  // not used in its place.
  const std::vector<Case> cases{
      {"install", PACKAGE_ID, NEW_PACKAGE_ID, PACKAGE_ID},
      {"update", NEW_PACKAGE_ID, PACKAGE_ID, NEW_PACKAGE_ID},
      {"restore", NEW_PACKAGE_ID, PACKAGE_ID, PACKAGE_ID},
      {"restore", PACKAGE_ID, "", nullptr},
      {"recover", nullptr, PACKAGE_ID, nullptr},
      {"install-file", "", PACKAGE_ID, nullptr},
  };
  for (const Case& c : cases) {
    // No id is passed here, so begin has to make a random one. That is why version 4 is expected
    // below.
    const Json record = client.begin(c.action, inspection(c.chosen, c.installed));
    EXPECT_EQ(record["action"], c.action);
    EXPECT_EQ(record["package_id"], c.expected) << c.action << " " << c.chosen;
    EXPECT_EQ(record["installer_id"], INSTALLER_ID);
    EXPECT_EQ(Uuid::parse(record["operation_id"].get<std::string>())->version(), 4);
    EXPECT_EQ(record.size(), 5u);
  }
}

TEST(Queue, FinishReportsExactlyOneOutcome) {
  TempFolder temp;
  FeedbackClient client(VERSION, temp.path(), INSTALLER_ID, true, offline);
  Settled settled(client);
  // The error carries a file name besides its two numbers. The "failed" case lists every reported
  // detail and no file name, so the exact comparison also shows that the name stays out of the
  // record.
  OsError locked("[WinError 32] in use", OsErrorInfo{32, 13, "sldresu.dll", std::nullopt});
  locked.phase = "transaction.write";
  locked.recovery = "restored";
  const std::exception_ptr error = std::make_exception_ptr(locked);

  struct Case {
    std::string label;
    std::optional<Json> result;
    std::exception_ptr error;
    bool cancelled;
    std::string type;
    Json details;  // after the operation keys
    Json package_id;
  };
  // The outcome follows from three inputs. The cancelled flag wins over an error: the last case
  // passes the same error as "failed" and gets neither its stage nor its numbers. Without either,
  // a status names the result, an empty status with "recovered" set gives "recovered", and no
  // result at all gives "clean".
  const std::vector<Case> cases{
      {"updated",
       Json{{"status", "updated"}, {"package_id", NEW_PACKAGE_ID}},
       nullptr,
       false,
       "operation.succeeded",
       {{"result", "updated"}},
       NEW_PACKAGE_ID},
      {"recovered",
       Json{{"status", ""}, {"recovered", true}},
       nullptr,
       false,
       "operation.succeeded",
       {{"result", "recovered"}},
       PACKAGE_ID},
      {"clean",
       std::nullopt,
       nullptr,
       false,
       "operation.succeeded",
       {{"result", "clean"}},
       PACKAGE_ID},
      {"failed",
       std::nullopt,
       error,
       false,
       "operation.failed",
       {{"stage", "transaction.write"},
        {"error_code", "file_locked"},
        {"winerror", 32},
        {"errno", 13},
        {"recovery", "restored"},
        {"resources_done", false}},
       PACKAGE_ID},
      {"cancelled",
       std::nullopt,
       error,
       true,
       "operation.cancelled",
       {{"stage", "elevation"}, {"error_code", "uac_cancelled"}},
       PACKAGE_ID},
  };
  for (const Case& c : cases) {
    // Empties the outbox, so that the single name expected below can only come from this case.
    for (const fs::path& file : client.pending()) fs::remove(file);
    Json operation = operation_record();
    // finish may change the record it is given: in the "updated" case the result's package id
    // replaces PACKAGE_ID, which is checked on the local copy.
    client.finish(operation, c.result, c.error, c.cancelled);
    ASSERT_TRUE(client.wait_for_sender(20s));
    EXPECT_EQ(operation["package_id"], c.package_id) << c.label;
    ASSERT_EQ(names(client), std::vector<std::string>{event_id(c.type) + ".json"}) << c.label;
    const Json record = json_of(outbox_file(client, event_id(c.type)));
    EXPECT_EQ(record["explicit"], false) << c.label;
    // Starts from the record as finish left it and adds the details in order, which yields the
    // same key order as the stored data.
    Json data = operation;
    for (const auto& [key, value] : c.details.items()) data[key] = value;
    EXPECT_EQ(record["payload"]["data"].dump(), data.dump()) << c.label;
  }

  // The window asks for an explicit result: it is sent even with statistics off.
  ASSERT_TRUE(client.set_enabled(false));
  Json operation = operation_record();
  client.finish(operation, Json{{"status", "restored"}});
  EXPECT_TRUE(client.pending().empty());
  // The flag travels inside the operation record, yet it only tells finish how to queue the event.
  // It must not show up in the data that is sent.
  operation["explicit_result"] = true;
  client.finish(operation, Json{{"status", "restored"}});
  ASSERT_TRUE(client.wait_for_sender(20s));
  const Json record = json_of(outbox_file(client, event_id("operation.succeeded")));
  EXPECT_EQ(record["explicit"], true);
  EXPECT_FALSE(record["payload"]["data"].contains("explicit_result"));
}

// Gives the caught exception as a pointer, or null when the work succeeds. Running real code
// instead of using make_exception_ptr lets a test throw from inside a handler.
std::exception_ptr thrown(const std::function<void()>& work) {
  try {
    work();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(ErrorDetails, ClassifiesByTheFirstSystemErrorOfTheChain) {
  auto os = [](std::optional<std::int64_t> winerror, std::optional<int> errno_value) {
    return OsError("system call failed",
                   OsErrorInfo{winerror, errno_value, std::nullopt, std::nullopt});
  };
  struct Case {
    std::string label;
    std::exception_ptr error;
    std::string code;
    Json winerror, errno_value;
  };
  // When both numbers are present the Windows code decides: 112 gives "disk_full", yet 39 with
  // errno 22 stays "operation_failed". Without it errno is used, as with 28 or 1. The numbers may
  // come from a cause, and the last case shows that a message about a running SOLIDWORKS outranks
  // the "file_locked" which 32 would otherwise give.
  const std::vector<Case> cases{
      {"plain refusal", std::make_exception_ptr(ValidationError("Bad pack")), "operation_failed",
       nullptr, nullptr},
      {"sharing violation", std::make_exception_ptr(os(32, 13)), "file_locked", 32, 13},
      {"lock violation", std::make_exception_ptr(os(33, 13)), "file_locked", 33, 13},
      {"code 5", std::make_exception_ptr(os(5, 13)), "access_denied", 5, 13},
      {"EPERM", std::make_exception_ptr(AccessDenied("denied", OsErrorInfo{{}, 1, {}, {}})),
       "access_denied", nullptr, 1},
      {"disk full (Windows)", std::make_exception_ptr(os(112, 28)), "disk_full", 112, 28},
      {"disk full (POSIX)", std::make_exception_ptr(os(std::nullopt, 28)), "disk_full", nullptr,
       28},
      {"handle disk full", std::make_exception_ptr(os(39, 22)), "operation_failed", 39, 22},
      {"network", std::make_exception_ptr(os(std::nullopt, std::nullopt)), "operation_failed",
       nullptr, nullptr},
      {"cause",
       std::make_exception_ptr(
           ValidationError("Install failed").with_cause(std::make_exception_ptr(os(112, 28)))),
       "disk_full", 112, 28},
      {"running, in the context", thrown([&] {
         try {
           throw ValidationError("Cannot continue: SOLIDWORKS is running");
         } catch (...) {
           // Thrown while the first error is still being handled, which makes that error the
           // context of this one. Outside the handler the link would be missing.
           throw os(32, 13);
         }
       }),
       "application_running", 32, 13},
  };
  for (const Case& c : cases) {
    const Json details = error_details(*as_std_exception(c.error));
    EXPECT_EQ(details["error_code"], c.code) << c.label;
    EXPECT_EQ(details["winerror"], c.winerror) << c.label;
    EXPECT_EQ(details["errno"], c.errno_value) << c.label;
    EXPECT_EQ(details["stage"], "operation") << c.label;
    EXPECT_EQ(details["recovery"], "none") << c.label;
    EXPECT_EQ(details["resources_done"], false) << c.label;
  }
}

TEST(ErrorDetails, AnnotationsOfTheOutermostErrorOnly) {
  struct Case {
    std::optional<std::string> phase, recovery;
    std::string stage, expected_recovery;
  };
  // A stage passes if it has at most 80 characters and only lower-case letters, digits, dots,
  // underscores or hyphens, so 80 letters are kept and 81 become "operation". A recovery state
  // must match a known word exactly: "restored" is one, "Restored" is not and becomes "none". This
  // keeps free text out of the reports.
  const std::vector<Case> cases{
      {"package.install", "committed", "package.install", "committed"},
      {"transaction_write-2", "required", "transaction_write-2", "required"},
      {std::string(80, 'a'), "none", std::string(80, 'a'), "none"},
      {std::string(81, 'a'), "bogus", "operation", "none"},
      {"Package.install", "Restored", "operation", "none"},
      {"two words", std::nullopt, "operation", "none"},
      {"", std::nullopt, "operation", "none"},
      {"фаза", std::nullopt, "operation", "none"},
  };
  for (const Case& c : cases) {
    ValidationError error("failed");
    error.phase = c.phase;
    error.recovery = c.recovery;
    error.resources_done = true;
    const Json details = error_details(error);
    EXPECT_EQ(details["stage"], c.stage) << c.phase.value_or("-");
    EXPECT_EQ(details["recovery"], c.expected_recovery) << c.recovery.value_or("-");
    EXPECT_EQ(details["resources_done"], true);
  }
  // The system error codes are searched for along the chain of causes, but these three annotations
  // are not. All three are set on the inner error here, and the outer one still reports its
  // defaults.
  OsError inner("inner", OsErrorInfo{});
  inner.phase = "inner.phase";
  inner.recovery = "restored";
  inner.resources_done = true;
  const Json details =
      error_details(ValidationError("outer").with_cause(std::make_exception_ptr(inner)));
  EXPECT_EQ(details.dump(), Json({{"stage", "operation"},
                                  {"error_code", "operation_failed"},
                                  {"winerror", nullptr},
                                  {"errno", nullptr},
                                  {"recovery", "none"},
                                  {"resources_done", false}})
                                .dump());
}

// ---- Outbox bounds -------------------------------------------------------------

TEST(Prune, DeletesExpiredAndUnreadableRecords) {
  TempFolder temp;
  FixedClock clock(NOON);
  FeedbackClient client(VERSION, temp.path(), INSTALLER_ID, true, offline);
  // Records expire after 90 days. One stamped exactly at this moment is kept, so only strictly
  // older ones go.
  const std::string cutoff = timestamp(NOON - 90 * 24h);
  // Marked explicit, and deleted all the same: age applies to the user's own records too.
  put(temp.path(), "a-91-days.json", timestamp(NOON - 91 * 24h), true);
  put(temp.path(), "b-89-days.json", timestamp(NOON - 89 * 24h));
  put(temp.path(), "c-at-cutoff.json", cutoff);
  // A stamp that is no text has no usable age, so the record counts as unreadable.
  put(temp.path(), "d-number.json", 5);
  put(temp.path(), "e-future.json", timestamp(NOON + 24h));
  write_json(temp / "outbox" / "f-no-payload.json", Json{{"explicit", true}});
  files::write_new_durable(temp / "outbox" / "g-broken.json", "{");
  // Without the .json ending this is not an outbox record, so pruning has to leave it alone.
  files::write_new_durable(temp / "outbox" / "notes.txt", "not a record");

  client.prune();
  EXPECT_EQ(names(client),
            (std::vector<std::string>{"b-89-days.json", "c-at-cutoff.json", "e-future.json"}));
  EXPECT_TRUE(fs::exists(temp / "outbox" / "notes.txt"));
}

TEST(Prune, KeepsRoomForOneMoreBelowTheLimit) {
  // Just below, at and above the point where room must be made. Pruning goes down to 199 so that
  // the new record makes 200: from 199 waiting none is deleted, from 200 one, from 203 four.
  for (const std::size_t waiting : {std::size_t{199}, std::size_t{200}, std::size_t{203}}) {
    TempFolder temp;
    FixedClock clock(NOON);
    FeedbackClient client(VERSION, temp.path(), INSTALLER_ID, true, offline);
    Settled settled(client);
    // Names run against the age so that only the stamps can order them; the
    // two oldest share a stamp and their names decide.
    for (std::size_t i = 0; i < waiting; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "%04zu.json", i);
      // The age grows with the number until the last two are equal. With 200 waiting, 0000.json is
      // 0 minutes old, while 0198.json and 0199.json are both 198 minutes old.
      const std::size_t age = std::min(i, waiting - 2);
      put(temp.path(), name, timestamp(NOON - std::chrono::minutes(age)));
    }
    std::vector<std::string> expected = names(client);
    // Oldest first: the last two share the oldest stamp, the earlier name first.
    std::vector<std::string> oldest_first(expected.rbegin(), expected.rend());
    // Reversing the names puts 0199.json before 0198.json, but with equal stamps the earlier name
    // goes first. After the swap, 0198.json is the one record deleted when 200 are waiting.
    std::swap(oldest_first[0], oldest_first[1]);
    const std::size_t deleted = waiting >= 200 ? waiting - 199 : 0;
    expected.clear();
    expected.assign(oldest_first.begin() + static_cast<std::ptrdiff_t>(deleted),
                    oldest_first.end());
    expected.push_back(STARTED_ID + ".json");
    std::sort(expected.begin(), expected.end());
    {
      // Holding the lock keeps the sender, which prunes too, out of the way.
      std::unique_lock hold(client.lock());
      ASSERT_TRUE(client.queue("operation.started", operation_record()));
      EXPECT_EQ(names(client), expected) << waiting << " waiting";
      EXPECT_EQ(client.pending().size(), std::min<std::size_t>(waiting + 1, 200));
    }
  }
}

// ---- Sending -------------------------------------------------------------------

class StatisticsSite : public ::testing::Test {
 protected:
  // The fake site has to exist first, because the other two members are built from it; the order
  // of their declarations ensures that. SSL_CERT_FILE makes the fake's certificate acceptable, and
  // CURL_CA_BUNDLE is removed so that a setting on the developer's machine cannot take its place.
  StatisticsSite()
      : statistics_(site_),
        environment_{
            {{"SSL_CERT_FILE", site_.ca_file().string()}, {"CURL_CA_BUNDLE", std::nullopt}}} {
    set_event_url_for_tests(statistics_.url());
  }
  ~StatisticsSite() override { set_event_url_for_tests(""); }

  // The Cyrillic answer takes text outside ASCII through the whole exchange. Each call gives an
  // equal payload, so the test can rebuild the expected body.
  Json payload(const std::string& id = STARTED_ID) {
    return Json{{"schema_version", 1},      {"event_id", id},
                {"event_type", "feedback"}, {"occurred_at_utc", "2025-01-31T09:15:02+00:00"},
                {"app_version", VERSION},   {"data", {{"answer", "працює"}}}};
  }

  test::FakeSite site_;
  test::FakeStatisticsSite statistics_;
  test::ScopedEnvironment environment_;
};

TEST_F(StatisticsSite, SendEventPostsThePayloadAndChecksTheReceipt) {
  using Reply = test::FakeStatisticsSite::Reply;
  // This address would answer 200, so a client that followed the redirect would send a second
  // request, and the count of requests would show it.
  site_.handle("POST", "/elsewhere",
               [](const httplib::Request&, httplib::Response& response) { response.status = 200; });
  // "not_acknowledged" means that the site replied without the right receipt, "os_error" that the
  // exchange itself failed, and "refused" any other error of the program's own kind, such as a
  // reply that is no JSON or is too long.
  enum Outcome { ok, not_acknowledged, os_error, refused };
  struct Case {
    std::string label;
    std::function<Reply(const Json&)> reply;
    Outcome outcome;
  };
  // Only 200, 201 and 202 count as accepted; the 203 case carries a correct receipt and still
  // fails. The id in the receipt must equal the sent one as text, so even the same UUID in
  // capitals is no acknowledgement.
  const std::vector<Case> cases{
      {"200", [](const Json& p) { return test::FakeStatisticsSite::receipt(p); }, ok},
      {"201", [](const Json& p) { return test::FakeStatisticsSite::receipt(p, 201); }, ok},
      {"202", [](const Json& p) { return test::FakeStatisticsSite::receipt(p, 202); }, ok},
      {"203", [](const Json& p) { return test::FakeStatisticsSite::receipt(p, 203); },
       not_acknowledged},
      {"wrong id", test::FakeStatisticsSite::wrong_receipt, not_acknowledged},
      {"id in capitals",
       [](const Json& p) {
         std::string id = p["event_id"].get<std::string>();
         std::transform(id.begin(), id.end(), id.begin(), ::toupper);
         return Reply{200, Json{{"event_id", id}}.dump(), {}};
       },
       not_acknowledged},
      {"no id",
       [](const Json&) {
         return Reply{200, R"({"status": "accepted"})", {}};
       },
       not_acknowledged},
      {"array",
       [](const Json&) {
         return Reply{200, "[]", {}};
       },
       not_acknowledged},
      {"not JSON",
       [](const Json&) {
         return Reply{200, "accepted", {}};
       },
       refused},
      {"over the read limit",
       [](const Json& p) {
         // Starts from a correct receipt and adds 5000 characters, so the length is the only thing
         // that can cause the refusal.
         Json body = Json::parse(test::FakeStatisticsSite::receipt(p).body);
         body["padding"] = std::string(5000, 'x');
         return Reply{200, body.dump(), {}};
       },
       refused},
      {"500",
       [](const Json&) {
         return Reply{500, "error", {}};
       },
       os_error},
      {"404",
       [](const Json&) {
         return Reply{404, "", {}};
       },
       os_error},
      {"redirect",
       [this](const Json&) {
         // Status 307 asks the client to repeat the same method and body at the new address, so
         // following it would really post the payload again.
         return Reply{307, "", site_.https_url("/elsewhere")};
       },
       os_error},
  };
  for (const Case& c : cases) {
    statistics_.reply(c.reply);
    const std::size_t before = site_.requests().size();
    std::exception_ptr error = thrown([&] { send_event(payload()); });
    switch (c.outcome) {
      case ok:
        EXPECT_FALSE(error) << c.label << ": "
                            << (as_std_exception(error) ? as_std_exception(error)->what() : "?");
        break;
      case not_acknowledged:
        EXPECT_TRUE(test::fails_with<ValidationError>([&] { std::rethrow_exception(error); },
                                                      NOT_ACKNOWLEDGED))
            << c.label;
        break;
      case os_error:
        EXPECT_TRUE(test::fails_containing<OsError>([&] { std::rethrow_exception(error); }, ""))
            << c.label;
        break;
      case refused:
        EXPECT_TRUE(error && as_error(error) && !dynamic_cast<const OsError*>(as_error(error)))
            << c.label;
        break;
    }
    const std::vector<test::ReceivedRequest> requests = site_.requests();
    ASSERT_EQ(requests.size(), before + 1) << c.label << ": a redirect is never followed";
    const test::ReceivedRequest& request = requests.back();
    EXPECT_EQ(request.scheme, "https");
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, json::line(payload())) << c.label;
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), "OLVA-ZUD/0.3.5");
  }
}

TEST_F(StatisticsSite, FlushStopsAtTheFirstRefusalAndResumesLater) {
  TempFolder temp;
  std::vector<std::string> waiting;
  {
    // An offline sender leaves all three records in the outbox. This client also stores the
    // consent as true, which the second client below depends on.
    FeedbackClient writer(VERSION, temp.path(), INSTALLER_ID, true, offline);
    Settled settled(writer);
    for (const std::string type : {"operation.started", "operation.succeeded", "feedback"}) {
      const bool feedback = type == "feedback";
      ASSERT_TRUE(writer.queue(type, operation_record(), feedback,
                               feedback ? Json{{"answer", "working"}} : Json::object()));
    }
    ASSERT_TRUE(writer.wait_for_sender(20s));
    waiting = names(writer);
    ASSERT_EQ(waiting.size(), 3u);
  }
  // The middle record is the one to refuse, so the test sees one record before it accepted and one
  // after it left untried. Removing ".json" turns the file name into the event id.
  const std::string refused = waiting[1].substr(0, waiting[1].size() - 5);
  statistics_.reply([&refused](const Json& payload) {
    return payload["event_id"] == refused ? test::FakeStatisticsSite::wrong_receipt(payload)
                                          : test::FakeStatisticsSite::receipt(payload);
  });

  // No choice is passed, so the stored consent applies, and no sender, so the real one posts to
  // the URL set by the fixture.
  FeedbackClient client(VERSION, temp.path(), INSTALLER_ID, std::nullopt);
  client.flush();
  // The first record was acknowledged and deleted, the second refused and kept, the third not
  // tried. The site therefore saw two events, in the order of the file names.
  EXPECT_EQ(names(client), (std::vector<std::string>{waiting[1], waiting[2]}));
  ASSERT_EQ(statistics_.events().size(), 2u);
  EXPECT_EQ(statistics_.events()[0]["event_id"], waiting[0].substr(0, waiting[0].size() - 5));
  EXPECT_EQ(statistics_.events()[1]["event_id"], refused);

  statistics_.reply([](const Json& payload) { return test::FakeStatisticsSite::receipt(payload); });
  client.flush();
  EXPECT_TRUE(client.pending().empty());
  const std::vector<Json> events = statistics_.events();
  // Two from the first flush and two from the second. The refused event arrives twice under the
  // same id.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2]["event_id"], refused);
  EXPECT_EQ(events[3]["event_id"], waiting[2].substr(0, waiting[2].size() - 5));
}

// The desktop application ends without waiting for its sender thread, which
// may be in the middle of an outbox: the process must end cleanly all the
// same (under the sanitizers: without a report).
TEST_F(StatisticsSite, TheProcessMayEndWhileItsSenderSends) {
  TempFolder temp;
  // "exec" replaces the shell with the program, so the status below is the program's own,
  // including an end by a signal. Joining the error stream to the output lets a sanitizer report
  // show up in the text that must be empty.
  const std::string command = std::string("exec ") + OLVA_EXIT_DURING_FLUSH + " '" +
                              temp.path().string() + "' '" + statistics_.url() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  // Reads until the program closes its output. Calling pclose earlier could leave it blocked on a
  // full pipe or cut its messages short.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.append(buffer, n);
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_EQ(output, "");
  // Shows that the program really was sending. Without this check, one that ended before its
  // sender started would pass too.
  EXPECT_FALSE(statistics_.events().empty());
}

TEST(Flush, WithStatisticsOffAutomaticRecordsWait) {
  TempFolder temp;
  {
    FeedbackClient writer(VERSION, temp.path(), INSTALLER_ID, true, offline);
    Settled settled(writer);
    writer.begin("install", inspection(PACKAGE_ID, nullptr), OPERATION_ID);
    writer.answer(temp / "target", operation_record(), "problem");
  }
  Recorder recorder;
  // A later run that was told "off" on its command line: the consent is not
  // changed through set_enabled, so the automatic record is still there.
  FeedbackClient client(VERSION, temp.path(), INSTALLER_ID, false, recorder.sender());
  // flush does the sending before it returns, unlike flush_async, so the recorder can be read
  // without a wait.
  client.flush();
  ASSERT_EQ(recorder.sent().size(), 1u);
  EXPECT_EQ(recorder.sent()[0]["event_id"], PROBLEM_ID);
  EXPECT_EQ(names(client), std::vector<std::string>{STARTED_ID + ".json"});
}

// The first send is held in the gate while more events and triggers arrive. Meanwhile the lock
// must be free, queueing must return, and no second sender may start.
TEST(SenderThread, AtMostOneRunsAndItNeverHoldsTheLockWhileSending) {
  TempFolder temp;
  auto gate = std::make_shared<Gate>();
  OpenAtEnd open_at_end{gate};
  FeedbackClient client(VERSION, temp.path(), INSTALLER_ID, true, gate->sender(gate));
  Settled settled(client);

  ASSERT_TRUE(client.queue("operation.started", operation_record()));
  ASSERT_TRUE(gate->wait_for_sends(1));
  // The exchange is under way: another thread gets the lock at once, and
  // queueing does not wait for the network.
  {
    std::unique_lock attempt(client.lock(), std::try_to_lock);
    EXPECT_TRUE(attempt.owns_lock());
  }
  ASSERT_TRUE(
      client.queue("operation.succeeded", operation_record(), false, {{"result", "installed"}}));
  ASSERT_TRUE(client.answer(temp / "target", operation_record(), "working"));
  for (int i = 0; i < 5; ++i) client.flush_async();
  // Gives a second sender, if one had wrongly been started, time to reach the gate and be counted.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(gate->sent().size(), 1u);
  EXPECT_FALSE(client.wait_for_sender(0ms));

  gate->open();
  ASSERT_TRUE(client.wait_for_sender(20s));
  // Records queued while the first run was under way may not be on the list it had taken, so
  // another trigger sends what is left.
  client.flush_async();
  ASSERT_TRUE(client.wait_for_sender(20s));
  EXPECT_TRUE(client.pending().empty());
  std::vector<std::string> sent;
  for (const Json& payload : gate->sent()) sent.push_back(payload["event_type"].get<std::string>());
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent,
            (std::vector<std::string>{"feedback", "operation.started", "operation.succeeded"}));
  EXPECT_EQ(gate->most_active(), 1);
  for (const std::thread::id id : gate->threads()) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(SenderThread, AnEventQueuedAgainDuringItsSendIsNotLost) {
  TempFolder temp;
  auto gate = std::make_shared<Gate>();
  OpenAtEnd open_at_end{gate};
  FeedbackClient client(VERSION, temp.path(), INSTALLER_ID, false, gate->sender(gate));
  Settled settled(client);

  ASSERT_TRUE(client.queue("restore.reason", operation_record(), true,
                           {{"reason", "other"}, {"comment", "перший"}}));
  ASSERT_TRUE(gate->wait_for_sends(1));
  // The same operation and type give the same id, so this overwrites the file whose first version
  // is still in the gate. When that send succeeds, the sender must notice that the file has
  // changed and keep it; deleting by name alone would lose the new comment.
  ASSERT_TRUE(client.queue("restore.reason", operation_record(), true,
                           {{"reason", "other"}, {"comment", "другий"}}));
  gate->open();
  ASSERT_TRUE(client.wait_for_sender(20s));
  ASSERT_EQ(names(client), std::vector<std::string>{REASON_ID + ".json"});
  EXPECT_EQ(json_of(outbox_file(client, REASON_ID))["payload"]["data"]["comment"], "другий");

  // The kept record goes out now under the same id, so the site gets two sends, the second with
  // the new comment.
  client.flush();
  EXPECT_TRUE(client.pending().empty());
  const std::vector<Json> sent = gate->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["data"]["comment"], "другий");
}

TEST(SenderThread, OutlivesItsClientSafely) {
  TempFolder temp;
  auto gate = std::make_shared<Gate>();
  OpenAtEnd open_at_end{gate};
  auto token = std::make_shared<int>(0);
  // Only the sender function owns the token, so this pointer expires exactly when the last copy of
  // that function is destroyed. That shows when the client's state has been let go.
  const std::weak_ptr<int> watch = token;
  {
    // The token is moved into the function; a copy left in the test would keep it alive and the
    // wait below would run out of time. The block then destroys the client while its send is still
    // held.
    Sender sender = [gate, token = std::move(token)](const Json& payload) { gate->send(payload); };
    FeedbackClient client(VERSION, temp.path(), INSTALLER_ID, false, std::move(sender));
    ASSERT_TRUE(client.answer(temp / "target", operation_record(), "working"));
    ASSERT_TRUE(gate->wait_for_sends(1));
  }
  gate->open();
  // The thread finishes its send, deletes the record and lets go of the
  // client's state, sender included.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // There is no client left to ask whether its sender has ended, so the test polls the token, for
  // at most 20 seconds.
  while (!watch.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(fs::is_empty(temp / "outbox"));
}

// ---- Feedback history ------------------------------------------------------------

TEST(History, TheQuestionIsOfferedUntilItIsAnswered) {
  TempFolder temp;
  Recorder recorder;
  FeedbackClient client(VERSION, temp / "feedback", INSTALLER_ID, false, recorder.sender());
  Settled settled(client);
  const fs::path target = temp / "sw" / "lang" / "english";
  fs::create_directories(target);
  const Json operation = operation_record();

  EXPECT_EQ(client.unanswered(target, PACKAGE_ID), std::nullopt);
  client.remember(target, operation);
  EXPECT_EQ(client.unanswered(target, PACKAGE_ID), operation);
  // The question belongs to one pack: once another is installed, or none is known, the remembered
  // operation is no longer offered.
  EXPECT_EQ(client.unanswered(target, NEW_PACKAGE_ID), std::nullopt);
  EXPECT_EQ(client.unanswered(target, nullptr), std::nullopt);

  EXPECT_FALSE(client.answer(target, operation, "maybe"));
  // "not_checked" is a valid answer and is sent, but it does not settle the question. "working"
  // does, while an unknown word such as "maybe" is refused.
  EXPECT_TRUE(client.answer(target, operation, "not_checked"));
  EXPECT_EQ(client.unanswered(target, PACKAGE_ID), operation) << "asked again in a later run";
  EXPECT_TRUE(client.answer(target, operation, "working"));
  EXPECT_EQ(client.unanswered(target, PACKAGE_ID), std::nullopt);
  ASSERT_TRUE(client.wait_for_sender(20s));
  // The second answer may have come after the running flush took its list;
  // it then waits for the next trigger, which this is.
  client.flush();
  std::vector<std::string> answers;
  for (const Json& payload : recorder.sent())
    answers.push_back(payload["data"]["answer"].get<std::string>());
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{"not_checked", "working"}));

  // A remembered record whose package id is null matches a query with null, so an installation
  // without a known pack can be asked about too.
  client.remember(target, operation_record(OPERATION_ID, nullptr));
  EXPECT_EQ(client.unanswered(target, nullptr), operation_record(OPERATION_ID, nullptr));
  client.forget(target);
  EXPECT_FALSE(fs::exists(client.history_path(target)));
  EXPECT_EQ(client.unanswered(target, nullptr), std::nullopt);
  client.forget(target);  // already gone

  // A history file cut off in the middle must read as no question at all, not raise an error.
  files::write_atomic(client.history_path(target), "{\"operation\": ");
  EXPECT_EQ(client.unanswered(target, PACKAGE_ID), std::nullopt);
  // The empty operation has no package id. It must not be taken as a match for null, or the user
  // would be asked about an operation without any ids.
  write_json(client.history_path(target), Json{{"operation", Json::object()}, {"answered", false}});
  EXPECT_EQ(client.unanswered(target, nullptr), std::nullopt);
}

TEST(History, OneRecordPerFolderHoweverItIsWritten) {
  TempFolder temp;
  FeedbackClient client(VERSION, temp / "feedback", INSTALLER_ID, false, offline);
  fs::create_directories(temp / "real" / "lang" / "english");
  fs::create_directory_symlink(temp / "real", temp / "link");
  const fs::path path = client.history_path(temp / "real" / "lang" / "english");
  EXPECT_EQ(path.parent_path(), temp / "feedback" / "history");
  // 64 characters for the folder's name plus 5 for ".json", so the length does not depend on how
  // long the target path is.
  EXPECT_EQ(path.filename().string().size(), 64u + 5u);
  // The same folder through a link, with "..", in other letter case and with a trailing separator.
  // "REAL" need not exist on a file system that tells case apart, so the folding has to work on
  // the text of the path.
  for (const fs::path& other :
       {temp / "link" / "lang" / "english", temp / "real" / "lang" / "x" / ".." / "english",
        temp / "REAL" / "Lang" / "ENGLISH", temp / "real" / "lang" / "english" / ""}) {
    EXPECT_EQ(client.history_path(other), path) << other;
  }
  // Full case folding: "ß" and "SS" are one name.
  EXPECT_EQ(client.history_path(temp / "Straße"), client.history_path(temp / "STRASSE"));
  // A different folder must get a different file; without this check a constant path would satisfy
  // everything above.
  EXPECT_NE(client.history_path(temp / "other"), path);
}

}  // namespace
}  // namespace olva::desktop_feedback
