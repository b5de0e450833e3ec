#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"
#include "platform/platform.h"
#include "support/scoped_environment.h"
#include "support/temp_folder.h"

namespace olva::platform {
namespace {

class LockTest : public ::testing::Test {
 protected:
  LockTest() { environment_.set("XDG_RUNTIME_DIR", files::path_text(runtime_.path())); }

  // Whether a fresh process gets the lock (and lets it go again at exit).
  static bool child_acquires(const std::string& name) {
    const pid_t child = ::fork();
    if (child == 0) {
      int code = 2;
      try {
        code = try_lock(name) ? 0 : 1;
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

  test::TempFolder runtime_;
  test::ScopedEnvironment environment_;
};

TEST_F(LockTest, IsExclusiveWithinTheProcessAndReleasedOnDestruction) {
  const std::string name = "Local\\OLVA_UKR_0123abcd";
  auto held = try_lock(name);
  ASSERT_NE(held, nullptr);
  const auto file = runtime_.path() / "OLVA_UKR_0123abcd.lock";
  EXPECT_TRUE(std::filesystem::is_regular_file(file));

  // Not re-entrant, even in the same thread; other names are independent.
  EXPECT_EQ(try_lock(name), nullptr);
  auto other = try_lock("Local\\OLVA_UKR_other");
  EXPECT_NE(other, nullptr);

  held.reset();
  auto again = try_lock(name);
  EXPECT_NE(again, nullptr);
  again.reset();
  EXPECT_TRUE(std::filesystem::exists(file)) << "the lock file stays in place";
}

TEST_F(LockTest, IsExclusiveAcrossProcesses) {
  const std::string name = "Local\\OLVA_UKR_cross_process";
  {
    auto held = try_lock(name);
    ASSERT_NE(held, nullptr);
    EXPECT_FALSE(child_acquires(name));
  }
  EXPECT_TRUE(child_acquires(name));
  // The child's lock ended with the child.
  EXPECT_NE(try_lock(name), nullptr);
}

TEST_F(LockTest, FallsBackToTheTemporaryFolder) {
  test::TempFolder temporary;
  environment_.set("TMPDIR", files::path_text(temporary.path()));
  for (const std::optional<std::string>& runtime :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>(files::path_text(runtime_.path() / "missing"))}) {
    environment_.set("XDG_RUNTIME_DIR", runtime);
    auto held = try_lock("Local\\OLVA_UKR_fallback");
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(std::filesystem::exists(temporary.path() / "OLVA_UKR_fallback.lock"));
    EXPECT_FALSE(std::filesystem::exists(runtime_.path() / "missing"));
  }
}

TEST_F(LockTest, RefusesNamesThatAreNotFileNames) {
  for (const std::string name : {"Local\\", "Local\\a/b", "Local\\a\\b", "Local\\..", ""}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(try_lock(name), OsError);
  }
}

TEST_F(LockTest, UnusableFolderIsAnOsError) {
  const auto blocker = runtime_.path() / "OLVA_UKR_blocked.lock";
  std::filesystem::create_directory(blocker);
  try {
    try_lock("Local\\OLVA_UKR_blocked");
    ADD_FAILURE() << "no error";
  } catch (const OsError& error) {
    EXPECT_EQ(error.errno_value(), EISDIR);
    EXPECT_EQ(error.filename(), files::path_text(blocker));
  }
}

}  // namespace
}  // namespace olva::platform
