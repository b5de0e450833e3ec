// The elevated relaunch's command line on Windows, end to end: the arguments
// the window hands to its elevated copy (with Cyrillic, spaces, quotes and
// trailing backslashes in the paths) go through platform::run_elevated, that
// is quote_arguments and ShellExecuteExW, into a started copy of this
// program, which reads them from its wide command line and parses them with
// the real option parser of start-up. Run from the Windows release under
// Wine by scripts/windows-test; exit 0 when every option came back intact.
//   relaunch_check RESULT_FILE          the parent: starts the copy, compares
//   relaunch_check --action ...         the copy: parses, writes RESULT_FILE
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "gui/desktop_app.h"
#include "platform/platform.h"
#include "tools/olva-zud/startup.h"

namespace {

using olva::Json;
namespace fs = std::filesystem;
constexpr const char* RESULT_VARIABLE = "OLVA_RELAUNCH_CHECK_RESULT";

Json optional_json(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json();
}

Json options_json(const olva::startup::Options& options) {
  auto path = [](const std::optional<fs::path>& value) {
    return value ? Json(olva::files::path_text(*value)) : Json();
  };
  return Json{{"action", optional_json(options.action)},
              {"target", path(options.target)},
              {"package_file", path(options.package_file)},
              {"parent_session", optional_json(options.parent_session)},
              {"operation_id", optional_json(options.operation_id)},
              {"installer_id", optional_json(options.installer_id)},
              {"statistics", options.statistics ? Json(*options.statistics) : Json()},
              {"explicit_result", options.explicit_result}};
}

int child(const std::vector<std::string>& arguments) {
  const auto result = olva::platform::environment_variable(RESULT_VARIABLE);
  if (!result) return 3;
  Json parsed;
  try {
    const auto options = olva::startup::parse_options(arguments, false);
    parsed = options ? options_json(*options) : Json("help");
  } catch (const std::exception& error) {
    parsed = Json{{"error", error.what()}};
  }
  olva::files::write_atomic(olva::files::path_from_text(*result), olva::json::line(parsed));
  return 0;
}

int parent(const std::string& result_text) {
  olva::desktop_app::ElevationRequest request;
  request.action = "install-file";
  request.target = "C:\\Інженерія\\SOLIDWORKS 2024 \"SP5\"\\";
  request.operation_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  request.installer_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  request.statistics = true;
  request.parent_session = "20261216T203000Z-сесія 1";
  request.package_file = olva::files::path_from_text(
      "C:\\Users\\Користувач\\Downloads\\пакет «SP5»\\SOLIDWORKS 2024.olva-lang.zip");
  request.explicit_result = true;
  const std::vector<std::string> arguments = olva::desktop_app::elevation_arguments(request);
  const Json expected = options_json(*olva::startup::parse_options(arguments, false));

  const fs::path result = olva::files::path_from_text(result_text);
  std::error_code ignored;
  fs::remove(result, ignored);
  _putenv_s(RESULT_VARIABLE, result_text.c_str());
  const auto started = olva::platform::run_elevated(arguments);
  if (!started.success) {
    std::cerr << "relaunch_check: the start failed with Windows code " << started.winerror << "\n";
    return 1;
  }
  for (int waited = 0; waited < 600 && !fs::exists(result); ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!fs::exists(result)) {
    std::cerr << "relaunch_check: the started copy wrote no result\n";
    return 1;
  }
  std::ifstream in(result, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const Json received = olva::json::parse(text.str());
  std::cout << "sent:     " << olva::json::line(expected) << "\n"
            << "received: " << olva::json::line(received) << "\n";
  if (expected["target"] != Json(request.target) || received != expected) {
    std::cerr << "relaunch_check: the options did not come back intact\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const auto arguments = olva::platform::program_arguments(argc, argv);
    const std::vector<std::string>& texts = arguments->texts();
    if (texts.size() == 2) return parent(texts[1]);
    return child(std::vector<std::string>(texts.begin() + 1, texts.end()));
  } catch (const std::exception& error) {
    std::cerr << "relaunch_check: " << error.what() << "\n";
    return 2;
  }
}
