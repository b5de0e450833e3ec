/*
 * Turns the changed files of a translation project's working copy into a zip pack with a checksum
 * file beside it. Control runs through build in stages: it compares the working copy with the
 * source manifest and collects an Item per changed file, has check_against_catalogs hold those
 * items against the catalogs, and only then writes. The archive is made under a temporary name,
 * run through the pack loader and renamed last. Scratch clears away what a failed attempt leaves,
 * so the steps report failure by throwing.
 */
#include "catalogs/language_pack.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/hashing.h"
#include "base/timestamp.h"
#include "base/zip.h"
#include "catalogs/catalog_apply.h"
#include "catalogs/file_tree.h"
#include "catalogs/translation_project.h"
#include "installer/package.h"

namespace olva::language_pack {
namespace {

namespace pi = package_install;

void require(bool condition, const std::string& message) {
  if (!condition) throw ValidationError(message);
}

// The id becomes part of the default file name, so the fixed alphabet also keeps path separators
// and dots out of it. Uppercase digits are refused.
bool is_package_id(const std::string& text) {
  return text.size() == 20 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// An absent key and a value that is not a string end in the same error, so callers use the result
// without a check of their own.
std::string text_of(const Json& record, const char* key) {
  const auto found = record.find(key);
  if (found == record.end() || !found->is_string()) {
    throw MissingKeyError(std::string("Missing text in source manifest: ") + key);
  }
  return found->get<std::string>();
}

// What the build made until the pack is published: its files, and the
// folder it created for them, removed again when that stays empty.
struct Scratch {
  std::vector<fs::path> paths;
  fs::path created_folder;
  // Files go first because fs::remove deletes a folder only when it is empty. The error_code
  // overload is used because a destructor that throws during unwinding would end the program.
  // After a successful build the renames have moved the listed files away, and removing a missing
  // path does nothing.
  ~Scratch() {
    std::error_code ignored;
    for (const fs::path& path : paths) fs::remove(path, ignored);
    if (!created_folder.empty()) fs::remove(created_folder, ignored);
  }
};

zip::Writer::Time modification_time(const fs::path& path) {
  return std::chrono::file_clock::to_sys(os_call([&] { return fs::last_write_time(path); }));
}

// sha256 and bytes describe the working file, the two original_ fields what the manifest records
// for the same path. original_bytes only feeds the preview and is 0 when the record has no
// "bytes".
struct Item {
  std::string path;
  fs::path file;
  std::string sha256;
  std::string original_sha256;
  std::uint64_t bytes;
  std::uint64_t original_bytes;
};

// A pack carries only what its catalogs say: validate must have nothing to
// report, and every changed file must be of its kind and hold exactly the
// texts of its catalog, the sources and the translated targets.
void check_against_catalogs(const fs::path& project, const std::string& working_name,
                            const std::vector<Item>& items) {
  const Json validation = prepare_catalogs::validate(project);
  const Json& findings = validation["errors"];
  if (!findings.empty()) {
    throw ValidationError("validate reports " + std::to_string(findings.size()) +
                          " finding(s); mend them before packing. The first: " +
                          findings.front().get<std::string>());
  }
  // Mismatches are gathered over all items before the error is raised, so its count covers the
  // whole pack while only the first is quoted.
  std::vector<std::string> mismatches;
  for (const Item& item : items) {
    const std::string name = working_name + "/" + item.path;
    const std::string catalog_name =
        std::string(prepare_catalogs::CATALOGS) + "/" + item.path + ".json";
    const fs::path catalog_path = project / files::path_from_text(catalog_name);
    const std::string bytes = files::read_bytes(item.file);
    if (!files::is_file(catalog_path)) {
      // A file that no extractor reads has no catalog; one that has an
      // extractor must still be of its kind.
      naming_file(name, [&] { prepare_catalogs::extract_bytes(item.file, bytes); });
      continue;
    }
    const Json catalog = naming_file(catalog_name, [&] {
      return json::parse(json::decode_bytes(files::read_bytes(catalog_path)));
    });
    for (std::string& mismatch :
         prepare_catalogs::catalog_text_mismatches(name, item.file, bytes, catalog)) {
      mismatches.push_back(std::move(mismatch));
    }
  }
  if (!mismatches.empty()) {
    throw ValidationError("The working copy's texts differ from the catalogs in " +
                          std::to_string(mismatches.size()) +
                          " place(s); run apply. The first: " + mismatches.front());
  }
}

}  // namespace

// Up to the test for an existing pack, build itself creates no file or folder; refusals after that
// point rely on Scratch to clean up.
Json build(const fs::path& project_folder, const std::string& package_id,
           const std::optional<fs::path>& output_path) {
  require(is_package_id(package_id),
          "The package id must be 20 lowercase hexadecimal digits: " + package_id);
  const fs::path project =
      os_call([&] { return fs::weakly_canonical(fs::absolute(project_folder)); });
  const Json manifest = json::parse(
      files::read_bytes(project / files::path_from_text(prepare_catalogs::SOURCE_MANIFEST)));
  require(manifest.is_object(), "The source manifest is not a JSON object");
  const std::string version = text_of(manifest, "application_version");
  const std::string application_sha256 = text_of(manifest, "application_sha256");
  const fs::path baseline = project / files::path_from_text(text_of(manifest, "baseline"));
  const fs::path working = project / files::path_from_text(text_of(manifest, "working_copy"));

  const auto records = manifest.find("files");
  require(records != manifest.end() && records->is_array(),
          "The source manifest has no list of files");
  // The map points into manifest, which must outlive it and stay unmodified. If a path is listed
  // twice, the later record replaces the earlier one.
  std::map<std::string, const Json*> originals;
  for (const Json& record : *records) {
    originals[text_of(record, "path")] = &record;
  }
  const std::vector<file_tree::ListedFile> listed =
      file_tree::sorted_files(working, {.follow_folder_links = true});
  // This loop and the next check both directions, so the two sets of paths must be equal. Letter
  // case counts: "A.dll" here against "a.dll" in the manifest is refused.
  std::set<std::string> present;
  for (const file_tree::ListedFile& file : listed) {
    // The engine only replaces files that the installation has.
    require(originals.count(file.name) > 0,
            "The working copy has a file that the baseline does not: " + file.name);
    present.insert(file.name);
  }
  for (const auto& [path, record] : originals) {
    require(present.count(path) > 0, "The working copy lacks a file of the baseline: " + path);
  }

  std::vector<Item> items;
  for (const file_tree::ListedFile& file : listed) {
    const Json& record = *originals.at(file.name);
    const std::string original_sha256 = text_of(record, "sha256");
    const std::string sha256 = sha256_file(file.path);
    // Unchanged files leave the loop here, so the type and size limits below bind changed files
    // alone.
    if (sha256 == original_sha256) continue;
    require(pi::is_payload_type(file.name),
            "A pack cannot carry this changed file (only .dll and .xaml files, trans.xml and "
            "the supplemental XML files): " +
                file.name);
    const std::uint64_t bytes = os_call([&] { return fs::file_size(file.path); });
    require(bytes <= pi::MAX_PAYLOAD_BYTES, "A changed file is larger than a pack allows (" +
                                                std::to_string(pi::MAX_PAYLOAD_BYTES) +
                                                " bytes): " + file.name);
    // The manifest's hash goes into the pack as the original's, so the baseline file itself must
    // still match it.
    const fs::path original = baseline / files::path_from_text(file.name);
    require(files::is_file(original) && sha256_file(original) == original_sha256,
            "Baseline changed or missing: " + file.name);
    items.push_back({file.name, file.path, sha256, original_sha256, bytes,
                     record.value("bytes", std::uint64_t{0})});
  }
  require(!items.empty(), "The working copy changes no file of the baseline");
  check_against_catalogs(project, text_of(manifest, "working_copy"), items);

  // weakly_canonical resolves as much of the path as exists and accepts the rest, since the pack
  // and perhaps its folder are not there yet.
  const fs::path output =
      output_path ? os_call([&] { return fs::weakly_canonical(fs::absolute(*output_path)); })
                  : project / "dist" / (version + "-" + package_id + pi::PACK_EXTENSION);
  require(pi::is_pack_file_name(output),
          std::string("A pack file name must end with ") + pi::PACK_EXTENSION);
  fs::path sidecar = output;
  // += extends the file name without a separator, giving "x.olva-lang.zip.sha256"; /= would treat
  // the pack as a folder.
  sidecar += ".sha256";
  for (const fs::path& path : {output, sidecar}) {
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // existing; a plain exists would follow it and find nothing.
    require(!os_call([&] { return fs::exists(fs::symlink_status(path)); }),
            "The pack file already exists: " + files::path_text(path));
  }

  Json entries = Json::array();
  Json preview_files = Json::array();
  // Sums the file sizes before compression, so it is not the size of the archive.
  std::uint64_t total = 0;
  for (const Item& item : items) {
    entries.push_back({{"path", item.path},
                       {"sha256", item.sha256},
                       {"original_sha256", item.original_sha256},
                       {"bytes", item.bytes}});
    preview_files.push_back(
        {{"path", item.path}, {"bytes", item.bytes}, {"original_bytes", item.original_bytes}});
    total += item.bytes;
  }
  Json package = Json::object();
  package["schema_version"] = 1;
  package["application"] = "SOLIDWORKS";
  package["language"] = "uk-UA";
  package["base_language_folder"] = "english";
  package["package_id"] = package_id;
  package["application_version"] = version;
  package["application_sha256"] = application_sha256;
  package["files"] = entries;
  Json preview = Json::object();
  preview["package_id"] = package_id;
  preview["application_version"] = version;
  preview["changed_files"] = items.size();
  preview["bytes"] = total;
  preview["files"] = std::move(preview_files);

  // Declared ahead of the writer, so on an exception the writer is destroyed first and the archive
  // is removed after that.
  Scratch scratch;
  if (!os_call([&] { return fs::exists(output.parent_path()); })) {
    files::create_folders(output.parent_path());
    scratch.created_folder = output.parent_path();
  }
  const fs::path archive = files::temporary_sibling(output);
  fs::path archive_sidecar = archive;
  archive_sidecar += ".sha256";
  {
    zip::Writer writer(archive);
    scratch.paths.push_back(archive);
    const TimePoint made = now();
    writer.add("package.json", json::pretty(package), made);
    writer.add("preview.json", json::pretty(preview), made);
    for (const Item& item : items) {
      // package.json already carries the hash taken when the items were collected. Hashing the
      // very bytes that enter the archive catches a file edited in between, which would otherwise
      // travel under a hash that is not its own.
      Sha256 stored;
      writer.add_file("files/" + item.path, item.file, modification_time(item.file),
                      zip::Compression::deflate,
                      [&](std::string_view piece) { stored.update(piece); });
      require(stored.hex() == item.sha256, "The working copy changed while packing: " + item.path);
    }
    writer.finish();
  }
  const std::string digest = sha256_file(archive);
  // The line has the form sha256sum reads: digest, two spaces, file name. It names the final pack,
  // not the temporary archive, because it is used after the rename.
  files::write_new_durable(archive_sidecar,
                           digest + "  " + files::path_text(output.filename()) + "\n");
  scratch.paths.push_back(archive_sidecar);

  try {
    // The loader reads the archive under its temporary name, so a refused pack never appears under
    // the final one. Errors that is_refusal does not recognise pass on unchanged.
    pi::verify_package(archive);
  } catch (const std::exception& error) {
    if (!pi::is_refusal(error)) throw;
    throw ValidationError("The pack loader refuses the built pack: " + message_of(error))
        .with_cause(std::current_exception());
  }

  files::rename_new(archive, output);
  scratch.created_folder.clear();
  // The pack already has its final name here. If the sidecar cannot follow, the pack is taken back
  // so that it does not stand without one; a failed removal is ignored to let the first error
  // through. The temporary sidecar is still on Scratch's list.
  try {
    files::rename_new(archive_sidecar, sidecar);
  } catch (...) {
    std::error_code ignored;
    fs::remove(output, ignored);
    throw;
  }

  Json result = Json::object();
  result["package"] = files::path_text(output);
  result["sha256"] = digest;
  result["package_id"] = package_id;
  result["application_version"] = version;
  Json paths = Json::array();
  for (const Item& item : items) paths.push_back(item.path);
  result["files"] = std::move(paths);
  result["bytes"] = total;
  return result;
}

}  // namespace olva::language_pack
