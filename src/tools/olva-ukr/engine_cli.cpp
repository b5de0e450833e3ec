/*
 * Turns one command line into one call of the installer, desktop, catalogue or PE code and prints
 * the answer as a line of JSON. run() looks the first word up in the table that commands() builds,
 * parses the remaining words with that entry's options and calls its handler. Handlers return Json
 * or throw, and leave the result, the error text and the exit status to run(). Commands that list
 * session options run inside a diagnostic session, which supplies a report if they fail. Standard
 * output carries only the result or the requested help; progress, notes and errors go to the error
 * stream.
 */
#include "tools/olva-ukr/engine_cli.h"

#include <algorithm>
#include <boost/program_options.hpp>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/hashing.h"
#include "base/json.h"
#include "base/version.h"
#include "catalogs/source_receipt.h"
#include "desktop/desktop_backend.h"
#include "desktop/desktop_reports.h"
#include "desktop/online_packs.h"
#include "diagnostics/desktop_diagnostics.h"
#include "installer/guards.h"
#include "installer/operations.h"
#include "installer/package.h"
#include "installer/status.h"
#include "installer/target.h"
#include "installer/transaction.h"
#include "pe/pe_resources.h"
#include "platform/platform.h"

namespace olva::engine_cli {
namespace {

namespace po = boost::program_options;
namespace fs = std::filesystem;

// Kept in step with commands() by hand: the option descriptions there serve parsing only and are
// not printed. A new command or option therefore needs its line here as well.
constexpr const char* USAGE =
    "usage: olva-ukr <command> [options]\n"
    "\n"
    "commands:\n"
    "  status --target PATH                            status of an installation\n"
    "  verify-pack FILE                                verify a language pack, print its manifest\n"
    "  install --target PATH --package FILE [--dry-run]\n"
    "  update --target PATH --package FILE [--dry-run]\n"
    "  restore --target PATH [--dry-run]\n"
    "  recover --target PATH                           finish or undo an interrupted operation\n"
    "  locate [--version V]                            the one registered installation\n"
    "  file-version FILE                               fixed file version of a PE file\n"
    "  resources FILE                                  resource leaves of a PE file\n"
    "  catalogue                                       valid entries of the site's pack catalogue\n"
    "  download --target PATH                          download the site's pack for that build\n"
    "  discover                                        installations registered on this machine\n"
    "  inspect --target PATH [--packages DIR] [--offline]\n"
    "                                                  what the installation needs\n"
    "  act --target PATH --action install|update|restore|recover [--packages DIR] [--offline]\n"
    "  install-file --target PATH --package FILE       install a pack file, offline\n"
    "  collect --target PATH [--output-dir DIR]        collect the English files for translation\n"
    "  check-receipt DIR                               check an unpacked collection\n"
    "  report-check FILE                               check a diagnostic report archive\n"
    "\n"
    "PATH is an installation folder or its lang/english folder. DIR of --packages holds\n"
    "*.olva-lang.zip packs (default: packages beside this program); --offline leaves the\n"
    "site's catalogue out.\n";

// Thrown for a wrong command line. It does not derive from std::exception, so handlers for that
// type let it pass, and run() answers it with the usage text and status 2 instead of status 1.
struct UsageError {
  std::string message;
};

// Where a command may report progress while it works.
struct Context {
  // A reference to the caller's stream, so a Context must not outlive the run() call that made it.
  std::ostream& err;
  bool err_is_terminal;
};

// One row of the command table. Each entry is created with a null run, which must be set before
// the entry is moved into the table, since calling an empty std::function throws.
struct Command {
  po::options_description options;
  // Left empty for commands that take named options only. run() hands it to the parser even then,
  // which makes a stray word an error: "status FOLDER" without --target ends with status 2 instead
  // of the word being ignored.
  po::positional_options_description positional;
  // The returned Json is printed by run(). A failure has to be thrown, because a returned value
  // counts as success and gives status 0.
  std::function<Json(const po::variables_map&, const Context&)> run;
  // Commands that change an installation or collect its files run in a
  // diagnostic session, so that a failure leaves the same log and report a
  // desktop user would have; these, their required options, are checked
  // before the session starts.
  std::vector<const char*> session_options = {};
  // The list doubles as the switch for the session, so a command that changes an installation must
  // name at least one required option, or it would run without a log.
  bool logged() const { return !session_options.empty(); }
};

// No option is marked as required to the parser, which checks only what was given; absence is
// found here. The option must be declared as a std::string, since as() throws for any other type.
std::string required(const po::variables_map& values, const char* name) {
  if (!values.count(name)) throw UsageError{std::string("the option '") + name + "' is required"};
  return values[name].as<std::string>();
}

// Both the installation folder and its lang/english folder are accepted, so the path is normalized
// before it is locked or used to find the program file.
fs::path target_of(const po::variables_map& values) {
  return package_install::normalize_target(files::path_from_text(required(values, "target")));
}

bool dry_run(const po::variables_map& values) {
  // The option takes no value, so its presence alone is the answer.
  return values.count("dry-run") > 0;
}

// install and update: the target lock is taken first, then the pack is
// loaded and verified inside it, just before the operation that uses it.
template <class Operation>
Json pack_operation(const po::variables_map& values, Operation operation) {
  // Both options are read before the lock is requested, so a missing one never leads to locking.
  const fs::path target = target_of(values);
  const std::string pack = required(values, "package");
  return package_install::target_lock(target, [&] {
    // Held in a local until the operation returns, because the manifest and payload passed on are
    // parts of it. If loading throws, the operation is not called.
    const auto loaded = package_install::load_package(files::path_from_text(pack));
    return operation(target, loaded.manifest, loaded.payload, dry_run(values));
  });
}

Json resources_record(const fs::path& file) {
  // Started as an array so that a file without resource leaves gives an empty list.
  Json leaves = Json::array();
  for (const pe::ResourceLeaf& leaf : pe::pe_resources(files::read_bytes(file))) {
    leaves.push_back(pe::leaf_record(leaf));
  }
  return leaves;
}

// The site's pack for the build installed at the target, cached.
Json download_record(const fs::path& target) {
  // The local checks come first: the program file must yield a version and a checksum before the
  // site is asked, so a wrong folder fails without a request. Nothing is installed and no target
  // lock is taken here; the result only tells where the pack was stored.
  const fs::path exe =
      package_install::installation_folder(target) / package_install::APPLICATION_EXE;
  const std::optional<std::string> version = pe::file_version(exe);
  if (!version) {
    throw ValidationError("SLDWORKS.exe has no file version: " + files::path_text(exe));
  }
  const std::string checksum = sha256_file(exe);
  // The version and the checksum are both handed to the lookup, so the entry is sought for this
  // very program file and not just for its version number.
  const std::optional<Json> entry =
      online_packs::find_entry(online_packs::fetch_manifest(), *version, checksum);
  if (!entry) {
    throw ValidationError("The site has no language pack for SOLIDWORKS build " + *version +
                          " (SLDWORKS.exe SHA-256 " + checksum + ")");
  }
  const fs::path cached = online_packs::download(*entry);
  Json record = Json::object();
  record["path"] = files::path_text(cached);
  record["package_id"] = entry->at("package_id");
  record["application_version"] = entry->at("application_version");
  return record;
}

// The words --action accepts. A word missing here is refused with status 2 before perform_action
// sees it, so a new action must be added here as well as in the usage text and the option's
// description.
const char* const ACTIONS[] = {"install", "update", "restore", "recover"};

// Shared by inspect and act, whose handlers read these two names through local_packs() and
// site_entries(). The names must stay the same in all three functions.
void add_pack_options(po::options_description& options) {
  options.add_options()("packages", po::value<std::string>(), "folder of local packs")(
      "offline", "leave the site's catalogue out");
}

std::vector<desktop_backend::LocalPack> local_packs(const po::variables_map& values) {
  // The default follows the program file, not the current directory: for a program at
  // D:\Tools\olva-ukr.exe it is D:\Tools\packages. The folder's existence is not checked here.
  const fs::path folder = values.count("packages")
                              ? files::path_from_text(values["packages"].as<std::string>())
                              : platform::executable_path().parent_path() / "packages";
  return desktop_backend::available_packages(folder);
}

// The site's entries unless --offline; why the site could not be used goes
// to standard error, as the window would show it.
std::optional<std::vector<Json>> site_entries(const po::variables_map& values,
                                              const Context& context) {
  // Returns before online_packages() is called, so no catalogue is requested. The backend then
  // receives no list at all, which differs from a list without entries.
  if (values.count("offline")) return std::nullopt;
  desktop_backend::OnlinePackages online = desktop_backend::online_packages();
  // An unusable site is a note and not a failure: the command goes on with what it has. The note
  // stays off standard output, which must hold nothing but the JSON line.
  if (!online.note.empty()) context.err << "olva-ukr: " << online.note << '\n';
  // A member of a local object is not moved by a plain return, so the move is written out to spare
  // a copy of the entries.
  return std::move(online.entries);
}

// "\r<phase> <current>/<total>" redrawn on a terminal, ended by a line break.
class ProgressLine {
 public:
  explicit ProgressLine(const Context& context) : context_(context) {}
  // Runs when collect's handler is left, normally or by an exception, and so before run() prints
  // the result or the error. That text then starts on a line of its own. Without any drawn
  // progress, no blank line appears.
  ~ProgressLine() {
    if (drawn_) context_.err << '\n' << std::flush;
  }
  source_receipt::Progress callback() {
    // A redirected error stream gets an empty callback, which keeps carriage returns and repeated
    // counts out of log files.
    if (!context_.err_is_terminal) return {};
    // The callback captures this object, so the ProgressLine must outlive every use of it.
    return [this](std::string_view phase, std::size_t current, std::size_t total) {
      // The carriage return goes back to the start of the line but erases nothing. The three
      // trailing spaces cover what a longer text left behind: after "12/12", the text "1/9" is two
      // characters shorter and still hides the old end.
      context_.err << "\rolva-ukr: " << phase << ' ' << current << '/' << total << "   "
                   << std::flush;
      drawn_ = true;
    };
  }

 private:
  const Context& context_;
  bool drawn_ = false;
};

// Builds the whole table anew for each run() call. Handlers are only stored here; nothing touches
// an installation or the site until run() calls the chosen one.
std::map<std::string, Command> commands() {
  std::map<std::string, Command> table;

  Command status{po::options_description("status options"), {}, nullptr};
  status.options.add_options()("target", po::value<std::string>(),
                               "installation or lang/english folder");
  status.run = [](const po::variables_map& values, const Context&) {
    const fs::path target =
        package_install::normalize_target(files::path_from_text(required(values, "target")));
    return package_install::status(target);
  };
  table.emplace("status", std::move(status));

  Command verify{po::options_description("verify-pack options"), {}, nullptr};
  verify.options.add_options()("file", po::value<std::string>(), "language pack");
  // Lets the file be given as a bare word or as --file. The count of 1 makes a second bare word an
  // error.
  verify.positional.add("file", 1);
  verify.run = [](const po::variables_map& values, const Context&) {
    return package_install::verify_package(files::path_from_text(required(values, "file")));
  };
  table.emplace("verify-pack", std::move(verify));

  for (const char* name : {"install", "update"}) {
    Command command{po::options_description(std::string(name) + " options"), {}, nullptr};
    command.options.add_options()("target", po::value<std::string>(), "installation")(
        "package", po::value<std::string>(), "language pack")("dry-run", "check only");
    // The name is compared while the table is built, so the handler keeps just a bool and does not
    // depend on the loop variable, which is gone by the time it runs.
    command.run = [install = std::string(name) == "install"](const po::variables_map& values,
                                                             const Context&) {
      return install ? pack_operation(values, package_install::install)
                     : pack_operation(values, package_install::update);
    };
    // Checked by run() in this order, so when both are missing the message names the target.
    command.session_options = {"target", "package"};
    table.emplace(name, std::move(command));
  }

  Command restore{po::options_description("restore options"), {}, nullptr};
  restore.options.add_options()("target", po::value<std::string>(), "installation")("dry-run",
                                                                                    "check only");
  restore.run = [](const po::variables_map& values, const Context&) {
    const fs::path target = target_of(values);
    // The lock is held for the dry run too, since the flag is read only inside it.
    return package_install::target_lock(
        target, [&] { return package_install::restore(target, dry_run(values)); });
  };
  restore.session_options = {"target"};
  table.emplace("restore", std::move(restore));

  Command recover{po::options_description("recover options"), {}, nullptr};
  recover.options.add_options()("target", po::value<std::string>(), "installation");
  recover.run = [](const po::variables_map& values, const Context&) {
    const fs::path target = target_of(values);
    return package_install::target_lock(target, [&] { return package_install::recover(target); });
  };
  recover.session_options = {"target"};
  table.emplace("recover", std::move(recover));

  Command locate{po::options_description("locate options"), {}, nullptr};
  locate.options.add_options()("version", po::value<std::string>(), "build version");
  locate.run = [](const po::variables_map& values, const Context&) {
    // Stays empty without --version, which leaves the choice among registered installations to
    // locate().
    std::optional<std::string> version;
    if (values.count("version")) version = values["version"].as<std::string>();
    return Json{{"target", files::path_text(package_install::locate(version))}};
  };
  table.emplace("locate", std::move(locate));

  Command version{po::options_description("file-version options"), {}, nullptr};
  version.options.add_options()("file", po::value<std::string>(), "PE file");
  version.positional.add("file", 1);
  version.run = [](const po::variables_map& values, const Context&) {
    const std::string file = required(values, "file");
    const auto found = pe::file_version(files::path_from_text(file));
    Json record = Json::object();
    record["path"] = file;
    // A file without a version is an answer here and not an error: the key is still present, with
    // an empty Json value. The download command, in contrast, throws in that case.
    record["file_version"] = found ? Json(*found) : Json();
    return record;
  };
  table.emplace("file-version", std::move(version));

  Command resources{po::options_description("resources options"), {}, nullptr};
  resources.options.add_options()("file", po::value<std::string>(), "PE file");
  resources.positional.add("file", 1);
  resources.run = [](const po::variables_map& values, const Context&) {
    return resources_record(files::path_from_text(required(values, "file")));
  };
  table.emplace("resources", std::move(resources));

  Command catalogue{po::options_description("catalogue options"), {}, nullptr};
  catalogue.run = [](const po::variables_map&, const Context&) {
    Json entries = Json::array();
    for (Json& entry : online_packs::fetch_manifest()) entries.push_back(std::move(entry));
    return entries;
  };
  table.emplace("catalogue", std::move(catalogue));

  Command download{po::options_description("download options"), {}, nullptr};
  download.options.add_options()("target", po::value<std::string>(), "installation");
  download.run = [](const po::variables_map& values, const Context&) {
    return download_record(target_of(values));
  };
  table.emplace("download", std::move(download));

  Command discover{po::options_description("discover options"), {}, nullptr};
  discover.run = [](const po::variables_map&, const Context&) {
    Json installations = Json::array();
    for (const auto& found : desktop_backend::discover_installations()) {
      installations.push_back({{"target", found.target}, {"label", found.label}});
    }
    return installations;
  };
  table.emplace("discover", std::move(discover));

  Command inspect{po::options_description("inspect options"), {}, nullptr};
  inspect.options.add_options()("target", po::value<std::string>(), "installation");
  add_pack_options(inspect.options);
  inspect.run = [](const po::variables_map& values, const Context& context) {
    const fs::path source = files::path_from_text(required(values, "target"));
    // The path goes on as typed, without target_of(). The two lists may be built in either order,
    // as neither depends on the other.
    return desktop_backend::inspect_installation(source, local_packs(values),
                                                 site_entries(values, context));
  };
  table.emplace("inspect", std::move(inspect));

  Command act{po::options_description("act options"), {}, nullptr};
  act.options.add_options()("target", po::value<std::string>(), "installation")(
      "action", po::value<std::string>()->notifier([](const std::string& action) {
        // Runs from po::notify() in run(), and only if --action was given; a missing one is found
        // by required(). The exception is a po::error, so "--action remove" becomes a usage error
        // before any session starts.
        if (std::find(std::begin(ACTIONS), std::end(ACTIONS), action) == std::end(ACTIONS)) {
          throw po::invalid_option_value(action);
        }
      }),
      "install, update, restore or recover");
  add_pack_options(act.options);
  act.session_options = {"target", "action"};
  act.run = [](const po::variables_map& values, const Context& context) {
    const fs::path source = files::path_from_text(required(values, "target"));
    const std::string action = required(values, "action");
    // Unlike the install, update, restore and recover commands, this handler takes no target lock
    // itself and passes the path on unnormalized.
    return desktop_backend::perform_action(source, action, local_packs(values),
                                           site_entries(values, context));
  };
  table.emplace("act", std::move(act));

  Command install_file{po::options_description("install-file options"), {}, nullptr};
  install_file.options.add_options()("target", po::value<std::string>(), "installation")(
      "package", po::value<std::string>(), "language pack");
  install_file.session_options = {"target", "package"};
  install_file.run = [](const po::variables_map& values, const Context&) {
    return desktop_backend::install_file(files::path_from_text(required(values, "target")),
                                         files::path_from_text(required(values, "package")));
  };
  table.emplace("install-file", std::move(install_file));

  Command collect{po::options_description("collect options"), {}, nullptr};
  collect.options.add_options()("target", po::value<std::string>(), "installation")(
      "output-dir", po::value<std::string>(), "folder for the archive");
  collect.session_options = {"target"};
  collect.run = [](const po::variables_map& values, const Context& context) {
    // Stays empty without --output-dir, so the place of the archive is then decided by the
    // backend.
    std::optional<fs::path> destination;
    if (values.count("output-dir")) {
      destination = files::path_from_text(values["output-dir"].as<std::string>());
    }
    // A named local, because the callback points into it during the whole collection.
    ProgressLine progress(context);
    return desktop_backend::collect(files::path_from_text(required(values, "target")),
                                    progress.callback(), destination);
  };
  table.emplace("collect", std::move(collect));

  Command check{po::options_description("check-receipt options"), {}, nullptr};
  check.options.add_options()("folder", po::value<std::string>(), "unpacked SOLIDWORKS folder");
  check.positional.add("folder", 1);
  check.run = [](const po::variables_map& values, const Context&) {
    return source_receipt::validate_receipt(files::path_from_text(required(values, "folder")));
  };
  table.emplace("check-receipt", std::move(check));

  Command report{po::options_description("report-check options"), {}, nullptr};
  report.options.add_options()("file", po::value<std::string>(), "report archive");
  report.positional.add("file", 1);
  report.run = [](const po::variables_map& values, const Context&) {
    const auto snapshot =
        desktop_reports::ReportSnapshot::read(files::path_from_text(required(values, "file")));
    Json names = Json::array();
    // Only the names are listed; the texts in the report stay out of the output.
    for (const auto& [name, text] : snapshot.files()) names.push_back(name);
    return Json{{"sha256", snapshot.sha256()}, {"version", snapshot.version()}, {"files", names}};
  };
  table.emplace("report-check", std::move(report));

  return table;
}

// What a desktop user would read, and the report for the developer.
void report_failure(desktop_diagnostics::Session& session, std::exception& error,
                    std::ostream& err) {
  // Follows the plain message that run() has already written, so the error stream holds both the
  // technical text and the one meant for the user.
  err << desktop_diagnostics::error_message(error, desktop_diagnostics::elevated()) << '\n';
  try {
    err << "Звіт для розробника: " << files::path_text(session.auto_report()) << '\n';
  } catch (const std::exception& failure) {
    // Swallowed after the message, so a report that cannot be written neither hides the original
    // error nor changes the exit status 1.
    err << "olva-ukr: the diagnostic report could not be written: " << failure.what() << '\n';
  }
}

}  // namespace

// Exit status: 0 for a printed result or help, 1 for a failed command, 2 for a wrong command line.
// The streams are parameters, so a caller can capture the output in memory.
int run(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
        bool err_is_terminal) {
  auto table = commands();
  // Declared outside the try block so that the last handler can still reach it. It stays null for
  // unlogged commands and for failures before the session starts, and then no report is attempted.
  std::shared_ptr<desktop_diagnostics::Session> session;
  try {
    if (argc < 2) throw UsageError{"a command is required"};
    const std::string name = argv[1];
    // Recognized only as the first word; "install --help" is an unknown option and ends with
    // status 2.
    if (name == "-h" || name == "--help") {
      out << USAGE;
      return 0;
    }
    const auto command = table.find(name);
    if (command == table.end()) throw UsageError{"unknown command '" + name + "'"};

    po::variables_map values;
    try {
      // The parser skips its first word as the program name, so it is given the list from the
      // command word on. For "olva-ukr status --target D:\SW", argc is 4; the parser gets 3 words,
      // skips "status" and reads the option. The default style also accepts unambiguous
      // beginnings, such as --out for collect's --output-dir, while an option given twice is an
      // error.
      po::store(po::command_line_parser(argc - 1, argv + 1)
                    .options(command->second.options)
                    .positional(command->second.positional)
                    .style(po::command_line_style::default_style)
                    .run(),
                values);
      // Storing does not run the notifiers; without this call the check of --action would be
      // skipped.
      po::notify(values);
    } catch (const po::error& e) {
      // Parser errors derive from std::exception, so without this conversion they would end with
      // status 1 and no usage text.
      throw UsageError{e.what()};
    }
    const Command& chosen = command->second;
    const Context context{err, err_is_terminal};
    if (!chosen.logged()) {
      // The handler finishes before anything is written, so a failure leaves standard output
      // empty.
      out << json::line(chosen.run(values, context)) << '\n';
      return 0;
    }
    Json details = Json::object();
    for (const char* option : chosen.session_options) required(values, option);
    // Relies on "target" being in every session_options list, which makes the loop above guarantee
    // its presence. A logged command without it would fail here with a bad cast, reported as
    // status 1.
    details["target"] = values["target"].as<std::string>();
    // Matches the exact name, so it applies to install, update and install-file; the --packages
    // folder of act is a different option and is not recorded.
    if (values.count("package")) details["package"] = values["package"].as<std::string>();
    session = desktop_diagnostics::start(VERSION);
    const Json result = desktop_diagnostics::phase("command." + name, details,
                                                   [&] { return chosen.run(values, context); });
    out << json::line(result) << '\n';
    return 0;
  } catch (const UsageError& e) {
    // The long usage text comes first so that the actual error is the last line on the screen.
    err << USAGE << "olva-ukr: error: " << e.message << '\n';
    return 2;
  } catch (std::exception& e) {
    err << "olva-ukr: " << e.what() << '\n';
    if (session) report_failure(*session, e, err);
    return 1;
  }
}

}  // namespace olva::engine_cli
