/*
 * Creates a test installation on disk and describes it in a manifest. Installation holds just two
 * paths, so the files themselves are the shared state: manifest_for reads them when called, and a
 * later write() or set_version() leaves an earlier manifest out of date.
 */
#include "support/installation_builder.h"

#include <fstream>
#include <stdexcept>

#include "base/files.h"
#include "base/hashing.h"
#include "pe/pe_resources.h"

#include "support/pe_builder.h"

namespace olva::test {
namespace {

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // A failed open or write only sets the stream's state; flushing before the check makes buffered
  // bytes count too.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

void Installation::write(const std::string& relative, const std::string& bytes) const {
  write_file(target / relative, bytes);
}

void Installation::set_version(const std::string& file_version) const {
  write_file(folder / "SLDWORKS.exe", PeBuilder().version(file_version).build().bytes);
}

std::string Installation::read(const std::string& relative) const {
  return files::read_bytes(target / relative);
}

std::string Installation::application_sha256() const {
  return sha256_file(folder / "SLDWORKS.exe");
}

Json manifest_for(const Installation& installation, const std::string& package_id,
                  const std::vector<std::pair<std::string, std::string>>& files) {
  Json items = Json::array();
  for (const auto& [relative, content] : files) {
    // With an error_code, a missing file or folder gives false instead of an exception.
    std::error_code error;
    const auto path = installation.target / relative;
    items.push_back({{"path", relative},
                     {"sha256", sha256_hex(content)},
                     {"original_sha256", std::filesystem::is_regular_file(path, error)
                                             ? sha256_file(path)
                                             : sha256_hex("")},
                     {"bytes", content.size()}});
  }
  // Version and hash are both read back from SLDWORKS.exe, so they follow the last set_version().
  return {{"schema_version", 1},
          {"application", "SOLIDWORKS"},
          {"language", "uk-UA"},
          {"base_language_folder", "english"},
          {"package_id", package_id},
          {"application_version", *pe::file_version(installation.folder / "SLDWORKS.exe")},
          {"application_sha256", installation.application_sha256()},
          {"files", items}};
}

// Block 1 covers string ids 0 to 15, so "" is id 0 and "File" is id 1; 1033 is US English.
std::string english_dll(const std::string& version) {
  return PeBuilder().version(version).string_table(1, {"", "File"}, 1033).build().bytes;
}

Installation make_installation(const std::filesystem::path& folder,
                               const std::string& file_version,
                               const std::map<std::string, std::string>& files) {
  Installation installation{folder, folder / "lang" / "english"};
  installation.set_version(file_version);
  // The key is compared exactly; this default image has strings but no version resource, unlike
  // english_dll().
  if (!files.count("sldresu.dll")) {
    installation.write("sldresu.dll",
                       PeBuilder().string_table(1, {"", "File", "Edit"}).build().bytes);
  }
  for (const auto& [relative, bytes] : files) installation.write(relative, bytes);
  return installation;
}

}  // namespace olva::test
