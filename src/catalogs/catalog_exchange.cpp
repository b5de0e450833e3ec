/*
 * Moves the texts of a project's JSON catalogs out to PO or XLIFF files and reads edited files
 * back in. On export, each entry that is not locked becomes a unit holding its source, target and
 * status, with comment lines that tell the translator where the text stands and what to keep. On
 * import, units are matched to entries by identifier, compared with the current source and run
 * through the translation checks before a catalog changes. Both directions find the catalogs
 * through the source manifest, and they rely on exchange_text and catalog_text to turn control
 * characters into pictures and back. Planning is kept apart from writing: plan_import only returns
 * updates and refusals, and import_project applies them.
 */
#include "catalogs/catalog_exchange.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <variant>

#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"
#include "catalogs/catalog_apply.h"
#include "catalogs/file_tree.h"
#include "catalogs/prepare_catalogs.h"
#include "catalogs/translation_project.h"

namespace olva::prepare_catalogs {
namespace {

// Used in both directions: as the reason an entry is left out of an export, and as the refusal
// when an imported unit names such an entry.
const char* const UNTRAVELLED =
    "The text holds control pictures (U+2400 to U+241F), which these files use for control "
    "characters: it cannot make the trip unchanged";

// ---- how an entry is described to a translator ----

std::string shown(const Json& value) {
  // A string is shown without JSON quotes, anything else as one line of JSON, so a missing field
  // comes out as the word null rather than raising an error.
  return value.is_string() ? printable(value.get<std::string>()) : json::line(value);
}

// Gives null for a missing key and for a record that is no object, so callers test the type of the
// result instead of guarding each lookup. An explicit null and an absent key look the same here.
Json field_of(const Json& record, const char* key) {
  return record.is_object() ? record.value(key, Json()) : Json();
}

// The part before the first slash; an identifier without a slash is its own kind, since substr
// then takes the whole text.
std::string kind_of(std::string_view id) {
  return std::string(id.substr(0, id.find('/')));
}

// The kinds whose "&" is text, not an accelerator marker, as validate sees
// them.
// A menu item's text as the menu shows it: without its accelerator marker
// and the shortcut after its TAB.
std::string menu_label(std::string_view text) {
  // Cutting at the TAB comes first, so an ampersand in the shortcut text is not looked at. Without
  // a TAB the whole text stays.
  text = text.substr(0, text.find('\t'));
  std::string label;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Steps over the marker and takes the next character as it is, so "&Open" gives "Open" and
    // "Save && Close" gives "Save & Close". An ampersand at the very end has nothing to mark and
    // is kept.
    if (text[i] == '&' && i + 1 < text.size()) ++i;
    label += text[i];
  }
  return printable(label);
}

// Windows dialog templates may name a control class by a number instead of a string; the six
// predefined ones get a readable name. Other numbers and class names given as text fall through to
// "class ...".
std::string class_name(const Json& window_class) {
  static const std::map<int, const char*> PREDEFINED = {{0x80, "button"},      {0x81, "edit box"},
                                                        {0x82, "static text"}, {0x83, "list box"},
                                                        {0x84, "scroll bar"},  {0x85, "combo box"}};
  if (window_class.is_number_integer()) {
    const auto found = PREDEFINED.find(window_class.get<int>());
    if (found != PREDEFINED.end()) return found->second;
  }
  return "class " + shown(window_class);
}

// Expects a pair of width and height. Any other shape gives an empty text, which dialog_line takes
// as a sign to leave the size out.
std::string measures(const Json& size) {
  if (!size.is_array() || size.size() != 2) return "";
  return shown(size[0]) + " × " + shown(size[1]) + " dialog units";
}

using EntryIndex = std::map<std::string, const Json*>;

// Empty when the entry is missing or its source is no string, so callers need one test for
// "nothing to show".
std::string source_of(const EntryIndex& entries, const std::string& id) {
  const auto found = entries.find(id);
  if (found == entries.end()) return "";
  const Json source = field_of(*found->second, "source");
  return source.is_string() ? source.get<std::string>() : "";
}

// Builds one line from the dialog outwards in: resource name, caption, size and font, then either
// a remark that this is the title or the details of the control. The caption is looked up in the
// index, as a control's own entry does not hold it.
std::string dialog_line(const std::string& id, const Json& context, const EntryIndex& entries) {
  std::string line = "Dialog " + shown(field_of(context, "resource_name"));
  const std::size_t control = id.find("/control/");
  const bool title = field_of(context, "role") == "title";
  if (!title && control != std::string::npos) {
    // The title shares the identifier up to "/control/": an entry X/control/3 finds its caption
    // under X/title.
    const std::string caption = source_of(entries, id.substr(0, control) + "/title");
    if (!caption.empty()) line += " \"" + printable(caption) + "\"";
  }
  const std::string size = measures(field_of(context, "dialog_size"));
  if (!size.empty()) line += ", " + size;
  const Json font = field_of(context, "font");
  if (font.is_object()) {
    line += ", font " + shown(field_of(font, "name")) + " " + shown(field_of(font, "point_size")) +
            " pt";
  }
  // A title has no control details, so the line ends before they are read; otherwise they would
  // print as null.
  if (title) return line + "; this is its title";
  const Json bounds = field_of(context, "bounds");
  line += "; control " + shown(field_of(context, "control_index")) + " (ID " +
          shown(field_of(context, "control_id")) + ", " + class_name(field_of(context, "class")) +
          ")";
  // Bounds are read as left, top, width, height: [7, 81, 50, 14] gives "50 × 14 dialog units at 7,
  // 81".
  if (bounds.is_array() && bounds.size() == 4) {
    line += ", " + measures(Json::array({bounds[2], bounds[3]})) + " at " + shown(bounds[0]) +
            ", " + shown(bounds[1]);
  }
  return line;
}

std::string menu_line(const std::string& id, const Json& context, const EntryIndex& entries) {
  // The identifier is menu/<language>/<name>/<position path>; each shorter
  // position path names a popup on the way.
  std::vector<std::size_t> slashes;
  for (std::size_t at = id.find('/'); at != std::string::npos; at = id.find('/', at + 1)) {
    slashes.push_back(at);
  }
  std::vector<std::string> path;
  // The first three slashes end the kind, the language and the name, so the slash at index 3 ends
  // the first position. For menu/1033/MAIN/0/2 the loop runs once and looks up menu/1033/MAIN/0,
  // the popup that holds the item.
  for (std::size_t k = 3; k < slashes.size(); ++k) {
    const std::string parent = source_of(entries, id.substr(0, slashes[k]));
    // A popup without a usable source still takes its place in the path, so the depth of the item
    // stays visible.
    path.push_back(parent.empty() ? "…" : menu_label(parent));
  }
  path.push_back(menu_label(source_of(entries, id)));
  std::string line = "Menu " + shown(field_of(context, "resource_name")) + ": ";
  for (std::size_t k = 0; k < path.size(); ++k) line += (k ? " > " : "") + path[k];
  const Json command = field_of(context, "command_id");
  // The comparison with true also holds back null and other types, so a context without this field
  // goes on to the command test.
  if (field_of(context, "popup") == true) {
    line += " (a submenu)";
  } else if (command.is_number()) {
    line += " (command " + shown(command) + ")";
  }
  return line;
}

// Each attribute brings its own leading space, so the result can stand directly after the tag
// name: an object with id 5 gives ' id="5"', and anything that is no object adds nothing.
std::string attributes_text(const Json& attributes) {
  std::string text;
  if (!attributes.is_object()) return text;
  for (const auto& [name, value] : attributes.items()) {
    text += " " + printable(name) + "=\"" + shown(value) + "\"";
  }
  return text;
}

// Where the entry's text stands, in a translator's words.
std::string place_of(const std::string& id, const Json& context, const EntryIndex& entries) {
  const std::string kind = kind_of(id);
  const auto field = [&](const char* key) { return shown(field_of(context, key)); };
  if (kind == "string") {
    return "String " + field("string_id") + " of the string table (language " +
           field("language_id") + ")";
  }
  if (kind == "dialog") return dialog_line(id, context, entries);
  if (kind == "menu") return menu_line(id, context, entries);
  if (kind == "tooltipxml") {
    const Json name = field_of(context, "tooltip_name");
    return "Rich tooltip: " + field("group_type") + " " + field("group_id") + ", tooltip " +
           field("tooltip_id") + (name.is_string() ? " \"" + shown(name) + "\"" : "") + ", its " +
           field("field");
  }
  if (kind == "xmlattr") {
    return "XML element <" + field("tag") + attributes_text(field_of(context, "identity")) +
           ">, attribute " + field("attribute");
  }
  if (kind == "xmlmsg") {
    return "XML message <MsgId type=\"" + field("message_type") + "\">, the text of its <string>";
  }
  if (kind == "xaml") return "XAML string x:Key=\"" + field("key") + "\"";
  if (kind == "xml") {
    std::string line = "trans.xml record " + field("record_index");
    if (field_of(context, "code").is_string()) line += ", code " + field("code");
    if (field_of(context, "table_used_in").is_string()) line += ", table " + field("table_used_in");
    return line + "; the translation goes into <" + field("target_element") + ">";
  }
  // A kind without wording of its own shows its raw context, so the translator still gets some
  // hint of the place.
  return "Context: " + json::line(context);
}

// The comment lines of an entry: where it stands, then what its
// translation must keep.
std::vector<std::string> description(const Json& entry, const EntryIndex& entries,
                                     const std::string& exported_source) {
  const std::string id = entry["id"].get<std::string>();
  const std::string source = entry["source"].get<std::string>();
  std::vector<std::string> lines = {place_of(id, field_of(entry, "context"), entries)};
  const Json placeholders = field_of(entry, "placeholders");
  if (placeholders.is_array() && !placeholders.empty()) {
    std::string line = "Placeholders, each to be kept:";
    for (const Json& item : placeholders) line += " " + shown(item);
    lines.push_back(line);
  }
  if (checks_accelerators(id) && accelerators(source).single > 0) {
    std::string keys;
    for (std::size_t i = 0; i < source.size(); ++i) {
      // Passes over doubled ampersands, which stand for a literal one, and one at the end, which
      // marks no key.
      if (source[i] != '&' || (i > 0 && source[i - 1] == '&') || i + 1 == source.size() ||
          source[i + 1] == '&') {
        continue;
      }
      // The search starts after the first byte of the key, so the slice is not empty. It ends at
      // an ASCII character or at the end of the text, which cannot split a UTF-8 sequence. For
      // "Save &As\tF12" the slice is "As".
      const std::size_t end = std::min(source.find_first_of("&\t\n", i + 2), source.size());
      const std::u32string next = text::utf8_to_utf32(source.substr(i + 1, end - i - 1));
      // Takes one code point, not one byte, so a key outside ASCII comes out whole.
      keys += " &" + text::utf32_to_utf8(next.substr(0, 1));
    }
    lines.push_back("Accelerator key:" + printable(keys) +
                    " (the translation marks one key with a single & too)");
  }
  // The two differ only when exchange_text replaced something, so the hint about pictures appears
  // just on the entries that need it.
  if (exported_source != source) {
    lines.push_back(
        "Control characters are shown as pictures: ␀ is the NUL between the fields of a "
        "file-dialog filter; keep each one");
  }
  return lines;
}

// ---- entries ----

// The entry as a file carries it, without its comments, or why it stays
// out.
std::variant<OutgoingUnit, std::string> outgoing(const Json& entry) {
  const Json source = field_of(entry, "source");
  const Json target = field_of(entry, "target");
  const Json status = field_of(entry, "status");
  // "locked" is not in the set because export_catalog sorts locked entries out beforehand.
  static const std::set<std::string> STATUSES = {"untranslated", "draft", "reviewed"};
  if (!source.is_string() || !target.is_string() || !status.is_string() ||
      !STATUSES.count(status.get<std::string>())) {
    return std::string("Invalid translation fields; validate reports them");
  }
  const auto exported_source = exchange_text(source.get<std::string>());
  const auto exported_target = exchange_text(target.get<std::string>());
  if (!exported_source || !exported_target) return std::string(UNTRAVELLED);
  OutgoingUnit unit;
  unit.id = entry["id"].get<std::string>();
  // Identifiers go out as they are, as tools match them.
  if (exchange_text(unit.id) != unit.id) {
    return std::string("The identifier holds characters these files cannot carry");
  }
  unit.source = *exported_source;
  unit.target = *exported_target;
  unit.status = status.get<std::string>();
  const Json note = field_of(entry, "note");
  if (!note.is_null()) unit.note = note.is_string() ? note.get<std::string>() : shown(note);
  return unit;
}

// An entry counts as translatable only when the field is exactly true; a missing or mistyped field
// locks it. Export and import share this test, so import refuses what export held back.
bool is_locked(const Json& entry) {
  return field_of(entry, "translatable") != true || field_of(entry, "status") == "locked";
}

// The fallback also applies when the field is present but is no string; an empty string is kept as
// it is.
std::string text_field(const Json& catalog, const char* key, const char* otherwise) {
  const Json value = field_of(catalog, key);
  return value.is_string() ? value.get<std::string>() : otherwise;
}

// ---- the project ----

struct ProjectCatalogs {
  // Made absolute and canonical by project_catalogs; the catalog paths and both copies are built
  // from it.
  fs::path project;
  std::string source_id;
  std::vector<fs::path> copies;        // the baseline and the working copy
  std::vector<std::string> relatives;  // the files with a catalog, in manifest order
};

// Reads only the manifest, not the catalogs, so whether a catalog exists is for the caller to find
// out. A missing text field or file list throws, as nothing can be matched without them.
ProjectCatalogs project_catalogs(const fs::path& folder) {
  ProjectCatalogs found;
  found.project = os_call([&] { return fs::weakly_canonical(fs::absolute(folder)); });
  const Json manifest = naming_file(SOURCE_MANIFEST, [&] {
    return json::parse(files::read_bytes(found.project / files::path_from_text(SOURCE_MANIFEST)));
  });
  const auto text_of = [&](const char* key) {
    const Json value = field_of(manifest, key);
    if (!value.is_string()) {
      throw MissingKeyError(std::string("Missing text in source manifest: ") + key);
    }
    return value.get<std::string>();
  };
  found.source_id = text_of("source_id");
  for (const char* copy : {"baseline", "working_copy"}) {
    found.copies.push_back(found.project / files::path_from_text(text_of(copy)));
  }
  const Json records = field_of(manifest, "files");
  if (!records.is_array()) throw ValidationError("The source manifest has no list of files");
  for (const Json& record : records) {
    const Json path = field_of(record, "path");
    if (!path.is_string()) throw MissingKeyError("Missing text in source manifest: path");
    // Manifest files without an extractor have no catalog; listing them would make export_project
    // stop at a missing one.
    if (has_extractor(files::path_from_text(path.get<std::string>()))) {
      found.relatives.push_back(path.get<std::string>());
    }
  }
  return found;
}

// The full file name is kept and .json added, so a.xml and a.rc in one folder get separate
// catalogs.
std::string catalog_name(const std::string& relative) {
  return std::string(CATALOGS) + "/" + relative + ".json";
}

// Errors raised while reading or parsing pass through naming_file with the catalog's name, as a
// message about bad JSON alone would not tell which catalog it means.
Json read_catalog(const fs::path& project, const std::string& relative) {
  const std::string name = catalog_name(relative);
  return naming_file(name, [&] {
    return json::parse(
        json::decode_bytes(files::read_bytes(project / files::path_from_text(name))));
  });
}

// Export passes false, as its refusals concern catalog entries and have no place in an exchange
// file; import passes true.
Json refusal_records(const std::vector<ExchangeRefusal>& refusals, bool with_place) {
  Json records = Json::array();
  for (const ExchangeRefusal& refusal : refusals) {
    Json record = Json::object();
    record["id"] = refusal.id;
    if (with_place) record["where"] = refusal.where;
    record["reason"] = refusal.reason;
    records.push_back(std::move(record));
  }
  return records;
}

// Letter case of the extension does not matter. An empty result means the file is of no concern to
// import, which passes over it without a report line.
std::optional<ExchangeFormat> format_of_file(const fs::path& path) {
  const std::string extension = text::ascii_lower(files::path_text(path.extension()));
  if (extension == ".po") return ExchangeFormat::po;
  if (extension == ".xlf" || extension == ".xliff") return ExchangeFormat::xliff;
  return std::nullopt;
}

}  // namespace

// Each entry ends up in exactly one of three groups: locked, left out with a reason, or exported.
// The index holds pointers into the catalog, so the catalog must stay unchanged while it is in
// use.
ExportedFile export_catalog(const Json& catalog, ExchangeFormat format,
                            std::string_view source_id) {
  const std::map<std::string, const Json*> entries = entries_by_id(catalog);
  ExportedFile file;
  std::vector<OutgoingUnit> units;
  for (const Json& entry : catalog["entries"]) {
    if (is_locked(entry)) {
      ++file.locked;
      continue;
    }
    auto unit = outgoing(entry);
    if (const std::string* reason = std::get_if<std::string>(&unit)) {
      file.left_out.push_back({entry["id"].get<std::string>(), "", *reason});
      continue;
    }
    units.push_back(std::move(std::get<OutgoingUnit>(unit)));
    // Passes the converted source along, so that description can tell by comparison whether
    // control pictures were put in. Locked entries are in the index too, so a caption or popup
    // name is found even when it is not exported.
    units.back().comments = description(entry, entries, units.back().source);
  }
  file.exported = units.size();
  ExchangeHeader header;
  header.source_file = text_field(catalog, "source_file", "");
  header.source_id = std::string(source_id);
  header.source_language = text_field(catalog, "source_language", "en-US");
  header.target_language = text_field(catalog, "target_language", "uk-UA");
  file.text = exchange_file(format, header, units);
  return file;
}

// Works in two passes: the first settles which entry each unit means and counts the names, the
// second judges the units. The catalog is not touched. Because repeated identifiers are refused,
// an entry gets at most one update.
ImportPlan plan_import(std::string_view relative, const Json& catalog,
                       const std::vector<ExchangeUnit>& units) {
  const std::map<std::string, const Json*> entries = entries_by_id(catalog);
  const std::string source_sha256 = text_field(catalog, "source_sha256", "");
  // Each unit's identifier: the one of its names that an entry has, else
  // its first (for the refusal).
  std::vector<std::string> ids;
  std::vector<bool> ambiguous;
  std::map<std::string, std::size_t> named;
  for (const ExchangeUnit& unit : units) {
    std::set<std::string> known;
    for (const std::string& id : unit.ids) {
      if (entries.count(id)) known.insert(id);
    }
    // With identifiers a and b of which only b is in the catalog, the unit goes by b. With none or
    // several known it goes by the first, and without identifiers by an empty name.
    ids.push_back(known.size() == 1 ? *known.begin() : unit.ids.empty() ? "" : unit.ids.front());
    ambiguous.push_back(known.size() > 1);
    // Units with a problem are not counted, so a broken unit does not make a good one with the
    // same identifier a duplicate.
    if (unit.problem.empty()) ++named[ids.back()];
  }
  ImportPlan plan;
  for (std::size_t index = 0; index < units.size(); ++index) {
    const ExchangeUnit& unit = units[index];
    const std::string& id = ids[index];
    const auto refuse = [&](const std::string& reason) {
      plan.refusals.push_back({id, unit.where, reason});
    };
    if (!unit.problem.empty()) {
      refuse(unit.problem);
      continue;
    }
    if (ambiguous[index]) {
      refuse("Its identifiers name different entries");
      continue;
    }
    // The count is complete before this pass starts, so every repeated unit is refused, the first
    // one included; picking one would be a guess.
    if (named[id] > 1) {
      refuse("The file holds this identifier more than once");
      continue;
    }
    const auto found = entries.find(id);
    if (found == entries.end()) {
      refuse("No entry of the catalog has this identifier");
      continue;
    }
    const Json& entry = *found->second;
    if (is_locked(entry)) {
      refuse("The entry is locked: it stays in English");
      continue;
    }
    const Json source = field_of(entry, "source");
    const auto exported_source =
        source.is_string() ? exchange_text(source.get<std::string>()) : std::nullopt;
    if (!exported_source) {
      refuse(source.is_string() ? UNTRAVELLED : "The catalog entry has no text source");
      continue;
    }
    // Compares in the exchanged form, where control characters are pictures on both sides. A
    // translation of an older English text would otherwise be stored against the new one.
    if (*exported_source != unit.source) {
      refuse(
          "The source differs from the catalog's: the English text changed, or the file is of "
          "another build");
      continue;
    }
    const std::string target = catalog_text(unit.target);
    // An empty target is untranslated whatever the file says, even when the unit is marked as
    // reviewed.
    const std::string status = target.empty()  ? "untranslated"
                               : unit.reviewed ? "reviewed"
                                               : "draft";
    // An entry the export wrote in a form the statuses do not name (a
    // target left "untranslated") reads back so; it is unchanged, not
    // edited.
    const Json old_status = field_of(entry, "status");
    // With the same target, a stored status "untranslated" and a unit read as "draft" count as
    // equal, since neither is reviewed. Without the second test, a plain round trip would rewrite
    // such entries.
    if (field_of(entry, "target") == target &&
        (old_status == status || unit.reviewed == (old_status == "reviewed"))) {
      continue;
    }
    // The checks run on a copy, with the present entry beside it for comparison, so a refused
    // target leaves no trace in the catalog.
    Json candidate = entry;
    candidate["target"] = target;
    candidate["status"] = status;
    const TranslationCheck check = check_translation(relative, source_sha256, candidate, entry);
    // One refusal for each finding, so a single unit can appear several times in the report.
    for (const std::string& finding : check.findings) refuse(finding);
    if (check.findings.empty()) plan.updates.push_back({id, target, status});
  }
  return plan;
}

// Writes one file for each catalog, in manifest order, and returns a report line for each. The
// exported file keeps the catalog's relative path, which is what import_project later matches on.
std::vector<Json> export_project(const fs::path& project_folder, ExchangeFormat format,
                                 const fs::path& output_folder) {
  const ProjectCatalogs project = project_catalogs(project_folder);
  const fs::path output =
      os_call([&] { return fs::weakly_canonical(fs::absolute(output_folder)); });
  for (const fs::path& copy : project.copies) {
    // Runs before any folder is created. Exchange files written into either copy would become part
    // of the project's own file trees.
    if (files::same_name(output, copy) || files::strictly_inside(output, copy)) {
      throw ValidationError("The output folder lies in the project's baseline or working copy: " +
                            files::path_text(output));
    }
  }
  std::vector<Json> lines;
  for (const std::string& relative : project.relatives) {
    const fs::path catalog_path = project.project / files::path_from_text(catalog_name(relative));
    if (!files::is_file(catalog_path)) throw ValidationError("Missing catalog: " + relative);
    const Json catalog = read_catalog(project.project, relative);
    const ExportedFile file = naming_file(
        catalog_name(relative), [&] { return export_catalog(catalog, format, project.source_id); });
    const std::string name = relative + exchange_extension(format);
    const fs::path path = output / files::path_from_text(name);
    files::create_folders(path.parent_path());
    files::write_atomic(path, file.text);
    Json line = Json::object();
    line["catalog"] = relative + ".json";
    line["file"] = name;
    line["exported"] = file.exported;
    line["locked"] = file.locked;
    line["left_out"] = refusal_records(file.left_out, false);
    lines.push_back(std::move(line));
  }
  return lines;
}

// Lists and matches all files first, then handles them one by one. A refused file gets its own
// report line and does not stop the others; catalogs are written as the loop goes on.
std::vector<Json> import_project(const fs::path& project_folder, const fs::path& from) {
  const ProjectCatalogs project = project_catalogs(project_folder);
  // Names are compared as a case-insensitive file system would; a file
  // claims its catalog only through this table.
  std::map<std::string, std::string> by_name;
  for (const std::string& relative : project.relatives) {
    by_name.emplace(text::fold_case_full(relative), relative);
  }
  struct Found {
    file_tree::ListedFile file;
    ExchangeFormat format;
    std::optional<std::string> relative;
  };
  std::vector<Found> found;
  std::map<std::string, std::vector<std::string>> claims;
  for (file_tree::ListedFile& file : file_tree::sorted_files(from)) {
    const std::optional<ExchangeFormat> format = format_of_file(file.path);
    if (!format) continue;
    // Strips only the last extension, so ui/main.xml.PO gives ui/main.xml, which is then compared
    // with the manifest paths after case folding.
    const std::string stem =
        file.name.substr(0, file.name.size() - files::path_text(file.path.extension()).size());
    const auto catalog = by_name.find(text::fold_case_full(stem));
    std::optional<std::string> relative;
    if (catalog != by_name.end()) {
      relative = catalog->second;
      // The name must be noted before the file is moved into the list below.
      claims[*relative].push_back(file.name);
    }
    found.push_back({std::move(file), *format, relative});
  }

  std::vector<Json> lines;
  for (const Found& item : found) {
    Json line = Json::object();
    line["file"] = item.file.name;
    line["catalog"] = item.relative ? Json(*item.relative + ".json") : Json(nullptr);
    // Starts out as refused, so a failure at any later step reports correctly; the result changes
    // only after the catalog has been written.
    line["result"] = "refused";
    line["updated"] = 0;
    const auto refuse_file = [&](const std::string& reason) {
      line["refusals"] = refusal_records({{"", "", reason}}, true);
      lines.push_back(line);
    };
    if (!item.relative) {
      refuse_file(
          "Not named after a catalog of the project: export names each file after its "
          "catalog");
      continue;
    }
    // If both a.xml.po and a.xml.xlf exist, each is refused and names the other, as the order of
    // reading would otherwise decide which translation stays. This needs the claims of all files,
    // hence the separate loop above.
    if (claims[*item.relative].size() > 1) {
      std::string others;
      for (const std::string& name : claims[*item.relative]) {
        if (name != item.file.name) others += (others.empty() ? "" : ", ") + name;
      }
      refuse_file("Another file is for the same catalog: " + others);
      continue;
    }
    try {
      const std::string bytes = files::read_bytes(item.file.path);
      const std::vector<ExchangeUnit> units =
          item.format == ExchangeFormat::po ? read_po(bytes) : read_xliff(bytes);
      Json catalog = read_catalog(project.project, *item.relative);
      const ImportPlan plan = naming_file(catalog_name(*item.relative), [&] {
        return plan_import(*item.relative, catalog, units);
      });
      std::map<std::string, const ImportPlan::Update*> updates;
      // The pointers lead into the plan, which lives until the end of this block. Identifiers are
      // unique among the updates, so the size of the map is the number of entries changed.
      for (const ImportPlan::Update& update : plan.updates) updates[update.id] = &update;
      for (Json& entry : catalog["entries"]) {
        const auto update = updates.find(entry["id"].get<std::string>());
        if (update == updates.end()) continue;
        entry["target"] = update->second->target;
        entry["status"] = update->second->status;
      }
      // Without updates the catalog file is not rewritten and keeps its bytes.
      if (!updates.empty()) {
        write_json(project.project / files::path_from_text(catalog_name(*item.relative)), catalog);
      }
      line["result"] = updates.empty() ? "unchanged" : "written";
      line["updated"] = updates.size();
      line["refusals"] = refusal_records(plan.refusals, true);
      lines.push_back(std::move(line));
    } catch (const ValidationError& error) {
      // A file that is no PO or XLIFF, or a catalog that is no catalog:
      // this file is refused, the others go on.
      refuse_file(error.message());
    } catch (const XmlSyntaxError& error) {
      refuse_file(error.message());
    }
  }
  return lines;
}

}  // namespace olva::prepare_catalogs
