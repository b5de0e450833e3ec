// A fresh folder per test, removed afterwards.
#pragma once

#include <filesystem>
#include <string>

#include "base/hashing.h"

namespace olva::testing_support {

// The random name keeps tests that run at the same time out of each other's folders.
class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("olva-base-" + Uuid::v4().hex())) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // With an error code, a failed removal does not throw out of the destructor, which would end
    // the process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace olva::testing_support
