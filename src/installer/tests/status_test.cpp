/*
 * Checks the record that status() returns for a fake installation whose store is empty, holds an
 * active pack, a deactivated pack or a pending journal, or is broken. Tests write a state record
 * straight into the store, spoil something on disk and compare the returned JSON. Damage to
 * managed files or backups comes back as text in "problems", while malformed records and paths
 * that cannot be examined are thrown as errors. The state has to be built before the files are
 * spoiled, because installed_state() hashes the executable and writes the backups as it runs.
 */
#include "installer/status.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/errors.h"
#include "base/hashing.h"
#include "installer/store.h"
#include "installer/target.h"
#include "support/expect_error.h"
#include "support/installation_builder.h"
#include "support/pe_builder.h"
#include "support/temp_folder.h"

namespace olva::package_install {
namespace {

// An installed pack made by hand: what install leaves behind, written
// directly so that each problem can be provoked on its own.
class StatusTest : public ::testing::Test {
 protected:
  // Declared before sw, whose initializer needs its path. Members are destroyed in reverse order,
  // so the folder also outlives sw.
  test::TempFolder temp;
  // The files already hold the "new" bytes, as after an install, so their digests match the ones
  // that installed_state() records.
  test::Installation sw = test::make_installation(temp.path() / "SW", "32.5.0.48",
                                                  {{"a.dll", "new a"}, {"sub/b.xml", "new b"}});
  // Relative to the target, as the state stores it. The last part has 32 characters, the length of
  // a transaction id.
  const std::string backup_folder = std::string(STORE) + "/backups/" + std::string(32, '7');

  // Has a side effect: it writes the backup of each file while building the record. The original
  // of a.dll is "old a.dll" and the installed bytes are "new a", so the two digests differ and a
  // mix-up between them would show.
  Json installed_state() {
    Json files = Json::array();
    for (const auto& [relative, installed] :
         {std::pair{"a.dll", "new a"}, std::pair{"sub/b.xml", "new b"}}) {
      const std::string backup = backup_folder + "/files/" + relative;
      const std::string original = std::string("old ") + relative;
      sw.write(backup, original);
      files.push_back({{"path", relative},
                       {"original_sha256", sha256_hex(original)},
                       {"installed_sha256", sha256_hex(installed)},
                       {"original_backup", backup}});
    }
    // The checksum is read from the executable at this moment, so a later set_version() makes the
    // record disagree with the disk.
    return {{"tool", "olva-ukr"},
            {"schema_version", 1},
            {"active", true},
            {"package_id", "0123456789abcdef0123"},
            {"application_version", "32.5.0.48"},
            {"application_sha256", sha256_file(sw.folder / "SLDWORKS.exe")},
            {"files", files}};
  }
};

// Compares the whole serialised record instead of picked fields, so an extra or missing key fails
// the test as well.
TEST_F(StatusTest, OriginalInstallation) {
  const Json record = package_install::status(sw.target);
  EXPECT_EQ(json::line(record),
            json::line(Json{{"status", "original"},
                            {"target", sw.target.string()},
                            {"application_version", "32.5.0.48"},
                            {"package_id", nullptr},
                            {"integrity", "ok"},
                            {"problems", Json::array()}}));
}

TEST_F(StatusTest, InstalledPackWithIntactFiles) {
  atomic_json(state_path(sw.target), installed_state());
  const Json record = package_install::status(sw.target);
  EXPECT_EQ(record["status"], "installed");
  EXPECT_EQ(record["package_id"], "0123456789abcdef0123");
  EXPECT_EQ(record["integrity"], "ok");
}

// A removed file and a changed file are reported alike, as "installed:" and the path. The backup
// of a.dll is left intact and so adds no entry, and the changed build comes last.
TEST_F(StatusTest, ProblemsInTheirOrder) {
  atomic_json(state_path(sw.target), installed_state());
  sw.write("sub/b.xml", "changed");
  sw.write(backup_folder + "/files/sub/b.xml", "changed too");
  std::filesystem::remove(sw.target / "a.dll");
  sw.set_version("32.5.0.49");
  const Json record = package_install::status(sw.target);
  EXPECT_EQ(record["integrity"], "failed");
  EXPECT_EQ(record["application_version"], "32.5.0.49");
  EXPECT_EQ(record["problems"], Json::array({"installed:a.dll", "installed:sub/b.xml",
                                             "backup:sub/b.xml", "application_build_changed"}));
}

TEST_F(StatusTest, PendingJournalWinsAndProblemsAreStillComputed) {
  atomic_json(state_path(sw.target), installed_state());
  sw.write("a.dll", "half written");
  std::filesystem::create_directories(journal_path(sw.target));  // anything at that name counts
  const Json record = package_install::status(sw.target);
  EXPECT_EQ(record["status"], "recovery_required");
  EXPECT_EQ(record["problems"], Json::array({"installed:a.dll"}));
}

// The stored record still carries its package_id, yet the answer gives null for it, because an
// inactive state counts as nothing installed.
TEST_F(StatusTest, AfterARestoreTheStateNamesThePackButTheStatusIsOriginal) {
  Json state = installed_state();
  state["active"] = false;
  state["files"] = Json::array();
  atomic_json(state_path(sw.target), state);
  sw.set_version("33.0.0.1");  // not compared while nothing is installed
  const Json record = package_install::status(sw.target);
  EXPECT_EQ(record["status"], "original");
  EXPECT_EQ(record["package_id"], nullptr);
  EXPECT_EQ(record["problems"], Json::array());
}

// Each case starts again from a fresh installed_state(), so a single fault is present at a time
// and the error can be pinned to it.
TEST_F(StatusTest, BrokenStateRecords) {
  Json state = installed_state();
  state["schema_version"] = 2;
  atomic_json(state_path(sw.target), state);
  EXPECT_TRUE(test::fails_with<ValidationError>([&] { package_install::status(sw.target); },
                                                "Unknown installer state format"));

  state = installed_state();
  state["files"][0].erase("original_backup");
  atomic_json(state_path(sw.target), state);
  EXPECT_THROW(package_install::status(sw.target), MissingKeyError);

  state = installed_state();
  state["files"][1]["path"] = "../escape";
  atomic_json(state_path(sw.target), state);
  EXPECT_TRUE(test::fails_with<ValidationError>([&] { package_install::status(sw.target); },
                                                "Unsafe relative path: ../escape"));
}

// The link's target is its own name, resolved beside the link, so following it never ends.
// Answering "original" here would hide a store that may well hold a state or a journal.
TEST_F(StatusTest, AStoreThatCannotBeExaminedIsAFailureNotAnOriginalInstallation) {
  // A link loop: refused to anyone, root included, unlike a folder without permissions.
  std::filesystem::create_directory_symlink(STORE, sw.target / STORE);
  try {
    package_install::status(sw.target);
    ADD_FAILURE() << "status answered";
  } catch (const OsError& e) {
    EXPECT_EQ(e.errno_value(), ELOOP);
  }
}

// Contrast with ProblemsInTheirOrder: there a.dll is absent, which is a definite answer and is
// listed as a problem. Here a.dll links to itself, so its content is unknown and status() throws.
TEST_F(StatusTest, AManagedFileThatCannotBeExaminedIsAFailureNotAProblem) {
  Json state = installed_state();
  atomic_json(state_path(sw.target), state);
  std::filesystem::remove(sw.target / "a.dll");
  std::filesystem::create_symlink("a.dll", sw.target / "a.dll");
  EXPECT_THROW(package_install::status(sw.target), OsError);
}

TEST_F(StatusTest, ApplicationWithoutVersionResourceHasNoVersion) {
  // The path is relative to lang/english, so two steps up lead to the installation folder. A valid
  // executable without the resource gives null, whereas bytes that are no executable are an error.
  sw.write("../../SLDWORKS.exe", test::PeBuilder().build().bytes);
  EXPECT_EQ(package_install::status(sw.target)["application_version"], nullptr);
  sw.write("../../SLDWORKS.exe", "not an executable");
  EXPECT_TRUE(test::fails_with<ValidationError>([&] { package_install::status(sw.target); }, "Not a PE file"));
}

}  // namespace
}  // namespace olva::package_install
