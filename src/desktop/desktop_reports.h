// Diagnostic reports on their way out: a report archive read back into an
// immutable, verified snapshot for the user to review, and the upload of
// exactly those bytes to the publisher's site with its receipt checked.
// (The archive itself is written by the diagnostic session.) Failures the
// user must understand are ReportSendErrors with Ukrainian messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace olva::desktop_reports {

namespace fs = std::filesystem;

extern const std::string REPORT_PATH;  // the endpoint's path on the site
extern const std::string REPORT_URL;
inline constexpr std::uint64_t MAX_REPORT_BYTES = 2097152;
inline constexpr std::uint64_t MAX_TEXT_BYTES = 16777216;
inline constexpr std::uint64_t RECEIPT_LIMIT = 8193;
inline constexpr int UPLOAD_TIMEOUT = 45;  // seconds, for connecting and for each read

// The messages of ReportSendError.
extern const std::string TOO_LARGE_TO_VIEW;
extern const std::string BAD_CONTENTS;
extern const std::string UNSUPPORTED_FORMAT;
extern const std::string TOO_LARGE_TO_SEND;
extern const std::string NOT_CONFIRMED;
extern const std::string CHECKSUM_MISMATCH;
extern const std::string RATE_LIMITED;
extern const std::string SIZE_REJECTED;
extern const std::string FORMAT_REJECTED;
extern const std::string NO_CONNECTION;
extern const std::string BAD_ANSWER;
// "Сайт тимчасово не прийняв звіт (HTTP {code}). Спробуйте пізніше."
std::string temporarily_refused(long status);

// The endpoint that send() posts to: REPORT_URL, or the report path on the
// base address set by a test.
std::string report_url();
// Test seam: "scheme://host:port" of a fake site; empty restores REPORT_URL.
void set_report_base_for_tests(std::string base);

// A report archive exactly as read from disk and checked: only the allowed
// members, each once, strict UTF-8, a summary of a format this program
// knows. Never changes once made, so what is sent is what was shown.
class ReportSnapshot {
 public:
  using Files = std::vector<std::pair<std::string, std::string>>;  // name, text

  // Throws ReportSendError for a file too large to view, members outside the
  // allow-list (or repeated, missing, or declaring too many bytes in all)
  // and a summary of another product or schema. A file that cannot be read
  // is an OsError, bytes that are not a sound ZIP archive a
  // DamagedArchiveError, a member that is not UTF-8 a DecodingError, a
  // summary that is not JSON a ValidationError, a summary that is not an
  // object a TypeError, and one without installer_version a MissingKeyError.
  // An installer_version that is not a text (TypeError) or holds control
  // characters (ValidationError) is refused too: it becomes a header line.
  static ReportSnapshot read(const fs::path& path);

  const std::string& data() const { return data_; }
  const std::string& sha256() const { return sha256_; }
  const Files& files() const { return files_; }
  const std::string& version() const { return version_; }

 private:
  ReportSnapshot(std::string data, std::string sha256, Files files, std::string version)
      : data_(std::move(data)),
        sha256_(std::move(sha256)),
        files_(std::move(files)),
        version_(std::move(version)) {}

  std::string data_;
  std::string sha256_;
  Files files_;
  std::string version_;
};

// Posts the snapshot's archive to report_url() as multipart form data and
// returns the report id of the site's receipt in canonical UUID form. Every
// failure is a ReportSendError (with the underlying error as its cause when
// there is one); nothing is sent when the archive exceeds MAX_REPORT_BYTES.
// Blocks for the whole exchange: run it on a thread of its own.
std::string send(const ReportSnapshot& snapshot);

}  // namespace olva::desktop_reports
