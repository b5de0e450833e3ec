// Shared test scaffolding: a scratch folder, environment variables restored
// after each test, the real clock put back, and the log read back from disk.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/hashing.h"
#include "base/json.h"
#include "base/timestamp.h"
#include "diagnostics/desktop_diagnostics.h"

namespace olva::desktop_diagnostics::testing {

namespace fs = std::filesystem;

class ScopedEnv {
 public:
  explicit ScopedEnv(std::string name) : name_(std::move(name)) {
    if (const char* value = std::getenv(name_.c_str())) saved_ = value;
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& value) { ::setenv(name_.c_str(), value.c_str(), 1); }
  void unset() { ::unsetenv(name_.c_str()); }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("olva-diagnostics-" + Uuid::v4().hex());
    fs::create_directories(root_);
    profile_env_.set("C:\\Users\\Name");
  }
  void TearDown() override {
    set_clock_for_tests({});
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  const fs::path& root() const { return root_; }
  void set_profile(const std::string& value) { profile_env_.set(value); }

  // A session logging into `folder` (created on demand).
  std::shared_ptr<Session> start_in(const fs::path& folder,
                                    std::optional<std::string> parent = std::nullopt) {
    return start("0.3.5", std::vector<fs::path>{folder}, std::move(parent));
  }

  static std::vector<Json> read_log(const fs::path& file) {
    std::vector<Json> lines;
    const std::string bytes = files::read_bytes(file);
    std::size_t begin = 0;
    while (begin < bytes.size()) {
      const std::size_t end = bytes.find('\n', begin);
      if (end == std::string::npos) {
        ADD_FAILURE() << "last line of " << file << " has no LF";
        break;
      }
      lines.push_back(json::parse(std::string_view(bytes).substr(begin, end - begin)));
      begin = end + 1;
    }
    return lines;
  }

  static std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
  }

  // The events recorded since `from` (an index into the ring), by name.
  static std::vector<std::string> names_since(const Session& session, std::size_t from) {
    std::vector<std::string> names;
    const std::vector<Json> events = session.events();
    for (std::size_t i = from; i < events.size(); ++i) names.push_back(events[i]["event"]);
    return names;
  }

 private:
  ScopedEnv profile_env_{"USERPROFILE"};
  fs::path root_;
};

}  // namespace olva::desktop_diagnostics::testing
