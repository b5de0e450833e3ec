// The desktop application's start: its command line (also the contract of
// the elevated relaunch), the folders it works from, the self-check of a
// packaged build, and the guarded start of the main window.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace olva::startup {

namespace fs = std::filesystem;

struct Options {
  std::optional<fs::path> self_check;
  std::optional<fs::path> target;
  std::optional<std::string> action;
  std::optional<fs::path> package_file;
  std::optional<std::string> parent_session;
  std::optional<std::string> operation_id;  // canonical form
  std::optional<std::string> installer_id;  // canonical form
  std::optional<bool> statistics;
  bool explicit_result = false;
  std::optional<fs::path> packages;  // development builds only
};

// A command line that cannot be used: the program stops with status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The usage text, with --packages only in a development build.
std::string usage(bool development);
// The options, or nothing when help was asked for. UsageError for an
// unknown option, a missing value, a value outside its choices or a UUID
// that is not one. Abbreviations that name one option are accepted.
std::optional<Options> parse_options(const std::vector<std::string>& arguments, bool development);

// The executable's folder in a release build, else the source tree's root.
fs::path base_folder();
// --packages when given (development builds), else <base>/packages.
fs::path packages_folder(const Options& options);

// The self-check's JSON: version, the ids of the local packs (each fully
// verified, the download cache left out), the GUI toolkit's version and
// whether this is a release build. Needs a QApplication.
std::string self_check_report(const fs::path& packages);

// The whole program: `arguments` without the program name. The exit status.
// Every failure after the command line was understood ends in the start
// failure: logged, a diagnostic report, and the message shown.
int run(int& argc, char** argv, std::ostream& out, std::ostream& err);
// The process's start: the arguments as the system holds them (UTF-8 from
// the wide command line on Windows), then `run`.
int run_program(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace olva::startup
