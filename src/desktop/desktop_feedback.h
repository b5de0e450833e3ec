// Installation statistics and feedback: small events about the user's
// operations, kept in a durable per-user outbox and sent to the publisher's
// statistics endpoint by a background sender. Automatic events need the
// user's consent; events the user sends with a button of their own do not.
// Nothing here ever throws to its callers apart from write_json, valid_uuid
// and send_event: queueing and sending report success as a flag.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace olva::desktop_feedback {

namespace fs = std::filesystem;

// A view of a literal: the detached sender thread reads it, and a literal
// outlives the static objects that a process destroys at exit.
extern const std::string_view EVENT_URL;
inline constexpr std::size_t MAX_PENDING = 200;
inline constexpr int RETENTION_DAYS = 90;
inline constexpr std::uint64_t MAX_JSON_BYTES = 65536;
inline constexpr int SEND_TIMEOUT = 5;  // seconds, for connecting and for each read
inline constexpr std::uint64_t RECEIPT_LIMIT = 4097;
inline constexpr std::size_t MAX_COMMENT = 1000;  // characters of a restore reason's comment

// Restore reasons in the order the restore dialog lists them: key sent, label shown.
extern const std::vector<std::pair<std::string, std::string>> REASONS;
// What is sent, in full, as the consent dialog shows it.
extern const std::string NOTICE;
// The answers to the feedback question.
extern const std::vector<std::string> ANSWERS;

// The message of a receipt that does not acknowledge the event sent (a
// literal too: the sender thread throws it).
inline constexpr std::string_view NOT_ACKNOWLEDGED = "The server did not acknowledge this event";

// The endpoint send_event posts to: EVENT_URL unless a test replaced it
// (an empty text puts EVENT_URL back).
std::string event_url();
void set_event_url_for_tests(std::string url);

// %LOCALAPPDATA%/OLVA-ZUD/feedback, or the user's home folder in place of
// %LOCALAPPDATA% when that variable is not set; MissingKeyError when there
// is neither.
fs::path feedback_folder();

// Replaces the file with the value written on one line, through a temporary
// sibling forced to disk; the file's folder is created first. OsError on
// failure.
void write_json(const fs::path& path, const Json& value);
// The JSON object stored in the file, or `fallback` when the file is larger
// than MAX_JSON_BYTES, cannot be read, is not UTF-8 JSON or holds no object.
Json read_json(const fs::path& path, const Json& fallback = Json::object()) noexcept;
// The canonical lowercase 8-4-4-4-12 form of a UUID text; ValidationError
// when the text is not a UUID.
std::string valid_uuid(std::string_view value);

// Posts one event payload to event_url() and checks the receipt; throws on
// any failure (ValidationError NOT_ACKNOWLEDGED for a wrong status or id).
void send_event(const Json& payload);

// stage, error_code, winerror, errno, recovery, resources_done of a failed
// operation.
Json error_details(const std::exception& error);

// Sends one payload; throws when it was not acknowledged.
using Sender = std::function<void(const Json&)>;

class FeedbackClient {
 public:
  // `folder`: nothing for feedback_folder(). `installer_id`: from the
  // command line, empty or nothing for the stored one. `enabled`: the
  // statistics choice handed over on the command line, nothing for the
  // stored setting. `sender`: empty for send_event.
  explicit FeedbackClient(std::string version, std::optional<fs::path> folder = std::nullopt,
                          std::optional<std::string> installer_id = std::nullopt,
                          std::optional<bool> enabled = std::nullopt, Sender sender = {});
  ~FeedbackClient();
  FeedbackClient(const FeedbackClient&) = delete;
  FeedbackClient& operator=(const FeedbackClient&) = delete;

  const std::string& version() const;
  const fs::path& folder() const;
  const fs::path& settings_path() const;
  // A copy of the settings record as held in memory.
  Json settings() const;
  const std::string& installer_id() const;
  bool enabled() const;
  // False when the feedback folder could not be written at start: the client
  // then queues nothing at all.
  bool available() const;
  bool consent_known() const;
  // Guards the settings, the outbox and the sender thread's start; never
  // held during a network exchange.
  std::recursive_mutex& lock() const;

  // Saves the statistics choice; turning statistics off deletes every
  // waiting automatic event. False when the choice could not be saved
  // (statistics are then off for the rest of the run).
  bool set_enabled(bool enabled);

  // The outbox files, in code-point order of their names.
  std::vector<fs::path> pending() const;

  // Writes an event into the outbox and starts the sender; false when
  // nothing was written. `details` (an object) follow the operation's keys
  // in `data`.
  bool queue(const std::string& kind, const Json& operation, bool explicit_event = false,
             const Json& details = Json::object());
  // Deletes expired records and keeps at most MAX_PENDING - 1, making room
  // for one more. Throws OsError when the outbox cannot be listed.
  void prune();
  // Sends the waiting records in name order until the first failure.
  // Never throws.
  void flush() noexcept;
  // Starts a background sender thread unless one is still running.
  void flush_async() noexcept;
  // Waits until no sender thread runs, at most `timeout`; true when none does.
  bool wait_for_sender(std::chrono::milliseconds timeout) const;

  // Opens an operation: the OperationRecord for `action` on the installation
  // that `current` (an inspection result) describes, and its
  // "operation.started" event.
  Json begin(const std::string& action, const Json& current,
             const std::optional<std::string>& operation_id = std::nullopt);
  // Closes an operation with exactly one outcome: cancelled, else failed
  // with `error`, else succeeded with `result`. A result's package_id
  // replaces the operation's.
  void finish(Json& operation, const std::optional<Json>& result = std::nullopt,
              std::exception_ptr error = nullptr, bool cancelled = false);

  // history/<sha256 of the case-folded resolved target>.json; OsError when
  // the target cannot be resolved.
  fs::path history_path(const fs::path& target) const;
  void remember(const fs::path& target, const Json& operation) noexcept;
  void forget(const fs::path& target) noexcept;
  // The remembered operation for the installed pack `package_id` (a text or
  // null) while its feedback question is unanswered.
  std::optional<Json> unanswered(const fs::path& target, const Json& package_id) const noexcept;
  // Queues the answer (one of ANSWERS) as an explicit event and files it in
  // the history; false when nothing was queued.
  bool answer(const fs::path& target, const Json& operation, const std::string& answer);

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace olva::desktop_feedback
