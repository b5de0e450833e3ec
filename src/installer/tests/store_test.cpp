#include "installer/store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/errors.h"
#include "base/files.h"
#include "diagnostics/desktop_diagnostics.h"
#include "support/temp_folder.h"

namespace olva::package_install {
namespace {

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class StoreTest : public ::testing::Test {
 protected:
  test::TempFolder temp;
  fs::path target = temp.path() / "lang" / "english";
};

TEST_F(StoreTest, AtomicJsonWritesTheStoreLayoutAndLeavesNoTemporaryFile) {
  Json value = Json::object();
  value["tool"] = "olva-ukr";
  value["name"] = "Українська";
  value["files"] = Json::array({Json::object({{"path", "a.dll"}})});
  value["empty"] = Json::array();
  atomic_json(state_path(target), value);
  EXPECT_EQ(files::read_bytes(state_path(target)),
            "{\n  \"tool\": \"olva-ukr\",\n  \"name\": \"Українська\",\n  \"files\": [\n"
            "    {\n      \"path\": \"a.dll\"\n    }\n  ],\n  \"empty\": []\n}\n");
  EXPECT_EQ(names_in(target / STORE), std::vector<std::string>{"state.json"});

  value["name"] = "друга";
  atomic_json(state_path(target), value);
  EXPECT_EQ(read_json(state_path(target))->at("name"), "друга");
  EXPECT_EQ(names_in(target / STORE), std::vector<std::string>{"state.json"});
}

TEST_F(StoreTest, AtomicJsonEmitsItsEventThroughTheSession) {
  test::TempFolder logs;
  auto session = desktop_diagnostics::start("0.3.5", std::vector<fs::path>{logs.path()});
  atomic_json(journal_path(target), Json::object());
  const auto events = session->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "state.write");
  EXPECT_EQ(events.back()["path"], files::path_text(journal_path(target)));
}

TEST_F(StoreTest, FailedAtomicJsonKeepsThePreviousFileAndRemovesItsTemporary) {
  // A name that fits, whose temporary sibling does not: the write fails
  // before anything is replaced.
  const fs::path path = target / std::string(240, 'n');
  write_file(path, "old");
  EXPECT_THROW(atomic_json(path, Json::object()), OsError);
  EXPECT_EQ(files::read_bytes(path), "old");
  EXPECT_EQ(names_in(target), std::vector<std::string>{std::string(240, 'n')});
}

TEST_F(StoreTest, ReadJsonGivesNothingForMissingFilesAndFoldersAndRefusesBadText) {
  EXPECT_FALSE(read_json(target / "missing.json"));
  fs::create_directories(target / "folder.json");
  EXPECT_FALSE(read_json(target / "folder.json"));

  for (const std::string bad : {"\xEF\xBB\xBF{}", "{\"a\": \"\xFF\"}", "{", "[1,]"}) {
    write_file(target / "bad.json", bad);
    EXPECT_THROW(read_json(target / "bad.json"), ValidationError) << bad;
  }
}

TEST_F(StoreTest, ReadStateRefusesUnknownFormats) {
  EXPECT_FALSE(read_state(target));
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
  write_file(state_path(target), R"({"tool": "olva-ukr", "schema_version": 1, "active": true})");
  EXPECT_EQ(read_state(target)->at("active"), true);
  write_file(state_path(target), R"({"tool": "olva-ukr", "schema_version": 1.0})");
  EXPECT_TRUE(read_state(target));
}

}  // namespace
}  // namespace olva::package_install
