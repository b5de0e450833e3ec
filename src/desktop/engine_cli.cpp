/*
 * Runs one command of the olva-ukr tool and turns its outcome into output and an exit code. run()
 * builds the command table, picks the row named by the first argument, parses the remaining
 * arguments against that row's options and calls its handler, which returns a Json value. That
 * value is printed to the output stream, while failures go to the error stream. install, update,
 * restore and recover do their work inside target_lock; status and download take no lock here.
 */
#include "desktop/engine_cli.h"

#include <boost/program_options.hpp>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/hashing.h"
#include "base/json.h"
#include "desktop/online_packs.h"
#include "installer/guards.h"
#include "installer/operations.h"
#include "installer/package.h"
#include "installer/status.h"
#include "installer/target.h"
#include "installer/transaction.h"
#include "pe/pe_resources.h"

namespace olva::engine_cli {
namespace {

namespace po = boost::program_options;
namespace fs = std::filesystem;

// This text is written by hand and not generated from the option descriptions in commands(), so a
// new command or option has to be added in both places.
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
    "\n"
    "PATH is an installation folder or its lang/english folder.\n";

// Marks a mistake in how the tool was called. It does not derive from std::exception, so run() can
// catch it separately and answer with the usage text and exit code 2 instead of 1.
struct UsageError {
  std::string message;
};

// One row of the command table. options names the accepted switches, positional maps a bare
// argument to one of them, and run is assigned before the row enters the table. A command that
// leaves positional empty refuses bare arguments, because Boost then allows none.
struct Command {
  po::options_description options;
  po::positional_options_description positional;
  std::function<Json(const po::variables_map&)> run;
};

// Presence is checked here and not by Boost during parsing, so a handler asks for the options it
// needs and a missing one still reaches run() as a UsageError.
std::string required(const po::variables_map& values, const char* name) {
  if (!values.count(name)) throw UsageError{std::string("the option '") + name + "' is required"};
  return values[name].as<std::string>();
}

fs::path target_of(const po::variables_map& values) {
  return package_install::normalize_target(files::path_from_text(required(values, "target")));
}

// dry-run is declared without a value, so its presence alone switches it on.
bool dry_run(const po::variables_map& values) { return values.count("dry-run") > 0; }

// install and update: the pack is verified before the target is locked.
template <class Operation>
Json pack_operation(const po::variables_map& values, Operation operation) {
  // Both options are read before locking, so a missing --package is reported as a usage error
  // without touching the lock.
  const fs::path target = target_of(values);
  const std::string pack = required(values, "package");
  // Loading the pack and running the operation share one locked section. The manifest and payload
  // belong to the same loaded object, which lives until the operation returns.
  return package_install::target_lock(target, [&] {
    const auto loaded = package_install::load_package(files::path_from_text(pack));
    return operation(target, loaded.manifest, loaded.payload, dry_run(values));
  });
}

// Lists the size and hash of each leaf instead of its data, in the order pe_resources returns
// them. When it returns no leaves the result is an empty array, not null.
Json resources_record(const fs::path& file) {
  Json leaves = Json::array();
  for (const pe::ResourceLeaf& leaf : pe::pe_resources(files::read_bytes(file))) {
    Json item = Json::object();
    item["type"] = pe::resource_id_json(leaf.type);
    item["name"] = pe::resource_id_json(leaf.name);
    item["language"] = pe::resource_id_json(leaf.language);
    item["codepage"] = leaf.codepage;
    item["bytes"] = leaf.data.size();
    item["sha256"] = sha256_hex(leaf.data);
    leaves.push_back(std::move(item));
  }
  return leaves;
}

// The site's pack for the build installed at the target, cached.
Json download_record(const fs::path& target) {
  const fs::path exe =
      package_install::installation_folder(target) / package_install::APPLICATION_EXE;
  // The version alone is not enough to choose a pack: find_entry also compares the SHA-256 of the
  // executable, so both are taken from the same file before the catalogue is fetched.
  const std::optional<std::string> version = pe::file_version(exe);
  if (!version) {
    throw ValidationError("SLDWORKS.exe has no file version: " + files::path_text(exe));
  }
  const std::string checksum = sha256_file(exe);
  // fetch_manifest returns an empty list when the site answers 404, so that case ends in the error
  // below as well.
  const std::optional<Json> entry =
      online_packs::find_entry(online_packs::fetch_manifest(), *version, checksum);
  if (!entry) {
    throw ValidationError("The site has no language pack for SOLIDWORKS build " + *version +
                          " (SLDWORKS.exe SHA-256 " + checksum + ")");
  }
  const fs::path cached = online_packs::download(*entry);
  Json record = Json::object();
  record["path"] = files::path_text(cached);
  // The identity is copied from the catalogue entry; download() has already checked that the
  // pack's own manifest holds the same values.
  record["package_id"] = entry->at("package_id");
  record["application_version"] = entry->at("application_version");
  return record;
}

// Builds a fresh table on each call. The handlers capture nothing except the flag of install and
// update, so they stay valid after this function returns.
std::map<std::string, Command> commands() {
  std::map<std::string, Command> table;

  Command status{po::options_description("status options"), {}, nullptr};
  status.options.add_options()("target", po::value<std::string>(), "installation or lang/english folder");
  status.run = [](const po::variables_map& values) {
    const fs::path target =
        package_install::normalize_target(files::path_from_text(required(values, "target")));
    return package_install::status(target);
  };
  table.emplace("status", std::move(status));

  Command verify{po::options_description("verify-pack options"), {}, nullptr};
  verify.options.add_options()("file", po::value<std::string>(), "language pack");
  // One bare argument counts as --file, so the option name may be left out; a second bare argument
  // is refused.
  verify.positional.add("file", 1);
  verify.run = [](const po::variables_map& values) {
    return package_install::load_package(files::path_from_text(required(values, "file"))).manifest;
  };
  table.emplace("verify-pack", std::move(verify));

  for (const char* name : {"install", "update"}) {
    Command command{po::options_description(std::string(name) + " options"), {}, nullptr};
    command.options.add_options()("target", po::value<std::string>(), "installation")(
        "package", po::value<std::string>(), "language pack")("dry-run", "check only");
    // The name is compared once, while the table is built. Wrapping it in std::string makes this a
    // comparison of text, where two const char pointers would compare addresses.
    command.run = [install = std::string(name) == "install"](const po::variables_map& values) {
      return install ? pack_operation(values, package_install::install)
                     : pack_operation(values, package_install::update);
    };
    table.emplace(name, std::move(command));
  }

  Command restore{po::options_description("restore options"), {}, nullptr};
  restore.options.add_options()("target", po::value<std::string>(), "installation")(
      "dry-run", "check only");
  restore.run = [](const po::variables_map& values) {
    const fs::path target = target_of(values);
    return package_install::target_lock(
        target, [&] { return package_install::restore(target, dry_run(values)); });
  };
  table.emplace("restore", std::move(restore));

  Command recover{po::options_description("recover options"), {}, nullptr};
  recover.options.add_options()("target", po::value<std::string>(), "installation");
  recover.run = [](const po::variables_map& values) {
    const fs::path target = target_of(values);
    return package_install::target_lock(target, [&] { return package_install::recover(target); });
  };
  table.emplace("recover", std::move(recover));

  Command locate{po::options_description("locate options"), {}, nullptr};
  locate.options.add_options()("version", po::value<std::string>(), "build version");
  locate.run = [](const po::variables_map& values) {
    std::optional<std::string> version;
    // Without --version the engine receives no value at all, not an empty string.
    if (values.count("version")) version = values["version"].as<std::string>();
    return Json{{"target", files::path_text(package_install::locate(version))}};
  };
  table.emplace("locate", std::move(locate));

  Command version{po::options_description("file-version options"), {}, nullptr};
  version.options.add_options()("file", po::value<std::string>(), "PE file");
  version.positional.add("file", 1);
  version.run = [](const po::variables_map& values) {
    const std::string file = required(values, "file");
    const auto found = pe::file_version(files::path_from_text(file));
    Json record = Json::object();
    record["path"] = file;
    // A file without a version is a normal answer here: file_version is null and the exit code
    // stays 0. The download command treats the same case as an error.
    record["file_version"] = found ? Json(*found) : Json();
    return record;
  };
  table.emplace("file-version", std::move(version));

  Command resources{po::options_description("resources options"), {}, nullptr};
  resources.options.add_options()("file", po::value<std::string>(), "PE file");
  resources.positional.add("file", 1);
  resources.run = [](const po::variables_map& values) {
    return resources_record(files::path_from_text(required(values, "file")));
  };
  table.emplace("resources", std::move(resources));

  Command catalogue{po::options_description("catalogue options"), {}, nullptr};
  catalogue.run = [](const po::variables_map&) {
    Json entries = Json::array();
    // The returned vector lives until the loop ends, so its entries can be moved out instead of
    // copied.
    for (Json& entry : online_packs::fetch_manifest()) entries.push_back(std::move(entry));
    return entries;
  };
  table.emplace("catalogue", std::move(catalogue));

  Command download{po::options_description("download options"), {}, nullptr};
  download.options.add_options()("target", po::value<std::string>(), "installation");
  download.run = [](const po::variables_map& values) { return download_record(target_of(values)); };
  table.emplace("download", std::move(download));

  return table;
}

}  // namespace

// Returns 0 on success, 2 for a wrong call and 1 for a failure of the command itself. The result
// is printed after the handler has returned, so a handler that throws writes nothing to out.
int run(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  auto table = commands();
  try {
    if (argc < 2) throw UsageError{"a command is required"};
    const std::string name = argv[1];
    // Help is recognised only as the first argument. After a command name, --help is an unknown
    // option and ends with exit code 2.
    if (name == "-h" || name == "--help") {
      out << USAGE;
      return 0;
    }
    const auto command = table.find(name);
    if (command == table.end()) throw UsageError{"unknown command '" + name + "'"};

    po::variables_map values;
    try {
      // Boost skips the first element as the program name, so starting at argv + 1 drops the
      // command name. For "olva-ukr status --target X" argc is 4; the parser gets 3 elements
      // beginning with "status" and reads "--target X".
      po::store(po::command_line_parser(argc - 1, argv + 1)
                    .options(command->second.options)
                    .positional(command->second.positional)
                    .style(po::command_line_style::default_style)
                    .run(),
                values);
      po::notify(values);
    } catch (const po::error& e) {
      // Only parsing errors are converted here. The handler runs outside this inner try, so its
      // own exceptions keep their type.
      throw UsageError{e.what()};
    }
    const Json result = command->second.run(values);
    out << json::line(result) << '\n';
    return 0;
  } catch (const UsageError& e) {
    err << USAGE << "olva-ukr: error: " << e.message << '\n';
    return 2;
  } catch (const std::exception& e) {
    err << "olva-ukr: " << e.what() << '\n';
    return 1;
  }
}

}  // namespace olva::engine_cli
