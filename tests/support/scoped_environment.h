// Environment variables for one test, put back when it ends.
#pragma once

#include <stdlib.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace olva::test {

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
    // Only the first call for a name records the old value. With HOME at "/a", setting "/b" and
    // then "/c" keeps "/a" saved, so the destructor returns to the state before the first call.
    if (!saved_.contains(name)) {
      const char* old = ::getenv(name.c_str());
      // Copied before apply() runs, because setenv may invalidate the pointer from getenv. A null
      // pointer becomes nullopt, so a variable that was absent is unset again, not left empty.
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

}  // namespace olva::test
