/*
 * Checks where the folder functions look: environment variables first, then the account's home
 * directory. ScopedEnvironment sets the variables for one case at a time, and TempFolder gives the
 * temporary-folder tests a place of their own. The private temporary folder is also tested for
 * ownership and mode, and the executable path against /proc.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "platform/platform.h"
#include "support/scoped_environment.h"
#include "support/temp_folder.h"

namespace olva::platform {
namespace {

using Env = test::ScopedEnvironment::Variables;
using std::nullopt;

// Asks the password database rather than HOME, so the expected value does not depend on the
// variable under test. Without an entry or directory it returns an empty string, which the test
// rejects before building its table.
std::string account_home() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

struct FolderCase {
  const char* what;
  std::function<std::optional<fs::path>()> folder;
  Env environment;
  // Set in every row, as the loop dereferences it.
  std::optional<std::string> expected;
};

TEST(FoldersTest, FollowTheEnvironment) {
  auto app_data = [] { return app_data_folder(); };
  // Wrapped in an optional so that it fits FolderCase like the other two.
  auto documents = [] { return std::optional<fs::path>(documents_folder()); };
  auto profile = [] { return profile_folder(); };
  const std::string home = account_home();
  ASSERT_FALSE(home.empty());

  // An empty variable is passed over just like a nullopt one: LOCALAPPDATA "" with XDG_DATA_HOME
  // "/x" gives "/x". Rows also set variables of lower rank, to prove the order.
  const std::vector<FolderCase> cases = {
      {"app data from LOCALAPPDATA",
       app_data,
       {{"LOCALAPPDATA", "/l"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}},
       "/l"},
      {"app data from XDG_DATA_HOME",
       app_data,
       {{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}},
       "/x"},
      {"app data from HOME",
       app_data,
       {{"LOCALAPPDATA", nullopt}, {"XDG_DATA_HOME", ""}, {"HOME", "/h"}},
       "/h/.local/share"},
      {"app data from the account",
       app_data,
       {{"LOCALAPPDATA", nullopt}, {"XDG_DATA_HOME", nullopt}, {"HOME", nullopt}},
       home + "/.local/share"},
      {"documents from XDG_DOCUMENTS_DIR",
       documents,
       {{"XDG_DOCUMENTS_DIR", "/d"}, {"HOME", "/h"}},
       "/d"},
      {"documents from HOME",
       documents,
       {{"XDG_DOCUMENTS_DIR", ""}, {"HOME", "/h"}},
       "/h/Documents"},
      {"documents from the account",
       documents,
       {{"XDG_DOCUMENTS_DIR", nullopt}, {"HOME", ""}},
       home + "/Documents"},
      {"profile from USERPROFILE", profile, {{"USERPROFILE", "/p"}, {"HOME", "/h"}}, "/p"},
      {"profile from HOME", profile, {{"USERPROFILE", ""}, {"HOME", "/h"}}, "/h"},
      {"profile from the account", profile, {{"USERPROFILE", nullopt}, {"HOME", nullopt}}, home},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScopedEnvironment environment(c.environment);
    const std::optional<fs::path> folder = c.folder();
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(folder->string(), *c.expected);
  }
}

TEST(FoldersTest, TemporaryFolderFollowsTmpdir) {
  test::TempFolder scratch;
  test::ScopedEnvironment environment({{"TMPDIR", scratch.path().string()}});
  EXPECT_EQ(temporary_folder(), scratch.path());
}

// A shared /tmp lets any user make this folder first and read or replace
// what is written into it: only the user's own, closed folder is taken.
TEST(FoldersTest, ThePrivateTemporaryFolderIsTheUsersOwnOrRefused) {
  test::TempFolder scratch;
  test::ScopedEnvironment environment({{"TMPDIR", scratch.path().string()}});
  const fs::path own = scratch.path() / ("OLVA-ZUD-" + std::to_string(::geteuid()));

  // With umask 022 a plain mkdir would give 0755, so the 0700 expected below has to come from the
  // function itself.
  const mode_t umask_before = ::umask(022);
  EXPECT_EQ(private_temporary_folder(), own);
  ::umask(umask_before);
  EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);
  // Loosened to 0744, the user's own folder is accepted again and closed back to 0700.
  fs::permissions(own, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(private_temporary_folder(), own);
  EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);

  fs::remove(own);
  // The link leads to a folder the test itself made, yet it is refused: the name must be a real
  // directory.
  fs::create_directory_symlink(scratch.path(), own);
  EXPECT_THROW(private_temporary_folder(), OsError);
  fs::remove(own);
  // Only root can give a folder to another owner, so other users skip this case.
  if (::geteuid() == 0) {
    fs::create_directory(own);
    ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
    EXPECT_THROW(private_temporary_folder(), OsError);
  }
}

TEST(FoldersTest, ExecutablePathIsThisProgram) {
  const fs::path path = executable_path();
  EXPECT_TRUE(path.is_absolute());
  EXPECT_EQ(path.filename(), "olva_platform_tests");
  EXPECT_TRUE(fs::equivalent(path, "/proc/self/exe"));
}

}  // namespace
}  // namespace olva::platform
