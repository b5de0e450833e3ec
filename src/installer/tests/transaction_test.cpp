/*
 * Drives the file replacement transaction and its recovery on a fake installation, from a full
 * commit to failures at chosen moments. A transaction checks the current files, saves backups,
 * writes a journal, replaces the files, writes the state, removes the journal and prunes the
 * store. Tests break in through two hooks: one is called at named steps and may throw, the other
 * supplies the list of running processes. The outcome is read from the files, the store, the
 * session's events and the recovery annotation on the error. A journal left behind is then the
 * starting point for the recover() tests.
 */
#include "installer/transaction.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>

#include "base/errors.h"
#include "base/files.h"
#include "base/hashing.h"
#include "diagnostics/desktop_diagnostics.h"
#include "installer/status.h"
#include "installer/store.h"
#include "platform/platform.h"
#include "support/expect_error.h"
#include "support/installation_builder.h"
#include "support/temp_folder.h"

namespace olva::package_install {
namespace {

namespace diagnostics = desktop_diagnostics;

// Carries a Windows error code without calling Windows, so the retry rules for such codes can be
// exercised on other platforms too.
OsErrorInfo windows_code(std::int64_t code, const fs::path& file) {
  OsErrorInfo info;
  info.winerror = code;
  info.filename = file.string();
  return info;
}

// Every file below a folder with its content.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  // Keys are relative with forward slashes, so snapshots can be compared and searched the same way
  // on each platform. Folders leave no entry of their own: equal snapshots prove equal files, not
  // equal folder trees.
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      tree[entry.path().lexically_relative(folder).generic_string()] =
          files::read_bytes(entry.path());
    }
  }
  return tree;
}

// Keeps the order in which the session lists its events, including repeated names.
std::vector<std::string> event_names(const diagnostics::Session& session) {
  std::vector<std::string> names;
  for (const Json& entry : session.events()) names.push_back(entry["event"]);
  return names;
}

class TransactionTest : public ::testing::Test {
 protected:
  test::TempFolder temp;
  test::TempFolder logs;
  // Started with the fixture, so it is already in place when a transaction emits its first event.
  std::shared_ptr<diagnostics::Session> session =
      diagnostics::start("0.3.5", std::vector<fs::path>{logs.path()});
  test::Installation sw = test::make_installation(temp.path() / "SW", "32.5.0.48",
                                                  {{"a.dll", "old a"}, {"sub/b.xml", "old b"}});
  // The order is part of the input: sub/b.xml comes first and changed_files has to repeat that
  // order.
  Contents desired{{"sub/b.xml", "new b"}, {"a.dll", "new a"}};
  // The digests the files must have before anything is touched. They match the "old" bytes above;
  // a test changes one to make the preflight fail.
  FileMap expected{{"a.dll", sha256_hex("old a")}, {"sub/b.xml", sha256_hex("old b")}};
  // Shared by the process hooks of the tests to tell which check is running. It starts at 0 and is
  // incremented before it is compared, so the first check is number 1.
  std::atomic<int> process_checks{0};

  // The hooks outlive a test unless they are cleared, and they refer to its fixture and local
  // variables. Left in place, they would be called in the next test with dangling references.
  void TearDown() override {
    set_step_hook_for_tests(nullptr);
    platform::set_process_names_for_tests(nullptr);
  }

  // The state a commit writes: both files, referencing their backups.
  Json state_with(const FileMap& backups) const {
    // The original digest comes from expected and the installed one from desired, so a record
    // built here agrees with the disk after a successful run.
    Json files = Json::array();
    for (const auto& [path, backup] : backups) {
      files.push_back({{"path", path},
                       {"original_sha256", expected.at(path)},
                       {"installed_sha256", sha256_hex(desired.at(path))},
                       {"original_backup", backup}});
    }
    return {{"tool", "olva-ukr"},
            {"schema_version", 1},
            {"active", true},
            {"package_id", "0123456789abcdef0123"},
            {"application_version", "32.5.0.48"},
            {"application_sha256", sw.application_sha256()},
            {"files", files}};
  }

  // The state is made by a callback, because backup paths contain the transaction id, which does
  // not exist until the transaction is under way.
  Json run() {
    return transact(
        sw.target, desired, expected, std::nullopt,
        [this](const FileMap& backups) { return state_with(backups); }, "32.5.0.48",
        sw.application_sha256());
  }

  // SOLIDWORKS appears from the given process check on (1-based).
  void solidworks_starts_at_check(int check) {
    // With check set to 2, the first call returns an empty list and the second and later ones
    // report SLDWORKS.exe. The program stays "running", so a recovery attempted right after the
    // failure sees it as well.
    platform::set_process_names_for_tests([this, check] {
      return ++process_checks >= check ? std::vector<std::string>{"SLDWORKS.exe"}
                                       : std::vector<std::string>{};
    });
  }

  // Runs the transaction expecting a failure; returns its recovery annotation.
  template <class Kind = Error>
  std::optional<std::string> failing_run(const std::string& message = "") {
    // Only errors of the given kind are caught; another kind escapes and fails the test. An empty
    // message means the text is not compared. An empty result stands for an error without
    // annotation, and a run that does not fail records a test failure first.
    try {
      run();
    } catch (const Kind& e) {
      if (!message.empty()) {
        EXPECT_EQ(e.message(), message);
      }
      return e.recovery;
    }
    ADD_FAILURE() << "the transaction did not fail";
    return std::nullopt;
  }

  void expect_originals() {
    EXPECT_EQ(sw.read("a.dll"), "old a");
    EXPECT_EQ(sw.read("sub/b.xml"), "old b");
  }
};

TEST_F(TransactionTest, CommitReplacesEveryFileWritesTheStateAndRemovesTheJournal) {
  const Json result = run();
  const std::string id = result["transaction_id"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(result["changed_files"], Json::array({"sub/b.xml", "a.dll"}));  // the caller's order
  EXPECT_EQ(sw.read("a.dll"), "new a");
  EXPECT_EQ(sw.read("sub/b.xml"), "new b");
  EXPECT_FALSE(fs::exists(journal_path(sw.target)));
  // The state stores backup paths relative to the target and with forward slashes, while the
  // "backup" field of the result is the full path.
  const std::string backups = ".olva-ukr/backups/" + id + "/files/";
  EXPECT_EQ(*read_json(state_path(sw.target)),
            state_with({{"a.dll", backups + "a.dll"}, {"sub/b.xml", backups + "sub/b.xml"}}));
  // Pruning left exactly the referenced originals.
  const auto store = snapshot(sw.target / STORE);
  // Three files: state.json and the two originals. The pending copies of the new content must be
  // gone by now.
  EXPECT_EQ(store.size(), 3u);
  EXPECT_EQ(store.at("backups/" + id + "/files/a.dll"), "old a");
  EXPECT_EQ(result["backup"], files::path_text(sw.target / STORE / "backups" / id));

  const auto names = event_names(*session);
  // Tests presence, not order; the order of the steps on disk is the subject of the next test.
  for (const char* name : {"transaction.started", "transaction.created", "backup.started",
                           "backup.verified", "state.write", "resource.replace.started",
                           "resource.verified", "transaction.committed", "transaction.completed"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
}

// A journal names the backups that recovery depends on. If it reached the disk before them, a
// crash in between could leave a journal whose backups are missing.
TEST_F(TransactionTest, NewEntriesAreOnDiskBeforeTheJournalAndRemovalsBeforePruning) {
  std::vector<std::pair<std::string, fs::path>> steps;
  // Records the steps without throwing, so the transaction runs to its end and the list covers all
  // of it.
  set_step_hook_for_tests(
      [&](const std::string& step, const fs::path& path) { steps.emplace_back(step, path); });
  const std::string id = run()["transaction_id"];
  const fs::path store = sw.target / STORE;
  const fs::path backups = store / "backups" / id / "files";

  const auto at = [&](const std::string& name) {
    return std::find_if(steps.begin(), steps.end(), [&](const auto& s) { return s.first == name; });
  };
  // Finds the first journal write, then walks back to the nearest backup write. The steps between
  // these two are the syncs under test.
  const auto first_journal = at("journal.write");
  auto last_backup = first_journal;
  while (last_backup->first != "backup.write") --last_backup;
  // Between the last backup and the journal: every backup, then each
  // folder that gained an entry (the store itself in the target included),
  // once each.
  std::multiset<fs::path> files_synced, folders_synced;
  for (auto s = last_backup + 1; s != first_journal; ++s) {
    if (s->first == "backup.sync") {
      // File content has to be synced before the folders that list it, so no folder sync may have
      // been seen yet.
      EXPECT_TRUE(folders_synced.empty()) << "a backup synced after the folders";
      files_synced.insert(s->second);
    } else {
      EXPECT_EQ(s->first, "folder.sync");
      folders_synced.insert(s->second);
    }
  }
  EXPECT_EQ(files_synced, (std::multiset<fs::path>{backups / "a.dll", backups / "sub" / "b.xml"}));
  // Six folders for two files: the target, the store, backups, the id folder, files and sub. A
  // multiset is used so that a folder synced twice would not go unnoticed.
  EXPECT_EQ(folders_synced,
            (std::multiset<fs::path>{sw.target, store, store / "backups", store / "backups" / id,
                                     backups, backups / "sub"}));
  const auto removal = at("journal.remove");
  // Stops the test if nothing follows the removal, since the lines below read the step after it.
  ASSERT_LT(removal + 1, steps.end());
  EXPECT_EQ(removal[1].first, "folder.sync");
  EXPECT_EQ(removal[1].second, store);
  // Backups may go only once the removal of the journal is durable. Otherwise a crash could bring
  // the journal back while the originals it refers to are already deleted.
  EXPECT_LT(removal, at("prune.remove"));
}

// With no files there is no backup folder. Its absence must neither count as a cleanup warning nor
// stop the commit, and the result gives null for the backup.
TEST_F(TransactionTest, ATransactionWithoutFilesHasNothingToPruneAndWarnsOfNothing) {
  const Json result = transact(
      sw.target, {}, {}, std::nullopt,
      [this](const FileMap& backups) { return state_with(backups); }, "32.5.0.48",
      sw.application_sha256());
  EXPECT_EQ(result["backup"], nullptr);
  EXPECT_EQ(read_json(state_path(sw.target))->at("files"), Json::array());
  const auto names = event_names(*session);
  EXPECT_EQ(std::count(names.begin(), names.end(), "backup.cleanup_warning"), 0);
  EXPECT_NE(std::find(names.begin(), names.end(), "transaction.committed"), names.end());
}

TEST_F(TransactionTest, AnUnreferencedBackupFolderIsPrunedAway) {
  // The callback ignores the backup paths it is given. The state therefore refers to no original,
  // pruning takes the whole folder of this transaction, and the result has no backup to name.
  const Json result = transact(sw.target, desired, expected, std::nullopt,
                               [](const FileMap&) { return Json{{"files", Json::array()}}; },
                               "32.5.0.48", sw.application_sha256());
  EXPECT_EQ(result["backup"], nullptr);
  EXPECT_FALSE(fs::exists(sw.target / STORE / "backups" / result["transaction_id"].get<std::string>()));
}

TEST_F(TransactionTest, SharingViolationsAreRetriedTwice) {
  int refusals = 0;
  set_step_hook_for_tests([&](const std::string& step, const fs::path& path) {
    // Refuses the first two renames of a.dll, with code 32 and then 33, and lets the third
    // through. Both codes have to count as sharing trouble for the run to succeed.
    if (step == "rename" && path.filename() == "a.dll" && refusals < 2) {
      ++refusals;
      throw OsError("in use", windows_code(refusals == 1 ? 32 : 33, path));
    }
  });
  run();
  EXPECT_EQ(sw.read("a.dll"), "new a");
  int retries = 0;
  for (const Json& entry : session->events()) {
    if (entry["event"] == "resource.sharing_retry") {
      // Attempts are numbered from 1: the first retry event carries code 32 and the second 33.
      EXPECT_EQ(entry["attempt"], ++retries);
      EXPECT_EQ(entry["errors"][0]["winerror"], retries == 1 ? 32 : 33);
    }
  }
  EXPECT_EQ(retries, 2);
}

TEST_F(TransactionTest, AThirdSharingViolationRollsBack) {
  int attempts = 0;
  set_step_hook_for_tests([&](const std::string& step, const fs::path& path) {
    // Refuses each rename of b.xml, so the retries run out.
    if (step == "rename" && path.filename() == "b.xml") {
      ++attempts;
      throw OsError("in use", windows_code(32, path));
    }
  });
  EXPECT_EQ(failing_run<OsError>("in use"), "restored");
  // Three tries are the first one and two retries. The count also covers the rollback: b.xml was
  // never replaced, so restoring it needs no rename.
  EXPECT_EQ(attempts, 3);
  expect_originals();
  EXPECT_FALSE(fs::exists(journal_path(sw.target)));
  EXPECT_FALSE(fs::exists(state_path(sw.target)));  // there was none before
}

// Access denied may mean missing rights or a file in use. Waiting helps only in the second case,
// so a probe decides, and here it gives no sign of sharing.
TEST_F(TransactionTest, AccessDeniedIsRetriedOnlyWhenTheProbeShowsSharing) {
  int attempts = 0;
  set_step_hook_for_tests([&](const std::string& step, const fs::path& path) {
    if (step == "rename") {
      ++attempts;
      throw AccessDenied("denied", windows_code(5, path));
    }
  });
  try {
    run();
    ADD_FAILURE() << "the transaction did not fail";
  } catch (const AccessDenied& e) {
    EXPECT_EQ(e.recovery, "restored");
    EXPECT_TRUE(e.access_probe.is_set());  // probed once, without a result here
  }
  // The hook refuses all steps named "rename", so a count of 1 shows that there was no retry and
  // that the rollback renamed nothing.
  EXPECT_EQ(attempts, 1);
  expect_originals();
}

TEST_F(TransactionTest, SolidworksStartedBeforeTheFirstReplacementLeavesTheJournal) {
  // The first check, at the start, passes. The second comes after the journal is written and
  // before the first replacement, so the run stops with the journal on disk.
  solidworks_starts_at_check(2);
  // The annotation is "required" and not "restored": the program still counts as running, so the
  // automatic recovery is refused too.
  EXPECT_EQ(failing_run<ValidationError>(), "required");
  expect_originals();
  EXPECT_EQ(package_install::status(sw.target)["status"], "recovery_required");

  platform::set_process_names_for_tests(nullptr);
  const Json result = recover(sw.target);
  EXPECT_EQ(result["recovered"], true);
  // The phase in the journal shows that the commit was not reached, so recovery goes back to the
  // old files. There was no state before, so none may remain.
  EXPECT_EQ(result["phase"], "prepared");
  EXPECT_FALSE(fs::exists(journal_path(sw.target)));
  EXPECT_FALSE(fs::exists(state_path(sw.target)));
  expect_originals();
}

TEST_F(TransactionTest, AFileChangedAfterTheJournalMakesRecoveryRefuse) {
  // The process check serves as a clock: its second call falls after the journal and before the
  // replacement, which is when the file is edited. No program is reported, so the refusal comes
  // from the changed file alone.
  platform::set_process_names_for_tests([this] {
    if (++process_checks == 2) sw.write("a.dll", "edited by someone");
    return std::vector<std::string>{};
  });
  // The edited bytes are neither the old nor the new ones. Rolling back would destroy someone's
  // edit, so recovery refuses and the journal stays.
  EXPECT_EQ(failing_run<ValidationError>("File changed immediately before replacement: a.dll"),
            "required");
  EXPECT_EQ(sw.read("sub/b.xml"), "old b");  // nothing more was written
  EXPECT_TRUE(fs::exists(journal_path(sw.target)));
  bool logged = false;
  for (const Json& entry : session->events()) {
    if (entry["event"] == "transaction.recovery_failed") {
      logged = true;
      EXPECT_EQ(entry["errors"][0]["message"],
                "Recovery refused because a file changed externally: a.dll");
      // The event keeps both errors: the refusal of the recovery and the failure that led to it,
      // which is the one the caller gets.
      EXPECT_EQ(entry["original_error"], "File changed immediately before replacement: a.dll");
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(TransactionTest, AFailedJournalRemovalAfterCommitKeepsTheNewFiles) {
  bool failed = false;
  set_step_hook_for_tests([&](const std::string& step, const fs::path& path) {
    // Fails once. The recovery that follows removes the journal through the same step, and this
    // time it must succeed.
    if (step == "journal.remove" && !failed) {
      failed = true;
      throw OsError("cannot remove", {std::nullopt, EIO, path.string(), std::nullopt});
    }
  });
  // The state was already written, so recovery goes forward: the new files stay and the leftover
  // journal is removed. The caller still gets the error, marked "committed".
  EXPECT_EQ(failing_run<OsError>("cannot remove"), "committed");
  EXPECT_EQ(sw.read("a.dll"), "new a");
  EXPECT_EQ(read_json(state_path(sw.target))->at("active"), true);
  EXPECT_FALSE(fs::exists(journal_path(sw.target)));
  // Recovery does not prune: the pending copies' folder and both originals stay.
  const auto store = snapshot(sw.target / STORE);
  EXPECT_EQ(std::count_if(store.begin(), store.end(),
                          [](const auto& e) { return e.first.find("/files/") != std::string::npos; }),
            2);
}

TEST_F(TransactionTest, AFailureBeforeTheJournalChangesNothingAndCarriesNoAnnotation) {
  // The file on disk is fine; the expectation is changed, so the digest comparison fails before a
  // journal exists. With nothing to recover, the error carries no annotation.
  expected["sub/b.xml"] = sha256_hex("something else");
  EXPECT_EQ(failing_run<ValidationError>("File changed during preflight: sub/b.xml"), std::nullopt);
  expect_originals();
  EXPECT_FALSE(fs::exists(journal_path(sw.target)));
}

// A journal left pending (recovery was refused while SOLIDWORKS ran).
class PendingJournalTest : public TransactionTest {
 protected:
  // Leaves the old files, their backups and a journal in the "prepared" phase. The process hook is
  // cleared at the end so that recover() is not refused for a running program.
  void SetUp() override {
    solidworks_starts_at_check(2);
    failing_run<ValidationError>();
    platform::set_process_names_for_tests(nullptr);
  }
  // The path comes back as the journal stores it, relative to the target, and can be handed to
  // sw.write(). It is empty if the file is not listed.
  std::string backup_of(const std::string& path) {
    const Json journal = *read_json(journal_path(sw.target));
    for (const Json& item : journal["files"]) {
      if (item["path"] == path) return item["backup"];
    }
    return "";
  }
};

TEST_F(PendingJournalTest, RecoveryRefusesAndChangesNothingWhenAFileIsUnexplained) {
  sw.write("sub/b.xml", "neither old nor new");
  // Covers the whole installation with its store, so the comparison afterwards also proves that
  // the journal and the backups are untouched.
  const auto before = snapshot(sw.folder);
  EXPECT_TRUE(test::fails_with<ValidationError>(
      [&] { recover(sw.target); },
      "Recovery refused because a file changed externally: sub/b.xml"));
  EXPECT_EQ(snapshot(sw.folder), before);

  // Back to an explained state, so that the second refusal can come only from the damaged backup.
  // It is refused although a.dll itself still holds its old bytes.
  sw.write("sub/b.xml", "old b");
  sw.write(backup_of("a.dll"), "damaged backup");
  EXPECT_TRUE(test::fails_with<ValidationError>(
      [&] { recover(sw.target); }, "Recovery backup failed integrity check: a.dll"));
  EXPECT_EQ(package_install::status(sw.target)["status"], "recovery_required");
}

TEST_F(PendingJournalTest, RollbackRemovesTheStateAndTheJournalForGood) {
  sw.write("a.dll", "new a");  // the replacement had happened
  std::vector<std::pair<std::string, fs::path>> steps;
  set_step_hook_for_tests([&](const std::string& step, const fs::path& path) {
    // Leaves out the steps that restore a.dll, so the list holds just the removals and the syncs
    // that follow them.
    if (step != "scratch.write" && step != "rename") steps.emplace_back(step, path);
  });
  EXPECT_EQ(recover(sw.target)["phase"], "prepared");
  expect_originals();
  const fs::path store = sw.target / STORE;
  // The state goes first and its removal is synced before the journal is touched. While the
  // journal exists, an interrupted recovery can be run again; without it, a leftover state would
  // be taken as valid.
  EXPECT_EQ(steps, (std::vector<std::pair<std::string, fs::path>>{
                       {"state.remove", state_path(sw.target)},
                       {"folder.sync", store},
                       {"journal.remove", journal_path(sw.target)},
                       {"folder.sync", store}}));
}

// Recovery ends by writing the old state back, or the new one after a commit. If that record were
// found bad after the files were restored, files and state would disagree, so it is checked first.
TEST_F(PendingJournalTest, AStateRecoveryCouldNotWriteIsRefusedBeforeAnyRollback) {
  sw.write("a.dll", "new a");  // a rollback would put the old a back
  const Json journal = *read_json(journal_path(sw.target));
  // The first three cases spoil old_state, which counts in the "prepared" phase. The last one sets
  // the phase to "committed", where new_state is the record to be kept.
  const std::vector<std::pair<std::function<void(Json&)>, std::string>> cases = {
      {[](Json& j) { j.erase("old_state"); }, "MissingKeyError"},
      {[](Json& j) {
         j["old_state"] = {{"tool", "olva-ukr"}, {"schema_version", 1}, {"active", true}};
       },
       "MissingKeyError"},
      {[](Json& j) { j["old_state"] = Json::array(); }, "ValidationError"},
      {[](Json& j) {
         j["phase"] = "committed";
         j["new_state"]["files"] = nullptr;
       },
       "TypeError"},
  };
  for (const auto& [spoil, kind] : cases) {
    Json spoiled = journal;
    spoil(spoiled);
    atomic_json(journal_path(sw.target), spoiled);
    // Taken after the spoiled journal is written, so the journal belongs to what must stay
    // unchanged.
    const auto before = snapshot(sw.folder);
    try {
      recover(sw.target);
      ADD_FAILURE() << "recovered " << json::line(spoiled);
    } catch (const Error& e) {
      EXPECT_EQ(e.kind_name(), kind) << json::line(spoiled);
    }
    EXPECT_EQ(snapshot(sw.folder), before);
  }
}

TEST_F(PendingJournalTest, AJournalThatListsAFileTwiceIsRefused) {
  // The first item says a.dll held the new bytes and is its own backup: a
  // rollback item by item would keep them for it, put the old ones back for
  // the second item, and drop the journal as if both were true.
  sw.write("a.dll", "new a");
  Json journal = *read_json(journal_path(sw.target));
  // Built to pass the digest checks taken alone: a.dll holds "new a", which is the item's before
  // digest, and as its own backup it matches as well. The path listed twice is what has to give it
  // away.
  journal["files"].insert(journal["files"].begin(),
                          Json{{"path", "a.dll"},
                               {"backup", "a.dll"},
                               {"before_sha256", sha256_hex("new a")},
                               {"after_sha256", sha256_hex("newer a")}});
  atomic_json(journal_path(sw.target), journal);
  const auto before = snapshot(sw.folder);
  EXPECT_TRUE(test::fails_with<ValidationError>(
      [&] { recover(sw.target); }, "Recovery journal lists a file twice: a.dll"));
  EXPECT_EQ(snapshot(sw.folder), before);
}

TEST_F(PendingJournalTest, RecoveryNeedsTheBuildThatWroteTheJournal) {
  // Changes the executable after the journal was written, so it no longer fits the build recorded
  // there. The backups belong to the earlier build and are not put back.
  sw.set_version("32.5.0.49");
  EXPECT_TRUE(test::fails_with<ValidationError>(
      [&] { recover(sw.target); }, "The installed SOLIDWORKS build does not match this package"));
  // The journal stays, so recovery remains possible once the matching build is back.
  EXPECT_TRUE(fs::exists(journal_path(sw.target)));
}

TEST_F(PendingJournalTest, UnknownJournalFormatIsRefused) {
  Json journal = *read_json(journal_path(sw.target));
  journal["schema_version"] = 2;
  atomic_json(journal_path(sw.target), journal);
  EXPECT_TRUE(test::fails_with<ValidationError>([&] { recover(sw.target); },
                                                "Unknown recovery journal"));
}

// The folder holds no installation at all. The answer is still a plain "not recovered", so the
// journal is looked for before the executable is checked.
TEST(RecoverTest, WithoutAJournalThereIsNothingToRecover) {
  test::TempFolder temp;
  EXPECT_EQ(recover(temp.path()), Json({{"recovered", false}}));
}

TEST(CheckApplicationTest, VersionAndChecksumMustBothMatch) {
  test::TempFolder temp;
  const auto sw = test::make_installation(temp.path(), "32.5.0.48");
  const std::string checksum = sw.application_sha256();
  EXPECT_NO_THROW(check_application(sw.target, "32.5.0.48", checksum));
  // One wrong value at a time: the version, then the checksum. The third case has the right
  // checksum but a null version, which must count as a mismatch and not as "any version".
  for (const auto& [version, sum] : {std::pair<Json, Json>{"32.5.0.49", checksum},
                                     {"32.5.0.48", std::string(64, '0')},
                                     {Json(), checksum}}) {
    EXPECT_TRUE(test::fails_with<ValidationError>(
        [&] { check_application(sw.target, version, sum); },
        "The installed SOLIDWORKS build does not match this package"));
  }
}

}  // namespace
}  // namespace olva::package_install
