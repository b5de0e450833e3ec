// Helpers shared by the platform tests: a scratch folder and environment
// variables that are put back when the test ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace olva::platform::testing {

// Gives a test a directory of its own and temporary control of environment variables, and undoes
// both in destructors, so cleanup also happens when a test returns early or throws. The two
// classes work independently. Neither can be copied, because a copy would undo the same state a
// second time.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "olva-platform-XXXXXX").string();
    // mkdtemp replaces the six X's in place and creates the directory, so path_ can be taken from
    // the buffer only after the call.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (a value) or unsets (nothing) variables; the destructor restores them.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  using Variables = std::vector<std::pair<std::string, std::optional<std::string>>>;
  explicit ScopedEnvironment(const Variables& vars) {
    for (const auto& [name, value] : vars) set(name, value);
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) apply(name, value);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  void set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first change of a name is recorded: after "x" is set to "1" and then "2", saved_
    // still holds "x".
    if (!saved_.contains(name)) {
      const char* old = ::getenv(name.c_str());
      // A variable that did not exist is saved as nullopt, so the destructor unsets it instead of
      // leaving it empty.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    apply(name, value);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace olva::platform::testing
