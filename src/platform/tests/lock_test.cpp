#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.h"
#include "base/hashing.h"
#include "platform/platform.h"
#include "support/temp_folder.h"

namespace olva::platform {
namespace {

namespace fs = std::filesystem;

// Lock files live in a machine-wide folder; each test uses names of its own.
std::string unique_name(const std::string& label) {
  return "Local\\OLVA_UKR_test_" + label + "_" + Uuid::v4().hex();
}

fs::path lock_file(const std::string& name) {
  const fs::path folder = fs::is_directory("/run/lock") ? "/run/lock" : "/tmp";
  return folder / (name.substr(std::string("Local\\").size()) + ".lock");
}

// Whether a fresh process, with the given environment variables set in it,
// gets the lock (and lets it go again at exit).
bool child_acquires(const std::string& name,
                    const std::vector<std::pair<std::string, std::string>>& environment = {}) {
  const pid_t child = ::fork();
  if (child == 0) {
    int code = 2;
    try {
      for (const auto& [variable, value] : environment) ::setenv(variable.c_str(), value.c_str(), 1);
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

TEST(LockTest, IsExclusiveWithinTheProcessAndReleasedOnDestruction) {
  const std::string name = unique_name("within");
  auto held = try_lock(name);
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(fs::is_regular_file(lock_file(name)));

  // Not re-entrant, even in the same thread; other names are independent.
  EXPECT_EQ(try_lock(name), nullptr);
  auto other = try_lock(unique_name("other"));
  EXPECT_NE(other, nullptr);

  held.reset();
  auto again = try_lock(name);
  EXPECT_NE(again, nullptr);
  again.reset();
  EXPECT_TRUE(fs::exists(lock_file(name))) << "the lock file stays in place";
  fs::remove(lock_file(name));
}

TEST(LockTest, IsExclusiveAcrossProcessesWhateverTheirEnvironment) {
  const std::string name = unique_name("cross");
  test::TempFolder elsewhere;
  // A process under sudo sees another runtime and temporary folder.
  const std::vector<std::pair<std::string, std::string>> other_environment = {
      {"XDG_RUNTIME_DIR", files::path_text(elsewhere.path())},
      {"TMPDIR", files::path_text(elsewhere.path())},
      {"HOME", files::path_text(elsewhere.path())}};
  {
    auto held = try_lock(name);
    ASSERT_NE(held, nullptr);
    EXPECT_FALSE(child_acquires(name));
    EXPECT_FALSE(child_acquires(name, other_environment));
  }
  EXPECT_TRUE(child_acquires(name, other_environment));
  // The child's lock ended with the child.
  EXPECT_NE(try_lock(name), nullptr);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  fs::remove(lock_file(name));
}

TEST(LockTest, RefusesNamesThatAreNotFileNames) {
  for (const std::string name : {"Local\\", "Local\\a/b", "Local\\a\\b", "Local\\..", ""}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(try_lock(name), OsError);
  }
}

// The folder is shared with every user; what another one put in place of a
// lock file must neither be followed nor block.
TEST(LockTest, AnythingButAFileInPlaceOfTheLockFileIsAnOsError) {
  test::TempFolder temp;
  const std::string folder_name = unique_name("folder");
  const std::string link_name = unique_name("link");
  const std::string fifo_name = unique_name("fifo");
  fs::create_directory(lock_file(folder_name));
  fs::create_symlink(temp.path() / "target", lock_file(link_name));
  ASSERT_EQ(::mkfifo(lock_file(fifo_name).c_str(), 0644), 0);
  for (const auto& [name, code] : {std::pair{folder_name, EISDIR}, std::pair{link_name, ELOOP},
                                   std::pair{fifo_name, EINVAL}}) {
    SCOPED_TRACE(name);
    try {
      try_lock(name);
      ADD_FAILURE() << "no error";
    } catch (const OsError& error) {
      EXPECT_EQ(error.errno_value(), code);
      EXPECT_EQ(error.filename(), files::path_text(lock_file(name)));
    }
  }
  EXPECT_FALSE(fs::exists(temp.path() / "target")) << "the link was not followed";
  for (const auto& name : {folder_name, link_name, fifo_name}) fs::remove(lock_file(name));
}

}  // namespace
}  // namespace olva::platform
