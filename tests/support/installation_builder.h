// Builds SOLIDWORKS-like installations for tests: an installation folder
// with a versioned SLDWORKS.exe and a lang/english folder holding
// sldresu.dll and any further files.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace olva::test {

struct Installation {
  std::filesystem::path folder;  // the installation folder
  std::filesystem::path target;  // its lang/english folder

  // Writes (replacing) a file below the language folder.
  void write(const std::string& relative, const std::string& bytes) const;
  // Replaces SLDWORKS.exe with an image of another build.
  void set_version(const std::string& file_version) const;
};

// `files`: relative path below lang/english → content; sldresu.dll gets a
// small PE image unless given.
Installation make_installation(const std::filesystem::path& folder,
                               const std::string& file_version = "32.5.0.48",
                               const std::map<std::string, std::string>& files = {});

}  // namespace olva::test
