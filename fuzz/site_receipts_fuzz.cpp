// Arbitrary answers of the site to a report upload and to a statistics
// event: an HTTP status taken from a table and an arbitrary body, served
// over loopback by cpp-httplib to the real senders, so the receipt is read
// exactly as it comes off the wire (read limit, decoding, checks).
//
// Input: the body, then from the end the status's index and the selector
// (0: the report receipt, 1: the statistics receipt). A report receipt
// must name the digest of the report sent, which depends on the archive
// this target writes; the body's "@sha256@" (in UTF-8 or UTF-16LE) stands
// for it.
#include <fuzzer/FuzzedDataProvider.h>
#include <httplib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/hashing.h"
#include "base/json.h"
#include "base/zip.h"
#include "desktop/desktop_feedback.h"
#include "desktop/desktop_reports.h"
#include "fuzz_support.h"

namespace reports = olva::desktop_reports;
namespace feedback = olva::desktop_feedback;

namespace {

using olva::Json;
using olva::fuzz::check;

const std::string EVENTS_PATH = "/api/v1/ririzivevi-devizedur/events";
const std::string EVENT_ID = "6f1c2a8e-3b4d-5e6f-8a9b-0c1d2e3f4a5b";
const std::string DIGEST_TOKEN = "@sha256@";
// Success, the statuses the senders name, and some they do not.
constexpr std::array<int, 12> STATUSES = {200, 201, 202, 204, 301, 400,
                                          404, 413, 422, 429, 500, 503};

// One server for the process; each input sets what it answers next.
class Site {
 public:
  Site() {
    // Curl would otherwise ask a proxy of the environment.
    setenv("NO_PROXY", "*", 1);
    setenv("no_proxy", "*", 1);
    // One request per connection, closed by the server: no idle
    // connections pile up over a long run.
    server_.set_keep_alive_max_count(1);
    const auto answer = [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard guard(lock_);
      response.status = status_;
      response.set_content(body_, "application/json");
    };
    server_.Post(reports::REPORT_PATH, answer);
    server_.Post(EVENTS_PATH, answer);
    port_ = server_.bind_to_any_port("127.0.0.1");
    check(port_ > 0, "the fake site cannot listen");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    reports::set_report_base_for_tests(base);
    feedback::set_event_url_for_tests(base + EVENTS_PATH);
  }
  ~Site() {
    server_.stop();
    thread_.join();
  }

  void answer(int status, std::string body) {
    std::lock_guard guard(lock_);
    status_ = status;
    body_ = std::move(body);
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex lock_;
  int status_ = 200;
  std::string body_;
};

// A small report as the diagnostic session writes one.
const reports::ReportSnapshot& snapshot() {
  static const reports::ReportSnapshot made = [] {
    const std::filesystem::path path = olva::fuzz::process_folder() / "report.zip";
    std::filesystem::remove(path);
    olva::zip::Writer writer(path);
    const olva::zip::Writer::Time time{};
    writer.add("summary.json",
               R"({"schema_version": 1, "product": "olva-ukr", "installer_version": "0.3.5"})",
               time);
    writer.add("session.jsonl", "{\"event\": \"start\"}\n", time);
    writer.finish();
    return reports::ReportSnapshot::read(path);
  }();
  return made;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// ASCII as UTF-16LE, for receipts sent in that encoding.
std::string utf16le(const std::string& ascii) {
  std::string wide;
  for (const char c : ascii) wide += {c, '\0'};
  return wide;
}

std::string with_digest(const std::string& body, const std::string& digest) {
  return replaced(replaced(body, DIGEST_TOKEN, digest), utf16le(DIGEST_TOKEN), utf16le(digest));
}

void report(Site& site, int status, const std::string& raw_body) {
  const reports::ReportSnapshot& sent = snapshot();
  const std::string body = with_digest(raw_body, sent.sha256());
  site.answer(status, body);
  std::string id;
  try {
    id = reports::send(sent);
  } catch (const olva::ReportSendError& error) {
    // The window shows every failure of a send as its message.
    olva::fuzz::note_refusal(error);
    return;
  } catch (const olva::Error& error) {
    olva::fuzz::finding(std::string("a report send failed with ") + error.kind_name() + ": " +
                        error.message());
  }
  check(status == 200 || status == 201, "a report receipt was taken from a refusal");
  const std::optional<olva::Uuid> uuid = olva::Uuid::parse(id);
  check(uuid && uuid->str() == id, "a report id is not a canonical UUID");
  // The receipt as read: the body up to the read limit, in any encoding.
  Json receipt;
  try {
    receipt = olva::json::parse(olva::json::decode_bytes(body.substr(0, reports::RECEIPT_LIMIT)));
  } catch (const olva::Error& error) {
    olva::fuzz::finding("an accepted report receipt does not read: " + error.message());
  }
  check(receipt.value("sha256", Json()) == sent.sha256(),
        "a report receipt was taken without the report's digest");
  const Json named = receipt.value("report_id", Json());
  check(named.is_string() && olva::Uuid::parse(named.get<std::string>()) == uuid,
        "the report id is not the receipt's");
}

void statistics(Site& site, int status, const std::string& body) {
  static const Json payload = {{"schema_version", 1},
                               {"event_id", EVENT_ID},
                               {"event_type", "operation.started"},
                               {"occurred_at_utc", "2026-01-15T10:00:00+00:00"},
                               {"app_version", "0.3.5"},
                               {"data", {{"action", "install"}}}};
  site.answer(status, body);
  olva::fuzz::refuse_or_return([&] {
    feedback::send_event(payload);
    check(status == 200 || status == 201 || status == 202,
          "a statistics receipt was taken from a refusal");
    const Json receipt = olva::json::parse(body.substr(0, feedback::RECEIPT_LIMIT));
    check(receipt.is_object() && receipt.value("event_id", Json()) == EVENT_ID,
          "a statistics receipt was taken without the event's id");
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Site site;
  FuzzedDataProvider input(data, size);
  const int mode = input.ConsumeIntegralInRange<int>(0, 1);
  const int status = STATUSES[input.ConsumeIntegralInRange<std::size_t>(0, STATUSES.size() - 1)];
  const std::string body = input.ConsumeRemainingBytesAsString();
  if (mode == 0) {
    report(site, status, body);
  } else {
    statistics(site, status, body);
  }
  return 0;
}
