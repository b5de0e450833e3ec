#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/platform.h"
#include "support/scoped_environment.h"
#include "support/temp_folder.h"

namespace olva::platform {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

bool listed(const std::string& name) {
  const auto names = process_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A sleeping child started from `program` with `argv0`, ended and reaped on
// destruction.
class Child {
 public:
  Child(const std::string& program, const std::string& argv0) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(program.c_str(), argv0.c_str(), "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Child() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

 private:
  pid_t pid_;
};

// The list is a snapshot: wait for the child to have exec'd.
bool eventually_listed(const std::string& name) {
  for (int i = 0; i < 200; ++i) {
    if (listed(name)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

TEST(ProcessNamesTest, SeesProgramsByCommandAndByFirstArgument) {
  // Short enough for the kernel's 15-character command name, and unique to
  // this test process so that nothing else on the machine carries it.
  const std::string name = "SW" + std::to_string(::getpid()) + ".exe";
  test::TempFolder folder;
  const auto link = folder.path() / name;
  std::filesystem::create_symlink("/bin/sleep", link);

  struct Case {
    std::string program;
    std::string argv0;
  };
  const std::vector<Case> cases = {
      {"/bin/sleep", name},                                           // argument alone
      {"/bin/sleep", "/opt/solidworks/" + name},                      // POSIX path
      {"/bin/sleep", "C:\\Program Files\\SOLIDWORKS Corp\\" + name},  // Wine-style path
      {link.string(), "sleep"},                                       // command name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " as " + c.argv0);
    ASSERT_FALSE(listed(name));
    {
      Child child(c.program, c.argv0);
      EXPECT_TRUE(eventually_listed(name));
    }
    EXPECT_FALSE(listed(name)) << "a reaped process is no longer listed";
  }
  // Never a real "SLDWORKS.exe": while it ran, every test in another process
  // that installs or restores would be refused as if SOLIDWORKS were open.
}

TEST(ProcessNamesTest, TestsCanReplaceTheBackend) {
  set_process_names_for_tests([] { return std::vector<std::string>{"SLDWORKS.exe"}; });
  EXPECT_THAT(process_names(), ElementsAre("SLDWORKS.exe"));
  set_process_names_for_tests({});
  // The real list again, which has this very program in it.
  EXPECT_THAT(process_names(), Contains(executable_path().filename().string()));
}

}  // namespace
}  // namespace olva::platform
