/*
 * Packs the original English files of an installation into a new archive with a receipt of their
 * hashes and sizes, and checks an unpacked bundle against such a receipt. Collecting normalizes
 * the target, takes its lock, picks the installed copy or the verified backup of each file,
 * compresses and hashes them, adds the receipt, and reads the archive back before giving it its
 * final name. Validation runs the other way: it parses the receipt, rebuilds the same list from
 * disk and compares the two. Both put their files through the same language check. Apart from the
 * test hook, no state outlives a call.
 */
#include "catalogs/source_receipt.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/errors.h"
#include "base/files.h"
#include "base/hashing.h"
#include "base/text.h"
#include "base/two_lanes.h"
#include "base/zip.h"
#include "catalogs/file_tree.h"
#include "installer/guards.h"
#include "installer/store.h"
#include "installer/target.h"
#include "pe/pe_resources.h"

namespace olva::source_receipt {

namespace {

namespace pi = package_install;
using text::fold_case_full;
using text::to_lower;

// The archive prefix is part of the name because this is looked up as a key of FileMap and
// LanguageMap.
constexpr const char* CORE_NAME = "lang/english/sldresu.dll";

std::mutex hook_mutex;
BetweenHashesHook between_hashes_hook;

// Copies the hook under the lock and calls the copy after releasing it, so a hook that itself
// calls set_between_hashes_hook_for_tests does not lock the non-recursive mutex twice.
void between_hashes(const fs::path& path) {
  BetweenHashesHook hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = between_hashes_hook;
  }
  if (hook) hook(path);
}

const std::string FOREIGN_LANGUAGE =
    "Для підготовки перекладу потрібні англійські мовні ресурси SOLIDWORKS. Увімкніть Use "
    "English language menus у Tools → Options → System Options → General та перезапустіть "
    "SOLIDWORKS. Якщо English відсутня, додайте її через інсталятор SOLIDWORKS. Файл іншою "
    "мовою: ";
const std::string CORE_NOT_ENGLISH =
    "Не вдалося підтвердити англійські ресурси sldresu.dll. Додайте English через інсталятор "
    "SOLIDWORKS.";

// The low ten bits of a Windows language ID hold the primary language, and 9 is English: 1033 (US)
// and 2057 (UK) both give 9, while 1058 gives 34.
bool english(std::uint32_t language) {
  return (language & 1023) == 9;
}

// 0 and 1024 are the neutral and process-default IDs that English builds
// carry alongside their English resources.
bool foreign(std::uint32_t language) {
  return language != 0 && language != 1024 && !english(language);
}

std::uint64_t size_of(const fs::path& path) {
  return os_call([&] { return fs::file_size(path); });
}

zip::Writer::Time modification_time(const fs::path& path) {
  const auto written = os_call([&] { return fs::last_write_time(path); });
  return std::chrono::file_clock::to_sys(written);
}

// weakly_canonical accepts a path whose tail does not exist yet, as the output archive's does not,
// and follows links in the part that exists. The containment checks compare paths in this form.
fs::path resolved(const fs::path& path) {
  return os_call([&] { return fs::weakly_canonical(fs::absolute(path)); });
}

Json file_record(const std::string& path, const std::string& sha256, std::uint64_t bytes) {
  Json record = Json::object();
  record["path"] = path;
  record["sha256"] = sha256;
  record["bytes"] = bytes;
  return record;
}

// Whether `inner` lies inside `outer` (or is it), component by component
// without regard to letter case, whatever the platform.
bool inside_ignoring_case(const fs::path& inner, const fs::path& outer) {
  // Comparing components instead of text keeps "C:/Apps2" out of "C:/Apps". Links and ".." are not
  // handled here, so both paths must come from resolved().
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end()) return false;
    if (fold_case_full(files::path_text(*i)) != fold_case_full(files::path_text(*o))) return false;
  }
  return true;
}

// Deletes its file on the way out, whether the collection succeeded or threw. An empty path means
// that nothing was created yet, and after the final rename the old name is gone, so there is
// nothing to remove. Errors are dropped because a destructor must not throw.
struct TemporaryFile {
  fs::path path;
  ~TemporaryFile() {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

// A missing key and a value of another type both come back as empty text, so the caller's format
// check decides on them with its own message instead of a JSON type error.
std::string text_or_empty(const Json& record, const char* key) {
  if (!record.contains(key)) return {};
  const Json& value = record.at(key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// The reference points into `record`, which must outlive it. An array or a number in place of a
// record is also reported as a missing key.
const Json& require_key(const Json& record, const char* key) {
  if (!record.is_object() || !record.contains(key)) {
    throw MissingKeyError(std::string("Missing key in source receipt: ") + key);
  }
  return record.at(key);
}

}  // namespace

void set_between_hashes_hook_for_tests(BetweenHashesHook hook) {
  std::lock_guard lock(hook_mutex);
  between_hashes_hook = std::move(hook);
}

void require(bool condition, const std::string& message) {
  if (!condition) throw ValidationError(message);
}

std::string receipt_text(const Json& receipt) {
  return json::pretty(receipt, {.final_line_end = false, .line_end = json::LineEnd::lf});
}

// The stages build on each other: identify the build, refuse a pending transaction, verify the
// backups that an active pack recorded, list the folder, then swap the backups in.
Originals original_files(const fs::path& source) {
  Originals result;
  result.target = pi::normalize_target(source);
  const fs::path& target = result.target;
  const fs::path application = pi::installation_folder(target) / pi::APPLICATION_EXE;

  const auto version = pe::file_version(application);
  require(version.has_value(), "Cannot identify the SOLIDWORKS build");
  const std::string fingerprint = sha256_file(application);
  result.identity = Json::object();
  result.identity["application_version"] = *version;
  result.identity["application_sha256"] = fingerprint;
  result.identity["application_bytes"] = size_of(application);

  require(!os_call([&] { return fs::exists(pi::journal_path(target)); }),
          "A pending transaction requires recovery");

  std::map<std::string, fs::path> managed;
  const auto state = pi::read_state(target);
  // Without a state, or with one that is not active, `managed` stays empty and the files on disk
  // count as the originals.
  if (state && pi::require(*state, "active") == true) {
    require(pi::require(*state, "application_version") == *version &&
                pi::require(*state, "application_sha256") == fingerprint,
            "Installed build differs from the backup");
    for (const Json& record : pi::require(*state, "files")) {
      const Json& path = pi::require(record, "path");
      const std::string name = path.is_string() ? path.get<std::string>() : path.dump();
      const fs::path backup = pi::safe_path(target, pi::require(record, "original_backup"));
      // The regular-file test comes first, so a missing backup gets the message below and not an
      // error from hashing it.
      const bool intact = os_call([&] { return fs::is_regular_file(backup); }) &&
                          pi::require(record, "original_sha256") == sha256_file(backup);
      require(intact, "Original backup changed: " + name);
      managed[name] = backup;
    }
  }

  const fs::path resolved_target = resolved(target);
  std::set<std::string> names;
  for (const file_tree::ListedFile& entry :
       file_tree::sorted_files(target, {.leave_out_store = true})) {
    // A link inside the folder that leads elsewhere resolves to a path outside the target and
    // stops the collection.
    require(files::strictly_inside(resolved(entry.path), resolved_target),
            "Source file escapes its language folder");
    // With a pack active, "lang/english/sldresu.dll" maps to the backup in the store, while an
    // unmanaged file maps to its place in the folder. The archive name is the same in both cases.
    const auto backup = managed.find(entry.name);
    result.files[LANGUAGE_PREFIX + entry.name] =
        backup == managed.end() ? entry.path : backup->second;
    names.insert(entry.name);
  }
  // The loop above sees just what is on disk, so a managed file that was deleted would drop out of
  // the archive unnoticed without this check.
  for (const auto& [name, backup] : managed) {
    require(names.count(name) > 0, "A managed resource is missing");
  }

  const auto core = result.files.find(CORE_NAME);
  if (core == result.files.end()) throw MissingKeyError(CORE_NAME);
  // For a managed core DLL this reads the version of the backup. `version` has a value by now, so
  // a DLL without one also differs.
  require(pe::file_version(core->second) == version,
          "Application and original language builds differ");

  require_english_resources(result.files);
  return result;
}

LanguageMap require_english_resources(const FileMap& files) {
  LanguageMap languages;
  for (const auto& [name, path] : files) {
    const std::string extension = files::path_text(fs::path(name).extension());
    // The extension is folded, so "X.DLL" is examined too; other kinds of file are skipped.
    if (fold_case_full(extension) != ".dll") continue;
    std::set<std::uint32_t> found;
    // Only the resource section is read: the languages are all it needs.
    const pe::ResourceFile resources(path);
    for (const auto& leaf : resources.leaves()) {
      // Types and languages may be names instead of numbers; such leaves are passed over. Types 4,
      // 5 and 6 are menus, dialogs and string tables.
      const auto* type = std::get_if<std::uint32_t>(&leaf.type);
      const auto* language = std::get_if<std::uint32_t>(&leaf.language);
      if (type && language && (*type == 4 || *type == 5 || *type == 6)) found.insert(*language);
    }
    // A DLL without such resources gets no entry in the result, so for the core DLL a missing
    // entry counts as not English.
    if (found.empty()) continue;
    languages[name] = std::vector<std::uint32_t>(found.begin(), found.end());
    std::string ids;
    // For the languages 0, 1033 and 1058 just 1058 is listed, and the message ends with "language
    // IDs: 1058". An empty list means that the DLL passes.
    for (const std::uint32_t id : found) {
      if (!foreign(id)) continue;
      if (!ids.empty()) ids += ", ";
      ids += std::to_string(id);
    }
    require(ids.empty(), FOREIGN_LANGUAGE + name + "; language IDs: " + ids);
  }
  const auto core = languages.find(CORE_NAME);
  // Neutral IDs pass the foreign test but do not count here: the core DLL needs at least one ID
  // that is English itself.
  const bool core_english =
      core != languages.end() && std::any_of(core->second.begin(), core->second.end(), english);
  require(core_english, CORE_NOT_ENGLISH);
  return languages;
}

Json collect_for_translation(const fs::path& source, const fs::path& output,
                             const Progress& progress) {
  const fs::path target = pi::normalize_target(source);
  return pi::target_lock(target, [&] {
    // Calling an empty std::function throws, so an empty `progress` is replaced by one that does
    // nothing, and collect_locked can call it without asking.
    return collect_locked(target, output, progress ? progress : Progress([](auto, auto, auto) {}));
  });
}

Json collect_locked(const fs::path& target_path, const fs::path& output_path,
                    const Progress& progress) {
  const Originals originals = original_files(target_path);
  const Json& identity = originals.identity;
  const fs::path installation = pi::installation_folder(originals.target);

  const fs::path output = resolved(output_path);
  // symlink_status does not follow a link, so a dangling link at the output path also counts as an
  // existing archive.
  require(!os_call([&] { return fs::exists(fs::symlink_status(output)); }),
          "Source archive already exists");
  require(!inside_ignoring_case(output, resolved(installation)),
          "Save the archive outside the SOLIDWORKS installation");
  // Folders are made after the refusals above, so a rejected output path leaves none behind.
  os_call([&] { fs::create_directories(output.parent_path()); });

  // Declared outside the block that holds the writer, so on an exception the writer is destroyed
  // before the file is removed.
  TemporaryFile temporary;
  const std::size_t total = originals.files.size();
  Json records = Json::array();
  {
    const fs::path temporary_path = files::temporary_sibling(output);
    // Only a file that this collection created is ours to remove: a name
    // that was taken fails here and stays.
    // The fastest deflate: it takes about 40 % less time than the default
    // over a language folder, for an archive about 7 % larger, and the
    // user waits for every second of a collection.
    zip::Writer writer(temporary_path, zip::FASTEST_LEVEL);
    temporary.path = temporary_path;
    // The first digest is taken of the very bytes that go into the member,
    // as they stream past; the second reads the file again, so a change
    // during or after the copy shows as a difference between the two. The
    // second runs on the other core while the next file is compressed.
    struct Added {
      // Both pointers refer to elements of `originals.files`, which is const and outlives
      // `previous`.
      const std::string* name;
      const fs::path* path;
      std::string digest;
      // A future from std::async waits in its destructor, so a throw elsewhere does not leave a
      // thread hashing a path that is gone.
      std::future<std::string> second_digest;
    };
    std::optional<Added> previous;
    // Waits for the second digest, and get() rethrows an error from that thread. The record is
    // added before the report, so the first file reports 1 of `total`.
    const auto settle = [&](Added& added) {
      require(added.second_digest.get() == added.digest, "Source changed during collection");
      records.push_back(file_record(*added.name, added.digest, size_of(*added.path)));
      progress("collect", records.size(), total);
    };
    // For files A and B the order is: compress A, start A's second digest, compress B, settle A,
    // start B's second digest, settle B after the loop. One file is thus pending at a time and the
    // records keep the map's order.
    for (const auto& [name, path] : originals.files) {
      Sha256 streamed;
      writer.add_file(ARCHIVE_ROOT + name, path, modification_time(path), zip::Compression::deflate,
                      [&](std::string_view piece) { streamed.update(piece); });
      if (previous) settle(*previous);
      between_hashes(path);
      previous = Added{&name, &path, streamed.hex(),
                       std::async(std::launch::async, [&file = path] { return sha256_file(file); })};
    }
    if (previous) settle(*previous);
    // The identity was taken before the copying; a build replaced in the meantime would leave a
    // receipt that names the wrong one.
    require(Json(sha256_file(installation / pi::APPLICATION_EXE)) == identity["application_sha256"],
            "Application changed during collection");
    Json receipt = Json::object();
    receipt["schema_version"] = SCHEMA_VERSION;
    receipt["application"] = "SOLIDWORKS";
    receipt["source_language"] = "en-US";
    receipt["application_version"] = identity["application_version"];
    receipt["application_sha256"] = identity["application_sha256"];
    receipt["application_bytes"] = identity["application_bytes"];
    receipt["files"] = records;
    // The receipt goes in last because its records are complete once the last file has been
    // settled.
    writer.add(RECEIPT_MEMBER, receipt_text(receipt), std::chrono::system_clock::now());
    writer.finish();
  }

  // Members are read back on both cores, each with its own reader; the
  // checks and the progress still go in the records' order. Both threads
  // only read the records.
  const Json& recorded = records;
  in_two_lanes(
      recorded.size(), [&] { return zip::Reader(temporary.path); },
      [&](zip::Reader& reader, std::size_t index) {
        const std::string member_name = ARCHIVE_ROOT + recorded[index].at("path").get<std::string>();
        const zip::Member* member = reader.find(member_name);
        if (!member) throw DamagedArchiveError("Archived source member is missing: " + member_name);
        return sha256_hex(reader.read(*member));
      },
      [&](std::size_t index, const std::string& digest) {
        // The recorded digest is of the bytes that went into the compressor, so a member that
        // unpacks to something else shows here.
        require(Json(digest) == recorded[index].at("sha256"), "Archived source checksum differs");
        progress("verify", index + 1, recorded.size());
      });

  // Never over an archive that appeared meanwhile.
  files::rename_new(temporary.path, output);

  Json result = Json::object();
  result["archive"] = files::path_text(output);
  result["application_version"] = identity["application_version"];
  result["application_sha256"] = identity["application_sha256"];
  result["application_bytes"] = identity["application_bytes"];
  // A count here, while the receipt keeps a list under the same key.
  result["files"] = total;
  result["sha256"] = sha256_file(output);
  return result;
}

Json validate_receipt(const fs::path& root_path) {
  const fs::path root = resolved(root_path);
  // One byte more than the limit is enough to tell a receipt that is too large without reading the
  // rest of it.
  const std::string text = files::read_prefix(root / RECEIPT_FILE, MAX_RECEIPT_BYTES + 1);
  require(text.size() <= MAX_RECEIPT_BYTES, "Source bundle manifest is too large");
  const Json receipt = json::parse(text);

  // value() throws on anything but an object, hence the order. An absent key yields null, which
  // equals none of the expected values.
  require(receipt.is_object() && receipt.value("schema_version", Json()) == SCHEMA_VERSION &&
              receipt.value("application", Json()) == "SOLIDWORKS" &&
              receipt.value("source_language", Json()) == "en-US",
          "Unsupported source bundle manifest");
  const std::string version = text_or_empty(receipt, "application_version");
  require(text::is_build_version(version), "Invalid application version");
  require(text::is_lower_hex(text_or_empty(receipt, "application_sha256"), 64),
          "Invalid application fingerprint");
  const Json bytes = receipt.value("application_bytes", Json());
  // 0, -5, 1.5 and "12" are all refused; a positive integer passes whether it is held as signed or
  // unsigned.
  require((bytes.is_number_unsigned() && bytes.get<std::uint64_t>() > 0) ||
              (bytes.is_number_integer() && bytes.get<std::int64_t>() > 0),
          "Invalid executable size");

  // Hash and size stay JSON, so a receipt value of the wrong type compares unequal instead of
  // throwing. The map key is folded, but `name` keeps its spelling and takes part in the
  // comparison.
  struct Found {
    std::string name;
    Json sha256;
    Json bytes;
    bool operator==(const Found&) const = default;
  };
  std::map<std::string, Found> listed;
  for (const Json& record : require_key(receipt, "files")) {
    const Json& path = require_key(record, "path");
    const Json& sha256 = require_key(record, "sha256");
    const Json& size = require_key(record, "bytes");
    const std::string name = path.is_string() ? path.get<std::string>() : std::string();
    // A path that is not a string became empty text above and fails here.
    require(name.starts_with(LANGUAGE_PREFIX), "Unexpected source bundle path");
    // Called for its refusal; the resulting path is not needed.
    pi::safe_path(root, path);
    const std::string folded = fold_case_full(name);
    require(listed.count(folded) == 0, "Duplicate source bundle path");
    listed[folded] = Found{name, sha256, size};
  }

  const fs::path language_folder = root / "lang" / "english";
  std::map<std::string, Found> found;
  FileMap files;
  // Set when emplace finds the folded name taken, as for "A.dll" beside "a.dll", and kept through
  // the files that follow.
  bool names_clash = false;
  // Without the folder the list is empty, and the comparison below refuses the bundle.
  const bool has_folder = os_call([&] { return fs::is_directory(language_folder); });
  for (const file_tree::ListedFile& entry : has_folder ? file_tree::sorted_files(language_folder)
                                                       : std::vector<file_tree::ListedFile>()) {
    require(files::strictly_inside(resolved(entry.path), root), "Source file escapes the bundle");
    const std::string name = LANGUAGE_PREFIX + entry.name;
    // Two names that fold alike can only both exist on a case-sensitive
    // file system, and no receipt can list both.
    names_clash = !found
                       .emplace(fold_case_full(name),
                                Found{name, sha256_file(entry.path), size_of(entry.path)})
                       .second ||
                  names_clash;
    files[name] = entry.path;
  }
  // Map equality covers a missing, an extra, a renamed and a changed file at once. Two empty lists
  // would be equal too, so emptiness is refused separately.
  require(!names_clash && !found.empty() && found == listed,
          "Collected source bundle differs from its manifest");
  require(pe::file_version(language_folder / "sldresu.dll") == version,
          "Language build differs from its receipt");
  require_english_resources(files);
  return receipt;
}

}  // namespace olva::source_receipt
