// Arbitrary bytes as the per-user files of the desktop side, each in a
// folder laid out again for every input: the statistics settings, an event
// waiting in the outbox, the remembered operation behind the feedback
// question, and the backup of the "Use English language" preference that
// a restore puts back into the registry (the POSIX registry file).
//
// Input: the document, then from the end a condition byte and the
// selector (0 settings, 1 outbox, 2 history, 3 preference backup). The
// condition: for the outbox, bit 0 statistics on and bit 1 the sender
// failing; for the backup, the preference now (0 on, as enabling left
// it; 1 off; 2 missing).
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/hashing.h"
#include "base/json.h"
#include "base/timestamp.h"
#include "desktop/desktop_feedback.h"
#include "desktop/desktop_preferences.h"
#include "fuzz_support.h"
#include "installer/store.h"

namespace feedback = olva::desktop_feedback;
namespace preferences = olva::desktop_preferences;
namespace fs = std::filesystem;

namespace {

using olva::Json;
using olva::fuzz::check;

const std::string VERSION = "32.5.0.48";
const std::string PACKAGE_ID = "0123456789abcdef0123";
const std::string EVENT_FILE = "6f1c2a8e-3b4d-5e6f-8a9b-0c1d2e3f4a5b.json";
// A language folder that need not exist: its name is what the backup records.
const fs::path PREFERENCE_TARGET = "/olva-fuzz/SOLIDWORKS/lang/english";

struct Folders {
  fs::path root = olva::fuzz::process_folder();
  fs::path feedback = root / "feedback";
  fs::path local = root / "local";
  fs::path registry = root / "registry.json";
  fs::path target = root / "SOLIDWORKS" / "lang" / "english";

  Folders() {
    setenv("LOCALAPPDATA", local.c_str(), 1);
    setenv("OLVA_REGISTRY", registry.c_str(), 1);
    // Within the retention of the seeds' events, whatever the date of a run.
    olva::set_clock_for_tests([] {
      return std::chrono::sys_days{std::chrono::year{2026} / 1 / 15} + std::chrono::hours(12);
    });
  }

  void reset() const {
    for (const fs::path& folder : {feedback, local}) {
      fs::remove_all(folder);
      fs::create_directories(folder);
    }
    fs::create_directories(target);
  }
};

void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  olva::files::remove_if_exists(path);
  olva::files::write_new(path, bytes);
}

// Sends nothing: records what it was given, and fails when told to.
struct Sender {
  std::vector<Json> sent;
  bool fails = false;
  feedback::Sender function() {
    return [this](const Json& payload) {
      sent.push_back(payload);
      if (fails) throw olva::OsError("the site is not reachable");
    };
  }
};

bool is_true(const Json& record, const char* key) {
  return record.is_object() && record.value(key, Json()) == true;
}

void settings(const Folders& folders, const std::string& document) {
  const fs::path path = folders.feedback / "settings.json";
  write(path, document);
  const Json stored = feedback::read_json(path);
  Sender sender;
  const feedback::FeedbackClient client("0.3.5", folders.feedback, std::nullopt, std::nullopt,
                                        sender.function());
  check(client.available(), "settings read from a file could not be written back");
  check(feedback::valid_uuid(client.installer_id()) == client.installer_id(),
        "the installer id is not a canonical UUID");
  const Json id = stored.value("installer_id", Json());
  if (id.is_string()) {
    if (const auto uuid = olva::Uuid::parse(id.get<std::string>())) {
      check(client.installer_id() == uuid->str(), "a stored installer id was not kept");
    }
  }
  check(client.enabled() == is_true(stored, "enabled"), "statistics are not as the settings say");
  // What the client wrote is what the next start reads.
  const feedback::FeedbackClient again("0.3.5", folders.feedback, std::nullopt, std::nullopt,
                                       sender.function());
  check(again.installer_id() == client.installer_id() && again.enabled() == client.enabled() &&
            again.settings() == client.settings() &&
            again.consent_known() == client.consent_known(),
        "the settings do not read back as written");
  check(sender.sent.empty(), "reading the settings sent an event");
}

void outbox(const Folders& folders, const std::string& document, int condition) {
  const fs::path path = folders.feedback / "outbox" / EVENT_FILE;
  write(path, document);
  const Json record = feedback::read_json(path);
  const bool enabled = (condition & 1) != 0;
  Sender sender;
  sender.fails = (condition & 2) != 0;
  feedback::FeedbackClient client("0.3.5", folders.feedback, std::nullopt, enabled,
                                  sender.function());
  check(client.pending() == std::vector<fs::path>{path}, "the outbox does not list its event");
  client.flush();
  check(sender.sent.size() <= 1, "an event was sent twice");
  if (sender.sent.empty()) return;
  check(sender.sent.front() == record.at("payload"), "what was sent is not the event's payload");
  check(enabled || is_true(record, "explicit"), "an automatic event was sent without consent");
  check(fs::exists(path) == sender.fails, sender.fails ? "an event that failed to go was dropped"
                                                       : "a sent event stayed in the outbox");
}

void history(const Folders& folders, const std::string& document) {
  feedback::FeedbackClient client("0.3.5", folders.feedback, std::nullopt, false,
                                  [](const Json&) {});
  const fs::path path = client.history_path(folders.target);
  write(path, document);
  const Json record = feedback::read_json(path);
  const std::optional<Json> operation = client.unanswered(folders.target, PACKAGE_ID);
  if (!operation) return;
  check(operation->is_object() && !operation->empty() &&
            operation->value("package_id", Json()) == PACKAGE_ID && !is_true(record, "answered"),
        "the feedback question is offered for an operation it does not concern");
  const bool answered = client.answer(folders.target, *operation, "working");
  // The answer's event goes out on a thread of its own; the next input
  // lays the folder out again.
  check(client.wait_for_sender(std::chrono::seconds(5)), "the sender did not end");
  if (answered) {
    check(!client.unanswered(folders.target, PACKAGE_ID),
          "the feedback question is offered again after its answer");
  }
}

bool is_on(const Json& preference) {
  return preference.value("exists", false) && preference.value("type", Json()) == 4 &&
         preference.value("value", Json()) == 1;
}

void preference_backup(const Folders& folders, const std::string& document, int condition) {
  static const char* const REGISTRY[] = {
      R"({"HKEY_CURRENT_USER": {"view64": {"Software\\SolidWorks\\SOLIDWORKS 2024\\General": )"
      R"({"Use English language": ["REG_DWORD", 1]}}}})",
      R"({"HKEY_CURRENT_USER": {"view64": {"Software\\SolidWorks\\SOLIDWORKS 2024\\General": )"
      R"({"Use English language": ["REG_DWORD", 0]}}}})",
      R"({"HKEY_CURRENT_USER": {"view64": {"Software\\SolidWorks\\SOLIDWORKS 2024\\General": {}}}})",
  };
  write(folders.registry, REGISTRY[condition % 3]);
  const fs::path path = preferences::backup_path(PREFERENCE_TARGET, VERSION);
  write(path, document);

  const bool pending = preferences::pending_restore(PREFERENCE_TARGET, VERSION);
  const std::optional<Json> backup = olva::package_install::read_json(path);
  const Json before = *preferences::read_preference(VERSION);
  preferences::restore(PREFERENCE_TARGET, VERSION);

  check(!preferences::pending_restore(PREFERENCE_TARGET, VERSION), "a restored backup still waits");
  if (pending) {
    Json inactive = *backup;
    inactive["active"] = false;
    check(olva::package_install::read_json(path) == inactive,
          "the backup does not read back as marked inactive");
  }
  const Json after = *preferences::read_preference(VERSION);
  if (!pending || !is_on(before)) {
    check(after == before, "a restore changed a preference it had no reason to touch");
    return;
  }
  const Json& original = backup->at("original");
  if (original.at("exists") == false) {
    check(after == Json{{"exists", false}}, "a preference that did not exist was left in place");
  } else {
    check(after.at("type") == original.at("type") && after.at("value") == original.at("value"),
          "the preference put back is not the one recorded");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Folders folders;
  FuzzedDataProvider input(data, size);
  const int mode = input.ConsumeIntegralInRange<int>(0, 3);
  const int condition = input.ConsumeIntegralInRange<int>(0, 3);
  const std::string document = input.ConsumeRemainingBytesAsString();
  folders.reset();
  olva::fuzz::refuse_or_return([&] {
    switch (mode) {
      case 0:
        settings(folders, document);
        break;
      case 1:
        outbox(folders, document, condition);
        break;
      case 2:
        history(folders, document);
        break;
      default:
        preference_backup(folders, document, condition);
    }
  });
  return 0;
}
