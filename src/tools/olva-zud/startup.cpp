/*
 * Starts the desktop program: run_program gets the platform's argument list, and run parses it,
 * then prints the help, does the self-check or shows the window. Bad usage ends with status 2 and
 * the usage text, and a failed self-check with status 1 and one line. Other failed starts go
 * through start_failed, which logs, writes a report and shows a message. The order in run matters:
 * the session starts first so that later failures can be logged, and the window is destroyed
 * before the app it calls.
 */
#include "tools/olva-zud/startup.h"

#include <QApplication>
#include <QMessageBox>
#include <QWidget>
#include <QtGlobal>
#include <boost/program_options.hpp>
#include <algorithm>
#include <memory>
#include <sstream>

#include "base/errors.h"
#include "base/files.h"
#include "base/json.h"
#include "desktop/desktop_backend.h"
#include "desktop/desktop_feedback.h"
#include "diagnostics/desktop_diagnostics.h"
#include "gui/desktop_app.h"
#include "platform/platform.h"

namespace olva::startup {
namespace {

namespace po = boost::program_options;
namespace diagnostics = desktop_diagnostics;
using desktop_app::frozen;
using desktop_app::VERSION;

// parse_options checks against this list, but its error message and the help of --action spell the
// names out again, so a new action has to be added there too.
const std::vector<std::string> ACTIONS = {"install", "update", "restore", "recover",
                                          "install-file"};
const std::string START_FAILED_TITLE = "OLVA-ZUD — помилка запуску";

// Used by both the parser and usage(), so the help shows what is accepted. Values are read as
// plain strings and checked in parse_options, which can then word its own errors.
po::options_description described_options(bool development) {
  po::options_description options("options");
  options.add_options()("help", "print this text and exit")(
      "self-check", po::value<std::string>()->value_name("FILE"),
      "check the packs and the window, write the result to FILE and exit")(
      "target", po::value<std::string>()->value_name("FOLDER"),
      "the installation (or its lang/english folder) to work on")(
      "action", po::value<std::string>()->value_name("ACTION"),
      "install, update, restore, recover or install-file, after the first inspection")(
      "package-file", po::value<std::string>()->value_name("FILE"), "the pack of install-file")(
      "parent-session", po::value<std::string>()->value_name("ID"),
      "the diagnostic session of the process that started this one")(
      "operation-id", po::value<std::string>()->value_name("UUID"),
      "the statistics operation to continue")(
      "installer-id", po::value<std::string>()->value_name("UUID"), "the installer id")(
      "statistics", po::value<std::string>()->value_name("on|off"),
      "the statistics choice; the stored setting when absent")(
      "explicit-result", "send the outcome of the operation as an explicit event");
  // Outside development the option is not known at all, so giving it is bad usage.
  if (development) {
    options.add_options()("packages", po::value<std::string>()->value_name("FOLDER"),
                          "the folder of local packs");
  }
  return options;
}

// The count comes first because as<std::string>() throws when the option was not given.
std::optional<std::string> text_option(const po::variables_map& values, const char* name) {
  if (!values.count(name)) return std::nullopt;
  return values[name].as<std::string>();
}

// Text that cannot become a path throws something other than UsageError, which run treats as a
// failed start and not as bad usage.
std::optional<fs::path> path_option(const po::variables_map& values, const char* name) {
  const auto text = text_option(values, name);
  if (!text) return std::nullopt;
  return files::path_from_text(*text);
}

// Turns the ValidationError into a UsageError that names the option, so run answers with the usage
// text and status 2 and does not go to start_failed.
std::optional<std::string> uuid_option(const po::variables_map& values, const char* name) {
  const auto text = text_option(values, name);
  if (!text) return std::nullopt;
  try {
    return desktop_feedback::valid_uuid(*text);
  } catch (const ValidationError&) {
    throw UsageError("the value '" + *text + "' of --" + name + " is not a UUID");
  }
}

// An absent value becomes JSON null, so the startup event has the same keys whatever options were
// given.
Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json();
}

Json optional_path(const std::optional<fs::path>& value) {
  return value ? Json(files::path_text(*value)) : Json();
}

// The application object, made only where a window can be shown: the
// toolkit ends the process outright when it finds no display.
std::unique_ptr<QApplication> make_application(int& argc, char** argv) {
  if (!platform::graphical_session()) {
    throw OsError("No graphical display is available (DISPLAY and WAYLAND_DISPLAY are not set)");
  }
  // QApplication keeps the reference to argc and the pointer argv for its whole life, so both must
  // outlive it. That is why argc is passed down by reference and not copied.
  return std::make_unique<QApplication>(argc, argv);
}

// The self-check: no diagnostic session, nothing but the JSON file.
int self_check(int& argc, char** argv, const fs::path& output, const fs::path& packages) {
  auto application = make_application(argc, argv);
  {
    QWidget window;
    window.hide();
    QApplication::processEvents();
  }
  // Written last because the report states window_initialization as a fixed "ok", which is true
  // only once the window above has been made without a failure.
  files::write_atomic(output, self_check_report(packages));
  return 0;
}

// The start failure: logged, a report written at once, the message shown.
// Without a session (the failure came before one could start) a session is
// started for it, so that the report exists all the same.
int start_failed(std::exception& error, std::shared_ptr<diagnostics::Session> session,
                 std::ostream& err) {
  if (!session) {
    // If this fails as well, the message is still shown, only without the line that names a
    // report.
    try {
      session = diagnostics::start(VERSION);
    } catch (const std::exception&) {
    }
  }
  // Logged before auto_report is called, so the entry is already there when the report is made.
  diagnostics::failure(error, "startup.failed");
  std::string message = diagnostics::error_message(error, diagnostics::elevated());
  if (session) {
    // A report that cannot be written must not replace the error being told, so its line is simply
    // left out.
    try {
      message += "\n\nЗвіт для розробника: " + files::path_text(session->auto_report());
    } catch (const OsError&) {
    }
  }
  err << START_FAILED_TITLE << "\n" << message << "\n" << std::flush;
  // The platform's own box comes first. The toolkit's box is used only if that one was not shown
  // and an application object exists, since a QMessageBox cannot work without one.
  if (!platform::show_error_box(START_FAILED_TITLE, message) && qApp != nullptr) {
    QMessageBox::critical(nullptr, QString::fromStdString(START_FAILED_TITLE),
                          QString::fromStdString(message));
  }
  return 1;
}

}  // namespace

std::string usage(bool development) {
  std::ostringstream text;
  text << "usage: olva-zud [options]\n\n"
       << "The Ukrainian interface for an installed SOLIDWORKS.\n\n"
       << described_options(development);
  return text.str();
}

// Returns nothing when help was asked for. That is decided before values are checked, so --help
// with an unknown --action still prints the help, while an unknown option or a stray argument is
// refused even then.
std::optional<Options> parse_options(const std::vector<std::string>& arguments, bool development) {
  po::variables_map values;
  try {
    // The parsed options point into the description: it outlives them.
    const po::options_description described = described_options(development);
    const po::parsed_options parsed =
        po::command_line_parser(arguments).options(described).run();
    // No positional arguments are described, and the library would pass over a stray word in
    // silence. Such a word has a position_key other than -1, so "install" without --action in
    // front is refused here.
    for (const po::option& option : parsed.options) {
      if (option.position_key != -1) {
        throw UsageError("unexpected argument '" + option.original_tokens.front() + "'");
      }
    }
    po::store(parsed, values);
    po::notify(values);
  } catch (const po::error& error) {
    throw UsageError(error.what());
  }
  if (values.count("help")) return std::nullopt;

  Options options;
  options.self_check = path_option(values, "self-check");
  options.target = path_option(values, "target");
  options.action = text_option(values, "action");
  if (options.action &&
      std::find(ACTIONS.begin(), ACTIONS.end(), *options.action) == ACTIONS.end()) {
    throw UsageError("the value '" + *options.action +
                     "' of --action is not one of install, update, restore, recover, "
                     "install-file");
  }
  options.package_file = path_option(values, "package-file");
  options.parent_session = text_option(values, "parent-session");
  options.operation_id = uuid_option(values, "operation-id");
  options.installer_id = uuid_option(values, "installer-id");
  // Three states: on, off, and unset when the option is absent, which leaves the stored setting in
  // force.
  if (const auto statistics = text_option(values, "statistics")) {
    if (*statistics != "on" && *statistics != "off") {
      throw UsageError("the value '" + *statistics + "' of --statistics is not on or off");
    }
    options.statistics = *statistics == "on";
  }
  options.explicit_result = values.count("explicit-result") > 0;
  if (development) options.packages = path_option(values, "packages");
  return options;
}

// Beside the executable when frozen() holds, otherwise the source folder fixed at compile time.
fs::path base_folder() {
  if (frozen()) return platform::executable_path().parent_path();
  return fs::path(OLVA_SOURCE_DIR);
}

fs::path packages_folder(const Options& options) {
  if (options.packages) return *options.packages;
  return base_folder() / "packages";
}

std::string self_check_report(const fs::path& packages) {
  Json ids = Json::array();
  for (const auto& pack : desktop_backend::available_packages(packages, false)) {
    // A pack whose manifest lacks the id adds a null, so the list still has one entry for each
    // pack found.
    ids.push_back(pack.manifest.value("package_id", Json()));
  }
  // The running toolkit's "major.minor", read as a JSON number.
  const QStringList parts = QString::fromLatin1(qVersion()).split('.');
  const Json toolkit = json::parse((parts.value(0) + "." + parts.value(1)).toStdString());
  return json::ascii_line(Json{{"version", VERSION},
                               {"packages", ids},
                               {"tk", toolkit},
                               {"window_initialization", "ok"},
                               {"frozen", frozen()}});
}

int run(int& argc, char** argv, std::ostream& out, std::ostream& err) {
  const bool development = !frozen();
  std::optional<Options> parsed;
  try {
    // Skips the program name, so argc must be at least 1. The strings are copied before the
    // toolkit gets to see argc and argv.
    parsed = parse_options(std::vector<std::string>(argv + 1, argv + argc), development);
  } catch (const UsageError& error) {
    err << "olva-zud: " << error.what() << "\n\n" << usage(development);
    return 2;
  } catch (std::exception& error) {
    // A value that is no usable path, say: not a usage mistake but a start
    // that failed, which an elevated relaunch must not end in silence.
    return start_failed(error, nullptr, err);
  }
  if (!parsed) {
    out << usage(development);
    return 0;
  }
  const Options& options = *parsed;
  // Handled before a session exists, and a failure here is only printed: no report and no message
  // box.
  if (options.self_check) {
    try {
      return self_check(argc, argv, *options.self_check, packages_folder(options));
    } catch (const std::exception& error) {
      err << "olva-zud: " << error.what() << "\n";
      return 1;
    }
  }

  // Both are declared outside the try block so that they are still alive in the catch below:
  // start_failed logs to the session, and its QMessageBox needs the application object.
  std::shared_ptr<diagnostics::Session> session;
  std::unique_ptr<QApplication> application;
  try {
    session = diagnostics::start(VERSION, std::nullopt, options.parent_session);
    diagnostics::event("startup.request", {{"target", optional_path(options.target)},
                                           {"action", optional_text(options.action)},
                                           {"package_file", optional_path(options.package_file)}});
    const fs::path packages = packages_folder(options);
    // Has to come before the application object and the first window, since the setting must be in
    // place when windows are made.
    platform::declare_dpi_aware();
    application = make_application(argc, argv);
    // Held by a pointer so that it can be destroyed before `app`, although it is declared earlier
    // and would otherwise go after it.
    auto window = std::make_unique<QWidget>();
    auto feedback = std::make_unique<desktop_feedback::FeedbackClient>(
        VERSION, std::nullopt, options.installer_id, options.statistics);
    desktop_app::App app(window.get(), packages, options.target, options.action,
                         options.package_file, std::move(feedback), options.operation_id,
                         options.explicit_result);
    // The window goes first, on every path: what it holds calls the app (its
    // event watcher, its buttons' commands, the report window), and a widget
    // being destroyed still has events delivered.
    struct WindowFirst {
      // Refers to the pointer above and is declared after `app`, so on leaving the block, by
      // return or by exception, this destructor runs first. The reset leaves the pointer empty,
      // and its own destruction later does nothing.
      std::unique_ptr<QWidget>& window;
      ~WindowFirst() { window.reset(); }
    } const destroy_window_first{window};
    window->show();
    // Blocks until the application quits. The status after that is 0, whatever exec returned.
    QApplication::exec();
    diagnostics::event("session.closed");
    return 0;
  } catch (std::exception& error) {
    return start_failed(error, session, err);
  }
}

// `arguments` owns the count and the strings that run and the application object work on, and it
// lives until run has returned. If they cannot be obtained, there is no session yet, and
// start_failed starts one.
int run_program(int argc, char** argv, std::ostream& out, std::ostream& err) {
  std::unique_ptr<platform::ProgramArguments> arguments;
  try {
    arguments = platform::program_arguments(argc, argv);
  } catch (std::exception& error) {
    return start_failed(error, nullptr, err);
  }
  return run(arguments->argc(), arguments->argv(), out, err);
}

}  // namespace olva::startup
