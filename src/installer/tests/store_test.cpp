/*
 * Checks how the JSON records of the store are written and read back. Writes go through
 * atomic_json(), which has to leave either the complete new file or the previous one, without a
 * temporary beside it. The read side separates three outcomes: a missing file gives an empty
 * result, bad content throws a validation, type or key error, and a path that cannot be examined
 * throws an OsError. Damaged input is put in place with write_file() where atomic_json() could not
 * produce it.
 */
#include "installer/store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "base/errors.h"
#include "base/files.h"
#include "diagnostics/desktop_diagnostics.h"
#include "support/temp_folder.h"

namespace olva::package_install {
namespace {

// Bypasses atomic_json() so that bytes which are not valid JSON can be stored. The stream is a
// temporary, closed at the end of the statement, so the content is complete before the next read.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order, so names are sorted to make comparisons stable.
  std::sort(names.begin(), names.end());
  return names;
}

class StoreTest : public ::testing::Test {
 protected:
  test::TempFolder temp;
  // Not created here: the first atomic_json() call of a test has to make the missing folders
  // itself.
  fs::path target = temp.path() / "lang" / "english";
};

TEST_F(StoreTest, AtomicJsonWritesTheStoreLayoutAndLeavesNoTemporaryFile) {
  Json value = Json::object();
  value["tool"] = "olva-ukr";
  value["name"] = "Українська";
  value["files"] = Json::array({Json::object({{"path", "a.dll"}})});
  value["empty"] = Json::array();
  atomic_json(state_path(target), value);
  // Fixes the exact bytes: keys in insertion order, two spaces per level, Ukrainian text
  // unescaped, an empty array kept on one line and a newline at the end.
  EXPECT_EQ(files::read_bytes(state_path(target)),
            "{\n  \"tool\": \"olva-ukr\",\n  \"name\": \"Українська\",\n  \"files\": [\n"
            "    {\n      \"path\": \"a.dll\"\n    }\n  ],\n  \"empty\": []\n}\n");
  EXPECT_EQ(names_in(target / STORE), std::vector<std::string>{"state.json"});

  // The second write meets an existing file and must replace it, again leaving a single name in
  // the store.
  value["name"] = "друга";
  atomic_json(state_path(target), value);
  EXPECT_EQ(read_json(state_path(target))->at("name"), "друга");
  EXPECT_EQ(names_in(target / STORE), std::vector<std::string>{"state.json"});
}

// The session is not passed to atomic_json(); the event has to reach it through the session
// started just before.
TEST_F(StoreTest, AtomicJsonEmitsItsEventThroughTheSession) {
  test::TempFolder logs;
  auto session = desktop_diagnostics::start("0.3.5", std::vector<fs::path>{logs.path()});
  atomic_json(journal_path(target), Json::object());
  const auto events = session->events();
  // An assertion that stops the test, because back() on an empty list is undefined.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "state.write");
  EXPECT_EQ(events.back()["path"], files::path_text(journal_path(target)));
}

TEST_F(StoreTest, FailedAtomicJsonKeepsThePreviousFileAndRemovesItsTemporary) {
  // A name that fits, whose temporary sibling does not: the write fails
  // before anything is replaced.
  const fs::path path = target / std::string(240, 'n');
  // Written directly, since atomic_json() cannot write under this name. With the common limit of
  // 255 bytes a name of 240 fits, but only 15 are left for what the temporary name adds.
  write_file(path, "old");
  EXPECT_THROW(atomic_json(path, Json::object()), OsError);
  EXPECT_EQ(files::read_bytes(path), "old");
  EXPECT_EQ(names_in(target), std::vector<std::string>{std::string(240, 'n')});
}

TEST_F(StoreTest, ReadJsonGivesNothingForMissingFilesAndFoldersAndRefusesBadText) {
  EXPECT_FALSE(read_json(target / "missing.json"));
  fs::create_directories(target / "folder.json");
  EXPECT_FALSE(read_json(target / "folder.json"));

  // In turn: a byte order mark before valid JSON, a byte that is not UTF-8 inside a string, an
  // object cut short and a trailing comma.
  for (const std::string bad : {"\xEF\xBB\xBF{}", "{\"a\": \"\xFF\"}", "{", "[1,]"}) {
    write_file(target / "bad.json", bad);
    EXPECT_THROW(read_json(target / "bad.json"), ValidationError) << bad;
  }
}

TEST_F(StoreTest, ReadStateRefusesUnknownFormats) {
  EXPECT_FALSE(read_state(target));
  // Both markers must be present and right. The version has to be a number: the text "1" and the
  // boolean true are refused, and so is an array that holds the right values without keys.
  for (const std::string text :
       {R"({"tool": "olva-ukr", "schema_version": 2})", R"({"tool": "other", "schema_version": 1})",
        R"({"schema_version": 1})", R"({"tool": "olva-ukr", "schema_version": "1"})",
        R"({"tool": "olva-ukr", "schema_version": true})",
        R"(["olva-ukr", 1])"}) {
    write_file(state_path(target), text);
    try {
      read_state(target);
      ADD_FAILURE() << "accepted " << text;
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.message(), "Unknown installer state format") << text;
    }
  }
  // A restored state keeps whatever else it held; nothing reads it.
  write_file(state_path(target),
             R"({"tool": "olva-ukr", "schema_version": 1, "active": false, "files": null})");
  EXPECT_EQ(read_state(target)->at("active"), false);
  // Written as 1.0 the version still equals 1, so the check compares the numeric value and not its
  // notation.
  write_file(state_path(target), R"({"tool": "olva-ukr", "schema_version": 1.0, "active": false})");
  EXPECT_TRUE(read_state(target));
}

// An active state is what later operations build on, so its shape is checked in full on reading,
// unlike the inactive state above, whose null "files" is accepted.
TEST_F(StoreTest, ReadStateRefusesAnActiveStateThatOperationsCouldNotRelyOn) {
  const Json item = {{"path", "a.dll"},
                     {"original_sha256", std::string(64, '0')},
                     {"installed_sha256", std::string(64, '1')},
                     {"original_backup", ".olva-ukr/backups/x/files/a.dll"}};
  const Json good = {{"tool", "olva-ukr"},
                     {"schema_version", 1},
                     {"active", true},
                     {"package_id", std::string(20, 'a')},
                     {"application_version", "32.5.0.48"},
                     {"application_sha256", std::string(64, '2')},
                     {"files", {item}}};
  // The unspoiled record must be accepted first; otherwise the refusals below could come from a
  // fault they all share.
  atomic_json(state_path(target), good);
  EXPECT_EQ(*read_state(target), good);

  struct Case {
    const char* what;
    // Applied to a copy of the good record, so the damage of one case does not carry over to the
    // next.
    std::function<void(Json&)> spoil;
    std::string kind;
  };
  // A missing key and a value of the wrong type are told apart by kind. A plain text in place of
  // an item counts as a missing key, since it has no fields to look up.
  const std::vector<Case> cases = {
      {"files null", [](Json& s) { s["files"] = nullptr; }, "TypeError"},
      {"files {}", [](Json& s) { s["files"] = Json::object(); }, "TypeError"},
      {"active as text", [](Json& s) { s["active"] = "true"; }, "TypeError"},
      {"no active", [](Json& s) { s.erase("active"); }, "MissingKeyError"},
      {"no package_id", [](Json& s) { s.erase("package_id"); }, "MissingKeyError"},
      {"build as a number", [](Json& s) { s["application_sha256"] = 2; }, "TypeError"},
      {"item not a record", [](Json& s) { s["files"][0] = "a.dll"; }, "MissingKeyError"},
      {"item without backup", [](Json& s) { s["files"][0].erase("original_backup"); },
       "MissingKeyError"},
      {"digest as a number", [](Json& s) { s["files"][0]["installed_sha256"] = 1; }, "TypeError"},
  };
  for (const Case& c : cases) {
    Json state = good;
    c.spoil(state);
    atomic_json(state_path(target), state);
    try {
      read_state(target);
      ADD_FAILURE() << "accepted: " << c.what;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind_name(), c.kind) << c.what;
    }
  }
}

TEST_F(StoreTest, OnlyAbsenceReadsAsNoFile) {
  write_file(target / "file", "{}");
  EXPECT_FALSE(read_json(target / "file" / "below.json"));  // ENOTDIR: nothing can be there
  // A link loop cannot be examined, whoever runs the test.
  fs::create_directories(target);
  // The link points to its own name, so resolving anything through the store fails with ELOOP.
  fs::create_directory_symlink(STORE, target / STORE);
  // All three readers must pass the error on. If journal_pending() took it for absence, an
  // interrupted transaction would go unnoticed.
  for (const auto& read : std::vector<std::function<void()>>{[&] { read_json(state_path(target)); },
                                                             [&] { read_state(target); },
                                                             [&] { journal_pending(target); }}) {
    try {
      read();
      ADD_FAILURE() << "a link loop read as absence";
    } catch (const OsError& e) {
      EXPECT_EQ(e.errno_value(), ELOOP);
    }
  }
}

}  // namespace
}  // namespace olva::package_install
