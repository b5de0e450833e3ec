/*
 * Exercises install, update, restore, recover and status on a small installation built in a
 * temporary folder, and compares the returned JSON, the files on disk and the recorded state. Each
 * test gets its own fixture, so it starts from the shipped contents x0, y0 and z0 with no store;
 * within a test the steps build on one another and their order matters. Two pieces of state
 * outlive a fixture: the process-name override, which TearDown clears, and the allocation counters
 * behind the replaced operator new, which one test switches on around a single install. Packs are
 * built in memory, so no archive is read here.
 */
#include "installer/operations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <new>

#include "base/errors.h"
#include "base/files.h"
#include "base/hashing.h"
#include "installer/status.h"
#include "installer/store.h"
#include "platform/platform.h"
#include "support/expect_error.h"
#include "support/installation_builder.h"
#include "support/temp_folder.h"

// Counts the allocations of at least LARGE bytes made while `counting`: a
// pack's payload copied whole shows up here. Every plain form of new and
// delete is replaced, so that each allocation is freed by its own kind
// (the sanitizers check that pairing).
namespace {
// 8 MiB. The test that counts uses a payload of twice this size, so one whole copy of it is well
// over the threshold while ordinary buffers stay below.
constexpr std::size_t LARGE = std::size_t{8} << 20;
// Atomic, like the counter below, because operator new can be entered from any thread.
std::atomic<bool> counting{false};
std::atomic<int> large_allocations{0};

// Shared by the four forms of new. It reports failure as null and leaves it to the caller to throw
// or to pass the null on.
void* allocate(std::size_t size) noexcept {
  if (size >= LARGE && counting) ++large_allocations;
  // malloc(0) may return null, which the callers would take for exhausted memory, so an empty
  // request asks for one byte.
  return std::malloc(size ? size : 1);
}
}  // namespace

// GCC cannot see once inlined that these pair malloc with free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
[[gnu::noinline]] void* operator new(std::size_t size) {
  // The throwing form may not return null, so a failed allocation becomes bad_alloc here.
  if (void* memory = allocate(size)) return memory;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) {
  // Forwarding keeps the throw in one place and counts an array once, since allocate runs a single
  // time.
  return ::operator new(size);
}
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
[[gnu::noinline]] void operator delete(void* memory) noexcept {
  std::free(memory);
}
[[gnu::noinline]] void operator delete[](void* memory) noexcept {
  std::free(memory);
}
[[gnu::noinline]] void operator delete(void* memory, std::size_t) noexcept {
  // The size is ignored: malloc keeps its own record of the block, so the sized and unsized forms
  // free alike.
  std::free(memory);
}
[[gnu::noinline]] void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}
[[gnu::noinline]] void operator delete(void* memory, const std::nothrow_t&) noexcept {
  // The language calls this form when a constructor throws inside a nothrow new expression.
  std::free(memory);
}
[[gnu::noinline]] void operator delete[](void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}
#pragma GCC diagnostic pop

namespace olva::package_install {
namespace {

const char* const PACK_A = "aaaaaaaaaaaaaaaaaaaa";
const char* const PACK_B = "bbbbbbbbbbbbbbbbbbbb";
// Expected both when restore meets another version and when install gets a manifest with another
// application checksum.
const char* const WRONG_BUILD = "The installed SOLIDWORKS build does not match this package";

// The manifest and the payload stay separate so that a test can alter one manifest field and leave
// the contents as they were.
struct Pack {
  Json manifest;
  FileMap payload;
};

// The members are initialized in declaration order and depend on it: sw is built inside temp, and
// target_text is taken from sw. Destruction runs the other way, so the folder goes last.
class OperationsTest : public ::testing::Test {
 protected:
  test::TempFolder temp;
  test::Installation sw = test::make_installation(
      temp.path() / "SW", "32.5.0.48", {{"x.dll", "x0"}, {"y.xaml", "y0"}, {"z/trans.dll", "z0"}});
  Json target_text = files::path_text(sw.target);

  // The override belongs to the process, not to the fixture. Left in place, it would make a later
  // test see SOLIDWORKS running.
  void TearDown() override { platform::set_process_names_for_tests(nullptr); }

  // The order of files is the pack order that the recorded state is later compared with. Originals
  // are described from the installation as it stands at the call, so a pack made after an install
  // may need its original_sha256 set by hand.
  Pack pack(const std::string& id, std::vector<std::pair<std::string, std::string>> files) {
    Pack made{test::manifest_for(sw, id, files), {}};
    for (const auto& [path, content] : files) made.payload[path] = content;
    return made;
  }

  std::vector<std::string> state_paths() {
    std::vector<std::string> paths;
    // Needs a recorded state, since the result is dereferenced unchecked. The state is held in a
    // named value because the loop walks a reference into it, which would dangle on a temporary.
    const Json state = *read_state(sw.target);
    for (const Json& item : state["files"]) paths.push_back(item["path"]);
    return paths;
  }

  // Gives a JSON null when the path is not managed, so callers ask for paths that the last
  // operation recorded.
  Json managed_item(const std::string& path) {
    const Json state = *read_state(sw.target);
    for (const Json& item : state["files"]) {
      if (item["path"] == path) return item;
    }
    return nullptr;
  }

  // Leaves a "prepared" journal behind, as a crash would.
  void leave_pending_journal(const Pack& p) {
    // The first two process checks find nothing and the third finds SOLIDWORKS running, which
    // stops install after it has written its journal. The 3 is tied to the number of checks
    // install makes before and after that write; moving a check means adjusting it.
    int checks = 0;
    platform::set_process_names_for_tests([&checks] {
      return ++checks >= 3 ? std::vector<std::string>{"SLDWORKS.exe"} : std::vector<std::string>{};
    });
    EXPECT_THROW(install(sw.target, p.manifest, p.payload), ValidationError);
    // The override holds a reference to the local counter, so it must be gone before this function
    // returns.
    platform::set_process_names_for_tests(nullptr);
    // A failed ASSERT leaves this helper, not the test that called it.
    ASSERT_TRUE(fs::exists(journal_path(sw.target)));
  }
};

TEST_F(OperationsTest, InstallReplacesThePresentFilesAndSkipsTheRest) {
  // The files are given out of alphabetical order, so the sorted lists in the results can be told
  // from the pack order kept in the state. absent.dll has no counterpart in the installation and
  // must be skipped.
  const Pack a = pack(PACK_A, {{"y.xaml", "y1"}, {"absent.dll", "?"}, {"x.dll", "x1"}});
  const Json dry = install(sw.target, a.manifest, a.payload, true);
  EXPECT_EQ(dry, Json({{"status", "dry_run"},
                       {"target", target_text},
                       {"package_id", PACK_A},
                       {"files", {"x.dll", "y.xaml"}}}));
  EXPECT_FALSE(fs::exists(sw.target / STORE));

  const Json result = install(sw.target, a.manifest, a.payload);
  EXPECT_EQ(result["status"], "installed");
  // Collecting the keys by iteration checks their order as well as their names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "target", "package_id", "transaction_id",
                                            "backup", "changed_files"}));
  EXPECT_EQ(result["changed_files"], Json({"x.dll", "y.xaml"}));
  EXPECT_EQ(sw.read("x.dll"), "x1");
  EXPECT_EQ(sw.read("y.xaml"), "y1");
  EXPECT_FALSE(fs::exists(sw.target / "absent.dll"));
  EXPECT_EQ(state_paths(), (std::vector<std::string>{"y.xaml", "x.dll"}));  // pack order
  const Json item = managed_item("x.dll");
  EXPECT_EQ(item["original_sha256"], sha256_hex("x0"));
  EXPECT_EQ(item["installed_sha256"], sha256_hex("x1"));
  // The backup is recorded as a path relative to the target, which is why sw.read can open it.
  EXPECT_EQ(sw.read(item["original_backup"]), "x0");
  EXPECT_EQ(package_install::status(sw.target)["integrity"], "ok");
}

TEST_F(OperationsTest, InstallingTheSamePackAgainStartsNoTransaction) {
  const Pack a = pack(PACK_A, {{"x.dll", "x1"}});
  install(sw.target, a.manifest, a.payload);
  // Counts the entries of the backup folder; an equal count after the repeated calls shows that
  // none of them added a backup.
  const auto backups = std::distance(fs::directory_iterator(sw.target / STORE / "backups"), {});
  EXPECT_EQ(install(sw.target, a.manifest, a.payload),
            Json({{"status", "already_installed"}, {"target", target_text}, {"package_id", PACK_A}}));
  EXPECT_EQ(update(sw.target, a.manifest, a.payload)["status"], "already_installed");
  EXPECT_EQ(std::distance(fs::directory_iterator(sw.target / STORE / "backups"), {}), backups);

  // The pack is still installed, so a throw here shows that the process check comes before the
  // already_installed answer.
  platform::set_process_names_for_tests([] { return std::vector<std::string>{"SLDWORKS.exe"}; });
  EXPECT_THROW(install(sw.target, a.manifest, a.payload), ValidationError);  // checked first
}

TEST_F(OperationsTest, UpdateKeepsFirstOriginalsAndReturnsDroppedFiles) {
  const Pack a = pack(PACK_A, {{"x.dll", "x1"}, {"y.xaml", "y1"}});
  install(sw.target, a.manifest, a.payload);
  // Kept to show below that the update goes on pointing at the first backup.
  const Json x_backup = managed_item("x.dll")["original_backup"];

  // x.dll comes second, so it is item 1 of the manifest, the one corrected next.
  Pack b = pack(PACK_B, {{"z/trans.dll", "z2"}, {"x.dll", "x2"}});
  // A pack names the shipped file as the original, not A's version of it.
  b.manifest["files"][1]["original_sha256"] = sha256_hex("x0");
  const Json dry = update(sw.target, b.manifest, b.payload, true);
  // The union of both packs: x.dll is replaced, z/trans.dll is new, and y.xaml is listed because B
  // drops it and its original has to return.
  EXPECT_EQ(dry["files"], Json({"x.dll", "y.xaml", "z/trans.dll"}));
  EXPECT_EQ(dry["previous_package_id"], PACK_A);

  const Json result = update(sw.target, b.manifest, b.payload);
  EXPECT_EQ(result["status"], "updated");
  EXPECT_EQ(result.back(), PACK_A);  // previous_package_id comes last
  EXPECT_EQ(sw.read("x.dll"), "x2");
  EXPECT_EQ(sw.read("y.xaml"), "y0");
  EXPECT_EQ(sw.read("z/trans.dll"), "z2");
  EXPECT_EQ(state_paths(), (std::vector<std::string>{"z/trans.dll", "x.dll"}));
  // At the update the file on disk was x1. Backing that up in place of x0 would lose the shipped
  // file, so the old backup path has to survive.
  EXPECT_EQ(managed_item("x.dll")["original_backup"], x_backup);
  EXPECT_EQ(sw.read(x_backup), "x0");
  EXPECT_EQ(sw.read(managed_item("z/trans.dll")["original_backup"]), "z0");
}

// The refusals run against one installation in a chosen order: nothing installed, then A
// installed, then x.dll edited, then x.dll gone.
TEST_F(OperationsTest, RefusalsBeforeAnyChange) {
  const Pack a = pack(PACK_A, {{"x.dll", "x1"}, {"y.xaml", "y1"}});
  EXPECT_TRUE(test::fails_with<ValidationError>(
      [&] { update(sw.target, a.manifest, a.payload); },
      "No installed language package to update; use install"));

  Pack stale = a;
  stale.manifest["files"][0]["original_sha256"] = sha256_hex("other");
  EXPECT_TRUE(test::fails_with<ValidationError>(
      [&] { install(sw.target, stale.manifest, stale.payload); },
      "Original resource checksum does not match: x.dll"));

  install(sw.target, a.manifest, a.payload);
  // For a managed file the baseline is the original recorded at the first install, here the
  // checksum of x0, and a pack naming another one is refused.
  Pack rebased = pack(PACK_B, {{"x.dll", "x2"}});
  rebased.manifest["files"][0]["original_sha256"] = sha256_hex("x-other-baseline");
  EXPECT_TRUE(test::fails_with<ValidationError>(
      [&] { install(sw.target, rebased.manifest, rebased.payload); },
      "Package baseline differs: x.dll"));

  sw.write("x.dll", "edited");
  // B does not contain x.dll, yet both operations refuse: the managed files are checked as a
  // whole, not just those the new pack touches.
  const Pack b = pack(PACK_B, {{"y.xaml", "y2"}});
  EXPECT_TRUE(test::fails_with<ValidationError>(
      [&] { update(sw.target, b.manifest, b.payload); },
      "Update refused: the installation does not match its recorded state (installed:x.dll). "
      "Nothing was changed. Run restore to return the originals; if restore is refused, contact "
      "the developer."));
  EXPECT_TRUE(test::fails_with<ValidationError>([&] { install(sw.target, b.manifest, b.payload); },
                                                "Managed resource changed externally: x.dll"));
  // A missing file has its own message, distinct from a changed one.
  fs::remove(sw.target / "x.dll");
  EXPECT_TRUE(test::fails_with<ValidationError>([&] { install(sw.target, b.manifest, b.payload); },
                                                "Installed resource is missing: x.dll"));
}

TEST_F(OperationsTest, RestorePutsTheOriginalsBackAndKeepsThePackId) {
  // Without a recorded installation restore is no error; it answers not_installed and has nothing
  // to do.
  EXPECT_EQ(restore(sw.target), Json({{"status", "not_installed"}, {"target", target_text}}));
  const Pack a = pack(PACK_A, {{"x.dll", "x1"}, {"y.xaml", "y1"}});
  install(sw.target, a.manifest, a.payload);

  EXPECT_EQ(restore(sw.target, true), Json({{"status", "dry_run"},
                                            {"action", "restore"},
                                            {"target", target_text},
                                            {"files", {"x.dll", "y.xaml"}}}));
  const Json result = restore(sw.target);
  EXPECT_EQ(result["status"], "restored");
  EXPECT_EQ(result["changed_files"], Json({"x.dll", "y.xaml"}));
  EXPECT_EQ(sw.read("x.dll"), "x0");
  // Restore keeps the state file but makes it inactive with an empty list. The package id stays
  // behind as a record of what was installed.
  const Json state = *read_state(sw.target);
  EXPECT_EQ(state["active"], false);
  EXPECT_EQ(state["files"], Json::array());
  EXPECT_EQ(state["package_id"], PACK_A);
  EXPECT_EQ(package_install::status(sw.target)["status"], "original");
  EXPECT_EQ(restore(sw.target)["status"], "not_installed");

  // A new install backs the shipped files up afresh.
  const Json again = install(sw.target, a.manifest, a.payload);
  // The backup path contains the transaction id, so finding the new id in it shows that the backup
  // from the first install was not reused.
  EXPECT_NE(managed_item("x.dll")["original_backup"].get<std::string>().find(
                again["transaction_id"].get<std::string>()),
            std::string::npos);
}

TEST_F(OperationsTest, RestoreRefusesAnotherBuildAndDamagedFiles) {
  const Pack a = pack(PACK_A, {{"x.dll", "x1"}});
  install(sw.target, a.manifest, a.payload);
  sw.set_version("32.5.0.49");
  EXPECT_TRUE(test::fails_with<ValidationError>([&] { restore(sw.target); }, WRONG_BUILD));
  EXPECT_EQ(sw.read("x.dll"), "x1");

  // The version goes back first, so that the next refusal can come from the damaged backup and not
  // from the build check.
  sw.set_version("32.5.0.48");
  sw.write(managed_item("x.dll")["original_backup"], "damaged");
  EXPECT_TRUE(test::fails_with<ValidationError>([&] { restore(sw.target); },
                                                "Restore integrity check failed: x.dll"));
}

TEST_F(OperationsTest, AStateNoOperationCanRelyOnStopsThemAllAndTheTranslationStays) {
  const Pack a = pack(PACK_A, {{"x.dll", "x1"}});
  install(sw.target, a.manifest, a.payload);
  // Each spoiled state starts from this good copy, so it carries one fault at a time.
  const Json installed = *read_state(sw.target);
  const Pack b = pack(PACK_B, {{"x.dll", "x2"}});
  // Includes the dry run and status, which must also refuse to interpret such a state.
  const std::vector<std::function<void()>> operations = {
      [&] { restore(sw.target); }, [&] { restore(sw.target, true); },
      [&] { install(sw.target, b.manifest, b.payload); },
      [&] { update(sw.target, b.manifest, b.payload); },
      [&] { package_install::status(sw.target); }};
  // The faults are of type, not of value: files as null, files as an object where a list belongs,
  // and active as the text "true".
  for (const auto& spoil : std::vector<std::function<void(Json&)>>{
           [](Json& s) { s["files"] = nullptr; }, [](Json& s) { s["files"] = Json::object(); },
           [](Json& s) { s["active"] = "true"; }}) {
    Json state = installed;
    spoil(state);
    atomic_json(state_path(sw.target), state);
    // Read after the spoiled state is written and before the operations run, so the comparison
    // below shows that none of them rewrote it.
    const std::string stored = files::read_bytes(state_path(sw.target));
    for (const auto& operation : operations) {
      EXPECT_THROW(operation(), TypeError) << json::line(state);
    }
    EXPECT_EQ(sw.read("x.dll"), "x1");
    EXPECT_EQ(files::read_bytes(state_path(sw.target)), stored);
  }
}

TEST_F(OperationsTest, AStoreThatCannotBeExaminedIsAFailureNotAbsence) {
  const Pack a = pack(PACK_A, {{"x.dll", "x1"}});
  // A link loop: refused to anyone, root included.
  fs::create_directory_symlink(STORE, sw.target / STORE);
  const std::vector<std::function<void()>> operations = {
      [&] { restore(sw.target); }, [&] { install(sw.target, a.manifest, a.payload); },
      [&] { update(sw.target, a.manifest, a.payload, true); }, [&] { recover(sw.target); }};
  for (const auto& operation : operations) {
    try {
      operation();
      ADD_FAILURE() << "an operation went on";
    } catch (const OsError& e) {
      // ELOOP has to reach the caller. If the failed lookup were taken for a missing store,
      // restore would answer not_installed.
      EXPECT_EQ(e.errno_value(), ELOOP);
    }
  }
  EXPECT_EQ(sw.read("x.dll"), "x0");
}

TEST_F(OperationsTest, InstallHoldsThePayloadOnce) {
  // 16 MiB, built before counting starts, so the copies made while preparing the pack do not
  // count.
  const Pack big = pack(PACK_A, {{"x.dll", std::string(2 * LARGE, 'u')}});
  counting = true;
  const Json result = install(sw.target, big.manifest, big.payload);
  counting = false;
  EXPECT_EQ(result["status"], "installed");
  // Zero means that install made no single allocation of 8 MiB or more: the payload was written
  // from the caller's memory.
  EXPECT_EQ(large_allocations.load(), 0);
  EXPECT_EQ(sha256_file(sw.target / "x.dll"), sha256_hex(big.payload.at("x.dll")));
}

TEST_F(OperationsTest, APendingJournalIsRecoveredFirstExceptInADryRun) {
  const Pack a = pack(PACK_A, {{"x.dll", "x1"}});
  leave_pending_journal(a);
  // Recovery changes files, which a dry run may not do, so each dry run reports the pending
  // journal and leaves it in place.
  const std::vector<std::function<void()>> dry_runs = {
      [&] { install(sw.target, a.manifest, a.payload, true); },
      [&] { update(sw.target, a.manifest, a.payload, true); },
      [&] { restore(sw.target, true); }};
  for (const auto& dry_run : dry_runs) {
    EXPECT_TRUE(test::fails_with<ValidationError>(dry_run, "A pending transaction requires recovery"));
  }
  EXPECT_TRUE(fs::exists(journal_path(sw.target)));

  // A pack for another build is refused before recovery starts, which the surviving journal shows.
  Pack other_build = a;
  other_build.manifest["application_sha256"] = std::string(64, 'f');
  EXPECT_TRUE(test::fails_with<ValidationError>(
      [&] { install(sw.target, other_build.manifest, other_build.payload); }, WRONG_BUILD));
  EXPECT_TRUE(fs::exists(journal_path(sw.target)));

  // The answer is installed, not already_installed: the interrupted attempt did not count as an
  // installation.
  EXPECT_EQ(install(sw.target, a.manifest, a.payload)["status"], "installed");
  EXPECT_FALSE(fs::exists(journal_path(sw.target)));
  EXPECT_EQ(sw.read("x.dll"), "x1");
}

}  // namespace
}  // namespace olva::package_install
