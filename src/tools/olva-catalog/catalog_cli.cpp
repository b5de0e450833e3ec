/*
 * Turns a command line into one of a table of commands and its outcome into an exit status. run
 * looks up the first argument in the table built by commands, parses the rest with that command's
 * own options, then calls its handler, which passes the option values to the catalog libraries and
 * prints any JSON they return. Handlers don't print errors themselves: they throw, and run maps a
 * UsageError to the usage text and status 2, and a standard exception to a one-message report and
 * status 1. A handler may also return 1 by itself, after printing its results, when those results
 * contain refusals or errors.
 */
#include "tools/olva-catalog/catalog_cli.h"

#include <boost/program_options.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/json.h"
#include "catalogs/catalog_apply.h"
#include "catalogs/catalog_carry.h"
#include "catalogs/catalog_exchange.h"
#include "catalogs/language_pack.h"
#include "catalogs/rich_tooltips.h"
#include "catalogs/translation_project.h"
#include "catalogs/xml_fields.h"
#include "pe/pe_resources.h"

namespace olva::catalog_cli {
namespace {

namespace po = boost::program_options;
namespace fs = std::filesystem;

// Goes to out for -h and --help, and to err ahead of the message of a usage error. The option
// names and exit statuses written here are not derived from the table in commands, so a change to
// a handler or its options has to be made in both places.
constexpr const char* USAGE =
    "usage: olva-catalog <command> [options]\n"
    "\n"
    "The translators' tool for the English language files of a SOLIDWORKS installation:\n"
    "it reads them as data only (DLLs are decoded, never loaded or run) and never changes\n"
    "them. prepare snapshots an installed lang/english folder into a translation project\n"
    "(a verified baseline and a verified working copy) and exports an editable catalog of\n"
    "every file with translatable texts: string tables, dialogs and menus of the DLLs, the\n"
    "rich tooltip resource, XAML strings, trans.xml records and XML display names.\n"
    "validate checks the translated catalogs against the baseline: only targets, statuses\n"
    "and notes may change, and every translation must keep the placeholders, control\n"
    "characters, NUL fields, structured-message markers and accelerators of its source.\n"
    "apply writes the translations of the catalogs into the working copy, and pack makes a\n"
    "language pack of the working copy's changed files once validate finds nothing and every\n"
    "changed file holds exactly the texts of its catalog. carry takes the translations of a\n"
    "project into the project of a new build wherever the English stayed the same.\n"
    "\n"
    "commands:\n"
    "  prepare --source DIR --project DIR\n"
    "      snapshot the installed english folder DIR into the new project DIR and export its\n"
    "      catalogs; print the preparation summary on one line\n"
    "  validate --project DIR [--check-installed]\n"
    "      check the project's catalogs (and with --check-installed the installed source);\n"
    "      print the result on one line, with the figures of each catalog and of all (entries\n"
    "      by status, words translated and remaining); exit status 1 when anything was found.\n"
    "      A source translated in more than one way is listed under warnings with its targets\n"
    "      and their entries; warnings leave the exit status as it is\n"
    "  apply --project DIR [--file REL]... [--reviewed-only]\n"
    "      write the draft and reviewed translations (only reviewed ones with --reviewed-only)\n"
    "      into the working copy's DLLs and XML display files, each made again from its\n"
    "      baseline; print one line per file; a file whose catalog no longer matches its\n"
    "      baseline, or whose translations have findings, is refused and left as it was\n"
    "      (exit status 1)\n"
    "  carry --from OLD --project DIR\n"
    "      fill the empty targets of DIR, prepared from a new build, with the translations of\n"
    "      the project OLD. An entry whose catalog, identifier and source are the same takes\n"
    "      its old target, status and note; a source found under other identifiers or in other\n"
    "      catalogs takes the one target it has there as a draft, to be reviewed; a source\n"
    "      translated there in several ways takes none and is listed with its targets as a\n"
    "      conflict. A source that changed in any way takes nothing; only draft and reviewed\n"
    "      targets are carried; an entry that must stay in English takes only its own old\n"
    "      target (the approved display value); a target that fails validate's checks against\n"
    "      the new entry is left out and listed as a refusal. Targets already in DIR are kept,\n"
    "      never replaced. Print one line per catalog (the counts carried, for_review, kept,\n"
    "      new, locked, conflicts, refused, and the conflicts and refusals) and a line of\n"
    "      totals; only catalogs that gain a target are written\n"
    "  pack --project DIR --package-id ID [--output FILE]\n"
    "      build a language pack of the working copy's changed files, with its .sha256\n"
    "      sidecar; ID is 20 lowercase hexadecimal digits; by default FILE is\n"
    "      DIR/dist/<version>-<ID>.olva-lang.zip\n"
    "  export --project DIR --format po|xliff --output OUT\n"
    "      write one gettext PO or XLIFF 1.2 file per catalog for translation tools, at the\n"
    "      catalog's path below OUT with .po or .xlf for .json. Each entry's identifier is its\n"
    "      msgctxt (XLIFF id and resname), its English text msgid (source); where it stands\n"
    "      (dialog and control size, menu path, XML element), its placeholders and accelerator\n"
    "      go into the comment (XLIFF note). reviewed is a translation, draft a fuzzy one\n"
    "      (XLIFF needs-review-translation), untranslated an empty one; locked entries stay\n"
    "      out. A NUL or other control character travels as its control picture (NUL as U+2400)\n"
    "  import --project DIR --from IN\n"
    "      read every .po, .xlf and .xliff file below IN, each named after its catalog as\n"
    "      export names it, and write back only targets and statuses: an entry is taken when\n"
    "      its source is still the catalog's and validate's checks find nothing in it; every\n"
    "      other unit is refused and its entry left as it was. Print one line per file with\n"
    "      the refusals (identifier, place, reason); a catalog is written only when it changes;\n"
    "      exit status 1 when anything was refused\n"
    "  xml-catalog --file PATH --relative REL\n"
    "      print the display field catalog of a supplemental XML file; REL is its path\n"
    "      below the language folder as the table of those files writes it\n"
    "  xml-apply --file PATH --relative REL --catalog CATALOG.json --output OUT [--force]\n"
    "            [--reviewed-only]\n"
    "      write the file to OUT (a new file; with --force it may replace one) with the draft\n"
    "      and reviewed targets of the catalog in place of their sources; every other byte\n"
    "      stays as it was. A catalog made from another file is refused\n"
    "  tooltips --dll PATH\n"
    "      print the fields and statistics of the DLL's rich tooltip resource\n";

// Not derived from std::exception, so the handler for standard exceptions in run doesn't catch it
// and it needs its own catch clause there. A command may throw it too, when an option parses but
// its value makes no sense.
struct UsageError {
  // run puts the program name before it and a newline after it, so the text carries neither.
  std::string message;
};

// A command's exit status on success: 0, or 1 when it reports findings.
struct Command {
  // Serves for parsing only: the help output is the fixed USAGE text, so the descriptions given to
  // add_options are not printed by run.
  po::options_description options;
  // Called after po::notify, so a handler may read its required options without checking that they
  // are there. The values hold the options of this one command, and reading a name it didn't
  // declare throws.
  std::function<int(const po::variables_map&, std::ostream&)> run;
};

// Fits options declared as a single string that are known to be present. For an absent option the
// lookup gives an empty value and as throws, so an optional one, such as pack's output, needs a
// count check first. Switches and the repeatable file option have other types and are read with as
// directly.
std::string option(const po::variables_map& values, const char* name) {
  return values[name].as<std::string>();
}

// The name is that of the option, not of the file: read_file(values, "dll") opens the path that
// was given to --dll.
std::string read_file(const po::variables_map& values, const char* name) {
  return files::read_bytes(files::path_from_text(option(values, name)));
}

// Converts the text with the same files::path_from_text as read_file, so input and output paths
// are interpreted alike.
fs::path path_of(const po::variables_map& values, const char* name) {
  return files::path_from_text(option(values, name));
}

// For single documents meant to be read or saved whole. It adds nothing after the text
// json::pretty returns, unlike print_line, which ends each record with a newline so that output
// can be handled line by line.
void print(std::ostream& out, const Json& value) {
  out << json::pretty(value);
}

void print_line(std::ostream& out, const Json& value) {
  out << json::line(value) << '\n';
}

// The refusals of a plan as one message, each with its identifier.
std::string refusal_text(const std::vector<prepare_catalogs::TranslationPlan::Refusal>& refusals) {
  std::string text = "The catalog cannot be applied:";
  for (const auto& refusal : refusals) {
    text += "\n  ";
    // A refusal without an identifier shows its reason alone, with no stray colon.
    if (!refusal.id.empty()) text += refusal.id + ": ";
    text += refusal.reason;
  }
  return text;
}

// The key is the word typed after the program name. Each handler is a lambda without captures that
// gets all it needs from its arguments, so an entry stays valid after its local Command is moved
// into the table. The run member starts as nullptr and must be assigned before that move, since
// calling an empty std::function throws.
std::map<std::string, Command> commands() {
  std::map<std::string, Command> table;

  Command catalog{po::options_description("xml-catalog options"), nullptr};
  catalog.options.add_options()("file", po::value<std::string>()->required(), "XML file")(
      "relative", po::value<std::string>()->required(), "its path in the language folder");
  catalog.run = [](const po::variables_map& values, std::ostream& out) {
    // The relative path is passed on as text and is not opened; the bytes come from --file, which
    // may lie anywhere.
    print(out, xml_fields::catalog(option(values, "relative"), read_file(values, "file")));
    return 0;
  };
  table.emplace("xml-catalog", std::move(catalog));

  Command xml_apply{po::options_description("xml-apply options"), nullptr};
  xml_apply.options.add_options()("file", po::value<std::string>()->required(), "XML file")(
      "relative", po::value<std::string>()->required(), "its path in the language folder")(
      "catalog", po::value<std::string>()->required(), "catalog with the targets")(
      "output", po::value<std::string>()->required(), "file to write")(
      "reviewed-only", po::bool_switch(), "write only reviewed targets")(
      "force", po::bool_switch(), "replace an existing output file");
  xml_apply.run = [](const po::variables_map& values, std::ostream&) {
    const std::string relative = option(values, "relative");
    // The mode depends on the relative path alone, not on the content of the file, and is needed
    // again for the rewrite below.
    const std::string mode = xml_fields::mode_of_table_path(relative);
    // Read once and used for the expected catalog, the plan and the rewrite, so all three work on
    // the same bytes even if the file changes on disk meanwhile.
    const std::string data = read_file(values, "file");
    const std::string catalog_name = option(values, "catalog");
    const Json catalog = naming_file(
        catalog_name, [&] { return json::parse(json::decode_bytes(read_file(values, "catalog"))); });
    // Derived afresh from the file, so the supplied catalog is judged against the entries the file
    // really has and not against its own account of them.
    const Json expected = xml_fields::catalog(relative, data);
    const prepare_catalogs::TranslationPlan plan = naming_file(catalog_name, [&] {
      return prepare_catalogs::plan_translations(relative, data, expected["entries"], catalog,
                                                 values["reviewed-only"].as<bool>());
    });
    // Must come before the rewrite: a single refusal stops the whole command with no output
    // written, and the message lists all refusals of the plan at once.
    if (!plan.refusals.empty()) throw ValidationError(refusal_text(plan.refusals));
    const std::string result = xml_fields::rewrite(data, mode, plan.ordered_targets);
    const fs::path output = path_of(values, "output");
    // The output is touched last, after reading, planning and rewriting have succeeded. Without
    // --force the write goes through the function for new files, which keeps the promise in USAGE
    // that an existing file is replaced only on request.
    if (values["force"].as<bool>()) {
      files::write_atomic(output, result);
    } else {
      files::write_new_durable(output, result);
    }
    return 0;
  };
  table.emplace("xml-apply", std::move(xml_apply));

  Command apply{po::options_description("apply options"), nullptr};
  apply.options.add_options()("project", po::value<std::string>()->required(),
                              "translation project folder")(
      "file", po::value<std::vector<std::string>>()->composing(),
      "a file of the project (its path in the language folder); may be repeated")(
      "reviewed-only", po::bool_switch(), "write only reviewed targets");
  apply.run = [](const po::variables_map& values, std::ostream& out) {
    prepare_catalogs::ApplyOptions options;
    // This option has no default, so it must be counted before it is read; without it
    // options.files stays as ApplyOptions initializes it. A bool_switch defaults to false and can
    // be read without a check.
    if (values.count("file")) options.files = values["file"].as<std::vector<std::string>>();
    options.reviewed_only = values["reviewed-only"].as<bool>();
    int status = 0;
    for (const Json& line : prepare_catalogs::apply(path_of(values, "project"), options)) {
      print_line(out, line);
      // A refusal doesn't end the loop. With three files of which the second is refused, all three
      // lines are printed and the status is 1, as nothing sets it back to 0. This relies on each
      // line having a result member.
      if (line["result"] == "refused") status = 1;
    }
    return status;
  };
  table.emplace("apply", std::move(apply));

  Command tooltips{po::options_description("tooltips options"), nullptr};
  tooltips.options.add_options()("dll", po::value<std::string>()->required(), "language DLL");
  tooltips.run = [](const po::variables_map& values, std::ostream& out) {
    const std::string dll = option(values, "dll");
    // Stops at the first resource that rich_tooltips supports, so at most one document is printed.
    // Reaching the end of the loop means that none was found, which is an error and not an empty
    // result.
    for (const pe::ResourceLeaf& leaf : pe::pe_resources(read_file(values, "dll"))) {
      if (!rich_tooltips::supports(leaf)) continue;
      const rich_tooltips::Extraction found = rich_tooltips::extract(leaf);
      Json fields = Json::array();
      for (const auto& field : found.fields) fields.push_back(rich_tooltips::field_record(field));
      print(out, Json{{"fields", std::move(fields)}, {"statistics", found.statistics}});
      return 0;
    }
    // Names the file without its folders.
    throw ValidationError("No rich-tooltip resource in " +
                          files::path_text(files::path_from_text(dll).filename()));
  };
  table.emplace("tooltips", std::move(tooltips));

  Command prepare{po::options_description("prepare options"), nullptr};
  prepare.options.add_options()("source", po::value<std::string>()->required(),
                                "installed english language folder")(
      "project", po::value<std::string>()->required(), "new translation project folder");
  prepare.run = [](const po::variables_map& values, std::ostream& out) {
    // Both arguments are paths, so the compiler wouldn't notice a swap: the installed folder comes
    // first, the new project second.
    Json summary = prepare_catalogs::prepare(path_of(values, "source"), path_of(values, "project"));
    // Leaves the per-catalog part out of the printed line, which keeps it to the summary.
    summary.erase("catalogs");
    print_line(out, summary);
    return 0;
  };
  table.emplace("prepare", std::move(prepare));

  Command validate{po::options_description("validate options"), nullptr};
  validate.options.add_options()("project", po::value<std::string>()->required(),
                                 "translation project folder")("check-installed", po::bool_switch(),
                                                               "check the installed source too");
  validate.run = [](const po::variables_map& values, std::ostream& out) {
    const Json result = prepare_catalogs::validate(path_of(values, "project"),
                                                   values["check-installed"].as<bool>());
    print_line(out, result);
    // Only the errors member decides the status. A result with warnings and an empty errors list
    // gives 0, and the full result has been printed in either case.
    return result["errors"].empty() ? 0 : 1;
  };
  table.emplace("validate", std::move(validate));

  Command carry{po::options_description("carry options"), nullptr};
  carry.options.add_options()("from", po::value<std::string>()->required(),
                              "the translated project of the old build")(
      "project", po::value<std::string>()->required(), "the project of the new build");
  carry.run = [](const po::variables_map& values, std::ostream& out) {
    const prepare_catalogs::CarryReport report =
        prepare_catalogs::carry(path_of(values, "from"), path_of(values, "project"));
    for (const Json& line : report.catalogs) print_line(out, line);
    // Wrapped in an object with the key total, which sets this last line apart from the catalog
    // lines. Conflicts and refusals don't affect the status: once the report is printed it is 0.
    print_line(out, Json{{"total", report.total}});
    return 0;
  };
  table.emplace("carry", std::move(carry));

  Command pack{po::options_description("pack options"), nullptr};
  pack.options.add_options()("project", po::value<std::string>()->required(),
                             "translation project folder")(
      "package-id", po::value<std::string>()->required(), "20 lowercase hexadecimal digits")(
      "output", po::value<std::string>(), "pack file to write");
  pack.run = [](const po::variables_map& values, std::ostream& out) {
    // Stays empty when --output is not given, which tells language_pack::build that no file was
    // chosen. The count check is needed because path_of throws on an absent option.
    std::optional<fs::path> output;
    if (values.count("output")) output = path_of(values, "output");
    print_line(out, language_pack::build(path_of(values, "project"), option(values, "package-id"),
                                         output));
    return 0;
  };
  table.emplace("pack", std::move(pack));

  // The local can't carry the command's name, as export is a reserved word in C++.
  Command exchange_out{po::options_description("export options"), nullptr};
  exchange_out.options.add_options()("project", po::value<std::string>()->required(),
                                     "translation project folder")(
      "format", po::value<std::string>()->required(), "po or xliff")(
      "output", po::value<std::string>()->required(), "folder of the files to write");
  exchange_out.run = [](const po::variables_map& values, std::ostream& out) {
    const std::string format = option(values, "format");
    // Checked before the project is touched, and thrown as a usage error so that a wrong format
    // ends with status 2. The comparison is exact: PO in capitals is refused, and csv gives
    // "--format is po or xliff, not 'csv'".
    if (format != "po" && format != "xliff") {
      throw UsageError{"--format is po or xliff, not '" + format + "'"};
    }
    for (const Json& line :
         prepare_catalogs::export_project(path_of(values, "project"),
                                          prepare_catalogs::exchange_format(format),
                                          path_of(values, "output"))) {
      print_line(out, line);
    }
    return 0;
  };
  table.emplace("export", std::move(exchange_out));

  Command exchange_in{po::options_description("import options"), nullptr};
  exchange_in.options.add_options()("project", po::value<std::string>()->required(),
                                    "translation project folder")(
      "from", po::value<std::string>()->required(), "folder of the PO and XLIFF files");
  exchange_in.run = [](const po::variables_map& values, std::ostream& out) {
    int status = 0;
    for (const Json& line :
         prepare_catalogs::import_project(path_of(values, "project"), path_of(values, "from"))) {
      print_line(out, line);
      // Works as in apply: the remaining files are still printed after one with refusals, and the
      // status stays 1. Here the sign is a refusals list that isn't empty, not a result word.
      if (!line["refusals"].empty()) status = 1;
    }
    return status;
  };
  table.emplace("import", std::move(exchange_in));

  return table;
}

}  // namespace

// Returns 0 on success or for help, 1 for findings or a failed command, and 2 for a command line
// that can't be used. Results go to out and error reports to err, so the two can be redirected
// separately.
int run(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  // Has to live until the handler returns, because the iterator found below points into it.
  const auto table = commands();
  try {
    if (argc < 2) throw UsageError{"a command is required"};
    const std::string name = argv[1];
    // Recognized only as the first argument. After a command name, --help is looked up among that
    // command's options and, as none declares it, ends as a usage error.
    if (name == "-h" || name == "--help") {
      out << USAGE;
      return 0;
    }
    const auto command = table.find(name);
    if (command == table.end()) throw UsageError{"unknown command '" + name + "'"};
    po::variables_map values;
    try {
      // The parser skips the first element it is given as the program name, so the shift by one
      // makes it skip the command name instead. From {olva-catalog, apply, --project, P} it
      // receives {apply, --project, P} and parses --project P.
      po::store(po::command_line_parser(argc - 1, argv + 1)
                    .options(command->second.options)
                    .style(po::command_line_style::default_style)
                    .run(),
                values);
      // Missing required options are detected here, not by store, so this call must stay inside
      // the inner try to be reported as a usage error.
      po::notify(values);
    } catch (const po::error& e) {
      throw UsageError{e.what()};
    }
    // Outside the inner try, which is there for parsing alone; failures of the command itself go
    // straight to the outer handlers.
    return command->second.run(values, out);
  } catch (const UsageError& e) {
    // The message follows the long usage text, so it is the last thing on the screen.
    err << USAGE << "olva-catalog: error: " << e.message << '\n';
    return 2;
  } catch (const std::exception& e) {
    // A failed cross-check carries no message; its kind says what it was.
    const std::string message = e.what();
    err << "olva-catalog: " << (message.empty() ? kind_name_of(e) : message) << '\n';
    // The same status as for findings; a failure differs from them by its message on err.
    return 1;
  }
}

}  // namespace olva::catalog_cli
