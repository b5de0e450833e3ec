#include "support/installation_builder.h"

#include <fstream>
#include <stdexcept>

#include "support/pe_builder.h"

namespace olva::test {
namespace {

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

void Installation::write(const std::string& relative, const std::string& bytes) const {
  write_file(target / relative, bytes);
}

void Installation::set_version(const std::string& file_version) const {
  write_file(folder / "SLDWORKS.exe", PeBuilder().version(file_version).build().bytes);
}

Installation make_installation(const std::filesystem::path& folder,
                               const std::string& file_version,
                               const std::map<std::string, std::string>& files) {
  Installation installation{folder, folder / "lang" / "english"};
  installation.set_version(file_version);
  if (!files.count("sldresu.dll")) {
    installation.write("sldresu.dll",
                       PeBuilder().string_table(1, {"", "File", "Edit"}).build().bytes);
  }
  for (const auto& [relative, bytes] : files) installation.write(relative, bytes);
  return installation;
}

}  // namespace olva::test
