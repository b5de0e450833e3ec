/*
 * Keeps a diagnostic record of a run: a bounded list of recent events in memory and a log with one
 * JSON object per line. start makes a session current, and the free hooks reach it through
 * current() and do nothing when there is none. A failure is first expanded into its chain of
 * errors, stored as the last error and then passed to record, where entries enter the list and the
 * log. current_mutex guards the choice of session, lock_ the state inside one. The noexcept hooks
 * swallow their own errors, so recording cannot break the work it describes.
 */
#include "diagnostics/desktop_diagnostics.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <system_error>

#include "base/files.h"
#include "base/hashing.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "platform/platform.h"

namespace olva::desktop_diagnostics {
namespace {

#if defined(OLVA_FROZEN) && OLVA_FROZEN
constexpr bool kFrozen = true;
#else
constexpr bool kFrozen = false;
#endif

// Held only to copy or replace the pointer. A caller works on its own shared_ptr, so a session
// that start replaces lives on until its last user lets go.
std::mutex current_mutex;
std::shared_ptr<Session> current_session;

Json optional_json(const auto& value) {
  // The test is for presence, not for truth: an optional holding false becomes false, and only an
  // empty one becomes null.
  return value ? Json(*value) : Json();
}

bool all_of_range(std::string_view text, std::size_t from, std::size_t to, bool (*accept)(char)) {
  // The range is half-open and the index is not checked, so the caller must make sure that to does
  // not exceed the length of the text.
  for (std::size_t i = from; i < to; ++i) {
    if (!accept(text[i])) return false;
  }
  return true;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

std::string make_session_id() {
  // Example: 20300102-030405-0123456789ab, which is 8 + 1 + 6 + 1 + 12 = 28 characters, with the
  // time in UTC. matches_session_pattern expects exactly this shape; if the two drift apart, prune
  // no longer recognises the logs and parent ids are dropped.
  const ClockFields t = utc_fields(now());
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d-", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return stamp + Uuid::v4().hex().substr(0, 12);
}

// "<id>.jsonl" or "<id>.previous.jsonl"; nothing else in the folder is ours.
bool is_log_file_name(std::string_view name) {
  // A name ending in ".previous.jsonl" ends in ".jsonl" too, but cutting off only the shorter
  // suffix leaves 28 + 9 = 37 characters, which the pattern refuses. Both suffixes therefore have
  // to be tried.
  for (std::string_view suffix :
       {std::string_view(".previous.jsonl"), std::string_view(".jsonl")}) {
    if (name.ends_with(suffix) &&
        matches_session_pattern(name.substr(0, name.size() - suffix.size()))) {
      return true;
    }
  }
  return false;
}

// ---- Failure records ----------------------------------------------------------

Json error_entry(const std::exception& error) {
  // The casts give null for errors of other kinds. Their system fields and phase are then written
  // as null, so each entry has the same keys.
  const auto* ours = dynamic_cast<const Error*>(&error);
  const auto* os = dynamic_cast<const OsError*>(&error);
  Json entry = Json::object();
  entry["type"] = kind_name_of(error);
  entry["message"] = message_of(error);
  entry["errno"] = os ? optional_json(os->errno_value()) : Json();
  entry["winerror"] = os ? optional_json(os->winerror()) : Json();
  entry["filename"] = os ? optional_json(os->filename()) : Json();
  entry["filename2"] = os ? optional_json(os->filename2()) : Json();
  entry["phase"] = ours ? optional_json(ours->phase) : Json();
  return entry;
}

// Kind, message and throw site of every error, outermost first, with how
// each one leads to the next.
std::string traceback(const std::vector<const std::exception*>& chain) {
  std::string out = "Error chain, outermost first:\n";
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const std::exception& error = *chain[i];
    if (i > 0) {
      const auto* previous = dynamic_cast<const Error*>(chain[i - 1]);
      // The addresses are compared, not the messages: only the very object stored as the previous
      // error's cause counts as caused by it. Any other link was met while that error was being
      // handled.
      const bool caused = previous && as_std_exception(previous->cause()) == &error;
      out += caused ? "Caused by " : "While handling ";
    }
    out += kind_name_of(error) + ": " + message_of(error) + "\n";
    if (const auto* ours = dynamic_cast<const Error*>(&error)) {
      const std::source_location& where = ours->where();
      out += "  at " + std::string(where.file_name()) + ":" + std::to_string(where.line()) +
             " in " + where.function_name() + "\n";
    } else {
      out += "  at an unknown place\n";
    }
  }
  return out;
}

bool append_line(const fs::path& log, const fs::path& previous, const std::string& line) {
  std::error_code code;
  // The log must already exist, which the constructor sees to. If it has been deleted since, the
  // size query fails and the caller gives up on the log.
  const std::uintmax_t size = fs::file_size(log, code);
  if (code) return false;
  // The size is checked before the write, so a log may pass the limit by its last line. The rename
  // replaces an earlier previous log, which keeps a session at two files, and the append below
  // then starts a new one.
  if (size >= MAX_LOG_BYTES) {
    fs::rename(log, previous, code);
    if (code) return false;
  }
  std::ofstream out(log, std::ios::binary | std::ios::app);
  if (!out) return false;
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  // Buffered data may reach the disk only on closing, so the stream is judged after close, not
  // after write.
  out.close();
  return !out.fail();
}

}  // namespace

bool matches_session_pattern(std::string_view text) {
  // The length comes first because the checks after it index into the text without looking. Only
  // digits and dashes in their places count for the time part; whether they form a real date is
  // not checked.
  return text.size() == 28 && all_of_range(text, 0, 8, is_digit) && text[8] == '-' &&
         all_of_range(text, 9, 15, is_digit) && text[15] == '-' &&
         text::is_lower_hex(text.substr(16), 12);
}

// ---- Session ------------------------------------------------------------------

Session::Session(std::string version, std::optional<std::vector<fs::path>> folders,
                 std::optional<std::string> parent)
    : version_(std::move(version)), id_(make_session_id()) {
  // A parent id of any other shape is dropped without a word. prune uses it as a name prefix, and
  // an empty one would match every log and stop the pruning altogether.
  if (parent && matches_session_pattern(*parent)) parent_ = std::move(parent);

  Json fallback_errors = Json::array();
  std::vector<fs::path> candidates;
  std::optional<std::string> temporary_error;
  // Folders given by the caller replace the default ones entirely. With an empty list, or when no
  // folder works, the session runs without a log and keeps its events in memory only.
  if (folders) {
    candidates = std::move(*folders);
  } else {
    if (const auto local = platform::app_data_folder()) {
      candidates.push_back(*local / "OLVA-ZUD" / "logs");
    }
    try {
      candidates.push_back(platform::private_temporary_folder() / "logs");
    } catch (const std::exception& error) {
      // Kept aside, because failing to find the second choice matters only if the first one does
      // not work either.
      temporary_error = error.what();
    }
  }
  for (const fs::path& folder : candidates) {
    try {
      os_call([&] { fs::create_directories(folder); });
      const fs::path file = folder / (id_ + ".jsonl");
      // Creating the empty file proves that the folder can be written to and gives append_line the
      // file it expects. The first folder that succeeds ends the search.
      files::write_new_durable(file, "");
      log_ = file;
      break;
    } catch (const std::exception& error) {
      fallback_errors.push_back(error.what());
    }
  }
  if (!log_ && temporary_error) fallback_errors.push_back(*temporary_error);

  try {
    Json details = Json::object();
    details["version"] = version_;
    details["session_id"] = id_;
    details["parent_session"] = optional_json(parent_);
    details["windows"] = platform::os_description();
    details["runtime"] = platform::runtime_description();
    details["architecture"] = platform::architecture();
    details["frozen"] = kFrozen;
    details["elevated"] = elevated_json();
    details["executable"] = files::path_text(platform::executable_path());
    details["log_path"] = log_ ? Json(files::path_text(*log_)) : Json();
    details["log_fallback_errors"] = std::move(fallback_errors);
    record("session.started", details);
  } catch (...) {
    // Like any entry, the first one may be lost; the session still runs.
  }
  // Comes last, since it needs log_ to find the folder and to spare this session's own file.
  prune();
}

std::optional<fs::path> Session::log() const {
  std::lock_guard guard(lock_);
  // Empty when no folder worked, and also once a write has failed, because record then resets it.
  return log_;
}

std::optional<Json> Session::last_error() const {
  std::lock_guard guard(lock_);
  return last_error_;
}

std::uint64_t Session::dropped_events() const {
  std::lock_guard guard(lock_);
  // Counts the entries pushed out of memory by newer ones; they may still stand in the log.
  return dropped_events_;
}

std::vector<Json> Session::events() const {
  std::lock_guard guard(lock_);
  return {events_.begin(), events_.end()};
}

void Session::record(const std::string& event, const Json& details) noexcept {
  try {
    std::lock_guard guard(lock_);
    Json entry = Json::object();
    entry["time_utc"] = timestamp(now());
    entry["event"] = event;
    if (details.is_object()) {
      // Copied after the time and the name, so a detail called "event" or "time_utc" replaces the
      // value set above.
      for (const auto& [key, value] : details.items()) entry[key] = value;
    }
    // The whole entry is cleaned once, before it goes to memory or disk, so both hold the same
    // text.
    entry = sanitizer_.value(entry);

    // The oldest entry leaves before the new one is added, so the list does not grow beyond
    // RING_SIZE.
    if (events_.size() >= RING_SIZE) {
      ++dropped_events_;
      events_.pop_front();
    }
    events_.push_back(entry);

    // Written while lock_ is held, so lines from several threads do not mix and two threads cannot
    // rotate the log at once.
    if (log_) {
      const std::string line = json::line(entry) + "\n";
      const fs::path previous = log_->parent_path() / (id_ + ".previous.jsonl");
      // A disk that failed once is not trusted again for this run.
      if (!append_line(*log_, previous, line)) log_.reset();
    }
  } catch (...) {
    // A lost entry is never reported: reporting it would need the log.
  }
}

void Session::failure(const std::exception& error, const std::string& event, const Json& details) {
  // Metadata reads and probes happen here, outside the lock, so a slow
  // disk never holds up other threads' entries.
  Json record_details = failure_details(error);
  if (details.is_object()) {
    // The caller's details win over the computed ones when both use a key.
    for (const auto& [key, value] : details.items()) record_details[key] = value;
  }
  Json clean = sanitizer_.value(record_details);
  {
    // The inner block releases lock_ before record is called, since record takes it again. The
    // uncleaned details are passed on because record does its own cleaning.
    std::lock_guard guard(lock_);
    last_error_ = std::move(clean);
  }
  record(event, record_details);
}

void Session::prune() noexcept {
  try {
    const std::optional<fs::path> own = log();
    if (!own) return;
    const std::string own_name = files::path_text(own->filename());

    struct LogFile {
      fs::path path;
      std::string name;
      fs::file_time_type modified;
    };
    std::vector<LogFile> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(own->parent_path())) {
      std::string name = files::path_text(entry.path().filename());
      if (!is_log_file_name(name)) continue;
      // The times are read once, before sorting, so the order stays consistent even if another
      // process writes to its log meanwhile.
      found.push_back({entry.path(), std::move(name), fs::last_write_time(entry.path())});
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const LogFile& a, const LogFile& b) { return a.modified > b.modified; });
    // Sorted newest first, so the first KEPT_LOG_FILES logs stay and only older ones are
    // considered for removal.
    for (std::size_t i = KEPT_LOG_FILES; i < found.size(); ++i) {
      const std::string& name = found[i].name;
      // The prefix test spares both the parent's current log and its previous one.
      if (name == own_name || (parent_ && name.starts_with(*parent_))) continue;
      std::error_code ignored;
      // The form with an error code does not throw, so one log that cannot be removed does not
      // keep the others.
      fs::remove(found[i].path, ignored);
    }
  } catch (...) {
    // Old logs only cost disk space; the next session tries again.
  }
}

// ---- Module-level hooks ---------------------------------------------------------

std::shared_ptr<Session> start(std::string version, std::optional<std::vector<fs::path>> folders,
                               std::optional<std::string> parent) {
  // Built before the mutex is taken, because the constructor works on the disk. Other threads go
  // on using the former session until the pointer changes.
  auto session =
      std::make_shared<Session>(std::move(version), std::move(folders), std::move(parent));
  std::lock_guard guard(current_mutex);
  current_session = session;
  return session;
}

std::shared_ptr<Session> current() {
  std::lock_guard guard(current_mutex);
  return current_session;
}

void event(const std::string& name, const Json& details) noexcept {
  try {
    if (auto session = current()) session->record(name, details);
  } catch (...) {
  }
}

void failure(const std::exception& error, const std::string& name, const Json& details) noexcept {
  try {
    if (auto session = current()) session->failure(error, name, details);
  } catch (...) {
  }
}

void phase_failed(std::exception& error, const std::string& name, const Json& details) noexcept {
  try {
    // Called for its side effect, not its answer: for code 5 it stores the probe result in the
    // error. failure takes the error as const and can only report a probe made beforehand.
    sharing_error(error);
    // The innermost phase names the failure; enclosing phases leave it.
    if (auto* ours = dynamic_cast<Error*>(&error); ours && (!ours->phase || ours->phase->empty())) {
      ours->phase = name;
    }
    // The event carries this phase's name even if an inner phase has already put its own name into
    // the error.
    failure(error, name + ".failed", details);
  } catch (...) {
  }
}

void storage(const fs::path& path) noexcept {
  try {
    platform::VolumeSpace space;
    try {
      space = os_call([&] { return platform::volume_space(path); });
    } catch (const std::exception& error) {
      // A volume that cannot be queried is recorded as an event of its own instead of vanishing in
      // the outer handler.
      failure(error, "storage.unavailable");
      return;
    }
    Json details = Json::object();
    details["path"] = files::path_text(path);
    details["free_bytes"] = space.free_bytes;
    details["total_bytes"] = space.total_bytes;
    event("storage.checked", details);
  } catch (...) {
  }
}

std::optional<bool> elevated() noexcept {
  try {
    return platform::is_elevated();
  } catch (...) {
    // Unknown is kept apart from false, and elevated_json turns it into null.
    return std::nullopt;
  }
}

Json elevated_json() noexcept {
  return optional_json(elevated());
}

std::vector<const std::exception*> error_chain(const std::exception& error) {
  return olva::error_chain(error);
}

const OsError* system_error(const std::exception& error) {
  // The chain is walked from the outermost error, so the system error nearest the caller wins.
  for (const std::exception* link : error_chain(error)) {
    if (const auto* os = dynamic_cast<const OsError*>(link)) return os;
  }
  return nullptr;
}

Json path_info(const fs::path& path) {
  Json info = Json::object();
  info["path"] = files::path_text(path);
  try {
    os_call([&] {
      std::error_code code;
      const fs::file_status status = fs::status(path, code);
      if (code) throw fs::filesystem_error("stat", path, code);
      // Folders have no size of their own, as on Windows.
      const std::uintmax_t size = fs::is_regular_file(status) ? fs::file_size(path) : 0;
      const std::optional<std::uint32_t> attributes = platform::file_attributes(path);
      info["exists"] = true;
      info["size"] = size;
      info["attributes"] = optional_json(attributes);
      // False as well when the attributes are not available; the null in "attributes" tells that
      // case apart.
      info["readonly"] = attributes && (*attributes & 0x1) != 0;
    });
  } catch (const OsError& error) {
    info["stat_error"] = error.message();
    info["winerror"] = optional_json(error.winerror());
  }
  return info;
}

std::optional<ProbeResult> replacement_access(const fs::path& path) {
  try {
    const std::optional<std::int64_t> code = platform::probe_delete_access(path);
    // Empty covers both a probe without an answer and one that threw, so a result always carries a
    // code.
    if (!code) return std::nullopt;
    return ProbeResult{files::path_text(path), *code};
  } catch (...) {
    return std::nullopt;
  }
}

bool sharing_error(std::exception& error, const std::optional<fs::path>& destination) noexcept {
  try {
    auto* os = dynamic_cast<OsError*>(&error);
    if (!os || !os->winerror()) return false;
    const std::int64_t code = *os->winerror();
    // These two codes already say that another program holds or has locked the file, so no probe
    // is needed. Apart from 5, other codes are no sign of sharing.
    if (code == 32 || code == 33) return true;
    if (code != 5) return false;

    // A rename reports a file held open by another program as code 5 too;
    // only a probe of the file tells the two apart.
    std::string file = destination ? files::path_text(*destination) : std::string();
    // A destination named by the caller comes first, then the error's second path, then its first.
    // Without any name there is nothing to probe.
    if (file.empty()) file = os->filename2().value_or("");
    if (file.empty()) file = os->filename().value_or("");
    if (file.empty()) return false;
    // Probed once per error. is_set also covers a probe that gave no answer, so later calls reuse
    // the first finding instead of asking again when the file may have been released.
    if (!os->access_probe.is_set()) {
      os->access_probe.set(replacement_access(files::path_from_text(file)));
    }
    const std::optional<ProbeResult>& probe = os->access_probe.result();
    return probe && (probe->winerror == 32 || probe->winerror == 33);
  } catch (...) {
    return false;
  }
}

Json failure_details(const std::exception& error) {
  const std::vector<const std::exception*> chain = error_chain(error);
  Json errors = Json::array();
  std::set<std::string> names;  // UTF-8 byte order is code-point order
  for (const std::exception* link : chain) {
    Json entry = error_entry(*link);
    for (const char* key : {"filename", "filename2"}) {
      if (entry[key].is_string() && !entry[key].get_ref<const std::string&>().empty()) {
        // A set, so a path named by several links of the chain is examined and listed only once.
        names.insert(entry[key].get<std::string>());
      }
    }
    errors.push_back(std::move(entry));
  }

  const auto* outer = dynamic_cast<const Error*>(&error);
  Json probe;
  // The probe, the recovery and the resources_done flag are taken from the outermost error alone,
  // unlike the entries above, which cover the whole chain.
  if (outer && outer->access_probe.result()) {
    const ProbeResult& result = *outer->access_probe.result();
    probe = Json::object();
    probe["path"] = result.path;
    probe["winerror"] = result.winerror;
  }
  Json paths = Json::array();
  for (const std::string& name : names) paths.push_back(path_info(files::path_from_text(name)));

  Json details = Json::object();
  details["errors"] = std::move(errors);
  details["access_probe"] = std::move(probe);
  details["recovery"] = outer ? optional_json(outer->recovery) : Json();
  details["resources_done"] = outer ? outer->resources_done : false;
  details["traceback"] = traceback(chain);
  details["paths"] = std::move(paths);
  return details;
}

}  // namespace olva::desktop_diagnostics
