/*
 * Follows a diagnostic report from a ZIP archive on disk to a confirmed upload.
 * ReportSnapshot::read judges the file size, the members, their text and the summary, then keeps
 * the exact bytes in memory; send posts those bytes and returns the report id only if the receipt
 * repeats their SHA-256. The reading tests spoil one aspect of an acceptable archive at a time and
 * check that no temporary files remain. The sending tests use a raw server, which shows the
 * request byte for byte and can answer with nonsense, and a TLS server, which parses the form. The
 * site address is shared state, so ReportBase sets it for one scope and resets it afterwards.
 */
#include "desktop/desktop_reports.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/hashing.h"
#include "base/http.h"
#include "base/json.h"
#include "base/zip.h"
#include "support/expect_error.h"
#include "support/fake_report_site.h"
#include "support/fake_site.h"
#include "support/pack_builder.h"
#include "support/scoped_environment.h"
#include "support/temp_folder.h"

namespace olva::desktop_reports {
namespace {

namespace fs = std::filesystem;
using test::ZipMember;

const std::string README =
    "Це діагностичний звіт OLVA-ZUD. Надішліть ZIP розробнику через "
    "https://olva-zud.example/contact.\n";
const std::string SESSION_LINE =
    "{\"ts\": \"2025-01-31T09:15:02.123456+00:00\", \"event\": \"session.started\"}\n";

// A summary that read accepts. Tests take a copy and change one field, so that a refusal can be
// traced to that field.
Json summary() {
  return Json{{"schema_version", 1},
              {"product", "olva-ukr"},
              {"session_id", "20250131T091502Z-0a1b2c3d"},
              {"installer_version", "0.3.5"},
              {"parent_session", nullptr},
              {"elevated", false},
              {"last_error", nullptr},
              {"memory_events_dropped", 0}};
}

std::string summary_text(const Json& value = summary()) {
  return json::pretty(value, {.final_line_end = false});
}

// The order is relied upon: the cases below reach the summary, the session and the readme as
// elements 0, 1 and 2.
std::vector<ZipMember> members(const std::string& summary_bytes = summary_text()) {
  return {
      {"summary.json", summary_bytes}, {"session.jsonl", SESSION_LINE}, {"README-UK.txt", README}};
}

// The kind and message of what `work` threw; "none" when nothing was.
std::pair<std::string, std::string> failure_of(const std::function<void()>& work) {
  try {
    // Only the project's own Error is turned into text; an exception of another family escapes and
    // fails the test.
    work();
  } catch (const Error& error) {
    return {error.kind_name(), error.message()};
  }
  return {"none", ""};
}

std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) {
    names.push_back(item.path().filename().string());
  }
  return names;
}

class ReadSnapshot : public ::testing::Test {
 protected:
  test::TempFolder folder;
  // Reading a report writes nothing: a copy would show up here.
  test::TempFolder temporary;
  // Declared after temporary because it needs that folder's path. TMPDIR is where POSIX programs
  // look for the temporary folder.
  test::ScopedEnvironment environment{{{"TMPDIR", temporary.path().string()}}};

  fs::path write(const std::vector<ZipMember>& content, const std::string& name = "report.zip") {
    const fs::path path = folder / name;
    test::write_zip(path, content);
    return path;
  }
};

TEST_F(ReadSnapshot, RefusesArchivesThatAreNoReport) {
  Json other_product = summary();
  other_product["product"] = "olva-zud";
  Json schema_2 = summary();
  schema_2["schema_version"] = 2;
  Json schema_text = summary();
  schema_text["schema_version"] = "1";
  Json schema_flag = summary();
  // A loose numeric read would turn true into 1, just as it might accept the text "1" above; the
  // schema number has to be a real number.
  schema_flag["schema_version"] = true;
  Json no_product = summary();
  no_product.erase("product");
  Json no_version = summary();
  no_version.erase("installer_version");
  Json forged_version = summary();
  // The version ends up in the User-Agent header, where a line end would begin a header of its
  // own, so read has to reject it.
  forged_version["installer_version"] = "0.3.5\r\nX-Injected: 1";

  // Takes the members by value, so each case alters its own copy.
  auto with = [](std::vector<ZipMember> content, auto change) {
    change(content);
    return content;
  };
  const std::string bad_contents = BAD_CONTENTS;
  const std::string unsupported = UNSUPPORTED_FORMAT;
  struct Case {
    std::string label;
    std::vector<ZipMember> content;
    std::string kind;
    std::string message;  // empty: any message
  };
  // The expected kinds also show where a report fails: unsuitable members give bad_contents,
  // broken text a DecodingError, and a readable summary with the wrong schema or product gives
  // unsupported. In the text cases, C3 must be followed by a continuation byte and 28 is none,
  // while ED A0 80 would encode the surrogate U+D800, which UTF-8 forbids.
  const std::vector<Case> cases{
      {"extra member",
       with(members(),
            [](auto& m) {
              m.push_back({"notes.txt", "hi"});
            }),
       "ReportSendError", bad_contents},
      {"allowed name in other case",
       with(members(),
            [](auto& m) {
              // The lower-case spelling of this name is allowed, so the refusal shows that names
              // are compared letter for letter.
              m.push_back({"Session-disk.jsonl", SESSION_LINE});
            }),
       "ReportSendError", bad_contents},
      {"folder entry", with(members(), [](auto& m) { m.push_back({"session-disk.jsonl/"}); }),
       "ReportSendError", bad_contents},
      {"summary twice",
       with(members(),
            [](auto& m) {
              // ZIP permits two members with one name, and readers may then disagree on which one
              // counts.
              m.push_back({"summary.json", summary_text()});
            }),
       "ReportSendError", bad_contents},
      {"no summary", with(members(), [](auto& m) { m.erase(m.begin()); }), "ReportSendError",
       bad_contents},
      {"no session", with(members(), [](auto& m) { m.erase(m.begin() + 1); }), "ReportSendError",
       bad_contents},
      // The declared size is a lie that decompression would expose as a
      // damaged member: the refusal shows that sizes are judged first.
      {"declared sizes over the limit",
       with(members(),
            [](auto& m) { m[1].declared_size = static_cast<std::uint32_t>(MAX_TEXT_BYTES); }),
       "ReportSendError", bad_contents},
      // Each member is below the limit, together they are not; deflate makes
      // the archive itself tiny.
      {"members together over the limit",
       with(members(),
            [](auto& m) {
              // Makes the total exactly one byte too large: with 200 and 100 bytes in the other
              // two members, this one gets the limit minus 299.
              m[1].data =
                  std::string(MAX_TEXT_BYTES - m[0].data.size() - m[2].data.size() + 1, '\n');
            }),
       "ReportSendError", bad_contents},
      {"invalid UTF-8", with(members(), [](auto& m) { m[1].data = "{\"a\": \"\xC3\x28\"}\n"; }),
       "DecodingError", ""},
      {"UTF-8 encoded surrogate", with(members(), [](auto& m) { m[2].data = "\xED\xA0\x80"; }),
       "DecodingError", ""},
      {"bad CRC", with(members(), [](auto& m) { m[1].bad_crc = true; }), "DamagedArchiveError", ""},
      {"summary not JSON", members("{\"schema_version\": 1,"), "ValidationError", ""},
      {"other product", members(summary_text(other_product)), "ReportSendError", unsupported},
      {"schema 2", members(summary_text(schema_2)), "ReportSendError", unsupported},
      {"schema as text", members(summary_text(schema_text)), "ReportSendError", unsupported},
      {"schema as true", members(summary_text(schema_flag)), "ReportSendError", unsupported},
      {"no product", members(summary_text(no_product)), "ReportSendError", unsupported},
      {"summary a list", members("[1]"), "TypeError", ""},
      {"no installer_version", members(summary_text(no_version)), "MissingKeyError", ""},
      {"header forged through the version", members(summary_text(forged_version)),
       "ValidationError", ""},
  };
  for (const Case& c : cases) {
    const fs::path path = write(c.content);
    const auto [kind, message] = failure_of([&] { ReportSnapshot::read(path); });
    EXPECT_EQ(kind, c.kind) << c.label << ": " << message;
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message) << c.label;
    }
    // The next case writes to the same path.
    fs::remove(path);
  }
  // Checked after all the cases, so a refusal halfway through a read must leave no temporary file
  // either.
  EXPECT_TRUE(leftovers(temporary.path()).empty());
}

TEST_F(ReadSnapshot, FileSizeIsJudgedBeforeAnythingElse) {
  const fs::path large = folder / "large.zip";
  // This content is no archive at all, so getting the size message instead of a damage error
  // proves that the size is looked at first.
  files::write_new_durable(large, std::string(MAX_TEXT_BYTES + 1, 'x'));
  EXPECT_TRUE(
      test::fails_with<ReportSendError>([&] { ReportSnapshot::read(large); }, TOO_LARGE_TO_VIEW));

  // One byte less is read, and then found not to be a ZIP archive.
  const fs::path limit = folder / "limit.zip";
  files::write_new_durable(limit, std::string(MAX_TEXT_BYTES, 'x'));
  EXPECT_EQ(failure_of([&] { ReportSnapshot::read(limit); }).first, "DamagedArchiveError");

  // A file that cannot be opened keeps its system error and is not reported as a bad archive.
  EXPECT_EQ(failure_of([&] { ReportSnapshot::read(folder / "missing.zip"); }).first, "OsError");
  EXPECT_TRUE(leftovers(temporary.path()).empty());
}

TEST_F(ReadSnapshot, KeepsTheExactBytesAndEveryMemberInArchiveOrder) {
  // Text outside ASCII has to pass unchanged, both in the version that is read out and in the
  // member itself.
  Json value = summary();
  value["installer_version"] = "0.3.5-тест";
  value["last_error"] = Json{{"message", "Файл «sldresu.dll» зайнятий"}};
  const fs::path path = folder / "OLVA-ZUD-report-x.zip";
  {
    // The inner scope destroys the writer before the file is read back.
    zip::Writer writer(path);
    const auto now = std::chrono::system_clock::now();
    writer.add("summary.json", summary_text(value), now);
    writer.add("session.jsonl", SESSION_LINE, now);
    // An empty member and one holding a lone line end are both acceptable. These two also stand
    // out of alphabetical order, so sorting the members would break the comparison below.
    writer.add("session-disk.jsonl", "", now);
    writer.add("before-elevation.jsonl", "\n", now);
    writer.add("README-UK.txt", README, now);
    writer.finish();
  }
  const std::string bytes = files::read_bytes(path);

  const ReportSnapshot snapshot = ReportSnapshot::read(path);
  EXPECT_EQ(snapshot.data(), bytes);
  EXPECT_EQ(snapshot.sha256(), sha256_hex(bytes));
  EXPECT_EQ(snapshot.version(), "0.3.5-тест");
  const ReportSnapshot::Files expected{{"summary.json", summary_text(value)},
                                       {"session.jsonl", SESSION_LINE},
                                       {"session-disk.jsonl", ""},
                                       {"before-elevation.jsonl", "\n"},
                                       {"README-UK.txt", README}};
  EXPECT_EQ(snapshot.files(), expected);

  // The snapshot does not follow the file once it is read.
  fs::remove(path);
  // A different report now sits at the same path, which would show up if the snapshot went back to
  // the disk.
  test::write_zip(path, members());
  EXPECT_EQ(snapshot.data(), bytes);
  EXPECT_TRUE(leftovers(temporary.path()).empty());
}

// ---- send ---------------------------------------------------------------

const std::string ID = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";

// The confirmation send looks for: an id together with the checksum of the archive that the site
// received.
std::string receipt(const std::string& id, const std::string& sha256) {
  return json::line(Json{{"report_id", id}, {"sha256", sha256}, {"status", "received"}});
}

// Points send() at a test site for one test.
class ReportBase {
 public:
  // The address is global, so two of these must not be alive at once: the first to end would reset
  // it for the other.
  explicit ReportBase(const std::string& base) { set_report_base_for_tests(base); }
  // Being a destructor, this also runs when a failed ASSERT leaves the test early.
  ~ReportBase() { set_report_base_for_tests(""); }
};

class Send : public ::testing::Test {
 protected:
  test::TempFolder folder;

  ReportSnapshot snapshot(const std::vector<ZipMember>& content = members()) {
    // The random part lets one test make several reports in the same folder without a clash.
    const fs::path path = folder / ("report-" + Uuid::v4().hex() + ".zip");
    test::write_zip(path, content);
    return ReportSnapshot::read(path);
  }

  // A report of exactly `size` bytes: stored members, session.jsonl padded.
  ReportSnapshot snapshot_of_size(std::size_t size) {
    std::vector<ZipMember> content = members();
    // Method 0 stores data uncompressed, so each byte added to a member makes the archive exactly
    // one byte longer.
    for (ZipMember& member : content) member.method = 0;
    const std::size_t base = test::zip_bytes(content).size();
    // For a base of 1,000 bytes and a wanted size of 5,000, this adds 4,000 line ends. The size
    // must not be below the base, since the unsigned subtraction would wrap round.
    content[1].data += std::string(size - base, '\n');
    const ReportSnapshot made = snapshot(content);
    EXPECT_EQ(made.data().size(), size);
    return made;
  }
};

TEST_F(Send, PostsTheReviewedBytesAsOneMultipartPart) {
  const ReportSnapshot report = snapshot();
  // The raw site sends a fixed text, so the receipt has to be prepared from the report's own
  // checksum.
  test::RawSite site(test::http_answer("201 Created", receipt(ID, report.sha256())));
  const ReportBase base(site.url());

  EXPECT_EQ(send(report), ID);

  const std::vector<std::string> requests = site.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& raw = requests[0];
  const std::size_t head_end = raw.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  // Keeps the line end of the last header, so the searches below, which expect one on both sides,
  // can match that header too. The body starts after the blank line, four bytes on.
  const std::string head = raw.substr(0, head_end + 2);
  const std::string body = raw.substr(head_end + 4);

  EXPECT_TRUE(head.starts_with("POST /api/v1/ririzivevi-devizedur/reports HTTP/1.1\r\n")) << head;
  std::smatch boundary;
  // An ASSERT, because the expected body below is built from the captured boundary.
  ASSERT_TRUE(std::regex_search(
      head, boundary,
      std::regex("\r\nContent-Type: multipart/form-data; boundary=(OLVAUKR[0-9a-f]{32})\r\n")))
      << head;
  EXPECT_NE(head.find("\r\nAccept: application/json\r\n"), std::string::npos) << head;
  // The number is the installer_version from summary().
  EXPECT_NE(head.find("\r\nUser-Agent: OLVA-ZUD/0.3.5\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
            std::string::npos)
      << head;
  // The length is announced up front, so the body must not be sent in chunks as well.
  EXPECT_EQ(head.find("chunked"), std::string::npos) << head;

  const std::string b = boundary[1];
  // The file name sent is always report.zip, although the file on disk has a random name, so
  // nothing of the local name leaves the machine. The archive bytes stand unencoded between the
  // delimiters.
  const std::string expected = "--" + b +
                               "\r\n"
                               "Content-Disposition: form-data; name=\"report\"; "
                               "filename=\"report.zip\"\r\n"
                               "Content-Type: application/zip\r\n"
                               "\r\n" +
                               report.data() + "\r\n--" + b + "--\r\n";
  EXPECT_EQ(body, expected);

  // Every upload has a boundary of its own.
  EXPECT_EQ(send(report), ID);
  ASSERT_EQ(site.requests().size(), 2u);
  // Looks for the first boundary in the second request; finding it would mean that the boundary is
  // reused.
  EXPECT_EQ(site.requests()[1].find(b), std::string::npos);
}

TEST_F(Send, UploadsUpToTwoMebibytesAndRefusesMoreWithoutConnecting) {
  const ReportSnapshot largest = snapshot_of_size(MAX_REPORT_BYTES);
  // One byte over can still be read, as this line shows: the limit for viewing is separate from
  // the limit for sending.
  const ReportSnapshot over = snapshot_of_size(MAX_REPORT_BYTES + 1);
  test::RawSite site(test::http_answer("201 Created", receipt(ID, largest.sha256())));
  const ReportBase base(site.url());

  EXPECT_TRUE(test::fails_with<ReportSendError>([&] { send(over); }, TOO_LARGE_TO_SEND));
  // Has to come before the successful upload, which would put a request in the list.
  EXPECT_TRUE(site.requests().empty());

  EXPECT_EQ(send(largest), ID);
  ASSERT_EQ(site.requests().size(), 1u);
  EXPECT_NE(site.requests()[0].find(largest.data()), std::string::npos);
}

// What the site answers, given the SHA-256 of the archive part it received.
using Answer = std::function<void(const std::string& sha256, httplib::Response&)>;

// Both arguments are captured by value, because the returned function is called after this one has
// ended.
Answer answer(int status, std::function<std::string(const std::string&)> body) {
  return [status, body](const std::string& sha256, httplib::Response& response) {
    response.status = status;
    response.set_content(body(sha256), "application/json");
  };
}
// For answers that do not depend on the upload. The overloads do not clash: a string literal is
// not callable, and a lambda does not convert to a string.
Answer answer(int status, const std::string& body = "{}") {
  return answer(status, [body](const std::string&) { return body; });
}

TEST_F(Send, MapsEveryAnswerOfTheSiteToItsOutcome) {
  test::FakeSite site;
  // Makes the test site's own authority the trusted one, and unsets the other variable so that a
  // bundle configured on the machine cannot interfere.
  test::ScopedEnvironment environment{
      {{"SSL_CERT_FILE", site.ca_file().string()}, {"CURL_CA_BUNDLE", std::nullopt}}};
  const ReportBase base(site.https_url());
  const ReportSnapshot report = snapshot();

  // Holds the same digits as ID. The cases expect ID back, so send must bring each accepted
  // spelling to lower case with hyphens.
  const std::string upper_id = "1B4E28BA2FA141D2883F0016D3CCA427";
  auto with_id = [](std::string id) {
    return [id](const std::string& sha256) { return receipt(id, sha256); };
  };
  auto utf16_receipt = [](const std::string& sha256) {
    // The content type names no encoding, so the receipt can only be understood if the encoding is
    // found from the bytes.
    return test::utf16_bytes(receipt(ID, sha256), false, true);
  };
  // Valid JSON within the first 8193 bytes: what follows is never read.
  auto padded = [](const std::string& sha256) {
    // The spaces alone fill the limit, which pushes the garbage beyond it. Reading on would turn
    // this accepted receipt into BAD_ANSWER.
    return receipt(ID, sha256) + std::string(RECEIPT_LIMIT, ' ') + "garbage";
  };
  // The limit cuts the JSON text itself.
  auto cut = [](const std::string& sha256) {
    // The note is as long as the limit, so the JSON text breaks off before it is complete and
    // cannot be parsed.
    return json::line(
        Json{{"note", std::string(RECEIPT_LIMIT, 'n')}, {"report_id", ID}, {"sha256", sha256}});
  };
  auto checksum = [](std::string value) {
    return [value](const std::string&) { return receipt(ID, value); };
  };
  auto upper_sha = [](const std::string& sha256) {
    std::string upper = sha256;
    // toupper is undefined for negative values, which a plain char can have, hence the detour
    // through unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return receipt(ID, upper);
  };

  struct Case {
    std::string label;
    Answer answer;
    std::string result;          // the report id, or else
    std::string message;         // the ReportSendError's message
    // Set for answers whose status is itself an error. 202 and 204 are success codes, so those
    // cases fail without such a cause.
    std::optional<long> status;  // the HTTP error status of its cause
  };
  // The order of judgement shows in the pairs: 202 fails even with a perfect receipt, since only
  // 200 and 201 confirm. A numeric report_id without a checksum gives BAD_ANSWER, so the id is
  // judged before the checksum.
  const std::vector<Case> cases{
      {"201 receipt", answer(201, with_id(ID)), ID, "", {}},
      {"200 receipt", answer(200, with_id(ID)), ID, "", {}},
      {"upper-case id without hyphens", answer(201, with_id(upper_id)), ID, "", {}},
      {"id in braces", answer(201, with_id("{" + ID + "}")), ID, "", {}},
      {"id as URN", answer(201, with_id("urn:uuid:" + ID)), ID, "", {}},
      {"UTF-16 receipt", answer(201, utf16_receipt), ID, "", {}},
      {"long body after the receipt", answer(201, padded), ID, "", {}},
      {"202", answer(202, with_id(ID)), "", NOT_CONFIRMED, {}},
      {"204", answer(204, ""), "", NOT_CONFIRMED, {}},
      {"413", answer(413), "", SIZE_REJECTED, 413},
      {"422", answer(422), "", FORMAT_REJECTED, 422},
      {"429", answer(429), "", RATE_LIMITED, 429},
      {"500", answer(500), "", temporarily_refused(500), 500},
      {"503", answer(503), "", temporarily_refused(503), 503},
      {"not JSON", answer(201, "<html>ok</html>"), "", BAD_ANSWER, {}},
      {"empty body", answer(201, ""), "", BAD_ANSWER, {}},
      {"receipt a list", answer(201, "[\"" + ID + "\"]"), "", BAD_ANSWER, {}},
      {"no report_id",
       answer(201,
              [](const std::string& sha256) {
                return json::line(Json{{"sha256", sha256}});
              }),
       "",
       BAD_ANSWER,
       {}},
      {"report_id a number", answer(201, "{\"report_id\": 42}"), "", BAD_ANSWER, {}},
      {"report_id not a UUID", answer(201, with_id("1b4e28ba-2fa1-41d2-883f")), "", BAD_ANSWER, {}},
      {"receipt cut by the limit", answer(201, cut), "", BAD_ANSWER, {}},
      {"upper-case sha256", answer(201, upper_sha), "", CHECKSUM_MISMATCH, {}},
      {"other sha256", answer(201, checksum(sha256_hex("other"))), "", CHECKSUM_MISMATCH, {}},
      {"no sha256", answer(201, "{\"report_id\": \"" + ID + "\"}"), "", CHECKSUM_MISMATCH, {}},
  };
  for (const Case& c : cases) {
    // Each round installs its answer on the same path. Capturing c by reference is enough, because
    // send finishes within the round.
    site.handle("POST", REPORT_PATH,
                [&c](const httplib::Request& request, httplib::Response& response) {
                  // Hashes what actually arrived instead of the local copy, so an upload damaged
                  // on the way would fail the receipt cases.
                  c.answer(sha256_hex(request.get_file_value("report").content), response);
                });
    try {
      const std::string id = send(report);
      // Also catches an unexpected success: failing cases have an empty result, which no returned
      // id can equal.
      EXPECT_EQ(id, c.result) << c.label;
    } catch (const ReportSendError& error) {
      EXPECT_EQ(error.message(), c.message) << c.label;
      // The cast gives null when the cause is missing or of another kind, which is what cases
      // without a status expect.
      const auto* status = dynamic_cast<const http::HttpStatusError*>(as_error(error.cause()));
      if (c.status) {
        // An ASSERT, since the next line dereferences the pointer.
        ASSERT_NE(status, nullptr) << c.label;
        EXPECT_EQ(status->status(), *c.status) << c.label;
      } else {
        EXPECT_EQ(status, nullptr) << c.label;
      }
    }
  }
  // Every attempt reached the endpoint with the archive intact.
  for (const test::ReceivedRequest& request : site.requests()) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, REPORT_PATH);
    EXPECT_EQ(request.header("User-Agent"), "OLVA-ZUD/0.3.5");
  }
}

TEST_F(Send, NeverFollowsARedirect) {
  test::FakeSite site;
  test::ScopedEnvironment environment{
      {{"SSL_CERT_FILE", site.ca_file().string()}, {"CURL_CA_BUNDLE", std::nullopt}}};
  const ReportBase base(site.https_url());
  const ReportSnapshot report = snapshot();
  // 307 and 308 ask a client to repeat the POST with its body, while clients commonly turn 301 and
  // 302 into a GET, so both groups are tried.
  for (int status : {301, 302, 307, 308}) {
    site.handle("POST", REPORT_PATH,
                [&site, status](const httplib::Request&, httplib::Response& response) {
                  response.status = status;
                  response.set_header("Location", site.https_url("/elsewhere"));
                });
    // This target would hand out a valid receipt, so following the redirect would make send
    // succeed and the expected error would be missing.
    site.handle("POST", "/elsewhere",
                [&report](const httplib::Request&, httplib::Response& response) {
                  response.status = 201;
                  response.set_content(receipt(ID, report.sha256()), "application/json");
                });
    EXPECT_TRUE(
        test::fails_with<ReportSendError>([&] { send(report); }, temporarily_refused(status)));
  }
  // A second proof, taken from the site's own record: no request went to the redirect target.
  for (const test::ReceivedRequest& request : site.requests()) {
    EXPECT_EQ(request.path, REPORT_PATH);
  }
}

TEST_F(Send, ABrokenExchangeIsAFailedConnection) {
  const ReportSnapshot report = snapshot();
  auto expect_no_connection = [&](const std::string& label) {
    try {
      send(report);
      // Without this, a send that succeeds would throw nothing and the check would pass unnoticed.
      ADD_FAILURE() << label << ": sent";
    } catch (const ReportSendError& error) {
      EXPECT_EQ(error.message(), NO_CONNECTION) << label;
      // The cause must be a system error, which keeps a broken exchange apart from a site that
      // answered with an error status.
      EXPECT_NE(dynamic_cast<const OsError*>(as_error(error.cause())), nullptr) << label;
    }
  };

  {
    // A certificate that no trusted authority signed.
    test::FakeSite site;
    test::FakeSite other;
    // Trusts the authority of the second site while the report goes to the first, so the
    // certificate cannot be verified.
    test::ScopedEnvironment environment{
        {{"SSL_CERT_FILE", other.ca_file().string()}, {"CURL_CA_BUNDLE", std::nullopt}}};
    // The answer itself would be accepted, which leaves the certificate as the only reason to
    // fail.
    site.handle("POST", REPORT_PATH, [&](const httplib::Request&, httplib::Response& response) {
      response.status = 201;
      response.set_content(receipt(ID, report.sha256()), "application/json");
    });
    const ReportBase base(site.https_url());
    expect_no_connection("untrusted certificate");
  }
  {
    std::string closed_url;
    {
      // Lives just long enough to obtain an address; once it is destroyed, nothing listens there.
      test::RawSite gone("");
      closed_url = gone.url();
    }
    const ReportBase base(closed_url);
    expect_no_connection("nobody listening");
  }
  // The first answer has no status line. The second promises 500 bytes and delivers 51, so despite
  // its 201 it counts as a lost connection and not as a bad receipt.
  const std::vector<std::pair<std::string, std::string>> broken{
      {"not HTTP", "hello there\r\n\r\n"},
      {"body cut short",
       "HTTP/1.1 201 Created\r\nContent-Length: 500\r\n\r\n{\"report_id\": \"" + ID},
  };
  for (const auto& [label, answer] : broken) {
    test::RawSite site(answer);
    const ReportBase base(site.url());
    expect_no_connection(label);
  }
}

}  // namespace
}  // namespace olva::desktop_reports
