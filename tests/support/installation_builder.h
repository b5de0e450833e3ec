// Builds SOLIDWORKS-like installations for tests: an installation folder
// with a versioned SLDWORKS.exe and a lang/english folder holding
// sldresu.dll and any further files.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace olva::test {

struct Installation {
  std::filesystem::path folder;  // the installation folder
  std::filesystem::path target;  // its lang/english folder

  // Writes (replacing) a file below the language folder.
  void write(const std::string& relative, const std::string& bytes) const;
  // Replaces SLDWORKS.exe with an image of another build.
  void set_version(const std::string& file_version) const;
  // The file's content below the language folder.
  std::string read(const std::string& relative) const;
  // SHA-256 of SLDWORKS.exe.
  std::string application_sha256() const;
};

// A pack's manifest for this installation's build: `files` are (relative
// path, new content); each original_sha256 is the installation's current
// file (or of "" when it has none).
Json manifest_for(const Installation& installation, const std::string& package_id,
                  const std::vector<std::pair<std::string, std::string>>& files);

// A language DLL of this file version with one English string table, as the
// collection of English files requires.
std::string english_dll(const std::string& version);

// `files`: relative path below lang/english → content; sldresu.dll gets a
// small PE image unless given.
Installation make_installation(const std::filesystem::path& folder,
                               const std::string& file_version = "32.5.0.48",
                               const std::map<std::string, std::string>& files = {});

}  // namespace olva::test
