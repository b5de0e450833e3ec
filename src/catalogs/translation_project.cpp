/*
 * Takes a snapshot of an English language folder into a translation project, and later checks the
 * translators' work against it. prepare() runs its refusals first, then copies the files to a
 * baseline and a working copy, verifies both, and writes one catalog per extractable file, with
 * the manifest after them. validate() starts from that manifest, extracts the baseline again and
 * compares each catalog with the fresh result. Both go through catalog_document_of(), so
 * extraction has to give the same document for the same bytes. Differences are collected as
 * errors, while malformed project files throw.
 */
#include "catalogs/translation_project.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/hashing.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "base/two_lanes.h"
#include "base/xml.h"
#include "catalogs/dll_catalog.h"
#include "catalogs/file_tree.h"
#include "catalogs/prepare_catalogs.h"
#include "catalogs/translation_memory.h"
#include "catalogs/xml_fields.h"
#include "installer/store.h"
#include "installer/target.h"
#include "pe/pe_resources.h"

namespace olva::prepare_catalogs {
namespace {

// Names from the XML parser carry their namespace in braces before the local name, so the
// attribute is found whatever prefix the file gives it.
const char* const XAML_KEY = "{http://schemas.microsoft.com/winfx/2006/xaml}Key";

// The SHA-256 of the reviewed pmdictionary.xaml over which the translated
// window title is accepted. The tests keep that very file
// (src/catalogs/tests/data/pmdictionary.xaml) and check this digest
// against it.
const char* const APPROVED_PMDICTIONARY_SHA256 =
    "6feaa0ff7fcc34c7821b6230f3d8e5b20777baf130d198f388ecf127a65fadbc";
// These four values, the digest above and the file name must match together in
// approved_display_value_override(); one match alone permits nothing.
const char* const APPROVED_ID = "xaml/propertyTabBuilderTitle_EnglishOnly_NoTranslation";
const char* const APPROVED_KEY = "propertyTabBuilderTitle_EnglishOnly_NoTranslation";
const char* const APPROVED_SOURCE = "Configuration Publisher";
const char* const APPROVED_TARGET = "Публікатор конфігурацій";

// Decides only which files get an "encoding" in the manifest. Whether a file gets a catalog is up
// to has_extractor(), so an extension listed here does not bring one.
const std::set<std::string> TEXT_EXTENSIONS = {".xaml", ".xml", ".txt", ".ini", ".dic"};
const std::set<std::string> STATUSES = {"untranslated", "draft", "reviewed", "locked"};

std::string lower_extension(const fs::path& path) {
  return text::ascii_lower(files::path_text(path.extension()));
}

bool is_trans_xml(const fs::path& path) {
  return text::ascii_lower(files::path_text(path.filename())) == "trans.xml";
}

// The weak form accepts a path whose last parts do not exist yet, as with a new project folder,
// while links in the existing part are still resolved. The folder comparisons in prepare() rely on
// that.
fs::path resolved(const fs::path& path) {
  return os_call([&] { return fs::weakly_canonical(fs::absolute(path)); });
}

// The link itself is examined, not what it points to, so a dangling link counts as existing and
// still blocks a new snapshot.
bool entry_exists(const fs::path& path) {
  return os_call([&] { return fs::exists(fs::symlink_status(path)); });
}

void require(bool condition, const std::string& message) {
  if (!condition) throw ValidationError(message);
}

// Takes String elements from any namespace, but not from none, and skips those without a key or
// text. The key alone decides the lock, in any letter case: one that contains "EnglishOnly" or
// "NoTranslation" gives an entry that must stay untranslated.
Json xaml_entries(std::string_view bytes) {
  Json entries = Json::array();
  for (const xml::Element& element : xml::parse(bytes).elements) {
    const std::string* key = element.attribute(XAML_KEY);
    if (!key || key->empty() || !element.name.starts_with("{") ||
        element.local_name() != "String" || element.text.empty()) {
      continue;
    }
    const std::string folded = text::to_lower(*key);
    const bool locked = folded.find("englishonly") != std::string::npos ||
                        folded.find("notranslation") != std::string::npos;
    entries.push_back(entry("xaml/" + *key, element.text, Json{{"key", *key}}, locked));
  }
  return entries;
}

Json attribute_or_null(const xml::Element& element, std::string_view name) {
  const std::string* value = element.attribute(name);
  return value ? Json(*value) : Json(nullptr);
}

Json trans_entries(std::string_view bytes) {
  const xml::Document document = xml::parse(bytes);
  Json entries = Json::array();
  std::size_t index = 0;
  for (const std::size_t child : document.root().children) {
    const xml::Element& record = document.at(child);
    if (record.name != "rec") continue;
    // Each "rec" uses up a number, even when it is skipped below for lack of English text. With
    // three records of which the second has none, the ids are xml/rec/0 and xml/rec/2, so an id
    // still tells the record's position in the file.
    const std::size_t record_index = index++;
    const auto english =
        std::find_if(record.children.begin(), record.children.end(),
                     [&](std::size_t i) { return document.at(i).name == "english"; });
    if (english == record.children.end()) continue;
    const std::string& source = document.at(*english).text;
    if (source.empty()) continue;
    Json context = Json::object();
    context["record_index"] = record_index;
    context["code"] = attribute_or_null(record, "code");
    context["table_used_in"] = attribute_or_null(record, "table_used_in");
    context["target_element"] = "translation";
    entries.push_back(entry("xml/rec/" + std::to_string(record_index), source, std::move(context)));
  }
  return entries;
}


// A record that is not an object is reported like a missing key. The result refers into the
// record, which must outlive it.
const Json& required(const Json& record, const char* key, std::string_view what) {
  if (!record.is_object() || !record.contains(key)) {
    throw MissingKeyError("Missing key in " + std::string(what) + ": " + key);
  }
  return record.at(key);
}

// For "xml/rec/3" this gives "xml". An id without a slash comes back whole, since the search then
// returns npos and substr takes everything.
std::string kind_of(const std::string& id) {
  return id.substr(0, id.find('/'));
}

// ---- validation ----

// Values compared as JSON means them: keys of records in any order.
bool same_value(const Json& a, const Json& b) {
  // The conversion gives objects sorted by key, so only their key order stops mattering; lists
  // still compare item by item in order.
  return nlohmann::json(a) == nlohmann::json(b);
}

// Whether two records hold the same keys with the same values, leaving out
// `ignored`.
bool same_fields(const Json& a, const Json& b, std::initializer_list<std::string_view> ignored) {
  const auto kept = [&](const std::string& key) {
    return std::find(ignored.begin(), ignored.end(), key) == ignored.end();
  };
  // Counts the kept keys of `a`, each of which must be in `b`, then takes away those of `b`; zero
  // means that neither side has an extra key. With two in `a` and three in `b` the unsigned count
  // wraps round to a huge number, which is still not zero.
  std::size_t count = 0;
  for (const auto& [key, value] : a.items()) {
    if (!kept(key)) continue;
    ++count;
    const auto other = b.find(key);
    if (other == b.end() || !same_value(value, *other)) return false;
  }
  for (const auto& [key, value] : b.items()) count -= kept(key) ? 1 : 0;
  return count == 0;
}

Json read_json(const fs::path& path) {
  return json::parse(files::read_bytes(path));
}

std::size_t count_of(std::string_view text, char c) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), c));
}

std::vector<std::string> texts_of(const Json& list) {
  std::vector<std::string> texts;
  for (const Json& item : list) texts.push_back(item.get<std::string>());
  return texts;
}

// What validate counts of the catalogs, for each catalog and in total.
struct Counters {
  // Counts entries that reached check_entry(), with findings or not. A catalog whose identifiers
  // do not match adds nothing here, although its entries do appear in Progress.
  std::size_t checked = 0;
  std::size_t translated = 0;
};

// The figures a team plans by: entries by status, and the words of the
// English sources translated and still to translate.
struct Progress {
  // All four keys exist from the start, so record() can use at() for a status that no entry has
  // and shows it as 0.
  std::map<std::string, std::size_t> statuses{
      {"untranslated", 0}, {"draft", 0}, {"reviewed", 0}, {"locked", 0}};
  std::size_t words_translated = 0;
  std::size_t words_remaining = 0;

  void add(const Progress& other) {
    for (const auto& [status, count] : other.statuses) statuses[status] += count;
    words_translated += other.words_translated;
    words_remaining += other.words_remaining;
  }
  Json record() const {
    Json figures = Json::object();
    for (const char* status : {"untranslated", "draft", "reviewed", "locked"}) {
      figures[status] = statuses.at(status);
    }
    figures["words_translated"] = words_translated;
    figures["words_remaining"] = words_remaining;
    return figures;
  }
};

// The findings of one translated entry against the entry extracted again.
void check_entry(const std::string& relative, const std::string& source_sha256,
                 const std::string& catalog, const Json& actual, const Json& expected,
                 Counters& counters, std::vector<std::string>& errors) {
  ++counters.checked;
  const TranslationCheck check = check_translation(relative, source_sha256, actual, expected);
  if (check.translated) ++counters.translated;
  // Gives findings such as "Placeholders differ: a.xaml.json:xaml/Title". Only the catalog's file
  // name appears, without its folders.
  const std::string where = ": " + catalog + ":" + expected["id"].get<std::string>();
  for (const std::string& finding : check.findings) errors.push_back(finding + where);
}

// The findings of one catalog file against the document extracted again.
// `actual` is the catalog as read, named `project_relative` in errors.
void check_catalog(const std::string& relative, const std::string& source_sha256,
                   const std::string& project_relative, const Json& actual, const Json& expected,
                   Counters& counters, Progress& progress, text::WordCounter& words,
                   TranslationMemory& memory, std::vector<std::string>& errors) {
  const std::string catalog = files::path_text(files::path_from_text(project_relative).filename());
  // The shape is checked before anything else, inside naming_file() so that a refusal tells which
  // file is meant. The loops below take each id as text without looking again. A catalog with no
  // "entries" passes and counts as empty.
  naming_file(project_relative, [&] {
    require(actual.is_object(), "Catalog is not a JSON object");
    require(!actual.contains("entries") || actual["entries"].is_array(),
            "Catalog entries are not a list");
    for (const Json& item : actual.value("entries", Json::array())) {
      require(item.is_object() && item.contains("id") && item["id"].is_string(),
              "Catalog entry without a text id");
    }
  });
  // Entries are left out here because they are compared one by one further down. Changed metadata
  // is reported but does not stop those checks.
  if (!same_fields(actual, expected, {"entries"})) {
    errors.push_back("Catalog metadata changed: " + catalog);
  }

  const Json entries = actual.value("entries", Json::array());
  // The pointers lead into `expected`, which must stay unchanged while they are used. The map's
  // sorted ids also line up with the sorted set `found` in the comparison below.
  std::map<std::string, const Json*> wanted;
  for (const Json& item : expected["entries"]) wanted[item["id"].get<std::string>()] = &item;
  std::set<std::string> found;
  // This pass gathers figures and translation memory even from a catalog that then fails the
  // identifier check. An entry with an unknown status is left out of both, but its id is still
  // recorded.
  for (const Json& item : entries) {
    found.insert(item["id"].get<std::string>());
    const Json status = item.value("status", Json());
    if (!status.is_string() || !STATUSES.count(status.get<std::string>())) continue;
    ++progress.statuses[status.get<std::string>()];
    const Json source = item.value("source", Json());
    if (source.is_string() && holds_translation(item)) {
      memory.add(source.get<std::string>(), item["target"].get<std::string>(),
                 relative + ".json:" + item["id"].get<std::string>());
    }
    // Locked text is nobody's work, so its words count neither as translated nor as remaining.
    if (!source.is_string() || status == "locked") continue;
    // A status alone does not make words translated. A draft with an empty or absent target is
    // counted among the drafts, yet its words go to the remaining ones.
    const bool translated = status != "untranslated" && item.value("target", Json("")) != "";
    (translated ? progress.words_translated : progress.words_remaining) +=
        words(source.get<std::string>());
  }
  // Both tests are needed. For wanted ids a and b, the entries a, a, b give the same set but the
  // wrong size, and the entries a, a give the right size but the wrong set.
  const bool same_ids =
      entries.size() == wanted.size() &&
      std::equal(found.begin(), found.end(), wanted.begin(), wanted.end(),
                 [](const std::string& id, const auto& pair) { return id == pair.first; });
  // Without this return, wanted.at() below would throw for an unknown id, and a repeated entry
  // would be checked twice.
  if (!same_ids) {
    errors.push_back("Catalog identifiers changed or duplicated: " + catalog);
    return;
  }
  for (const Json& item : entries) {
    check_entry(relative, source_sha256, catalog, item, *wanted.at(item["id"].get<std::string>()),
                counters, errors);
  }
}

}  // namespace

// An absent key throws MissingKeyError and a value of another type ValidationError; both messages
// name the key and the record it belongs to.
std::string required_text(const Json& record, const char* key, std::string_view what) {
  const Json& value = required(record, key, what);
  if (!value.is_string()) {
    throw ValidationError("Not a text in " + std::string(what) + ": " + key);
  }
  return value.get<std::string>();
}

// Decides from the path alone, so callers can pass over a file without reading it. It must accept
// the same kinds as extract_bytes(): a kind added only there would never be reached through
// extract_file() or catalog_document().
bool has_extractor(const fs::path& path) {
  const std::string extension = lower_extension(path);
  return extension == ".dll" || extension == ".xaml" || is_trans_xml(path) ||
         xml_fields::mode_for(path).has_value();
}

std::optional<Extraction> extract_bytes(const fs::path& path, std::string_view bytes) {
  const std::string extension = lower_extension(path);
  if (extension == ".dll") {
    DllCatalog catalog = dll_catalog_of(files::path_text(path.filename()), bytes);
    return Extraction{Json(catalog.entries), Json(catalog.inventory)};
  }
  // Asked before the .xaml and trans.xml cases, so a file that has a mode is read for display
  // fields even if its name would also fit one of those. Only the DLL branch above fills the
  // inventory.
  if (const auto mode = xml_fields::mode_for(path)) {
    Json entries = Json::array();
    for (const xml_fields::DisplayField& field : xml_fields::extract(bytes, *mode).fields) {
      entries.push_back(entry(field.id, field.source, field.context));
    }
    return Extraction{std::move(entries), Json::array()};
  }
  if (extension == ".xaml") return Extraction{xaml_entries(bytes), Json::array()};
  if (is_trans_xml(path)) return Extraction{trans_entries(bytes), Json::array()};
  return std::nullopt;
}

// The document depends on nothing but the arguments and constants. validate() builds it again and
// compares, so a value that varies between runs, such as a time, would make every catalog look
// changed.
std::optional<Json> catalog_document_of(const std::string& relative, const fs::path& path,
                                        std::string_view bytes) {
  std::optional<Extraction> found = extract_bytes(path, bytes);
  if (!found) return std::nullopt;
  std::set<std::string> ids;
  // Ids must be unique because check_catalog() looks entries up by id; of two with the same id,
  // one would hide the other.
  for (const Json& item : found->entries) {
    require(ids.insert(item["id"].get<std::string>()).second,
            "Duplicate catalog identifiers in " + relative);
  }
  Json document = Json::object();
  document["schema_version"] = SCHEMA;
  document["source_file"] = relative;
  document["source_sha256"] = sha256_hex(bytes);
  document["source_language"] = "en-US";
  document["target_language"] = "uk-UA";
  document["entries"] = std::move(found->entries);
  document["resource_inventory"] = std::move(found->inventory);
  return document;
}

// Only these three id prefixes are exempt from the accelerator comparison. Ids such as "xaml/..."
// and "xml/rec/..." match none of them and are compared.
bool checks_accelerators(std::string_view id) {
  return !id.starts_with("xmlattr/") && !id.starts_with("xmlmsg/") &&
         !id.starts_with("tooltipxml/");
}

TranslationCheck check_translation(std::string_view relative, std::string_view source_sha256,
                                   const Json& actual, const Json& expected) {
  TranslationCheck check;
  std::vector<std::string>& findings = check.findings;
  const std::string id = expected["id"].get<std::string>();
  // These three fields belong to the translator, and a note may be added or removed freely.
  // Everything else in the entry must equal the fresh extraction.
  if (!same_fields(actual, expected, {"target", "status", "note"})) {
    findings.push_back("Source or context changed");
  }
  const auto target_field = actual.find("target");
  const auto status_field = actual.find("status");
  // Without a text target and a known status the later rules have nothing to judge, so the check
  // ends here and the entry does not count as translated.
  if (target_field == actual.end() || !target_field->is_string() || status_field == actual.end() ||
      !status_field->is_string() || !STATUSES.count(status_field->get<std::string>())) {
    findings.push_back("Invalid translation fields");
    return check;
  }
  const std::string target = target_field->get<std::string>();
  const std::string status = status_field->get<std::string>();

  // An entry that may not be translated must have an empty target and the status "locked"; the one
  // exception is the approved window title. For other entries "locked" is refused, and an empty
  // target goes with "untranslated" and nothing else.
  if (expected["translatable"] != true) {
    if ((!target.empty() || status != "locked") &&
        !approved_display_value_override(relative, source_sha256, actual)) {
      findings.push_back("Locked entry changed");
    }
  } else if (status == "locked" || (target.empty() && status != "untranslated") ||
             (!target.empty() && status == "untranslated")) {
    findings.push_back("Translation status does not match target");
  }
  // Past this point the text itself is compared, whatever was found above. A locked entry that was
  // given a target is therefore also checked for placeholders and the rest.
  if (target.empty()) return check;

  check.translated = true;
  const std::string source = expected["source"].get<std::string>();
  for (const std::string& error : structured_text_errors(source, target)) {
    findings.push_back(error);
  }
  // The wanted placeholders come from the fresh extraction, not from the list in the catalog, so
  // editing that list cannot hide a lost one.
  if (!same_multiset(placeholders(target), texts_of(expected["placeholders"]))) {
    findings.push_back("Placeholders differ");
  }
  // Each character is counted separately and can add its own finding. Source "A\r\nB" with target
  // "A B" has one against none for both \r and \n, so the same finding appears twice.
  for (const char control : {'\r', '\n', '\t'}) {
    if (count_of(target, control) != count_of(source, control)) {
      findings.push_back("Control characters differ");
    }
  }
  if (checks_accelerators(id) && accelerators(target) != accelerators(source)) {
    findings.push_back("Accelerator markers differ");
  }
  return check;
}

std::optional<Extraction> extract_file(const fs::path& path) {
  if (!has_extractor(path)) return std::nullopt;
  return extract_bytes(path, files::read_bytes(path));
}

std::optional<Json> catalog_document(const std::string& relative, const fs::path& path) {
  if (!has_extractor(path)) return std::nullopt;
  return catalog_document_of(relative, path, files::read_bytes(path));
}

std::string text_encoding(const fs::path& path) {
  return text_encoding_of(files::read_bytes(path));
}

// The first rule that fits decides: a byte order mark, then a declared encoding, then the bytes
// themselves. A declaration is therefore not consulted in a file that starts with one of these
// marks.
std::string text_encoding_of(std::string_view bytes) {
  if (bytes.starts_with("\xFF\xFE")) return "utf-16-le-bom";
  if (bytes.starts_with("\xFE\xFF")) return "utf-16-be-bom";
  if (bytes.starts_with("\xEF\xBB\xBF")) return "utf-8-bom";

  // A declaration stands at the start of a file, so the same word further on in the text is not
  // taken for one.
  const std::string_view head = bytes.substr(0, 200);
  constexpr std::string_view DECLARATION = "encoding=";
  for (std::size_t at = head.find(DECLARATION); at != std::string_view::npos;
       at = head.find(DECLARATION, at + 1)) {
    const std::size_t quote = at + DECLARATION.size();
    // An occurrence with no quote right after the equals sign, or with an empty name, is passed
    // over and the search goes on to the next.
    if (quote >= head.size() || (head[quote] != '"' && head[quote] != '\'')) continue;
    // Either kind of quote ends the name. If none follows, the name runs to the end of the 200
    // bytes examined.
    const std::size_t end = std::min(head.find_first_of("\"'", quote + 1), head.size());
    if (end == quote + 1) continue;
    const std::string_view name = head.substr(quote + 1, end - quote - 1);
    if (std::any_of(name.begin(), name.end(),
                    [](char c) { return static_cast<unsigned char>(c) > 127; })) {
      throw DecodingError("Declared encoding name is not ASCII");
    }
    return std::string(name);
  }

  // Bytes that are not valid UTF-8 could be in many 8-bit encodings, so none is named. Plain ASCII
  // is valid UTF-8 too and is told apart by having no byte above 127.
  if (!text::is_valid_utf8(bytes)) return "undetermined-8bit";
  const bool beyond_ascii = std::any_of(bytes.begin(), bytes.end(),
                                        [](char c) { return static_cast<unsigned char>(c) > 127; });
  return beyond_ascii ? "utf-8" : "ascii";
}

std::string json_file_text(const Json& value) {
  return json::pretty(value, {.final_line_end = true, .line_end = json::LineEnd::platform});
}

void write_json(const fs::path& path, const Json& value) {
  // Catalogs repeat the subfolders of the source, so the folder for a nested one may not exist
  // yet.
  files::create_folders(path.parent_path());
  files::write_atomic(path, json_file_text(value));
}

bool approved_display_value_override(std::string_view relative, std::string_view source_sha256,
                                     const Json& entry) {
  // A missing key counts as a mismatch and does not throw.
  const auto is = [&](const char* key, const Json& value) {
    const auto found = entry.find(key);
    return found != entry.end() && *found == value;
  };
  const auto context = entry.find("context");
  // The digest ties the exception to one exact file: if a single byte of it differs, the entry is
  // held to the locked rule again. The context may hold the key and nothing more, and the entry
  // keeps "translatable" false although its status is "reviewed".
  return relative == "pmdictionary.xaml" && source_sha256 == APPROVED_PMDICTIONARY_SHA256 &&
         entry.is_object() && is("id", APPROVED_ID) && context != entry.end() &&
         context->is_object() && context->size() == 1 && context->contains("key") &&
         (*context)["key"] == APPROVED_KEY && is("source", APPROVED_SOURCE) &&
         is("target", APPROVED_TARGET) && is("status", "reviewed") && is("translatable", false);
}

// Every refusal that concerns the folders, the builds or earlier results comes before the first
// write. An extraction error also stops the run before anything is copied.
Json prepare(const fs::path& source_folder, const fs::path& project_folder,
             const std::optional<Json>& application_identity) {
  const std::string captured_at = timestamp(now());
  const fs::path source = resolved(source_folder);
  const fs::path project = resolved(project_folder);
  // Neither folder may lie inside the other, since copying would then put the copy into the tree
  // being copied. Both paths are resolved first so that a link cannot disguise this.
  require(text::to_lower(files::path_text(source.filename())) == "english" &&
              !files::same_name(source, project) && !files::strictly_inside(source, project) &&
              !files::strictly_inside(project, source),
          "Expected a separate installed english language folder");

  const std::optional<std::string> core_version = pe::file_version(source / "sldresu.dll");
  std::optional<std::string> application_version;
  std::string application_sha256;
  Json application_path = nullptr;
  // With an identity supplied, application_path stays null in the manifest. A later validate()
  // with `installed` set then reports that the executable is not available.
  if (application_identity) {
    application_version =
        required_text(*application_identity, "application_version", "application identity");
    application_sha256 =
        required_text(*application_identity, "application_sha256", "application identity");
  } else {
    // Two levels above the language folder: for app/lang/english this is app/SLDWORKS.exe.
    const fs::path executable = source.parent_path().parent_path() / "SLDWORKS.exe";
    application_version = pe::file_version(executable);
    application_path = files::path_text(executable);
    // The executable is hashed only when the versions agree, because the next check refuses the
    // run otherwise.
    if (core_version && core_version == application_version) {
      application_sha256 = sha256_file(executable);
    }
  }
  // The first test matters: two empty optionals compare equal, so two files without a version
  // would otherwise pass as the same build.
  require(core_version && core_version == application_version,
          "The application and core language resource builds do not match");

  const std::string source_id = "solidworks-" + *core_version;
  const std::string baseline_text = BASELINE_PREFIX + *core_version + "/english";
  const fs::path baseline = project / files::path_from_text(baseline_text);
  const fs::path working = project / files::path_from_text(WORKING_COPY);
  const fs::path catalogs = project / files::path_from_text(CATALOGS);
  const std::string prepared_already = "Prepared files already exist; refusing to overwrite them";
  // The baseline path contains the build number but the working copy path does not, so a snapshot
  // of another build in the same project is refused as well. If verification below fails, the
  // copies stay and block the next run here.
  require(!entry_exists(baseline) && !entry_exists(working), prepared_already);
  // Only .json files count as earlier results, in any letter case and at any depth; other files in
  // the catalogs folder do not stand in the way.
  if (os_call([&] { return fs::is_directory(catalogs); })) {
    os_call([&] {
      for (const auto& item : fs::recursive_directory_iterator(catalogs)) {
        require(!text::ascii_lower(files::path_text(item.path().filename())).ends_with(".json"),
                prepared_already);
      }
    });
  }

  // A translated installation would become the English baseline.
  require(!package_install::journal_pending(source),
          "The language folder has an unfinished operation; recover it before preparing");
  require(!package_install::is_active(package_install::read_state(source)),
          "The language folder has a language pack installed; restore the English files before "
          "preparing");

  // The store is left out here and in the copy to the baseline below. The two must agree, or a
  // listed file would be missing when the copies are verified.
  const std::vector<file_tree::ListedFile> listed =
      file_tree::sorted_files(source, {.leave_out_store = true, .follow_folder_links = true});
  Json records = Json::array();
  std::vector<Json> documents;
  std::uint64_t source_bytes = 0;
  // Carries everything learned about one file from the reading step to the collecting step. The
  // document stays empty for a file that has no extractor.
  struct Described {
    std::uint64_t size;
    Json record;
    std::optional<Json> document;
  };
  // Files are read, hashed and extracted on both cores; their records and
  // catalogs, and the first refusal, still come in the listing's order.
  in_two_lanes(
      listed.size(),
      [&](std::size_t index) {
        // This step fills only its own result. The shared list of records, the documents and the
        // byte total are changed in the second function alone, which receives the results in
        // order.
        const file_tree::ListedFile& file = listed[index];
        Described described{os_call([&] { return fs::file_size(file.path); }), Json::object(), {}};
        Json& record = described.record;
        record["path"] = file.name;
        record["bytes"] = described.size;
        record["sha256"] = sha256_file(file.path);
        const std::string extension = lower_extension(file.path);
        const bool dll = extension == ".dll";
        const bool text_file = TEXT_EXTENSIONS.count(extension) > 0;
        // Other files are recorded by path, size and digest only, and are not loaded whole into
        // memory here.
        if (!dll && !text_file && !has_extractor(file.path)) return described;
        const std::string bytes = files::read_bytes(file.path);
        if (dll) {
          const auto version = pe::file_version_of(bytes);
          // A DLL without a version gets null, so the key is present for every DLL.
          record["file_version"] = version ? Json(*version) : Json(nullptr);
        }
        if (text_file) record["encoding"] = text_encoding_of(bytes);
        described.document =
            naming_file(file.name, [&] { return catalog_document_of(file.name, file.path, bytes); });
        return described;
      },
      [&](std::size_t, Described described) {
        source_bytes += described.size;
        records.push_back(std::move(described.record));
        if (described.document) documents.push_back(std::move(*described.document));
      });

  Json manifest = Json::object();
  manifest["schema_version"] = SCHEMA;
  manifest["source_id"] = source_id;
  manifest["captured_at_utc"] = captured_at;
  manifest["installed_source"] = files::path_text(source);
  manifest["application_path"] = application_path;
  manifest["application_sha256"] = application_sha256;
  manifest["application_version"] = *application_version;
  manifest["core_resource_version"] = *core_version;
  manifest["source_language"] = "en-US";
  manifest["baseline"] = baseline_text;
  manifest["working_copy"] = WORKING_COPY;
  manifest["files"] = records;

  file_tree::copy_tree(source, baseline, /*leave_out_store=*/true);
  // The second copy is made from the baseline, which already lacks the store, so there is nothing
  // to leave out.
  file_tree::copy_tree(baseline, working);
  // Both copies of each file are hashed on the other core as well; a copy
  // is hashed only once the one before it has passed, as the checks go.
  const Json& recorded = records;
  in_two_lanes(
      recorded.size(),
      [&](std::size_t index) {
        const Json& record = recorded[index];
        const fs::path relative = files::path_from_text(record.at("path").get<std::string>());
        std::vector<Json> digests;
        for (const fs::path& copy : {baseline / relative, working / relative}) {
          digests.push_back(sha256_file(copy));
          // Stops at the first wrong digest, so the list holds one or two values and a wrong one
          // is always the last. The function below then throws for it, and a working copy is not
          // hashed after its baseline has failed.
          if (digests.back() != record.at("sha256")) break;
        }
        return digests;
      },
      [&](std::size_t index, const std::vector<Json>& digests) {
        for (const Json& digest : digests) {
          require(digest == recorded[index].at("sha256"),
                  "Snapshot verification failed: " + recorded[index].at("path").get<std::string>());
        }
      });

  // Catalogs are written only now, after both copies have been verified.
  std::size_t entries = 0, locked = 0;
  Json by_kind = Json::object();
  Json lines = Json::array();
  for (const Json& document : documents) {
    const std::string relative = document["source_file"].get<std::string>();
    // The source's full name is kept, so a.xml and a.xaml become a.xml.json and a.xaml.json and do
    // not collide.
    write_json(catalogs / files::path_from_text(relative + ".json"), document);
    std::size_t document_locked = 0;
    for (const Json& item : document["entries"]) {
      const std::string kind = kind_of(item["id"].get<std::string>());
      // A kind not seen before reads as 0 and becomes 1.
      by_kind[kind] = by_kind.value(kind, 0) + 1;
      if (item["translatable"] == false) ++document_locked;
    }
    entries += document["entries"].size();
    locked += document_locked;
    Json line = Json::object();
    line["catalog"] = relative + ".json";
    line["source_file"] = relative;
    line["entries"] = document["entries"].size();
    line["locked"] = document_locked;
    lines.push_back(std::move(line));
  }

  Json summary = Json::object();
  summary["source_id"] = source_id;
  summary["source_files"] = records.size();
  summary["source_bytes"] = source_bytes;
  summary["catalog_files"] = documents.size();
  summary["entries"] = entries;
  summary["locked_entries"] = locked;
  summary["entries_by_kind"] = std::move(by_kind);
  summary["catalogs"] = std::move(lines);
  summary["scope"] = {"PE RT_STRING", "PE RT_DIALOG", "PE RT_MENU", "XAML sys:String",
                      "trans.xml rec/english"};
  summary["not_extracted"] =
      "Other resource types, help, templates, materials, and text configuration files remain "
      "in both pack copies for later review.";

  // The manifest follows the copies and catalogs. validate() reads it first, so a first run that
  // broke off earlier leaves nothing that could pass for a prepared project. The summary is then
  // stored under two names with the same content.
  write_json(project / files::path_from_text(SOURCE_MANIFEST), manifest);
  write_json(project / files::path_from_text(PREPARATION_SUMMARY), summary);
  write_json(project / files::path_from_text(CATALOG_INDEX), summary);
  return summary;
}

// Works from the manifest and the baseline rather than from the catalogs' own claims. With
// `installed` set, the files in the language folder and the executable are compared with their
// recorded digests as well.
Json validate(const fs::path& project_folder, bool installed) {
  const fs::path project = resolved(project_folder);
  const Json manifest = naming_file(
      SOURCE_MANIFEST, [&] { return read_json(project / files::path_from_text(SOURCE_MANIFEST)); });
  const char* const what = "source manifest";
  const fs::path baseline =
      project / files::path_from_text(required_text(manifest, "baseline", what));
  const Json& records = required(manifest, "files", what);
  require(records.is_array(), "Source manifest files are not a list");

  const std::string baseline_text = required_text(manifest, "baseline", what);
  std::vector<std::string> errors;
  Counters counters;
  Progress total;
  Json catalog_figures = Json::array();
  // The word counter and the memory serve all catalogs, so a source translated differently in two
  // files is noticed too.
  text::WordCounter words;
  TranslationMemory memory;
  for (const Json& record : records) {
    const std::string path = required_text(record, "path", what);
    const std::string sha256 = required_text(record, "sha256", what);
    const fs::path relative = files::path_from_text(path);
    const fs::path baseline_file = baseline / relative;
    // A changed baseline file cannot say what its catalog should hold, so the file's other checks
    // are skipped, including the one on the installed file.
    if (!package_install::file_has_sha256(baseline_file, {sha256})) {
      errors.push_back("Baseline changed or missing: " + path);
      continue;
    }
    if (installed) {
      const fs::path installed_file =
          files::path_from_text(required_text(manifest, "installed_source", what)) / relative;
      // Reported without skipping the rest: the catalog is judged against the baseline, which has
      // just matched its digest.
      if (!package_install::file_has_sha256(installed_file, {sha256})) {
        errors.push_back("Installed source changed or missing: " + path);
      }
    }
    const std::optional<Json> expected = naming_file(
        baseline_text + "/" + path, [&] { return catalog_document(path, baseline_file); });
    // No extractor means that no catalog is expected, which is not an error.
    if (!expected) continue;
    const std::string catalog_text = std::string(CATALOGS) + "/" + path + ".json";
    const fs::path catalog = project / files::path_from_text(catalog_text);
    if (!files::is_file(catalog)) {
      errors.push_back("Missing catalog: " + path);
      continue;
    }
    Progress progress;
    // A catalog that cannot be parsed ends the whole validation with an exception naming it,
    // unlike a missing one, which is only listed.
    const Json actual = naming_file(catalog_text, [&] { return read_json(catalog); });
    check_catalog(path, sha256, catalog_text, actual, *expected, counters, progress, words,
                  memory, errors);
    // Each catalog gets a fresh Progress, used for its own figures and then added to the total.
    // Catalogs skipped above have no figures at all.
    total.add(progress);
    Json figures = Json::object();
    figures["catalog"] = path + ".json";
    figures.update(progress.record());
    catalog_figures.push_back(std::move(figures));
  }

  if (installed) {
    const Json application = manifest.value("application_path", Json());
    // Covers a null path, as prepare() writes for a supplied identity, a missing key and a file
    // that is gone.
    if (!application.is_string() ||
        !files::is_file(files::path_from_text(application.get<std::string>()))) {
      errors.push_back("Executable is not available for an installed-source check");
    } else if (Json(sha256_file(files::path_from_text(application.get<std::string>()))) !=
               manifest.value("application_sha256", Json())) {
      errors.push_back("Installed SOLIDWORKS executable changed");
    }
  }

  Json result = Json::object();
  result["checked_entries"] = counters.checked;
  result["translated_entries"] = counters.translated;
  // The number of files in the manifest, including those whose baseline check failed.
  result["checked_baseline_files"] = records.size();
  result["checked_installed_source"] = installed;
  result["errors"] = errors;
  // Only a project that has them shows the key, so that the result of
  // every other project reads as it always has.
  if (Json warnings = memory.inconsistencies(); !warnings.empty()) {
    result["warnings"] = std::move(warnings);
  }
  result["figures"] = Json::object();
  result["figures"]["catalogs"] = std::move(catalog_figures);
  result["figures"]["total"] = total.record();
  return result;
}

}  // namespace olva::prepare_catalogs
