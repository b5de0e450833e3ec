// Kills a real process at every step of install, update and restore that
// changes the file system, recovers in a fresh process from what is on disk,
// and checks that the installation is wholly as before or wholly as after.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>

#include "base/files.h"
#include "installer/operations.h"
#include "installer/package.h"
#include "installer/status.h"
#include "installer/store.h"
#include "support/installation_builder.h"
#include "support/pack_builder.h"
#include "support/temp_folder.h"

namespace olva::package_install {
namespace {

// How a child ended: a normal exit sets exit_status and leaves killed false, while death by
// SIGKILL sets killed and leaves exit_status at -1.
struct ChildRun {
  bool killed;
  int exit_status;
  std::string out;
};

ChildRun run_child(const std::vector<std::string>& args) {
  // exec: the shell becomes the child, so its death by signal is ours to see.
  std::string command = std::string("exec ") + OLVA_CRASH_CHILD;
  // Single quotes keep spaces in a path from splitting it; an argument must therefore hold no
  // single quote itself.
  for (const auto& arg : args) command += " '" + arg + "'";
  // Merges the error stream into out, so a failed assertion can show the child's message.
  command += " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  std::array<char, 256> buffer{};
  while (pipe && fgets(buffer.data(), buffer.size(), pipe)) out += buffer.data();
  const int status = pipe ? pclose(pipe) : -1;
  return {WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL,
          WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The language files as the user sees them (the store left out).
std::map<std::string, std::string> language_files(const fs::path& target) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(target); it != fs::end(it); ++it) {
    // Skipped because the journal, state and backups may differ between two runs whose language
    // files are equal.
    if (it->path().filename() == STORE) {
      it.disable_recursion_pending();
    } else if (it->is_regular_file()) {
      tree[it->path().lexically_relative(target).generic_string()] = files::read_bytes(it->path());
    }
  }
  return tree;
}

struct Scenario {
  const char* operation;
  bool start_with_a;  // pack A installed before the operation
  const char* pack;   // the pack the operation takes, if any
};

// GoogleTest finds this by argument lookup and prints the operation's name instead of the raw
// bytes of the struct.
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.operation; }

// Prepares one template installation per scenario and both packs; each run then works on its own
// copy, so the template stays at the starting point.
class CrashConsistencyTest : public ::testing::TestWithParam<Scenario> {
 protected:
  test::TempFolder temp;
  fs::path template_folder = temp.path() / "template";
  std::map<std::string, fs::path> packs;

  void SetUp() override {
    const auto sw = test::make_installation(
        template_folder, "32.5.0.48",
        {{"x.dll", "x0"}, {"y.xaml", "y0"}, {"z/trans.dll", "z0"}, {"sub/c.dll", "c0"}});
    // The packs overlap on purpose: x.dll and sub/c.dll are in both, y.xaml only in A and
    // z/trans.dll only in B. An update from A to B thus meets files replaced again, dropped and
    // newly taken.
    const test::Payloads a = {{"x.dll", "xA"}, {"y.xaml", "yA"}, {"sub/c.dll", "cA"}};
    const test::Payloads b = {{"sub/c.dll", "cB"}, {"x.dll", "xB"}, {"z/trans.dll", "zB"}};
    packs["A"] = temp.path() / "a.olva-lang.zip";
    packs["B"] = temp.path() / "b.olva-lang.zip";
    test::make_pack(test::manifest_for(sw, std::string(20, 'a'), a), a).write(packs["A"]);
    test::make_pack(test::manifest_for(sw, std::string(20, 'b'), b), b).write(packs["B"]);
    // Installed into the template itself, so every copy already starts with pack A in place.
    if (GetParam().start_with_a) {
      const auto loaded = load_package(packs["A"]);
      install(sw.target, loaded.manifest, loaded.payload);
    }
  }

  // A fresh copy of the starting installation; returns its target.
  fs::path fresh_copy(const std::string& name) {
    const fs::path folder = temp.path() / name;
    // Copies the whole installation, not just the target, because status reads the executable two
    // folders above it.
    fs::copy(template_folder, folder, fs::copy_options::recursive);
    return folder / "lang" / "english";
  }

  std::vector<std::string> operation_args(long kill_at, const fs::path& target) {
    std::vector<std::string> args = {std::to_string(kill_at), GetParam().operation,
                                     target.string()};
    // Restore takes no pack, and the null pointer must not reach packs.at.
    if (GetParam().pack) args.push_back(packs.at(GetParam().pack).string());
    return args;
  }
};

TEST_P(CrashConsistencyTest, EveryKillPointRecoversToBeforeOrAfter) {
  const fs::path reference = fresh_copy("reference");
  const auto before = language_files(reference);
  const Json status_before = package_install::status(reference);
  // The child counts steps from 1, so 0 never matches and the operation completes. This run yields
  // both the number of kill points and the "after" tree.
  const ChildRun complete = run_child(operation_args(0, reference));
  ASSERT_EQ(complete.exit_status, 0) << complete.out;
  const long steps = std::stol(complete.out);
  const auto after = language_files(reference);
  const Json status_after = package_install::status(reference);
  // If the operation changed nothing, every recovery would match trivially and the loop would
  // prove nothing.
  ASSERT_NE(before, after);
  ASSERT_GT(steps, 5);

  for (long kill_at = 1; kill_at <= steps; ++kill_at) {
    SCOPED_TRACE("killed before step " + std::to_string(kill_at));
    const fs::path target = fresh_copy("kill-" + std::to_string(kill_at));
    const ChildRun killed = run_child(operation_args(kill_at, target));
    // A child that ends normally here took fewer steps than the reference run, so its kill point
    // was never reached.
    ASSERT_TRUE(killed.killed) << killed.out;

    const ChildRun recovered = run_child({"0", "recover", target.string()});
    ASSERT_EQ(recovered.exit_status, 0) << recovered.out;
    EXPECT_FALSE(fs::exists(journal_path(target)));

    const auto now = language_files(target);
    const bool is_before = now == before;
    EXPECT_TRUE(is_before || now == after);
    const Json status = package_install::status(target);
    // The files decide which status to expect, so a state that disagrees with them fails: old
    // files with a state still naming the new pack, for example. Only some fields are compared, as
    // the target path differs in each copy.
    const Json& expected = is_before ? status_before : status_after;
    EXPECT_EQ(status["status"], expected["status"]);
    EXPECT_EQ(status["package_id"], expected["package_id"]);
    EXPECT_EQ(status["problems"], Json::array());
    fs::remove_all(target.parent_path().parent_path());
  }
}

// Update and restore need a pack in place, so they start with A; install starts from the original
// files. The last argument names each case after its operation.
INSTANTIATE_TEST_SUITE_P(Operations, CrashConsistencyTest,
                         ::testing::Values(Scenario{"install", false, "A"},
                                           Scenario{"update", true, "B"},
                                           Scenario{"restore", true, nullptr}),
                         [](const auto& info) { return std::string(info.param.operation); });

}  // namespace
}  // namespace olva::package_install
