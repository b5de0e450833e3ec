/*
 * Exercises the catalogue and pack download functions against a local fake site, with a temporary
 * folder as LOCALAPPDATA. The plain tests hand text, entries and archives straight to the parsing
 * and lookup functions. The fixture tests start a diagnostics session, point
 * OLVA_UKR_RESOURCES_URL or an entry's download_url at a served path, make the call, and then
 * compare its result or error with the cache listing, the requests the site saw and the events
 * recorded. The environment overrides are scoped objects, so each has to be alive while the call
 * under test runs.
 */
#include "desktop/online_packs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/hashing.h"
#include "base/http.h"
#include "diagnostics/desktop_diagnostics.h"
#include "support/expect_error.h"
#include "support/fake_site.h"
#include "support/pack_builder.h"
#include "support/scoped_environment.h"
#include "support/temp_folder.h"

namespace olva::online_packs {
namespace {

namespace fs = std::filesystem;

const std::string VERSION = "32.5.0.48";
// The hash of a fixed text stands for the program file's hash. Entries and manifests only have to
// agree on it, so no real binary is needed.
const std::string APP_SHA = sha256_hex("SLDWORKS.exe 32.5.0.48");
const std::string PACKAGE_ID = "0123456789abcdef0123";

// The bytes of a valid pack for a build.
std::string pack_bytes(const std::string& version, const std::string& app_sha,
                       const std::string& package_id = PACKAGE_ID) {
  // The id is part of the payload, so packs made for different ids differ in content as well as in
  // the manifest, and their hashes differ too.
  const test::Payloads payloads{{"sldresu.dll", "MZ translated " + package_id}};
  Json manifest = test::pack_manifest(version, app_sha, payloads);
  // pack_manifest is given no id, so the wanted one is written over the finished manifest before
  // it goes into the archive.
  manifest["package_id"] = package_id;
  return test::zip_bytes(test::make_pack(manifest, payloads).members);
}

// Size and hash are computed from the given bytes, so the entry is right for them until a test
// changes a field. The extra notes key shows that fields the code does not know survive, since the
// fetch test compares whole entries.
Json entry_for(const std::string& bytes, const std::string& url) {
  return Json{{"package_id", PACKAGE_ID},      {"application_version", VERSION},
              {"application_sha256", APP_SHA}, {"sha256", sha256_hex(bytes)},
              {"size_bytes", bytes.size()},    {"download_url", url},
              {"notes", "kept as it is"}};
}

// A folder that does not exist gives the empty set, just as an empty one does. Tests for which the
// difference matters ask fs::exists as well.
std::set<std::string> listing(const fs::path& folder) {
  std::set<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& item : fs::directory_iterator(folder)) {
    names.insert(item.path().filename().string());
  }
  return names;
}

// The first OsError of an error's chain.
const OsError* first_os_error(const std::exception& error) {
  // The pointer form of dynamic_cast gives null for a link of another kind instead of throwing, so
  // the walk goes on. The result belongs to the error passed in and must be used while that error
  // is still being handled.
  for (const std::exception* link : error_chain(error)) {
    if (auto os = dynamic_cast<const OsError*>(link)) return os;
  }
  return nullptr;
}

// Plain http is accepted only when the override, with its trailing slashes removed, differs from
// the built-in address. RESOURCES_URL followed by "//" comes down to the built-in address and so
// still refuses http, while "" and "/" count as no override.
TEST(ResourcesUrl, OverrideDecidesWhetherPlainHttpIsAccepted) {
  struct Case {
    std::optional<std::string> value;
    std::string url;
    bool http_accepted;
  };
  const std::vector<Case> cases{
      {std::nullopt, RESOURCES_URL, false},
      {"", RESOURCES_URL, false},
      {"/", RESOURCES_URL, false},
      {RESOURCES_URL + "//", RESOURCES_URL, false},
      {"http://127.0.0.1:9/resources//", "http://127.0.0.1:9/resources", true},
      {"https://mirror.example/resources", "https://mirror.example/resources", true},
  };
  for (const Case& c : cases) {
    // The variable changes with each pass inside one process, so the functions have to read it at
    // every call; an answer kept from the first case would fail the later ones.
    test::ScopedEnvironment environment{{{"OLVA_UKR_RESOURCES_URL", c.value}}};
    const std::string label = c.value.value_or("(unset)");
    EXPECT_EQ(resources_url(), c.url) << label;
    EXPECT_EQ(secure("http://127.0.0.1:9/pack.zip"), c.http_accepted) << label;
    EXPECT_EQ(secure("HTTP://127.0.0.1:9/pack.zip"), c.http_accepted) << label;
    EXPECT_TRUE(secure("HTTPS://example.org/pack.zip")) << label;
    EXPECT_FALSE(secure("ftp://example.org/pack.zip")) << label;
    // The bracket of the IPv6 host is never closed. An address that cannot be parsed is refused
    // even though its scheme is https.
    EXPECT_FALSE(secure("https://[::1/pack.zip")) << label;
  }
}

TEST(ResourcesUrl, BuiltInAddressIsTheConfiguredSite) {
  EXPECT_EQ(RESOURCES_URL, "https://" + SITE_HOST + "/ririzivevi-devizedur/resources");
  // The searched text includes the words next to the address, so a name that was left out or
  // landed in the wrong place in the sentence is noticed.
  EXPECT_NE(OFFLINE.find("сайтом " + SITE_HOST + ", тому"), std::string::npos);
  EXPECT_NE(OFFLINE.find("сторінки " + PAGE_URL + " і"), std::string::npos);
  // A brace left in the text would mean that a placeholder was not filled in.
  EXPECT_EQ(OFFLINE.find('{'), std::string::npos);
  EXPECT_NE(NEW_FORMAT.find("із сайту " + SITE_HOST + ". Поки"), std::string::npos);
}

// The list holds 21 elements: the good entry, 16 variants with one bad value, one without its
// size, a number, a string and the entry with other digits. Only the first and the last may come
// back, and an invalid element must not spoil the whole list.
TEST(ParseManifest, KeepsValidEntriesInOrderAndDropsTheRest) {
  // With the variable unset, plain http is refused, which the http download_url variant relies on;
  // under an override that entry would be kept.
  test::ScopedEnvironment environment{{{"OLVA_UKR_RESOURCES_URL", std::nullopt}}};
  const std::string good =
      R"({"package_id": "0123456789abcdef0123", "application_version": "32.5.0.48",
          "application_sha256": ")" +
      APP_SHA + R"(", "sha256": ")" + APP_SHA +
      R"(", "size_bytes": 10, "download_url": "https://example.org/a.zip", "extra": [1]})";
  // Each variant breaks one rule of the good entry.
  const std::vector<std::pair<std::string, std::string>> broken{
      {"size_bytes", "true"},
      {"size_bytes", "0"},
      {"size_bytes", "-5"},
      {"size_bytes", "10.0"},
      {"size_bytes", "1e3"},
      {"size_bytes", "\"10\""},
      {"package_id", "\"0123456789ABCDEF0123\""},
      {"package_id", "\"0123456789abcdef012\""},
      {"application_version", "\"32.5.0\""},
      {"application_version", "\"32.5.0.48 \""},
      {"application_version", "\"32..5.0.48\""},
      {"application_sha256", "\"" + APP_SHA.substr(1) + "\""},
      {"sha256", "null"},
      {"download_url", "\"ftp://example.org/a.zip\""},
      {"download_url", "\"http://example.org/a.zip\""},
      {"download_url", "\"https://[::1/a.zip\""},
  };
  std::string packages = "[" + good;
  for (const auto& [key, value] : broken) {
    // Each variant starts from a fresh copy of the good entry, so a drop can have only the one
    // changed field as its cause. Sizes written as 10.0 or 1e3 count as broken although their
    // value is whole.
    Json entry = json::parse(good);
    entry[key] = json::parse(value);
    packages += ", " + json::line(entry);
  }
  Json unicode = json::parse(good);
  unicode["application_version"] = "٣٢.5.0.48";  // Arabic-Indic digits are decimal digits
  // The id of its own tells this entry from the good one, and its place at the end lets entries[1]
  // prove the order as well.
  unicode["package_id"] = "ffffffffffffffffffff";
  Json missing = json::parse(good);
  missing.erase("size_bytes");
  // Elements that are not objects at all, 7 and "text", must be skipped like a faulty entry
  // instead of raising an error.
  packages += ", " + json::line(missing) + ", 7, \"text\", " + json::line(unicode) + "]";

  const auto entries = parse_manifest(
      json::parse(R"({"product": "olva-ukr", "schema_version": 1, "packages": )" + packages + "}"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], json::parse(good));
  EXPECT_EQ(entries[1], unicode);
}

// The cases fix which check comes first. A catalogue with schema_version 0 and no packages gives
// NEW_FORMAT, so the version is judged before the list; a version that is no integer, such as
// true, 1.0 or "1", gives BAD_MANIFEST. The number 18446744073709551615 is the largest unsigned
// 64-bit value and must still be read as an integer other than 1.
TEST(ParseManifest, RefusesCataloguesInTheDocumentedOrder) {
  struct Case {
    std::string text;
    std::optional<std::string> message;  // nothing: an empty list
  };
  const std::vector<Case> cases{
      {"[]", BAD_MANIFEST},
      {R"({"product": "OLVA-ZUD", "schema_version": 1, "packages": []})", BAD_MANIFEST},
      {R"({"schema_version": 1, "packages": []})", BAD_MANIFEST},
      {R"({"product": "olva-ukr", "packages": []})", BAD_MANIFEST},
      {R"({"product": "olva-ukr", "schema_version": true, "packages": []})", BAD_MANIFEST},
      {R"({"product": "olva-ukr", "schema_version": 1.0, "packages": []})", BAD_MANIFEST},
      {R"({"product": "olva-ukr", "schema_version": "1", "packages": []})", BAD_MANIFEST},
      {R"({"product": "olva-ukr", "schema_version": 2, "packages": []})", NEW_FORMAT},
      {R"({"product": "olva-ukr", "schema_version": 0})", NEW_FORMAT},
      {R"({"product": "olva-ukr", "schema_version": 18446744073709551615})", NEW_FORMAT},
      {R"({"product": "olva-ukr", "schema_version": 1})", BAD_MANIFEST},
      {R"({"product": "olva-ukr", "schema_version": 1, "packages": {}})", BAD_MANIFEST},
      {R"({"product": "olva-ukr", "schema_version": 1, "packages": [], "more": 1})", std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.message) {
      EXPECT_TRUE(
          test::fails_with<OnlineError>([&] { parse_manifest(json::parse(c.text)); }, *c.message))
          << c.text;
    } else {
      // Unknown top-level keys such as "more" do not make a catalogue invalid, so its empty list
      // comes back without an error.
      EXPECT_TRUE(parse_manifest(json::parse(c.text)).empty()) << c.text;
    }
  }
}

TEST(FindEntry, FirstEntryOfExactlyThatBuild) {
  const Json first{{"application_version", VERSION}, {"application_sha256", APP_SHA}, {"n", 1}};
  const Json second{{"application_version", VERSION}, {"application_sha256", APP_SHA}, {"n", 2}};
  const Json other{{"application_version", VERSION}, {"application_sha256", sha256_hex("x")}};
  // The entry with the right version but another hash stands first, so matching on the version
  // alone would return it. Of the two full matches the earlier one wins, which the n field shows.
  const std::vector<Json> entries{other, first, second};
  EXPECT_EQ(find_entry(entries, VERSION, APP_SHA), first);
  EXPECT_EQ(find_entry(entries, "32.5.0.49", APP_SHA), std::nullopt);
  EXPECT_EQ(find_entry(entries, VERSION, sha256_hex("y")), std::nullopt);
  EXPECT_EQ(find_entry(std::vector<Json>{}, VERSION, APP_SHA), std::nullopt);
  // Having no catalogue at all gives the same answer as an empty one, so callers need not tell the
  // two apart before asking.
  EXPECT_EQ(find_entry(std::nullopt, VERSION, APP_SHA), std::nullopt);
}

// Shared ground for the tests that use the network. The session has to be started before the call
// under test, because the diagnostics hooks write to whichever session is current and do nothing
// without one.
class OnlineSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Giving the folder explicitly keeps the log out of the default locations. start also replaces
    // the session of the previous test, so the events read below belong to this test alone.
    session = desktop_diagnostics::start("0.3.5", std::vector<fs::path>{logs.path()});
  }

  // The names of the events recorded since the session started.
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    // events() returns a copy made under the session's lock, and the range-for keeps that
    // temporary alive until the loop ends.
    for (const Json& record : session->events()) names.push_back(record.at("event"));
    return names;
  }
  std::optional<Json> event(const std::string& name) const {
    for (const Json& record : session->events()) {
      // The first event with the name is returned, as a copy, so it stays valid after the
      // temporary list is gone.
      if (record.at("event") == name) return record;
    }
    return std::nullopt;
  }

  // The order of these members matters: the environment's initialiser asks site and home for their
  // paths, so both must be built before it. Destruction runs in reverse and drops the overrides
  // before the folders and the site they name.
  test::FakeSite site;
  test::TempFolder home;
  test::TempFolder logs;
  // SSL_CERT_FILE names the fake site's own authority, and CURL_CA_BUNDLE is cleared so that a
  // bundle configured on the machine has no say. LOCALAPPDATA leads the cache into the temporary
  // folder.
  test::ScopedEnvironment environment{{{"SSL_CERT_FILE", site.ca_file().string()},
                                       {"CURL_CA_BUNDLE", std::nullopt},
                                       {"LOCALAPPDATA", home.path().string()},
                                       {"OLVA_UKR_RESOURCES_URL", std::nullopt}}};
  std::shared_ptr<desktop_diagnostics::Session> session;
};

using FetchManifestTest = OnlineSiteTest;

TEST_F(FetchManifestTest, AnswersOfTheSite) {
  const std::string bytes = pack_bytes(VERSION, APP_SHA);
  const Json entry = entry_for(bytes, site.https_url("/pack"));
  const std::string good = json::line(
      Json{{"product", "olva-ukr"}, {"schema_version", 1}, {"packages", Json::array({entry})}});
  std::string padded = good;
  // JSON allows spaces after the value, so the padded text still parses. The two bodies differ by
  // a single byte around the limit, and the longer one can therefore be refused only for its size.
  padded.resize(MAX_MANIFEST_BYTES, ' ');
  std::string oversize = good;
  oversize.resize(MAX_MANIFEST_BYTES + 1, ' ');
  site.serve("/good", good, 200, "application/json");
  site.serve("/bom", test::utf16_bytes(good, false, true));
  site.serve("/exact", padded);
  site.serve("/oversize", oversize);
  site.serve("/missing", "no such thing", 404);
  site.serve("/broken", "down", 500);
  site.serve("/not-json", "<html>hello</html>");
  // packages is the number 5 here, so the expected NEW_FORMAT also shows that the version is
  // judged before the list is looked at.
  site.serve("/new", R"({"product": "olva-ukr", "schema_version": 2, "packages": 5})");
  site.redirect("/moved", site.https_url("/good"));

  struct Case {
    std::string path;
    std::optional<std::string> message;  // nothing: success
    // The count is compared only for cases without a message. It stays 0 for /missing and
    // /nowhere/, where a 404 answer means an empty catalogue, not an error.
    std::size_t entries = 0;
  };
  const std::vector<Case> cases{
      {"/good", std::nullopt, 1},  {"/bom", std::nullopt, 1},   {"/exact", std::nullopt, 1},
      {"/moved", std::nullopt, 1}, {"/missing", std::nullopt},  {"/oversize", BAD_MANIFEST},
      {"/broken", OFFLINE},        {"/not-json", BAD_MANIFEST}, {"/new", NEW_FORMAT},
      {"/nowhere/", std::nullopt},
  };
  for (const Case& c : cases) {
    // The override lives for one pass of the loop, so every case starts from the fixture's
    // environment.
    test::ScopedEnvironment override{{{"OLVA_UKR_RESOURCES_URL", site.https_url(c.path)}}};
    if (c.message) {
      EXPECT_TRUE(test::fails_with<OnlineError>([] { fetch_manifest(); }, *c.message)) << c.path;
    } else {
      const auto entries = fetch_manifest();
      ASSERT_EQ(entries.size(), c.entries) << c.path;
      if (c.entries) {
        EXPECT_EQ(entries[0], entry);
      }
    }
  }
  // The redirected case adds requests of its own, so this also covers the request that follows a
  // redirect.
  for (const auto& request : site.requests()) {
    EXPECT_EQ(request.header("User-Agent"), "OLVA-ZUD");
    EXPECT_EQ(request.header("Cache-Control"), "no-cache");
  }
}

// The message meant for the user is the same for many causes, so the technical reason has to
// travel with it as the cause, and the phase has to name the step that failed.
TEST_F(FetchManifestTest, FailuresCarryTheirCauseAndThePhase) {
  site.serve("/broken", "down", 500);
  site.serve("/oversize", std::string(MAX_MANIFEST_BYTES + 1, ' '));
  for (const std::string path : {"/broken", "/oversize"}) {
    test::ScopedEnvironment override{{{"OLVA_UKR_RESOURCES_URL", site.https_url(path)}}};
    try {
      fetch_manifest();
      // Reached only when nothing was thrown; without it a fetch that succeeds by mistake would
      // pass unnoticed.
      ADD_FAILURE() << path;
    } catch (const OnlineError& error) {
      // phase_failed in the diagnostics code fills an empty phase with the step's name and records
      // an event of that name plus ".failed". The phase here and the event counted below follow
      // that pattern.
      EXPECT_EQ(error.phase, "catalog.fetch");
      const Error* cause = as_error(error.cause());
      // The fatal form leaves the test when there is no cause, so the next line does not follow a
      // null pointer.
      ASSERT_NE(cause, nullptr) << path;
      EXPECT_EQ(cause->message(), path == "/broken" ? "HTTP Error 500: Internal Server Error"
                                                    : "Manifest is too large");
    }
  }
  const auto names = event_names();
  // One failure event for each of the two paths: recording the same error at two levels would give
  // more.
  EXPECT_EQ(std::count(names.begin(), names.end(), "catalog.fetch.failed"), 2);
}

// A 404 must end in the completed event too, not only in an empty list, or a site without packs
// would look like a fault in the log.
TEST_F(FetchManifestTest, NotFoundIsAnEmptyCatalogueWithoutFailure) {
  test::ScopedEnvironment override{{{"OLVA_UKR_RESOURCES_URL", site.https_url("/none")}}};
  EXPECT_TRUE(fetch_manifest().empty());
  const auto names = event_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "catalog.fetch.completed"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "catalog.fetch.failed"), names.end());
}

TEST_F(FetchManifestTest, PlainHttpOnlyWhileOverriddenToAnotherAddress) {
  const std::string bytes = pack_bytes(VERSION, APP_SHA);
  // The entry's own download_url is plain http. A result of one entry therefore shows that the
  // entry check follows the override as well as the fetch does.
  const std::string catalogue =
      json::line(Json{{"product", "olva-ukr"},
                      {"schema_version", 1},
                      {"packages", Json::array({entry_for(bytes, site.http_url("/pack"))})}});
  site.serve("/resources", catalogue);
  site.redirect("/to-http", site.http_url("/resources"));

  // An overridden address accepts http for the catalogue, its entries and
  // its redirects.
  for (const std::string& url : {site.http_url("/resources"), site.https_url("/to-http")}) {
    test::ScopedEnvironment override{{{"OLVA_UKR_RESOURCES_URL", url}}};
    EXPECT_EQ(fetch_manifest().size(), 1u) << url;
  }
  // An override with a refused scheme is refused before any request.
  const auto before = site.requests().size();
  // This override stays in force to the end of the test, and the unchanged request count shows
  // that the scheme was judged before the connection.
  test::ScopedEnvironment ftp{{{"OLVA_UKR_RESOURCES_URL", "ftp://127.0.0.1/resources"}}};
  EXPECT_TRUE(test::fails_with<OnlineError>([] { fetch_manifest(); }, BAD_MANIFEST));
  EXPECT_EQ(site.requests().size(), before);
}

// SSL_CERT_FILE names only the fixture site's authority, so the second site cannot prove who it
// is. The TLS handshake fails before an HTTP request is sent, which is why its request list stays
// empty.
TEST_F(FetchManifestTest, UntrustedCertificateIsOffline) {
  test::FakeSite stranger;
  stranger.serve("/resources", R"({"product": "olva-ukr", "schema_version": 1, "packages": []})");
  test::ScopedEnvironment override{{{"OLVA_UKR_RESOURCES_URL", stranger.https_url("/resources")}}};
  try {
    fetch_manifest();
    ADD_FAILURE() << "an untrusted site was believed";
  } catch (const OnlineError& error) {
    EXPECT_EQ(error.message(), OFFLINE);
    const OsError* os = first_os_error(error);
    ASSERT_NE(os, nullptr);
    // An OsError must be in the chain, yet with neither an errno nor a Windows code, because a
    // refused certificate is not a system call that failed.
    EXPECT_FALSE(os->errno_value() || os->winerror());
  }
  EXPECT_TRUE(stranger.requests().empty());
}

class DownloadTest : public OnlineSiteTest {
 protected:
  void SetUp() override {
    // The base class must go first, as it starts the session; a derived SetUp replaces the
    // inherited one and does not call it by itself.
    OnlineSiteTest::SetUp();
    bytes = pack_bytes(VERSION, APP_SHA);
    site.serve("/pack", bytes);
    entry = entry_for(bytes, site.https_url("/pack"));
  }

  // The path is spelled out here instead of being asked from cache_folder, so the tests also pin
  // down where the cache lies.
  fs::path cache() const { return home.path() / "OLVA-ZUD" / "packages"; }
  void put(const std::string& name, const std::string& content) const {
    fs::create_directories(cache());
    files::write_new_durable(cache() / name, content);
  }

  std::string bytes;
  Json entry;
};

// Five files lie in the cache and two of them go: the other pack of the same build and the
// unreadable archive, whose upper-case suffix shows that case is ignored. The pack of another
// build stays, and so do the .part and .sha256 files, whose names do not end in the pack suffix.
// With the new pack that leaves four.
TEST_F(DownloadTest, PublishesTheVerifiedPackAndPrunesItsBuild) {
  const std::string other_sha = sha256_hex("another build");
  put(VERSION + "-ffffffffffffffffffff.olva-lang.zip",
      pack_bytes(VERSION, APP_SHA, "ffffffffffffffffffff"));
  put("broken.OLVA-LANG.ZIP", "not a zip archive");
  put("33.1.0.5-eeeeeeeeeeeeeeeeeeee.olva-lang.zip",
      pack_bytes("33.1.0.5", other_sha, "eeeeeeeeeeeeeeeeeeee"));
  put("left.olva-lang.zip.0123456789abcdef0123456789abcdef.part", "killed");
  put("pack.olva-lang.zip.sha256", "sidecar");

  const fs::path path = download(entry);

  EXPECT_EQ(path, cache() / (VERSION + "-" + PACKAGE_ID + ".olva-lang.zip"));
  EXPECT_EQ(files::read_bytes(path), bytes);
  EXPECT_EQ(listing(cache()), (std::set<std::string>{
                                  VERSION + "-" + PACKAGE_ID + ".olva-lang.zip",
                                  "33.1.0.5-eeeeeeeeeeeeeeeeeeee.olva-lang.zip",
                                  "left.olva-lang.zip.0123456789abcdef0123456789abcdef.part",
                                  "pack.olva-lang.zip.sha256",
                              }));
  // Version and hash are read back from the published archive itself, not from its name.
  EXPECT_EQ(build_of(path), std::make_pair(VERSION, APP_SHA));

  std::vector<std::string> names;
  for (const std::string& name : event_names()) {
    // Other events, such as session.started, are left out. What remains is compared as a whole
    // list, so an extra, repeated or misplaced event fails.
    if (name.starts_with("package.") || name.starts_with("storage.")) names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "package.download.started", "package.download_selected", "storage.checked",
                       "package.download_verified", "package.download.completed"}));
  const Json selected = *event("package.download_selected");
  EXPECT_EQ(selected.at("package_id"), PACKAGE_ID);
  EXPECT_EQ(selected.at("version"), VERSION);
  EXPECT_EQ(selected.at("expected_bytes"), bytes.size());
  EXPECT_EQ(selected.at("sha256"), sha256_hex(bytes));
  EXPECT_TRUE(selected.contains("destination"));
  const Json verified = *event("package.download_verified");
  EXPECT_EQ(verified.at("bytes"), bytes.size());
  EXPECT_EQ(verified.at("sha256"), sha256_hex(bytes));
  EXPECT_TRUE(verified.contains("path"));

  const auto request = site.requests().back();
  EXPECT_EQ(request.header("User-Agent"), "OLVA-ZUD");
  EXPECT_EQ(request.header("Cache-Control"), "no-cache");
}

TEST_F(DownloadTest, FailuresLeaveTheCacheAsItWas) {
  // A successful download would prune this pack, as it belongs to the same build. Its survival
  // shows that pruning waits until the new pack is verified.
  put(VERSION + "-ffffffffffffffffffff.olva-lang.zip",
      pack_bytes(VERSION, APP_SHA, "ffffffffffffffffffff"));
  const auto before = listing(cache());
  test::FakeSite stranger;
  stranger.serve("/pack", bytes);

  const std::string other_pack = pack_bytes(VERSION, APP_SHA, "aaaaaaaaaaaaaaaaaaaa");
  // The body goes on after the announced size and then stalls: only a
  // transfer cut off at the first byte too many ends before the time-out.
  site.slow("/long", bytes + "x", std::string(1048576, 'y'), std::chrono::seconds(60));
  site.serve("/other-id", other_pack);
  // This body has exactly the announced size, and its case below sets the matching hash, so only
  // the check that it is a pack can refuse it.
  site.serve("/not-zip", std::string(bytes.size(), 'z'));
  site.redirect("/to-http", site.http_url("/pack"));

  const std::string failed = DOWNLOAD_FAILED + "\n\n";
  struct Case {
    std::string label;
    Json entry;
    std::string message;
  };
  std::vector<Case> cases;
  // Each change is applied to a copy of the valid entry, so a case differs from a working download
  // only in what its function sets.
  auto add = [&](std::string label, auto change, std::string message) {
    Json changed = entry;
    change(changed);
    cases.push_back({std::move(label), std::move(changed), std::move(message)});
  };
  add(
      "longer body", [&](Json& e) { e["download_url"] = site.https_url("/long"); }, BAD_DOWNLOAD);
  // The served body ends one byte before the announced size, so a transfer that ended normally is
  // still refused.
  add(
      "shorter body", [&](Json& e) { e["size_bytes"] = bytes.size() + 1; }, BAD_DOWNLOAD);
  add(
      "wrong hash", [&](Json& e) { e["sha256"] = sha256_hex("other"); }, BAD_DOWNLOAD);
  add(
      "not a pack",
      [&](Json& e) {
        e["download_url"] = site.https_url("/not-zip");
        e["sha256"] = sha256_hex(std::string(bytes.size(), 'z'));
      },
      BAD_DOWNLOAD);
  // Size, hash and archive are all valid here. Only the package id inside the manifest disagrees
  // with the entry, which proves that the contents are compared with it.
  add(
      "other identity",
      [&](Json& e) {
        e["download_url"] = site.https_url("/other-id");
        e["sha256"] = sha256_hex(other_pack);
        e["size_bytes"] = other_pack.size();
      },
      BAD_DOWNLOAD);
  add(
      "not found", [&](Json& e) { e["download_url"] = site.https_url("/none"); },
      failed + "HTTP Error 404: Not Found");
  add(
      "insecure redirect", [&](Json& e) { e["download_url"] = site.https_url("/to-http"); },
      failed + "Redirect to an insecure address");
  // The limit is inclusive: a size equal to MAX_PACK_BYTES passes the size check and fails later
  // because the body is shorter. One byte more gives TOO_LARGE, as a test below shows.
  add(
      "exactly the largest size", [&](Json& e) { e["size_bytes"] = MAX_PACK_BYTES; }, BAD_DOWNLOAD);

  for (const Case& c : cases) {
    EXPECT_TRUE(test::fails_with<OnlineError>([&] { download(c.entry); }, c.message)) << c.label;
    // Equal listings mean both that no partial file stayed behind and that nothing was pruned.
    EXPECT_EQ(listing(cache()), before) << c.label;
  }

  Json untrusted = entry;
  untrusted["download_url"] = stranger.https_url("/pack");
  try {
    download(untrusted);
    ADD_FAILURE() << "an untrusted site was believed";
  } catch (const OnlineError& error) {
    EXPECT_TRUE(error.message().starts_with(failed)) << error.message();
    EXPECT_EQ(error.phase, "package.download");
    ASSERT_NE(as_error(error.cause()), nullptr);
    // The user's message is the fixed text, an empty line and then the message of the cause,
    // whatever the transfer reported.
    EXPECT_EQ(error.message(), failed + as_error(error.cause())->message());
  }
  EXPECT_EQ(listing(cache()), before);
  // The target of the insecure redirect was never contacted: it was refused on its address, not
  // after an answer.
  for (const auto& request : site.requests()) EXPECT_NE(request.scheme, "http") << request.path;
}

// The handler runs while the download waits for its answer, so the listing it takes shows the
// cache at that very moment.
TEST_F(DownloadTest, NoTemporaryFileExistsBeforeTheAnswer) {
  std::set<std::string> seen_by_site;
  site.handle("GET", "/watched", [&](const httplib::Request&, httplib::Response& response) {
    seen_by_site = listing(cache());
    response.status = 503;
  });
  entry["download_url"] = site.https_url("/watched");
  // The 503 text can only come from the handler, so it also proves that the handler ran and that
  // the empty listing was really taken.
  EXPECT_TRUE(test::fails_with<OnlineError>(
      [&] { download(entry); }, DOWNLOAD_FAILED + "\n\nHTTP Error 503: Service Unavailable"));
  EXPECT_TRUE(seen_by_site.empty());
  EXPECT_TRUE(listing(cache()).empty());
}

TEST_F(DownloadTest, FolderAndPublishingErrorsPassUnchanged) {
  // The cache folder cannot be created: a file has its name.
  fs::create_directories(cache().parent_path());
  files::write_new_durable(cache(), "in the way");
  // A problem with the local folder keeps its own type instead of becoming an OnlineError, and it
  // shows up before the site is asked for anything.
  EXPECT_THROW(download(entry), OsError);
  EXPECT_TRUE(site.requests().empty());
  fs::remove(cache());

  // The final name is taken by a folder that a rename cannot replace.
  const fs::path final_path = cache() / (VERSION + "-" + PACKAGE_ID + ".olva-lang.zip");
  // The inner folder makes the target non-empty, so it cannot be replaced as an empty folder might
  // be.
  fs::create_directories(final_path / "inside");
  try {
    download(entry);
    ADD_FAILURE() << "published over a folder";
  } catch (const OnlineError& error) {
    ADD_FAILURE() << "wrapped: " << error.message();
  } catch (const OsError& error) {
    // The error gains the phase but keeps its type, so the caller can still tell a disk problem
    // from a network one.
    EXPECT_EQ(error.phase, "package.download");
  }
  // Only the blocking folder is left: the temporary file is removed even when the last step, the
  // rename, fails.
  EXPECT_EQ(listing(cache()), std::set<std::string>{final_path.filename().string()});
}

TEST_F(DownloadTest, TooLargeIsRefusedBeforeAnything) {
  entry["size_bytes"] = MAX_PACK_BYTES + 1;
  EXPECT_TRUE(test::fails_with<OnlineError>([&] { download(entry); }, TOO_LARGE));
  // Not even the folder is created, so the size check comes before every step with an effect.
  EXPECT_FALSE(fs::exists(cache()));
  EXPECT_TRUE(site.requests().empty());
  const auto names = event_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "package.download.failed"), names.end());
}

// download is public: a record that never passed the catalogue's check must
// not name a file outside the cache or an address the site would not give.
TEST_F(DownloadTest, EntriesTheCatalogueWouldDropAreRefusedBeforeAnything) {
  // The size is the string "12", not a number, so a value that merely looks right is refused as
  // well.
  const std::vector<std::pair<std::string, Json>> changes = {
      {"package_id", "../../../escape"},
      {"application_version", "../32.5.0.48"},
      {"download_url", "ftp://example.test/pack"},
      {"size_bytes", "12"},
  };
  for (const auto& [key, value] : changes) {
    SCOPED_TRACE(key);
    Json changed = entry;
    changed[key] = value;
    EXPECT_TRUE(test::fails_with<ValidationError>([&] { download(changed); },
                                                  "Invalid catalogue entry"));
    // The same key is then removed altogether, so a field that is absent fails with the same kind
    // of error as a bad one.
    Json without = entry;
    without.erase(key);
    EXPECT_THROW(download(without), ValidationError);
  }
  EXPECT_FALSE(fs::exists(cache()));
  EXPECT_FALSE(fs::exists(home.path().parent_path() / "escape"));
  EXPECT_TRUE(site.requests().empty());
}

TEST_F(DownloadTest, CacheNeedsLocalAppData) {
  test::ScopedEnvironment unset{{{"LOCALAPPDATA", std::nullopt}}};
  EXPECT_THROW(cache_folder(), MissingKeyError);
  // With no folder given, the cache folder is worked out before the request, so the error comes
  // without any traffic.
  EXPECT_THROW(download(entry), MissingKeyError);
  EXPECT_TRUE(site.requests().empty());
}

TEST_F(DownloadTest, GivenFolderIsUsedAndCreated) {
  // Neither of the two levels exists yet, so the download must create the parents too, and it must
  // leave the default cache alone.
  const fs::path folder = home.path() / "elsewhere" / "deep";
  EXPECT_EQ(download(entry, folder), folder / (VERSION + "-" + PACKAGE_ID + ".olva-lang.zip"));
  EXPECT_FALSE(fs::exists(cache()));
}

// A key absent from the manifest gives an empty string for its half of the pair, whereas a
// manifest that is no object, or an archive without package.json, raises an error. The two errors
// differ in kind.
TEST(BuildOf, MissingKeysAreEmptyAndNonObjectsUnreadable) {
  test::TempFolder folder;
  Json manifest = test::pack_manifest(VERSION, APP_SHA, {});
  manifest.erase("application_sha256");
  test::write_zip(folder / "a.zip", {{"package.json", json::line(manifest)}});
  EXPECT_EQ(build_of(folder / "a.zip"), std::make_pair(VERSION, std::string()));
  test::write_zip(folder / "b.zip", {{"package.json", "[1]"}});
  EXPECT_THROW(build_of(folder / "b.zip"), ValidationError);
  test::write_zip(folder / "c.zip", {{"other.json", "{}"}});
  EXPECT_THROW(build_of(folder / "c.zip"), MissingKeyError);
}

}  // namespace
}  // namespace olva::online_packs
