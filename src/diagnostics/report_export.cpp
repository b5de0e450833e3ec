// The diagnostic report archive: a ZIP with a fixed allow-list of members,
// built only from the run's own sanitised record, so nothing but the log
// leaves the machine when the user sends it.
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "base/zip.h"
#include "diagnostics/desktop_diagnostics.h"
#include "platform/platform.h"

namespace olva::desktop_diagnostics {

const std::string CONTACT_URL = "https://" OLVA_SITE_HOST "/contact";

namespace {

const std::string& readme_text() {
  static const std::string text =
      "Це діагностичний звіт OLVA-ZUD. Надішліть ZIP розробнику через " + CONTACT_URL +
      ".\nУ звіті є версії, етапи операцій, помилки й технічні шляхи. Ім’я профілю Windows "
      "замінено на %USERPROFILE%.\n";
  return text;
}

// Lines joined by LF with a final LF: the layout of every ".jsonl" member.
std::string jsonl(const std::vector<Json>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += '\n';
    out += json::line(entries[i]);
  }
  out += '\n';
  return out;
}

// Splits at LF, CR LF or CR; a final line end starts no further line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t end = text.find_first_of("\r\n", begin);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(begin));
      break;
    }
    lines.push_back(text.substr(begin, end - begin));
    begin = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  return lines;
}

// A log file re-read and sanitised again line by line, or nothing when it
// is a link, too large, unreadable, not UTF-8 or holds a line that is not
// JSON. A report never carries a file it cannot vouch for, nor one from
// outside the log folder through a link.
std::optional<std::string> disk_copy(const fs::path& path, const Sanitizer& sanitizer) {
  try {
    const bool usable = os_call([&] {
      if (fs::is_symlink(fs::symlink_status(path))) return false;
      return fs::file_size(path) <= MAX_COPIED_LOG_BYTES;
    });
    if (!usable) return std::nullopt;
    const std::string bytes = files::read_prefix(path, MAX_COPIED_LOG_BYTES + 1);
    if (bytes.size() > MAX_COPIED_LOG_BYTES) return std::nullopt;
    if (!text::is_valid_utf8(bytes)) return std::nullopt;
    std::vector<Json> entries;
    for (std::string_view line : split_lines(bytes))
      entries.push_back(sanitizer.value(json::parse(line)));
    return jsonl(entries);
  } catch (const Error&) {
    return std::nullopt;
  }
}

Json summary(const Session& session, std::optional<bool> is_elevated) {
  Json out = Json::object();
  out["schema_version"] = 1;
  out["product"] = "olva-ukr";
  out["session_id"] = session.id();
  out["installer_version"] = session.version();
  out["parent_session"] = session.parent() ? Json(*session.parent()) : Json();
  out["elevated"] = is_elevated ? Json(*is_elevated) : Json();
  const std::optional<Json> last_error = session.last_error();
  out["last_error"] = last_error ? *last_error : Json();
  out["memory_events_dropped"] = session.dropped_events();
  return out;
}

// Reads every member back, checking its CRC-32.
void verify_archive(const fs::path& path) {
  try {
    zip::Reader reader(path);
    for (const zip::Member& member : reader.members()) reader.read(member);
  } catch (const DamagedArchiveError&) {
    throw OsError("Diagnostic ZIP verification failed").with_cause(std::current_exception());
  }
}

}  // namespace

fs::path Session::export_report(const fs::path& destination) {
  const fs::path folder = destination.parent_path();
  if (!folder.empty()) os_call([&] { fs::create_directories(folder); });
  const fs::path temporary = files::temporary_sibling(destination);

  record("report.export_requested");
  const std::optional<bool> is_elevated = elevated();
  try {
    try {
      // The lock keeps other threads' entries out until the archive is
      // closed, so it shows one moment of the ring and the disk log.
      std::lock_guard guard(lock_);
      zip::Writer writer(temporary);
      const TimePoint written = now();
      writer.add("summary.json",
                 json::pretty(summary(*this, is_elevated), {.final_line_end = false}), written);
      writer.add("session.jsonl", jsonl({events_.begin(), events_.end()}), written);
      if (log_) {
        const fs::path logs = log_->parent_path();
        std::vector<std::pair<std::string_view, fs::path>> copies = {
            {"session-disk.jsonl", *log_},
            {"session-previous.jsonl", logs / (id_ + ".previous.jsonl")},
        };
        if (parent_) copies.emplace_back("before-elevation.jsonl", logs / (*parent_ + ".jsonl"));
        for (const auto& [name, path] : copies) {
          if (const std::optional<std::string> copy = disk_copy(path, sanitizer_)) {
            writer.add(name, *copy, written);
          }
        }
      }
      writer.add("README-UK.txt", readme_text(), written);
      writer.finish();
    } catch (const OsError&) {
      throw;
    } catch (const DamagedArchiveError&) {
      // libarchive's own failures while writing are failures to write the
      // file all the same.
      throw OsError("Diagnostic ZIP could not be written").with_cause(std::current_exception());
    }
    verify_archive(temporary);
    files::replace(temporary, destination);
  } catch (...) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
  return destination;
}

fs::path Session::auto_report() {
  // The name depends only on the session, so every later report of the run
  // replaces the earlier one and holds the latest state.
  const std::string name = "OLVA-ZUD-report-" + id_ + ".zip";
  if (const std::optional<fs::path> own = log()) {
    try {
      return export_report(own->parent_path().parent_path() / "reports" / name);
    } catch (const OsError&) {
      // The temporary folder is tried next; its failure is the one reported.
    }
  }
  return export_report(platform::private_temporary_folder() / "reports" / name);
}

}  // namespace olva::desktop_diagnostics
