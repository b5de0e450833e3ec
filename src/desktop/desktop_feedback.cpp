/*
 * Records what the installer did as JSON event files in an outbox folder and posts them to the
 * site from a detached thread. An operation passes from begin to finish as one JSON record; each
 * hands an event to queue, which writes it to the outbox and starts a flush. A flush sends the
 * waiting files one by one and removes a file once the sender has returned without throwing. The
 * client and its sender thread share one Core, whose recursive lock guards the settings, the
 * current worker and changes to the outbox. A history file for each target remembers the last
 * operation, so that the user can be asked once how it turned out.
 */
#include "desktop/desktop_feedback.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "base/errors.h"
#include "base/files.h"
#include "base/hashing.h"
#include "base/http.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "diagnostics/desktop_diagnostics.h"
#include "platform/platform.h"

namespace olva::desktop_feedback {
namespace {

const std::string SITE_HOST = OLVA_SITE_HOST;

// An empty url means that the built-in address is in force. The lock is needed because a sender
// thread may read the url while a test replaces it.
struct EventUrlForTests {
  std::mutex lock;
  std::string url;
};

// Never destroyed, on purpose: the detached sender thread reads it for every
// send, also while the process exits and destroys its statics.
EventUrlForTests& event_url_for_tests() {
  static EventUrlForTests* const instance = new EventUrlForTests;
  return *instance;
}

// The value of `key` in `record`, or null when `record` is no object or
// lacks it.
Json member(const Json& record, const std::string& key) {
  if (!record.is_object()) return nullptr;
  const auto found = record.find(key);
  return found == record.end() ? Json(nullptr) : *found;
}

// Only a JSON boolean true counts: the text "true", the number 1, a missing key or a record that
// is no object all read as false, so a damaged setting never switches anything on.
bool is_true(const Json& record, const std::string& key) {
  const Json value = member(record, key);
  return value.is_boolean() && value.get<bool>();
}

bool empty_value(const Json& value) {
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

// A phase name as the site accepts it: 1 to 80 of a-z, 0-9, ".", "_", "-".
bool valid_stage(const std::string& text) {
  if (text.empty() || text.size() > 80) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: an empty text is found at every position and the loop would not
// end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Tells a waiter when a sender thread has ended.
class Worker {
 public:
  void finish() {
    {
      // The flag changes under the lock so that a waiter cannot check it, miss the notification
      // and then sleep until its timeout.
      std::lock_guard guard(lock_);
      done_ = true;
    }
    ended_.notify_all();
  }
  bool done() const {
    std::lock_guard guard(lock_);
    return done_;
  }
  // True when the thread has ended, false on timeout. The condition is checked before sleeping, so
  // a finish that came earlier returns at once.
  bool wait(std::chrono::milliseconds timeout) const {
    std::unique_lock guard(lock_);
    return ended_.wait_for(guard, timeout, [this] { return done_; });
  }

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable ended_;
  bool done_ = false;
};

}  // namespace

const std::string_view EVENT_URL = "https://" OLVA_SITE_HOST "/api/v1/ririzivevi-devizedur/events";

const std::vector<std::pair<std::string, std::string>> REASONS{
    {"not_visible", "Українська мова не з’явилася"},
    {"translation", "Є помилки або незрозумілі терміни"},
    {"layout", "Текст обрізається чи неправильно відображається"},
    {"application_problem", "Після встановлення виникли проблеми з SOLIDWORKS"},
    {"prefer_original", "Зручніше працювати оригінальною мовою"},
    {"temporary", "Тимчасово, для оновлення або перевстановлення"},
    {"other", "Інша причина"},
};

// Built from SITE_HOST, which must stay defined above it: the statics of one source file are
// initialised in the order of their definitions.
const std::string NOTICE = replace_all(
    "На {site_host} надсилаються випадковий ідентифікатор інсталятора, версії застосунку й "
    "SOLIDWORKS, номер пакета, результат операції та код помилки. Файли, шляхи, ім’я "
    "користувача й журнали не надсилаються. Сервер бачить IP-адресу з’єднання, але не зберігає "
    "її в цих подіях; вона може бути в технічному журналі вебсервера. Події зберігаються до 90 "
    "днів. Без інтернету вони чекають наступного запуску. Надсилання можна вимкнути; ненадіслані "
    "автоматичні події буде видалено. Відповіді й коментарі надсилаються лише відповідною "
    "кнопкою.",
    "{site_host}", SITE_HOST);

// answer() refuses everything outside this list. "not_checked" is sent like the others but leaves
// the question open.
const std::vector<std::string> ANSWERS{"working", "problem", "not_checked"};

std::string event_url() {
  EventUrlForTests& replaced = event_url_for_tests();
  std::lock_guard guard(replaced.lock);
  return replaced.url.empty() ? std::string(EVENT_URL) : replaced.url;
}

void set_event_url_for_tests(std::string url) {
  EventUrlForTests& replaced = event_url_for_tests();
  std::lock_guard guard(replaced.lock);
  replaced.url = std::move(url);
}

// Throws when the system names neither folder; the client's constructor catches that and stays
// unavailable.
fs::path feedback_folder() {
  std::optional<fs::path> base = platform::local_app_data();
  if (!base) base = platform::profile_folder();
  if (!base) throw MissingKeyError("LOCALAPPDATA");
  return *base / "OLVA-ZUD" / "feedback";
}

void write_json(const fs::path& path, const Json& value) {
  // Serialised before the disk is touched, so a value that cannot be written as JSON leaves no new
  // folder and the old file as it was.
  const std::string text = json::line(value);
  if (path.has_parent_path()) {
    os_call([&] { fs::create_directories(path.parent_path()); });
  }
  files::write_atomic(path, text);
}

// A missing, oversized, unreadable or malformed file, and JSON that is no object, all give
// `fallback`. Callers therefore cannot tell a missing file from a damaged one.
Json read_json(const fs::path& path, const Json& fallback) noexcept {
  try {
    std::error_code failed;
    const std::uintmax_t size = fs::file_size(path, failed);
    if (failed || size > MAX_JSON_BYTES) return fallback;
    // The file may have grown since its size was taken. Asking for one byte more than the limit
    // shows that: exactly MAX_JSON_BYTES pass, one more is refused.
    const std::string bytes = files::read_prefix(path, MAX_JSON_BYTES + 1);
    if (bytes.size() > MAX_JSON_BYTES) return fallback;
    Json value = json::parse(bytes);
    return value.is_object() ? value : fallback;
  } catch (...) {
    return fallback;
  }
}

// Returns the text of the parsed value, not the input as it was written.
std::string valid_uuid(std::string_view value) {
  const std::optional<Uuid> uuid = Uuid::parse(value);
  if (!uuid) throw ValidationError("Not a valid UUID: " + std::string(value));
  return uuid->str();
}

// Returns normally only when the site has acknowledged this very event and throws in every other
// case. The flush relies on that, since it deletes the record after a normal return.
void send_event(const Json& payload) {
  const Json version = member(payload, "app_version");
  http::Request request;
  request.method = "POST";
  request.url = event_url();
  request.body = json::line(payload);
  request.headers = {
      {"Content-Type", "application/json"},
      {"Accept", "application/json"},
      {"User-Agent", "OLVA-ZUD/" + (version.is_string() ? version.get<std::string>() : "")},
  };
  request.connect_timeout = std::chrono::seconds(SEND_TIMEOUT);
  request.read_timeout = std::chrono::seconds(SEND_TIMEOUT);
  request.read_limit = RECEIPT_LIMIT;
  request.redirects = std::make_shared<http::NoRedirect>();

  const http::Response response = http::fetch(request);
  const long status = response.head.status;
  if (status != 200 && status != 201 && status != 202)
    throw ValidationError(std::string(NOT_ACKNOWLEDGED));
  // A good status alone is not enough: a proxy or login page may also answer 200. The body must be
  // JSON that repeats the event_id just sent.
  const Json receipt = json::parse(response.body);
  const Json sent = member(payload, "event_id");
  const Json acknowledged = member(receipt, "event_id");
  if (!sent.is_string() || !acknowledged.is_string() || acknowledged != sent) {
    throw ValidationError(std::string(NOT_ACKNOWLEDGED));
  }
}

// Reduces an error to a few fixed fields for the site. Message texts are searched here but not
// copied into the result, since they may hold paths.
Json error_details(const std::exception& error) {
  const std::vector<const std::exception*> chain = error_chain(error);
  const OsError* system = desktop_diagnostics::system_error(error);
  Json winerror = nullptr;
  Json errno_value = nullptr;
  if (system) {
    if (system->winerror()) winerror = *system->winerror();
    if (system->errno_value()) errno_value = *system->errno_value();
  }
  const bool running = std::any_of(chain.begin(), chain.end(), [](const std::exception* link) {
    return message_of(*link).find(SOLIDWORKS_RUNNING) != std::string::npos;
  });
  const bool access_denied =
      system && (dynamic_cast<const AccessDenied*>(system) || is_access_denied(system->info()));

  // The first match wins. If one link of the chain says that SOLIDWORKS is running and the system
  // error is 32, the code is "application_running", not "file_locked". Windows uses 32 and 33 for
  // sharing and lock violations and 112 for a full disk; errno 28 is ENOSPC. A code that is absent
  // stays null and equals none of these numbers.
  std::string code = "operation_failed";
  if (running) {
    code = "application_running";
  } else if (winerror == 32 || winerror == 33) {
    code = "file_locked";
  } else if (access_denied) {
    code = "access_denied";
  } else if (winerror == 112 || errno_value == 28) {
    code = "disk_full";
  }

  // Phase, recovery and resources_done are taken from the error passed in, not from its causes. A
  // phase that the site would not accept leaves the stage at "operation", and an unknown recovery
  // word leaves "none".
  const Error* outermost = dynamic_cast<const Error*>(&error);
  std::string stage = "operation";
  std::string recovery = "none";
  bool resources_done = false;
  if (outermost) {
    if (outermost->phase && valid_stage(*outermost->phase)) stage = *outermost->phase;
    if (outermost->recovery) {
      const std::string& value = *outermost->recovery;
      if (value == "none" || value == "restored" || value == "required" || value == "committed") {
        recovery = value;
      }
    }
    resources_done = outermost->resources_done;
  }

  Json details = Json::object();
  details["stage"] = stage;
  details["error_code"] = code;
  details["winerror"] = winerror;
  details["errno"] = errno_value;
  details["recovery"] = recovery;
  details["resources_done"] = resources_done;
  return details;
}

// Held by shared_ptr, so that a sender thread can keep it alive after the client is gone.
struct FeedbackClient::Core : std::enable_shared_from_this<Core> {
  std::string version;
  fs::path folder;
  fs::path settings_path;
  Json settings = Json::object();
  std::string installer_id;
  // Read without the lock by queue, written under it.
  std::atomic<bool> enabled = false;
  // False when the settings could not be stored at construction; queue then refuses even explicit
  // events.
  std::atomic<bool> available = false;
  Sender sender;
  // Recursive because queue holds it while calling prune, which takes it again.
  mutable std::recursive_mutex lock;
  // The sender thread started last, null before the first one. Guarded by the lock.
  std::shared_ptr<Worker> worker;

  fs::path outbox() const { return folder / "outbox"; }

  // A snapshot sorted by file name. The names are event ids, so this is not the order in which the
  // events happened. A missing outbox gives an empty list, and a listed file may be gone by the
  // time it is read.
  std::vector<fs::path> pending() const {
    std::vector<std::pair<std::string, fs::path>> named;
    const fs::path box = outbox();
    os_call([&] {
      if (!fs::is_directory(box)) return;
      for (const fs::directory_entry& item : fs::directory_iterator(box)) {
        const std::string name = files::path_text(item.path().filename());
        // The five characters are the ending itself, so a file named just ".json" is passed over.
        if (name.size() > 5 && name.ends_with(".json")) named.emplace_back(name, item.path());
      }
    });
    // Byte order of UTF-8 names is code-point order.
    std::sort(named.begin(), named.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<fs::path> paths;
    paths.reserve(named.size());
    for (auto& entry : named) paths.push_back(std::move(entry.second));
    return paths;
  }

  // Drops records past the retention time, then the oldest ones above the limit. Times are
  // compared as text, which works because the cutoff and the stamps that queue writes both come
  // from timestamp().
  void prune() {
    std::lock_guard guard(lock);
    const std::string cutoff =
        timestamp(now() - std::chrono::hours(24) * static_cast<int>(RETENTION_DAYS));
    std::vector<std::pair<std::string, fs::path>> kept;
    for (const fs::path& file : pending()) {
      const Json stamp = member(member(read_json(file), "payload"), "occurred_at_utc");
      // A record without a readable time gets an empty text, which sorts before the cutoff, so
      // damaged files are removed here too.
      const std::string text = stamp.is_string() ? stamp.get<std::string>() : std::string();
      if (text < cutoff) {
        files::remove_if_exists(file);
      } else {
        kept.emplace_back(text, file);
      }
    }
    if (kept.size() < MAX_PENDING) return;
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      return files::path_text(a.second.filename()) < files::path_text(b.second.filename());
    });
    // Leaves MAX_PENDING - 1 files, room for the one that queue writes next. With exactly
    // MAX_PENDING kept the excess is 1; with two more it is 3.
    const std::size_t excess = kept.size() - (MAX_PENDING - 1);
    for (std::size_t i = 0; i < excess; ++i) files::remove_if_exists(kept[i].second);
  }

  // An exception from the sender ends the whole round, so without a connection the first file
  // fails and the others are not tried.
  void flush() noexcept {
    try {
      prune();
      for (const fs::path& file : pending()) {
        Json payload;
        {
          // The lock covers only the reading. Consent is checked again for each file, so switching
          // the sending off in the middle of a flush holds back the automatic events not yet sent,
          // while explicit ones still go out.
          std::lock_guard guard(lock);
          const Json record = read_json(file);
          if (record.empty()) continue;
          if (!enabled && !is_true(record, "explicit")) continue;
          const auto found = record.find("payload");
          if (found == record.end()) return;
          payload = *found;
        }
        // Called without the lock, because a slow connection would otherwise block queue and
        // set_enabled, and the window with them.
        sender(payload);
        std::lock_guard guard(lock);
        // The same event queued again while this one was on its way holds
        // news the site has not seen yet: it stays for the next flush.
        const Json now_waiting = member(read_json(file), "payload");
        if (now_waiting.is_null() || now_waiting == payload) files::remove_if_exists(file);
      }
    } catch (...) {
      // Whatever stopped this flush, the records stay for a later one.
    }
  }

  // Runs at most one sender thread at a time. An event written after the running thread has listed
  // the outbox waits for a later trigger.
  void flush_async() noexcept {
    try {
      std::lock_guard guard(lock);
      if (worker && !worker->done()) return;
      auto next = std::make_shared<Worker>();
      // The thread keeps the client's state alive: the process does not
      // wait for it, and the client may be gone before it ends.
      std::thread([self = shared_from_this(), next] {
        self->flush();
        // Always reached, since flush lets no exception out; otherwise the worker would look busy
        // for good and no further thread would start.
        next->finish();
      }).detach();
      worker = std::move(next);
    } catch (...) {
      // No thread now; the next trigger tries again.
    }
  }
};

// Problems with the folder or the settings file do not leave the constructor; they only make the
// client unavailable. Settings that could be read are kept and written back with the id and the
// switch brought up to date.
FeedbackClient::FeedbackClient(std::string version, std::optional<fs::path> folder,
                               std::optional<std::string> installer_id, std::optional<bool> enabled,
                               Sender sender)
    : core_(std::make_shared<Core>()) {
  Core& core = *core_;
  core.version = std::move(version);
  try {
    core.folder = folder ? *folder : feedback_folder();
  } catch (const std::exception&) {
    // No folder at all: the client stays unavailable.
  }
  if (!core.folder.empty()) {
    core.settings_path = core.folder / "settings.json";
    core.settings = read_json(core.settings_path);
  }

  Json candidate = nullptr;
  // A given id wins over the stored one. If the given id is invalid, a fresh one is made and the
  // stored one is not tried.
  if (installer_id && !installer_id->empty()) {
    candidate = *installer_id;
  } else {
    candidate = member(core.settings, "installer_id");
  }
  if (empty_value(candidate)) candidate = Uuid::v4().str();
  try {
    // A stored value that is no string throws here as well and ends in a fresh id.
    core.installer_id = valid_uuid(candidate.get<std::string>());
  } catch (const std::exception&) {
    core.installer_id = Uuid::v4().str();
  }

  // An explicit argument overrides the stored choice and counts as the user's decision. Without
  // one, a missing setting means off.
  core.enabled = enabled ? *enabled : is_true(core.settings, "enabled");
  if (enabled) core.settings["consent_known"] = true;
  core.sender = sender ? std::move(sender) : Sender(send_event);
  core.available = true;

  core.settings["installer_id"] = core.installer_id;
  core.settings["enabled"] = core.enabled.load();
  try {
    // Thrown only to reach the handler below, so that a missing folder and a failed write end the
    // same way.
    if (core.folder.empty()) throw MissingKeyError("feedback folder");
    os_call([&] { fs::create_directories(core.folder); });
    write_json(core.settings_path, core.settings);
  } catch (const std::exception&) {
    core.available = false;
    core.enabled = false;
  }
}

// Does not wait for a running sender; its thread holds its own reference to Core.
FeedbackClient::~FeedbackClient() = default;

const std::string& FeedbackClient::version() const {
  return core_->version;
}
const fs::path& FeedbackClient::folder() const {
  return core_->folder;
}
const fs::path& FeedbackClient::settings_path() const {
  return core_->settings_path;
}
const std::string& FeedbackClient::installer_id() const {
  return core_->installer_id;
}
bool FeedbackClient::enabled() const {
  return core_->enabled;
}
bool FeedbackClient::available() const {
  return core_->available;
}
// A caller may hold this over several calls to the client, as the mutex is recursive. Meanwhile
// the sender can neither read its next file nor remove one it has sent.
std::recursive_mutex& FeedbackClient::lock() const {
  return core_->lock;
}

Json FeedbackClient::settings() const {
  std::lock_guard guard(core_->lock);
  return core_->settings;
}

bool FeedbackClient::consent_known() const {
  std::lock_guard guard(core_->lock);
  return is_true(core_->settings, "consent_known");
}

// Returns false, with sending off, when the choice could not be stored or the outbox could not be
// cleared.
bool FeedbackClient::set_enabled(bool enabled) {
  Core& core = *core_;
  {
    std::lock_guard guard(core.lock);
    try {
      core.enabled = enabled;
      core.settings["enabled"] = enabled;
      core.settings["consent_known"] = true;
      write_json(core.settings_path, core.settings);
      // Withdrawing consent deletes the automatic events still waiting. Records marked explicit
      // stay, because the user sent those on purpose.
      if (!enabled) {
        for (const fs::path& file : core.pending()) {
          if (!is_true(read_json(file), "explicit")) files::remove_if_exists(file);
        }
      }
    } catch (const std::exception&) {
      core.enabled = false;
      return false;
    }
  }
  // Useful after switching off too: the flush then sends just the explicit records.
  core.flush_async();
  return true;
}

std::vector<fs::path> FeedbackClient::pending() const {
  return core_->pending();
}

// True means that the event is stored in the outbox, not that the site has it. With sending off,
// only explicit events are accepted.
bool FeedbackClient::queue(const std::string& kind, const Json& operation, bool explicit_event,
                           const Json& details) {
  Core& core = *core_;
  if (!core.available || (!core.enabled && !explicit_event)) return false;
  try {
    Json data = Json::object();
    // Only these keys leave the operation record, and absent ones are sent as null. Entries of
    // `details` are added afterwards and replace a key of the same name.
    for (const char* key : {"installer_id", "operation_id", "action", "sw_version", "package_id"}) {
      data[key] = member(operation, key);
    }
    if (details.is_object()) {
      for (const auto& [key, value] : details.items()) data[key] = value;
    }
    const Json operation_id = member(operation, "operation_id");
    // The operation id serves as the namespace of the event id, so an operation without a valid
    // UUID cannot be reported.
    const std::optional<Uuid> space =
        operation_id.is_string() ? Uuid::parse(operation_id.get<std::string>()) : std::nullopt;
    if (!space) return false;
    std::string name = kind;
    if (kind == "feedback") {
      const Json answer = member(details, "answer");
      name = "feedback:" + (answer.is_string() ? answer.get<std::string>() : std::string());
    }
    // A version 5 UUID depends only on its inputs: the same operation and name give the same id
    // and the same outbox file, so a repeat replaces the waiting record instead of adding one. The
    // answer is part of the name, so "feedback:working" and "feedback:problem" are two events.
    const std::string event_id = Uuid::v5(*space, name).str();

    Json payload = Json::object();
    payload["schema_version"] = 1;
    payload["event_id"] = event_id;
    payload["event_type"] = kind;
    payload["occurred_at_utc"] = timestamp(now());
    payload["app_version"] = core.version;
    payload["data"] = std::move(data);
    Json record = Json::object();
    record["explicit"] = explicit_event;
    record["payload"] = std::move(payload);

    // Pruning and writing happen under one lock, so that no other thread adds a file between
    // making room and using it.
    std::lock_guard guard(core.lock);
    core.prune();
    write_json(core.outbox() / (event_id + ".json"), record);
  } catch (const std::exception&) {
    return false;
  }
  core.flush_async();
  return true;
}

void FeedbackClient::prune() {
  core_->prune();
}
void FeedbackClient::flush() noexcept {
  core_->flush();
}
void FeedbackClient::flush_async() noexcept {
  core_->flush_async();
}

// True when no sender was ever started or the last one has ended in time. The worker is copied out
// first: waiting with the lock held would stop the very thread being waited for.
bool FeedbackClient::wait_for_sender(std::chrono::milliseconds timeout) const {
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard guard(core_->lock);
    worker = core_->worker;
  }
  return !worker || worker->wait(timeout);
}

// Returns the record that finish and remember expect, even when queue refused the event. A restore
// reports the package recorded in the installation's state, other actions the one named at the top
// level.
Json FeedbackClient::begin(const std::string& action, const Json& current,
                           const std::optional<std::string>& operation_id) {
  Json package_id = action == "restore" ? member(member(current, "state"), "package_id")
                                        : member(current, "package_id");
  if (empty_value(package_id)) package_id = nullptr;
  Json record = Json::object();
  record["installer_id"] = core_->installer_id;
  record["operation_id"] = operation_id ? *operation_id : Uuid::v4().str();
  record["action"] = action;
  record["sw_version"] = member(current, "version");
  record["package_id"] = std::move(package_id);
  queue("operation.started", record, false);
  return record;
}

// A cancellation takes precedence over an error, and an error over a result.
void FeedbackClient::finish(Json& operation, const std::optional<Json>& result,
                            std::exception_ptr error, bool cancelled) {
  std::string kind;
  Json details = Json::object();
  if (cancelled) {
    kind = "operation.cancelled";
    details["stage"] = "elevation";
    details["error_code"] = "uac_cancelled";
  } else if (error) {
    kind = "operation.failed";
    const std::exception* failure = as_std_exception(error);
    // Something thrown that is no std::exception still gets a full set of fields, with the general
    // code "operation_failed".
    details = failure ? error_details(*failure) : error_details(Error("unknown failure"));
  } else {
    kind = "operation.succeeded";
    const Json outcome = result ? *result : Json::object();
    const Json status = member(outcome, "status");
    // A status text is passed on as it is. Without one, {"recovered": true} gives "recovered" and
    // anything else "clean".
    if (!empty_value(status) && status.is_string()) {
      details["result"] = status;
    } else {
      details["result"] = is_true(outcome, "recovered") ? "recovered" : "clean";
    }
    if (outcome.is_object() && outcome.contains("package_id") && operation.is_object()) {
      // The record takes over the package id of the result before the event is queued. A later
      // remember stores this id, and unanswered compares it.
      operation["package_id"] = outcome["package_id"];
    }
  }
  // An operation marked "explicit_result" has its outcome sent even when automatic sending is off.
  queue(kind, operation, is_true(operation, "explicit_result"), details);
}

// Different spellings of one folder must lead to one file, so the path is made absolute, resolved,
// freed of a trailing slash and case-folded: "C:/X/" and "c:/x" give the same name. The hash makes
// it a valid file name of fixed length.
fs::path FeedbackClient::history_path(const fs::path& target) const {
  // Without a feedback folder a relative name would land in the working folder.
  if (core_->folder.empty()) throw MissingKeyError("feedback folder");
  fs::path resolved = os_call([&] { return fs::weakly_canonical(fs::absolute(target)); });
  // "C:/x/" and "C:/x" name one folder.
  if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  const std::string folded = text::fold_case_full(files::path_text(resolved));
  return core_->folder / "history" / (sha256_hex(folded) + ".json");
}

// Replaces any earlier record of this target, so a new operation opens the question again.
void FeedbackClient::remember(const fs::path& target, const Json& operation) noexcept {
  try {
    Json record = Json::object();
    record["operation"] = operation;
    record["answered"] = false;
    write_json(history_path(target), record);
  } catch (...) {
    // Without the record the feedback question is simply not offered.
  }
}

void FeedbackClient::forget(const fs::path& target) noexcept {
  try {
    files::remove_if_exists(history_path(target));
  } catch (...) {
    // Only the feedback question depends on the record; a stale one is
    // harmless.
  }
}

// Gives the remembered operation only while its package id equals `package_id` and the question is
// open. Once another package is in place, the old question is no longer asked. A null id matches a
// record that has none.
std::optional<Json> FeedbackClient::unanswered(const fs::path& target,
                                               const Json& package_id) const noexcept {
  try {
    const Json record = read_json(history_path(target));
    const Json operation = member(record, "operation");
    if (!operation.is_object() || operation.empty()) return std::nullopt;
    if (member(operation, "package_id") != package_id) return std::nullopt;
    if (is_true(record, "answered")) return std::nullopt;
    return operation;
  } catch (...) {
    return std::nullopt;
  }
}

// The answer is queued as explicit, so it goes out even with automatic sending off. If it cannot
// be queued, the history stays untouched and the question remains open.
bool FeedbackClient::answer(const fs::path& target, const Json& operation,
                            const std::string& answer) {
  if (std::find(ANSWERS.begin(), ANSWERS.end(), answer) == ANSWERS.end()) return false;
  Json details = Json::object();
  details["answer"] = answer;
  if (!queue("feedback", operation, true, details)) return false;
  try {
    Json record = Json::object();
    record["operation"] = operation;
    // "not_checked" keeps this false, so unanswered offers the question again later.
    record["answered"] = answer != "not_checked";
    write_json(history_path(target), record);
  } catch (...) {
    // The answer went out; the question may be offered once more.
  }
  return true;
}

}  // namespace olva::desktop_feedback
