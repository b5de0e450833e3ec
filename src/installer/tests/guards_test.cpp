/*
 * Exercises the process check, the target lock and the installation lookup without touching the
 * real system. Process names come from a test hook, and registry entries from a JSON file named by
 * OLVA_REGISTRY. Both settings are shared by the whole process, so ProcessSeam and LocateTest
 * clear them again when a test ends.
 */
#include "installer/guards.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/errors.h"
#include "base/files.h"
#include "base/hashing.h"
#include "support/expect_error.h"
#include "support/installation_builder.h"
#include "support/temp_folder.h"

namespace olva::package_install {
namespace {

const char* const RUNNING =
    "SOLIDWORKS is running. Close it before installing, updating, restoring or recovering; no "
    "process will be terminated.";
const char* const HELD = "Another installer operation is using this installation";

// Replaces the process list for one scope. The destructor clears the hook rather than bringing
// back an earlier one, so seams must not be nested; the test below gives each its own block.
class ProcessSeam {
 public:
  explicit ProcessSeam(std::vector<std::string> names) {
    // Captured by copy, because the hook is called after the constructor's parameter is gone.
    platform::set_process_names_for_tests([names] { return names; });
  }
  ~ProcessSeam() { platform::set_process_names_for_tests(nullptr); }
};

TEST(EnsureStopped, RefusesWhileSolidworksRunsInAnyLetterCase) {
  {
    ProcessSeam seam({"bash", "SldWorks.EXE"});
    EXPECT_TRUE(test::fails_with<ValidationError>([] { ensure_stopped(); }, RUNNING));
  }
  {
    // Near misses that must not count: a longer name, one without its extension, and bytes that
    // are not valid UTF-8.
    ProcessSeam seam({"bash", "sldworks.exe.old", "SLDWORKS", "\xff\xfe"});
    EXPECT_NO_THROW(ensure_stopped());
  }
}

TEST(TargetLockTest, NestedLockIsRefusedAndTheOuterOneStillHolds) {
  test::TempFolder temp;
  const fs::path target = temp.path() / "lang" / "english";
  fs::create_directories(target);
  fs::create_directories(temp.path() / "other");
  // (Letter case makes no other lock: on Windows by the name, see below; here
  // the folder is the lock, so it is one wherever the file system says so.)
  target_lock(target, [&] {
    // The refused attempt must leave the outer lock alone, and a lock on another folder must still
    // be free to take. The line after the block shows that the outer lock ends with its callback.
    EXPECT_TRUE(test::fails_with<ValidationError>([&] { TargetLock inner(target); }, HELD));
    EXPECT_NO_THROW(TargetLock other(temp.path() / "other"));
  });
  EXPECT_NO_THROW(TargetLock again(target));
}

TEST(TargetLockTest, AnErrorInsideReleasesTheLock) {
  test::TempFolder temp;
  EXPECT_THROW(target_lock(temp.path(), [] { throw OsError("boom"); }), OsError);
  // Would be refused if the exception had left the lock held.
  EXPECT_NO_THROW(TargetLock again(temp.path()));
}

// The mixed-case path must hash as its lower-case form, so two spellings of one folder share a
// lock name.
TEST(TargetLockTest, LockNameIsTheHashOfTheLowerCasedPath) {
  EXPECT_EQ(lock_name("/Opt/SW/Lang/English"),
            "Local\\OLVA_UKR_" + sha256_hex("/opt/sw/lang/english"));
}

// A sandbox registry file listing installations under HKLM.
class LocateTest : public ::testing::Test {
 protected:
  test::TempFolder temp;
  Json registry = {{"HKEY_LOCAL_MACHINE", {{"view64", Json::object()}, {"view32", Json::object()}}}};

  void SetUp() override { setenv("OLVA_REGISTRY", registry_file().c_str(), 1); }
  void TearDown() override { unsetenv("OLVA_REGISTRY"); }

  std::string registry_file() const { return (temp.path() / "registry.json").string(); }

  // Rewrites the whole registry file each time. A direct change to registry reaches the disk only
  // with the next add.
  void add(const std::string& view, const std::string& name, const Json& folder) {
    registry["HKEY_LOCAL_MACHINE"][view]["SOFTWARE\\SolidWorks\\" + name + "\\Setup"] = {
        {"SolidWorks Folder", folder}};
    std::ofstream(registry_file()) << json::pretty(registry);
  }
  // Wraps a folder as the pair of value type and text that a string entry has in the file.
  void add(const std::string& view, const std::string& name, const fs::path& folder) {
    add(view, name, Json::array({"REG_SZ", folder.string()}));
  }
};

TEST_F(LocateTest, FindsTheOneInstallationOfABuild) {
  const auto sw2024 = test::make_installation(temp.path() / "SW2024", "32.5.0.48");
  const auto sw2026 = test::make_installation(temp.path() / "SW2026", "34.4.1.1011");
  add("view64", "SOLIDWORKS 2024", sw2024.folder);
  add("view32", "SOLIDWORKS 2026", sw2026.folder);
  EXPECT_EQ(locate("34.4.1.1011"), sw2026.target);
  EXPECT_EQ(locate("32.5.0.48"), sw2024.target);
  // Without a build both installations match, so the lookup refuses to choose.
  EXPECT_TRUE(test::fails_with<ValidationError>(
      [] { locate(); }, "Expected one matching installation, found 2; use --target"));
  EXPECT_TRUE(test::fails_with<ValidationError>(
      [] { locate("1.2.3.4"); }, "Expected one matching installation, found 0; use --target"));
}

TEST_F(LocateTest, SkipsBrokenEntriesAndCountsAnInstallationOnce) {
  const auto sw = test::make_installation(temp.path() / "SW", "32.5.0.48");
  add("view64", "SOLIDWORKS 2024", sw.folder);
  // Names the lang/english folder instead of the installation folder; both lead to one target,
  // which must count once.
  add("view32", "SolidWorks 2024 x86", sw.target);  // the same target again
  add("view64", "SOLIDWORKS 2023", temp.path() / "missing");
  add("view64", "SOLIDWORKS 2022", Json::array({"REG_DWORD", 1}));
  add("view64", "SOLIDWORKSX", temp.path());  // not "solidworks " with the space
  // Changed in memory only; the add below writes it out, so that call must stay after this one.
  registry["HKEY_LOCAL_MACHINE"]["view64"]["SOFTWARE\\SolidWorks\\SOLIDWORKS 2021"] =
      Json::object();  // no Setup subkey
  add("view64", "SOLIDWORKS 2020", Json::array({"REG_SZ", sw.folder.string()}));
  EXPECT_EQ(locate(), sw.target);
}

// No add runs here, so OLVA_REGISTRY names a file that was never written, which must count as no
// installations.
TEST_F(LocateTest, AnEmptyRegistryFindsNothing) {
  EXPECT_TRUE(test::fails_with<ValidationError>(
      [] { locate(); }, "Expected one matching installation, found 0; use --target"));
}

TEST_F(LocateTest, AStructureErrorEndsTheLookup) {
  const auto sw = test::make_installation(temp.path() / "SW", "32.5.0.48");
  add("view64", "SOLIDWORKS 2024", sw.folder);
  // The path starts at the target, so it climbs two folders to overwrite the executable.
  sw.write("../../SLDWORKS.exe", "MZ");  // too short for its header fields
  // Unlike a missing folder, an executable that cannot be parsed is not skipped: the error comes
  // through instead of "found 0".
  EXPECT_THROW(locate("32.5.0.48"), StructureError);
}

}  // namespace
}  // namespace olva::package_install
