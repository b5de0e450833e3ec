#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "base/files.h"
#include "base/hashing.h"
#include "platform/platform.h"
#include "support/temp_folder.h"

namespace olva::platform {
namespace {

namespace fs = std::filesystem;

// The name is Windows' alone; on POSIX the folder is the lock.
const std::string NAME = "Local\\OLVA_UKR_test";

// Whether a fresh process, with the given environment variables set in it,
// gets the lock (and lets it go again at exit).
bool child_acquires(const fs::path& folder,
                    const std::vector<std::pair<std::string, std::string>>& environment = {}) {
  const pid_t child = ::fork();
  if (child == 0) {
    int code = 2;
    try {
      for (const auto& [variable, value] : environment) ::setenv(variable.c_str(), value.c_str(), 1);
      code = platform::try_lock(NAME, folder) ? 0 : 1;
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 2) << "the child's attempt failed";
  return WEXITSTATUS(status) == 0;
}

class LockTest : public ::testing::Test {
 protected:
  test::TempFolder temp;
  fs::path target = temp.path() / "lang" / "english";
  void SetUp() override { fs::create_directories(target); }
};

TEST_F(LockTest, IsExclusiveWithinTheProcessAndReleasedOnDestruction) {
  auto held = platform::try_lock(NAME, target);
  ASSERT_NE(held, nullptr);
  // Not re-entrant, even in the same thread; other folders are independent.
  EXPECT_EQ(platform::try_lock(NAME, target), nullptr);
  EXPECT_NE(platform::try_lock(NAME, temp.path()), nullptr);

  held.reset();
  EXPECT_NE(platform::try_lock(NAME, target), nullptr);
  // Nothing is left behind, in the target or anywhere else.
  EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(LockTest, IsExclusiveAcrossProcessesWhateverTheirEnvironment) {
  test::TempFolder elsewhere;
  // A process under sudo sees another runtime and temporary folder.
  const std::vector<std::pair<std::string, std::string>> other_environment = {
      {"XDG_RUNTIME_DIR", files::path_text(elsewhere.path())},
      {"TMPDIR", files::path_text(elsewhere.path())},
      {"HOME", files::path_text(elsewhere.path())}};
  {
    auto held = platform::try_lock(NAME, target);
    ASSERT_NE(held, nullptr);
    EXPECT_FALSE(child_acquires(target));
    EXPECT_FALSE(child_acquires(target, other_environment));
  }
  EXPECT_TRUE(child_acquires(target, other_environment));
  // The child's lock ended with the child.
  EXPECT_NE(platform::try_lock(NAME, target), nullptr);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

// Lock files in the machine's shared lock folder could be created first by
// another user, unreadable to us, or deleted while held, letting a second
// writer in. Nothing there matters now: the stale or hostile files of the
// former lock's names change nothing.
TEST_F(LockTest, NothingInTheSharedLockFolderTakesOrBreaksIt) {
  const fs::path shared = fs::is_directory("/run/lock") ? "/run/lock" : "/tmp";
  const fs::path squatted =
      shared / ("OLVA_UKR_" + sha256_hex(files::path_text(target)) + ".lock");
  std::ofstream(squatted) << "";
  ::chmod(squatted.c_str(), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(squatted.c_str(), 65534, 65534), 0);
  }
  auto held = platform::try_lock(NAME, target);
  EXPECT_NE(held, nullptr);
  fs::remove(squatted);
  EXPECT_FALSE(child_acquires(target)) << "held still, whatever was removed";
}

TEST_F(LockTest, AFolderThatCannotBeOpenedIsAnOsError) {
  std::ofstream(temp.path() / "file") << "x";
  for (const auto& [folder, code] : {std::pair{temp.path() / "missing", ENOENT},
                                     std::pair{temp.path() / "file", ENOTDIR}}) {
    SCOPED_TRACE(folder);
    try {
      platform::try_lock(NAME, folder);
      ADD_FAILURE() << "no error";
    } catch (const OsError& error) {
      EXPECT_EQ(error.errno_value(), code);
      EXPECT_EQ(error.filename(), files::path_text(folder));
    }
  }
}

}  // namespace
}  // namespace olva::platform
