// The diagnostic session of a run: a bounded, sanitised record of what the
// run did, held in memory and appended line by line to a per-run log file.
// Everything else reports through the process-wide hooks below, which never
// throw (only `phase` lets the error of its own work pass on, unchanged).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "diagnostics/sanitizer.h"

namespace olva::desktop_diagnostics {

namespace fs = std::filesystem;

inline constexpr std::uint64_t MAX_LOG_BYTES = 4194304;
inline constexpr std::size_t RING_SIZE = 2000;
inline constexpr std::size_t KEPT_LOG_FILES = 40;

// The only member names a report archive may have, in the order written.
inline constexpr std::array<std::string_view, 6> REPORT_FILES = {
    "summary.json",           "session.jsonl",          "session-disk.jsonl",
    "session-previous.jsonl", "before-elevation.jsonl", "README-UK.txt"};
// Log files larger than this are not copied into a report.
inline constexpr std::uint64_t MAX_COPIED_LOG_BYTES = MAX_LOG_BYTES + 100000;
// The publisher's contact page, named in the report's README.
extern const std::string CONTACT_URL;

// SESSION_PATTERN: eight digits, "-", six digits, "-", twelve of 0-9a-f,
// matched against the whole text.
bool matches_session_pattern(std::string_view text);

class Session {
 public:
  // `folders`: candidate log folders (nothing: the two standard ones);
  // `parent`: the parent session id from the command line, if any.
  Session(std::string version, std::optional<std::vector<fs::path>> folders = std::nullopt,
          std::optional<std::string> parent = std::nullopt);

  const std::string& version() const { return version_; }
  const std::string& id() const { return id_; }
  const std::optional<std::string>& parent() const { return parent_; }
  std::optional<fs::path> log() const;
  std::optional<Json> last_error() const;
  std::uint64_t dropped_events() const;
  // A copy of the ring, oldest first.
  std::vector<Json> events() const;
  // Guards the ring, the counter and the disk log; report export holds it.
  std::recursive_mutex& lock() const { return lock_; }

  void record(const std::string& event, const Json& details = Json::object()) noexcept;
  void failure(const std::exception& error, const std::string& event = "operation.failed",
               const Json& details = Json::object());
  void prune() noexcept;

  // Writes the report archive of this session to `destination` (replacing a
  // file there; missing folders are created) and returns that path. The
  // archive is written under a temporary name and tested before it replaces
  // anything. Throws an OsError when it cannot be written or fails its test.
  fs::path export_report(const fs::path& destination);
  // Exports OLVA-ZUD-report-<id>.zip into "reports" beside the log folder,
  // else into OLVA-ZUD/reports under the temporary folder, and returns its
  // path; throws the last OsError when neither works.
  fs::path auto_report();

 private:
  std::string version_;
  std::string id_;
  std::optional<std::string> parent_;
  // Made once: the profile folder does not change during a run, and an
  // entry is sanitised under the lock.
  const Sanitizer sanitizer_;
  mutable std::recursive_mutex lock_;
  std::deque<Json> events_;
  std::optional<fs::path> log_;
  std::optional<Json> last_error_;
  std::uint64_t dropped_events_ = 0;
};

// Creates the session, makes it the current one and returns it.
std::shared_ptr<Session> start(std::string version,
                               std::optional<std::vector<fs::path>> folders = std::nullopt,
                               std::optional<std::string> parent = std::nullopt);
// The current session, or nullptr before `start`.
std::shared_ptr<Session> current();

void event(const std::string& name, const Json& details = Json::object()) noexcept;
void failure(const std::exception& error, const std::string& name = "operation.failed",
             const Json& details = Json::object()) noexcept;

// Records "<name>.failed" for an error leaving a phase: probes a sharing
// conflict, sets the error's `phase` annotation when it has none, and logs
// the failure record. Never throws.
void phase_failed(std::exception& error, const std::string& name, const Json& details) noexcept;

// Runs `work` as the phase `name`: "<name>.started", then "<name>.completed"
// with its result, or "<name>.failed" and the same error thrown on.
template <class Work>
decltype(auto) phase(const std::string& name, const Json& details, Work&& work) {
  event(name + ".started", details);
  try {
    if constexpr (std::is_void_v<decltype(work())>) {
      work();
      event(name + ".completed", details);
    } else {
      decltype(auto) result = work();
      event(name + ".completed", details);
      return result;
    }
  } catch (std::exception& error) {
    phase_failed(error, name, details);
    throw;
  }
}

template <class Work>
decltype(auto) phase(const std::string& name, Work&& work) {
  return phase(name, Json::object(), std::forward<Work>(work));
}

// A whole function body as a phase without details:
//   Result f() { return traced("name", [&] { ... }); }
template <class Work>
decltype(auto) traced(const std::string& name, Work&& work) {
  return phase(name, Json::object(), std::forward<Work>(work));
}

// Records "storage.checked" with the volume's free and total bytes, or
// "storage.unavailable" with the failure.
void storage(const fs::path& path) noexcept;

// true/false, or nothing when the check cannot be made.
std::optional<bool> elevated() noexcept;
// elevated() as a detail of a log entry: true, false or null.
Json elevated_json() noexcept;

std::vector<const std::exception*> error_chain(const std::exception& error);
// The system error of a failure: the first OsError of its chain, outermost
// first; nullptr when there is none.
const OsError* system_error(const std::exception& error);

// {path, exists, size, attributes, readonly} or {path, stat_error, winerror}.
Json path_info(const fs::path& path);

std::optional<ProbeResult> replacement_access(const fs::path& path);

// Whether the error is a Windows sharing or lock conflict; may set the
// error's access_probe annotation (once).
bool sharing_error(std::exception& error,
                   const std::optional<fs::path>& destination = std::nullopt) noexcept;

// The failure record of an error: errors, access_probe, recovery,
// resources_done, traceback, paths (not sanitised).
Json failure_details(const std::exception& error);

// The Ukrainian text the user reads for an error: one of five classified
// messages, chosen by the first system error of the chain, then the Windows
// code, the file and the outcome of the automatic recovery. `is_elevated` is
// the result of elevated(). May probe a sharing conflict (see sharing_error);
// otherwise only reads the error.
std::string error_message(std::exception& error,
                          std::optional<bool> is_elevated = std::nullopt) noexcept;

}  // namespace olva::desktop_diagnostics
