/*
 * Reads a report ZIP into an unchanging snapshot and uploads exactly those bytes. Reading loads
 * the file once, checks the member list before decompressing, takes the texts and the version from
 * the same bytes and hashes them. Sending wraps the bytes in a multipart form, posts them and
 * accepts the answer only if it holds a report id and the snapshot's own checksum. Errors of the
 * exchange are turned into messages for the user, with the underlying error kept as the cause. The
 * only changeable shared state is the test base address, guarded by a mutex.
 */
#include "desktop/desktop_reports.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "base/files.h"
#include "base/hashing.h"
#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "base/zip.h"
#include "diagnostics/desktop_diagnostics.h"

namespace olva::desktop_reports {
namespace {

// Guards base_for_tests, since an upload may run on a thread of its own; report_url returns a copy
// made under the lock.
std::mutex base_lock;
std::string base_for_tests;

const std::string SUMMARY = "summary.json";
const std::string SESSION = "session.jsonl";
const std::string PRODUCT = "olva-ukr";

// Names are compared exactly, so a listed name in another case or with a folder in front does not
// match.
bool allowed_name(const std::string& name) {
  const auto& allowed = desktop_diagnostics::REPORT_FILES;
  return std::find(allowed.begin(), allowed.end(), name) != allowed.end();
}

// Refuses a member list that a report cannot have, before any member is
// decompressed: the declared sizes bound what reading them may produce.
void check_members(const std::vector<zip::Member>& members) {
  std::set<std::string> seen;
  std::uint64_t total = 0;
  for (const zip::Member& member : members) {
    // The insert fails for a name already seen, so a second summary.json is refused and there is
    // no doubt which one counts.
    if (!allowed_name(member.name) || !seen.insert(member.name).second) {
      throw ReportSendError(BAD_CONTENTS);
    }
    // Each size is capped just above the limit so that the sum cannot wrap around. A declared size
    // of 2^64 - 1 counts as 16777217 and is refused, while a total of exactly 16777216 passes.
    total += std::min<std::uint64_t>(member.size, MAX_TEXT_BYTES + 1);
    if (total > MAX_TEXT_BYTES) throw ReportSendError(BAD_CONTENTS);
  }
  if (!seen.contains(SUMMARY) || !seen.contains(SESSION)) throw ReportSendError(BAD_CONTENTS);
}

// The report's version, which goes into the User-Agent header; a line break
// or another control character there would forge further header lines.
std::string version_of(const Json& summary) {
  if (!summary.is_object()) throw TypeError("Report summary is not a JSON object");
  const auto found = summary.find("installer_version");
  if (found == summary.end()) throw MissingKeyError("installer_version");
  if (!found->is_string()) throw TypeError("Report summary installer_version is not a text");
  const std::string version = found->get<std::string>();
  if (std::any_of(version.begin(), version.end(), [](char c) {
        // Where char is signed, the bytes of a Cyrillic letter are negative and would pass for
        // control characters without this cast.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
      })) {
    throw ValidationError("Report summary installer_version holds control characters");
  }
  return version;
}

// Expects an object, which the caller checks. The schema is compared as a number, so 1.0 is
// accepted and the text "1" is not.
bool supported(const Json& summary) {
  const auto product = summary.find("product");
  const auto schema = summary.find("schema_version");
  return product != summary.end() && product->is_string() &&
         product->get<std::string>() == PRODUCT && schema != summary.end() && schema->is_number() &&
         *schema == 1;
}

const std::string CRLF = "\r\n";

std::string multipart_body(const std::string& boundary, std::string_view data) {
  std::string body;
  // The framing around the data stays below 256 bytes with the boundary upload_request makes, so
  // the body is allocated once.
  body.reserve(data.size() + 256);
  body += "--" + boundary + CRLF;
  body += "Content-Disposition: form-data; name=\"report\"; filename=\"report.zip\"" + CRLF;
  body += "Content-Type: application/zip" + CRLF;
  // The empty line ends the part's headers; everything after it is archive data.
  body += CRLF;
  body += data;
  // The line break in front belongs to the closing delimiter and not to the data, so the receiver
  // can hash the archive without extra bytes.
  body += CRLF + "--" + boundary + "--" + CRLF;
  return body;
}

http::Request upload_request(const ReportSnapshot& snapshot) {
  // The archive is not searched for the boundary; a new random one for each request makes a match
  // inside the data practically impossible. The header and the body must carry the same text.
  const std::string boundary = "OLVAUKR" + Uuid::v4().hex();
  http::Request request;
  request.method = "POST";
  request.url = report_url();
  request.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary},
                     {"Accept", "application/json"},
                     {"User-Agent", "OLVA-ZUD/" + snapshot.version()}};
  request.body = multipart_body(boundary, snapshot.data());
  request.connect_timeout = std::chrono::seconds(UPLOAD_TIMEOUT);
  request.read_timeout = std::chrono::seconds(UPLOAD_TIMEOUT);
  request.read_limit = RECEIPT_LIMIT;
  request.redirects = std::make_shared<http::NoRedirect>();
  return request;
}

// The receipt's report id in canonical form; BAD_ANSWER when the body is not
// a JSON object with a UUID text as its report_id.
std::string receipt_id(const std::string& body, Json& receipt) {
  try {
    // The parsed receipt goes back to send through the reference, because the checksum in it is
    // compared there.
    receipt = json::parse(json::decode_bytes(body));
  } catch (const ValidationError&) {
    throw ReportSendError(BAD_ANSWER).with_cause(std::current_exception());
  }
  if (!receipt.is_object()) throw ReportSendError(BAD_ANSWER);
  const auto id = receipt.find("report_id");
  if (id == receipt.end() || !id->is_string()) throw ReportSendError(BAD_ANSWER);
  const std::optional<Uuid> uuid = Uuid::parse(id->get<std::string>());
  if (!uuid) throw ReportSendError(BAD_ANSWER);
  // Returns the id as the parsed UUID spells it, whatever spelling the site used.
  return uuid->str();
}

// The three listed statuses have messages of their own; any other, such as 503, is shown to the
// user by its number.
std::string message_for_status(long status) {
  switch (status) {
    case 429:
      return RATE_LIMITED;
    case 413:
      return SIZE_REJECTED;
    case 422:
      return FORMAT_REJECTED;
    default:
      return temporarily_refused(status);
  }
}

}  // namespace

const std::string REPORT_PATH = "/api/v1/ririzivevi-devizedur/reports";
// Must stay below REPORT_PATH: constants in one source file are initialized in the order they are
// defined, and this one is built from the path.
const std::string REPORT_URL = std::string("https://") + OLVA_SITE_HOST + REPORT_PATH;
const std::string TOO_LARGE_TO_VIEW =
    "Звіт завеликий для вбудованого перегляду. Відкрийте локальний ZIP у текстовому редакторі.";
const std::string BAD_CONTENTS = "Не вдалося перевірити склад діагностичного звіту.";
const std::string UNSUPPORTED_FORMAT = "Непідтримуваний формат звіту.";
// The text names the limit of 2 MiB, so it must change together with MAX_REPORT_BYTES.
const std::string TOO_LARGE_TO_SEND =
    "Звіт перевищує ліміт надсилання 2 МіБ. Збережіть ZIP і передайте розробнику через контакт "
    "на сайті.";
const std::string NOT_CONFIRMED = "Сайт не підтвердив отримання звіту. Спробуйте пізніше.";
const std::string CHECKSUM_MISMATCH =
    "Контрольна сума отриманого звіту не збігається. Спробуйте надіслати ще раз.";
const std::string RATE_LIMITED = "Досягнуто ліміту надсилання. Спробуйте пізніше.";
const std::string SIZE_REJECTED =
    "Сайт відхилив розмір звіту. Збережіть ZIP і передайте розробнику.";
const std::string FORMAT_REJECTED =
    "Сайт не прийняв формат звіту. Збережіть ZIP і передайте розробнику.";
const std::string NO_CONNECTION =
    "Не вдалося зв’язатися із сайтом. Звіт збережено локально; повторіть надсилання, коли "
    "з’явиться зв’язок.";
const std::string BAD_ANSWER =
    "Сайт повернув незрозумілу відповідь. Звіт збережено; можна повторити надсилання.";

std::string temporarily_refused(long status) {
  return "Сайт тимчасово не прийняв звіт (HTTP " + std::to_string(status) + "). Спробуйте пізніше.";
}

std::string report_url() {
  std::lock_guard guard(base_lock);
  return base_for_tests.empty() ? REPORT_URL : base_for_tests + REPORT_PATH;
}

void set_report_base_for_tests(std::string base) {
  std::lock_guard guard(base_lock);
  base_for_tests = std::move(base);
}

ReportSnapshot ReportSnapshot::read(const fs::path& path) {
  // One byte more than the limit is requested: a file of exactly 16777216 bytes is accepted, and a
  // longer one is recognized without loading the rest.
  std::string data = files::read_prefix(path, MAX_TEXT_BYTES + 1);
  if (data.size() > MAX_TEXT_BYTES) throw ReportSendError(TOO_LARGE_TO_VIEW);

  // The members come from exactly the bytes that are hashed and sent,
  // whatever happens to the file meanwhile, and no copy of the report is
  // written anywhere to read them.
  Files files;
  {
    // The inner block ends the reader's life before the bytes it was opened on are moved into the
    // snapshot.
    zip::Reader archive = zip::Reader::in_memory(data);
    check_members(archive.members());
    for (const zip::Member& member : archive.members()) {
      std::string text = archive.read(member);
      if (!olva::text::is_valid_utf8(text)) {
        throw DecodingError("Report member " + member.name + " is not valid UTF-8");
      }
      files.emplace_back(member.name, std::move(text));
    }
  }

  // The result needs no test against the end, because check_members has already refused an archive
  // without a summary.
  const auto summary_file = std::find_if(files.begin(), files.end(),
                                         [](const auto& file) { return file.first == SUMMARY; });
  const Json summary = json::parse(summary_file->second);
  // A summary that is not an object skips this check so that version_of can report it as a
  // TypeError. For an object, an unknown format is reported before a missing version.
  if (summary.is_object() && !supported(summary)) throw ReportSendError(UNSUPPORTED_FORMAT);
  std::string version = version_of(summary);
  // The hash has to be taken before the next line moves the data away.
  std::string checksum = sha256_hex(data);
  return ReportSnapshot(std::move(data), std::move(checksum), std::move(files), std::move(version));
}

std::string send(const ReportSnapshot& snapshot) {
  // Viewing allows 16 MiB and sending only 2 MiB, so a 3 MiB archive can be shown to the user and
  // is still refused here before any connection is made.
  if (snapshot.data().size() > MAX_REPORT_BYTES) throw ReportSendError(TOO_LARGE_TO_SEND);
  std::string report_id;
  Json receipt;
  try {
    const http::Response response = http::fetch(upload_request(snapshot));
    // Any other status that fetch returns without throwing, such as 202, does not count as a
    // confirmation.
    if (response.head.status != 200 && response.head.status != 201) {
      throw ReportSendError(NOT_CONFIRMED);
    }
    report_id = receipt_id(response.body, receipt);
  } catch (const ReportSendError&) {
    // Messages chosen inside the try pass through unchanged; the clauses below give one to errors
    // that have none yet.
    throw;
  } catch (const http::HttpStatusError& error) {
    throw ReportSendError(message_for_status(error.status())).with_cause(std::current_exception());
  } catch (const OsError&) {
    // Whatever else broke the exchange: the network, TLS, a time-out, an
    // answer that is not HTTP or ends early.
    throw ReportSendError(NO_CONNECTION).with_cause(std::current_exception());
  }
  // The id is returned only when the site reports the same hash as the snapshot. The texts are
  // compared exactly, so the same hash with its letters in another case counts as a mismatch.
  const auto checksum = receipt.find("sha256");
  if (checksum == receipt.end() || !checksum->is_string() ||
      checksum->get<std::string>() != snapshot.sha256()) {
    throw ReportSendError(CHECKSUM_MISMATCH);
  }
  return report_id;
}

}  // namespace olva::desktop_reports
