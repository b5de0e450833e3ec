// Two olva-ukr processes started at the same instant on one installation:
// the target lock lets exactly one of them change it, the other is refused
// with the lock's message, and the installation is whole after every round.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "installer/status.h"
#include "support/installation_builder.h"
#include "support/pack_builder.h"
#include "support/scoped_environment.h"
#include "support/temp_folder.h"

namespace olva {
namespace {

namespace fs = std::filesystem;

const std::string LOCKED = "Another installer operation is using this installation";

struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

// Starts every command at once: each child waits on one pipe until the
// parent closes it, then becomes olva-ukr. Output goes to files in `folder`.
std::vector<Finished> run_together(const std::vector<std::vector<std::string>>& commands,
                                   const fs::path& folder) {
  int gate[2];
  if (::pipe(gate) != 0) return {};
  std::vector<pid_t> children;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const std::string out = (folder / ("out" + std::to_string(i))).string();
    const std::string err = (folder / ("err" + std::to_string(i))).string();
    std::vector<std::string> arguments = commands[i];
    arguments.insert(arguments.begin(), OLVA_UKR);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(gate[1]);
      char byte;
      while (::read(gate[0], &byte, 1) > 0) {
      }
      ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
      ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    children.push_back(child);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  std::vector<Finished> finished;
  for (std::size_t i = 0; i < children.size(); ++i) {
    int status = 0;
    ::waitpid(children[i], &status, 0);
    finished.push_back({WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                        files::read_bytes(folder / ("out" + std::to_string(i))),
                        files::read_bytes(folder / ("err" + std::to_string(i)))});
  }
  return finished;
}

bool refused_by_the_lock(const Finished& run) {
  return run.status == 1 && run.err.starts_with("olva-ukr: " + LOCKED + "\n");
}

class BetweenProcesses : public ::testing::Test {
 protected:
  BetweenProcesses() {
    // Enough files that an install takes a while (each is synced): the two
    // overlap in nearly every round.
    for (int i = 0; i < 8; ++i) {
      const std::string name = "f" + std::to_string(i) + ".xaml";
      sw.write(name, std::string(20000, static_cast<char>('a' + i)));
      payloads.push_back({name, std::string(20000, static_cast<char>('A' + i))});
    }
    test::make_pack(test::manifest_for(sw, std::string(20, 'a'), payloads), payloads).write(pack);
  }

  // Every file translated, or every file original, and nothing pending.
  void expect_whole() const {
    const Json status = package_install::status(sw.target);
    ASSERT_NE(status["status"], "recovery_required");
    EXPECT_EQ(status["integrity"], "ok") << json::line(status);
    const bool installed = status["status"] == "installed";
    for (const auto& [name, translated] : payloads) {
      EXPECT_EQ(sw.read(name)[0], installed ? translated[0] : translated[0] + 32) << name;
    }
  }

  test::TempFolder temp;
  // The commands' logs and reports stay in the test's folder.
  test::ScopedEnvironment app_data{{{"LOCALAPPDATA", (temp.path() / "local").string()}}};
  test::Installation sw = test::make_installation(
      temp.path() / "SW", "32.5.0.48", {{"sldresu.dll", test::english_dll("32.5.0.48")}});
  test::Payloads payloads;
  fs::path pack = temp.path() / "a.olva-lang.zip";
};

TEST_F(BetweenProcesses, OfTwoInstallsAtOnceExactlyOneActs) {
  const std::vector<std::string> install = {"install", "--target", sw.folder.string(), "--package",
                                            pack.string()};
  int overlapped = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const auto runs = run_together({install, install}, temp.path());
    int acted = 0;
    for (const Finished& run : runs) {
      if (run.status == 0 && Json::parse(run.out)["status"] == "installed") {
        ++acted;
      } else if (refused_by_the_lock(run)) {
        ++overlapped;
      } else {
        // Started only after the other had finished: nothing left to do.
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(Json::parse(run.out)["status"], "already_installed") << run.out;
      }
    }
    EXPECT_EQ(acted, 1);
    expect_whole();
    ASSERT_EQ(run_together({{"restore", "--target", sw.folder.string()}}, temp.path())[0].status,
              0);
    expect_whole();
  }
  EXPECT_GT(overlapped, 0) << "the processes never met at the lock";
}

TEST_F(BetweenProcesses, ACollectionDuringAnInstallIsRefused) {
  int overlapped = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const fs::path output = temp.path() / ("collected" + std::to_string(round));
    const auto runs = run_together(
        {{"install", "--target", sw.folder.string(), "--package", pack.string()},
         {"collect", "--target", sw.folder.string(), "--output-dir", output.string()}},
        temp.path());
    const bool installed = runs[0].status == 0;
    const bool collected = runs[1].status == 0;
    // At most one was refused, and only by the lock.
    EXPECT_TRUE(installed || refused_by_the_lock(runs[0])) << runs[0].err;
    EXPECT_TRUE(collected || refused_by_the_lock(runs[1])) << runs[1].err;
    EXPECT_TRUE(installed || collected);
    overlapped += !installed || !collected;
    if (!collected) {
      EXPECT_FALSE(fs::exists(output) && !fs::is_empty(output)) << "a refused collection wrote";
    }
    expect_whole();
    run_together({{"restore", "--target", sw.folder.string()}}, temp.path());
  }
  EXPECT_GT(overlapped, 0) << "the processes never met at the lock";
}

}  // namespace
}  // namespace olva
