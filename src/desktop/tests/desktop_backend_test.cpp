/*
 * Tests the desktop backend from finding installations to changing them, with the registry, user
 * folders and installation all placed in a temporary folder. BackendTest builds that environment
 * and helpers for making packs and reading the preference and the diagnostic events. DiscoveryTest
 * adds registry entries, and ActionTest adds an HTTPS test site for downloads. Many tests walk one
 * installation through several states, so the order of their steps matters: a pack describes the
 * files it was built from, and later writes create the mismatches being tested.
 */
#include "desktop/desktop_backend.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/hashing.h"
#include "desktop/desktop_preferences.h"
#include "diagnostics/desktop_diagnostics.h"
#include "installer/guards.h"
#include "installer/operations.h"
#include "installer/package.h"
#include "installer/status.h"
#include "installer/store.h"
#include "installer/target.h"
#include "platform/platform.h"
#include "support/expect_error.h"
#include "support/fake_site.h"
#include "support/installation_builder.h"
#include "support/pack_builder.h"
#include "support/pe_builder.h"
#include "support/scoped_environment.h"
#include "support/temp_folder.h"

namespace olva::desktop_backend {
namespace {

namespace fs = std::filesystem;
namespace pi = package_install;
using platform::Hive;
using platform::RegistryType;
using platform::RegistryValue;
using platform::View;
using test::english_dll;

// The build of the test installation. It has to change together with PREFERENCE_KEY, where the
// tests expect the preference for this build.
const std::string VERSION = "32.5.0.48";
const std::string PREFERENCE_KEY = "Software\\SolidWorks\\SOLIDWORKS 2024\\General";
// Three different package ids of 20 characters, the length that catalogue entries require.
const std::string A = "aaaaaaaaaaaaaaaaaaaa";
const std::string B = "bbbbbbbbbbbbbbbbbbbb";
const std::string C = "cccccccccccccccccccc";
const std::string NO_LONGER_MATCHES = "The installation no longer matches the selected package";

// A registry, a per-user data folder, a diagnostic session and one
// installation of VERSION with two language files.
class BackendTest : public ::testing::Test {
 protected:
  // Runs after the members below are constructed, so the redirected folders are already in force
  // when the session starts and writes its logs.
  void SetUp() override {
    session = desktop_diagnostics::start("0.3.5", std::vector<fs::path>{temp / "logs"});
  }

  // Gives the names in the order the session returns the events, which lets a test check the last
  // one.
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const Json& record : session->events()) names.push_back(record.at("event"));
    return names;
  }
  std::vector<Json> events(const std::string& name) const {
    std::vector<Json> found;
    for (const Json& record : session->events()) {
      if (record.at("event") == name) found.push_back(record);
    }
    return found;
  }

  // A pack for the installation that translates these files.
  fs::path write_pack(const fs::path& path, const std::string& id,
                      const test::Payloads& files = {{"sldresu.dll", "MZ translated"}}) const {
    // The manifest comes from the installation as it is at this moment. A test that needs a
    // mismatch therefore writes the pack first and changes the DLL afterwards.
    fs::create_directories(path.parent_path());
    test::make_pack(test::manifest_for(sw, id, files), files).write(path);
    return path;
  }
  LocalPack local(const fs::path& path) const { return {path, pi::load_package(path).manifest}; }
  // Calls the installer directly and not the desktop backend, so the files change while the
  // preference stays as it was. Tests use this to reach a half-finished state.
  void install(const LocalPack& pack) const {
    const auto loaded = pi::load_package(pack.path);
    pi::install(sw.target, loaded.manifest, loaded.payload);
  }

  void set_preference(const RegistryValue& value) const {
    platform::set_registry_value(Hive::current_user, View::native, PREFERENCE_KEY,
                                 desktop_preferences::VALUE_NAME, value);
  }
  // A missing value becomes an empty optional, so a test can compare with an expected
  // RegistryValue without handling the exception itself.
  std::optional<RegistryValue> preference() const {
    try {
      return platform::registry_value(Hive::current_user, View::native, PREFERENCE_KEY,
                                      desktop_preferences::VALUE_NAME);
    } catch (const NotFoundError&) {
      return std::nullopt;
    }
  }

  Json inspect(const std::vector<LocalPack>& packs,
               const std::optional<std::vector<Json>>& online = std::nullopt) const {
    return inspect_installation(sw.folder, packs, online);
  }

  // Declaration order matters: the environment and the installation below use this folder during
  // construction, and both are destroyed before it.
  test::TempFolder temp;
  // LOCALAPPDATA moves the download cache and XDG_DOCUMENTS_DIR the collected archives into the
  // temporary folder, so a test does not touch the real ones of the user running it.
  test::ScopedEnvironment environment{{{"OLVA_REGISTRY", (temp / "registry.json").string()},
                                       {"LOCALAPPDATA", (temp / "local").string()},
                                       {"XDG_DOCUMENTS_DIR", (temp / "Documents").string()}}};
  // The default pack translates only sldresu.dll, so a.dll stays unmanaged after installing it.
  // The update tests rely on this second file.
  test::Installation sw = test::make_installation(
      temp / "SW", VERSION,
      {{"sldresu.dll", english_dll(VERSION)}, {"a.dll", english_dll("1.0.0.0")}});
  std::shared_ptr<desktop_diagnostics::Session> session;
};

TEST(ExpandVariables, ReferencesQuotesAndEscapes) {
  test::ScopedEnvironment environment{
      {{"OLVA_X", "C:\\Program Files"}, {"OLVA_EMPTY", ""}, {"OLVA_UNSET", std::nullopt}}};
  // An empty variable expands to nothing, while a reference to an unset one stays as written.
  // Doubled signs shrink to one, so "100%% $$5" gives "100% $5". Inside single quotes nothing is
  // expanded and the quotes remain. In "%OLVA_X%%OLVA_X%" the first reference uses up its closing
  // sign, so the two middle signs are not read as an escape.
  const struct {
    std::string in, out;
  } cases[] = {
      {"no references", "no references"},
      {"%OLVA_X%\\SOLIDWORKS", "C:\\Program Files\\SOLIDWORKS"},
      {"$OLVA_X\\SW", "C:\\Program Files\\SW"},
      {"${OLVA_X}x", "C:\\Program Filesx"},
      {"$OLVA_X-y", "$OLVA_X-y"},  // "-" belongs to the name
      {"a%OLVA_EMPTY%b", "ab"},
      {"%OLVA_UNSET%;$OLVA_UNSET;${OLVA_UNSET}", "%OLVA_UNSET%;$OLVA_UNSET;${OLVA_UNSET}"},
      {"100%% $$5", "100% $5"},
      {"'%OLVA_X%' %OLVA_X%", "'%OLVA_X%' C:\\Program Files"},
      {"'unterminated %OLVA_X%", "'unterminated %OLVA_X%"},
      {"50% off", "50% off"},
      {"${OLVA_X", "${OLVA_X"},
      {"$ and $", "$ and $"},
      {"%OLVA_X%%OLVA_X%", "C:\\Program FilesC:\\Program Files"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_variables(c.in), c.out) << c.in;
}

class DiscoveryTest : public BackendTest {
 protected:
  // Writes one installation entry in the form discovery reads: the folder is a value under the
  // Setup key of the named product. The name is a parameter so that unsuitable product names can
  // be tried as well.
  void add(Hive hive, View view, const std::string& name, const RegistryValue& folder) const {
    platform::set_registry_value(hive, view, "SOFTWARE\\SolidWorks\\" + name + "\\Setup",
                                 "SolidWorks Folder", folder);
  }
  static RegistryValue text(const fs::path& path) {
    return RegistryValue::text_value(files::path_text(path));
  }
};

TEST_F(DiscoveryTest, MergesEntriesOfOneFolderAndSkipsUnusableOnes) {
  const test::Installation other = test::make_installation(temp / "Other", "31.5.0.52");
  // Points the variable at the temporary folder, so the entry "%ProgramFiles%/Other" below expands
  // to the folder of the second installation.
  test::ScopedEnvironment program_files{{{"ProgramFiles", temp.path().string()}}};
  add(Hive::local_machine, View::view64, "SOLIDWORKS 2024", text(sw.folder));
  // The same folder in other letter case, later: one installation, this label
  // (a second folder where names are case-sensitive).
  const test::Installation upper = test::make_installation(temp / "sw", VERSION);
  // This entry holds the target folder, while the earlier one holds the installation folder. Both
  // forms are accepted, and the result below names the target.
  add(Hive::current_user, View::view64, "solidworks 2024 SP1", text(upper.target));
  add(Hive::local_machine, View::view32, "SOLIDWORKS 2023",
      RegistryValue::text_value("%ProgramFiles%/Other", RegistryType::expand_sz));
  // The entries from here on must give no installation. The binary value, the missing folder and
  // the product without a Setup key are each logged as skipped. The names SOLIDWORKSX and
  // eDrawings are passed over silently, although their folder exists, which is why the count below
  // is three.
  add(Hive::local_machine, View::view64, "SOLIDWORKS Binary", RegistryValue::binary_value("x"));
  add(Hive::local_machine, View::view64, "SOLIDWORKS Gone", text(temp / "gone"));
  add(Hive::local_machine, View::view64, "SOLIDWORKSX", text(sw.folder));
  add(Hive::local_machine, View::view64, "eDrawings 2024", text(sw.folder));
  platform::set_registry_value(Hive::local_machine, View::view64,
                               "SOFTWARE\\SolidWorks\\SOLIDWORKS NoSetup\\Other", "x",
                               RegistryValue::dword_value(1));

  const std::vector<Installation> found = discover_installations();
  const std::vector<Installation> expected{
      {files::path_text(other.target), "SOLIDWORKS 2023"},
      {files::path_text(upper.target), "solidworks 2024 SP1"},
  };
  // Compares the order as well as the content.
  EXPECT_EQ(found, expected);
  // Binary value, missing folder, missing Setup key.
  EXPECT_EQ(events("discovery.entry_skipped").size(), 3u);
  // HKEY_CURRENT_USER has no 32-bit entries at all.
  const auto unavailable = events("discovery.registry_unavailable");
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_EQ(unavailable[0]["view"], 512);
  // The number is larger than 2147483647, the greatest signed 32-bit value, hence the unsigned
  // literal.
  EXPECT_EQ(unavailable[0]["hive"], 2147483649u);
  EXPECT_EQ(event_names().back(), "discovery.completed");
}

TEST_F(DiscoveryTest, NoRegistryEntriesGiveNoInstallations) {
  EXPECT_TRUE(discover_installations().empty());
  // Two hives in two views make four places to search, and with an empty registry each of them is
  // reported once.
  EXPECT_EQ(events("discovery.registry_unavailable").size(), 4u);
}

TEST_F(BackendTest, AvailablePackagesListFolderThenCache) {
  const fs::path folder = temp / "packages";
  const fs::path cache = temp / "local" / "OLVA-ZUD" / "packages";
  write_pack(folder / "b.olva-lang.zip", B);
  // The upper-case name shows that the pack extension is recognised in any letter case. This pack
  // is also written second but expected first, so the result does not follow the order of
  // creation.
  write_pack(folder / "A.OLVA-LANG.ZIP", A);
  files::write_new_durable(folder / "notes.txt", "not a pack");
  // A folder that carries the pack extension must be passed over. Neither it nor the text file
  // counts as a skipped entry, as the single event below shows.
  fs::create_directories(folder / "dir.olva-lang.zip");
  write_pack(cache / "c.olva-lang.zip", C);
  // In the cache a broken pack is logged and skipped, in contrast to the broken pack beside the
  // program at the end of this test.
  files::write_new_durable(cache / "broken.olva-lang.zip", "not a zip");

  std::vector<std::string> ids;
  for (const LocalPack& pack : available_packages(folder))
    ids.push_back(pack.manifest["package_id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{A, B, C}));
  const auto skipped = events("cache.entry_skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["path"], files::path_text(cache / "broken.olva-lang.zip"));

  // The second argument leaves the cache out, so only A and B remain. A folder that does not exist
  // gives an empty list and no error.
  EXPECT_EQ(available_packages(folder, false).size(), 2u);
  EXPECT_TRUE(available_packages(temp / "missing", false).empty());
  // A bad pack next to the program fails the whole call.
  files::write_new_durable(folder / "bad.olva-lang.zip", "not a zip");
  EXPECT_THROW(available_packages(folder), DamagedArchiveError);
}

TEST(ChoosePackage, LocalAndWebsitePacks) {
  const auto pack = [](const std::string& id, const std::string& file) {
    return LocalPack{file, Json{{"package_id", id}}};
  };
  const Json website_b = {{"package_id", B}};
  const Json website_a = {{"package_id", A}};
  // In each row at most one of local and website is set; with neither, no pack may be chosen. Take
  // files a1, c, a2 with ids A, C, A: a2 replaces a1 but keeps the first place, so the order is A,
  // C and the last one, c, is chosen. An installed id or the website's id among the local packs
  // takes precedence over that rule: with A and B local and the website offering A, a is chosen.
  const struct {
    std::string label;
    std::vector<LocalPack> matches;
    std::string installed;
    std::optional<Json> entry;
    std::optional<std::string> local;    // the chosen local file
    std::optional<std::string> website;  // the chosen website id
  } cases[] = {
      {"nothing at all", {}, "", std::nullopt, std::nullopt, std::nullopt},
      {"local preferred when nothing is installed", {pack(A, "a")}, "", website_b, "a", {}},
      {"website offers the update", {pack(A, "a")}, A, website_b, {}, B},
      {"website pack when nothing local fits", {}, "", website_b, {}, B},
      {"local copy of the website pack", {pack(B, "b"), pack(A, "a")}, A, website_b, "b", {}},
      {"later file of one id wins",
       {pack(A, "a1"), pack(C, "c"), pack(A, "a2")},
       "",
       std::nullopt,
       "c",
       {}},
      {"at the place of the first",
       {pack(A, "a1"), pack(C, "c"), pack(A, "a2"), pack(B, "b")},
       C,
       std::nullopt,
       "c",
       {}},
      {"last by first appearance",
       {pack(A, "a"), pack(B, "b"), pack(C, "c")},
       "",
       std::nullopt,
       "c",
       {}},
      {"same id again keeps its place",
       {pack(A, "a1"), pack(B, "b"), pack(A, "a2")},
       "",
       std::nullopt,
       "b",
       {}},
      {"installed pack kept", {pack(A, "a"), pack(B, "b")}, A, std::nullopt, "a", {}},
      {"website entry id among locals", {pack(A, "a"), pack(B, "b")}, "", website_a, "a", {}},
  };
  for (const auto& c : cases) {
    const std::optional<ChosenPack> chosen = choose_package(c.matches, c.installed, c.entry);
    // The variant type is asserted before std::get, so a choice of the wrong kind fails with the
    // row's label and not with an exception.
    if (c.local) {
      ASSERT_TRUE(chosen && std::holds_alternative<LocalPack>(*chosen)) << c.label;
      EXPECT_EQ(std::get<LocalPack>(*chosen).path, *c.local) << c.label;
    } else if (c.website) {
      ASSERT_TRUE(chosen && std::holds_alternative<WebsitePack>(*chosen)) << c.label;
      EXPECT_EQ(std::get<WebsitePack>(*chosen).entry["package_id"], *c.website) << c.label;
    } else {
      EXPECT_FALSE(chosen) << c.label;
    }
  }
}

TEST_F(BackendTest, InspectionDecidesTheAction) {
  const LocalPack a = local(write_pack(temp / "p" / "a.olva-lang.zip", A));
  // This pack also replaces a.dll, which pack A leaves alone. The mismatch case further down
  // depends on that difference.
  const LocalPack b = local(write_pack(temp / "p" / "b.olva-lang.zip", B,
                                       {{"sldresu.dll", "MZ b"}, {"a.dll", "MZ b a"}}));
  const LocalPack other_build = local(write_pack(temp / "p" / "c.olva-lang.zip", C));
  // Another build's pack does not fit.
  LocalPack foreign = other_build;
  // Only the loaded manifest is changed; the file on disk still names the installed build.
  // Inspection must judge by the manifest it is given.
  foreign.manifest["application_version"] = "31.5.0.52";

  Json result = inspect({foreign});
  EXPECT_EQ(result["action"], "collect");
  EXPECT_TRUE(result["package"].is_null());
  EXPECT_FALSE(result.contains("package_id"));
  EXPECT_FALSE(result["can_restore"]);
  EXPECT_EQ(result["version"], VERSION);
  EXPECT_EQ(result["state"], pi::status(sw.target));
  // The order of the keys is part of what is tested, not just their presence. package_id is absent
  // because no pack was chosen.
  const std::vector<std::string> keys{"target", "version", "state",
                                      "action", "package", "can_restore"};
  std::vector<std::string> order;
  for (const auto& item : result.items()) order.push_back(item.key());
  EXPECT_EQ(order, keys);

  result = inspect({a, foreign});
  EXPECT_EQ(result["action"], "install");
  EXPECT_EQ(result["package"], files::path_text(a.path));
  EXPECT_EQ(result["package_id"], A);

  install(a);
  // The files alone do not count as installed: the action becomes "installed" only with the
  // preference at 1, and goes back to "install" when it is 0.
  set_preference(RegistryValue::dword_value(1));
  result = inspect({a});
  EXPECT_EQ(result["action"], "installed");
  EXPECT_TRUE(result["can_restore"]);
  // The preference switched off again: the install is not complete.
  set_preference(RegistryValue::dword_value(0));
  EXPECT_EQ(inspect({a})["action"], "install");
  set_preference(RegistryValue::dword_value(1));

  // With a installed and local, a stays chosen; b alone is an update. b also
  // replaces a.dll, which a does not manage: that file is checked.
  EXPECT_EQ(inspect({a, b})["action"], "installed");
  // The same two packs in the other order must give the same answer, so the installed id decides
  // and not the position in the list.
  result = inspect({b, a});
  EXPECT_EQ(result["action"], "installed");
  result = inspect({b});
  EXPECT_EQ(result["action"], "update");
  EXPECT_EQ(result["package_id"], B);
  // The installed pack A does not manage this file, so the installation itself is still intact.
  // Only pack B expects the original content, and the update is therefore withheld.
  sw.write("a.dll", "MZ changed by someone");
  EXPECT_EQ(inspect({b})["action"], "resource_mismatch");
  EXPECT_EQ(inspect({b})["package"], nullptr);

  // A managed file changed: the store no longer matches.
  sw.write("sldresu.dll", "MZ damaged");
  result = inspect({a});
  EXPECT_EQ(result["action"], "repair_needed");
  EXPECT_FALSE(result["can_restore"]);
  // A pending journal comes first, whatever the files look like.
  files::write_new_durable(pi::journal_path(sw.target), "{}");
  EXPECT_EQ(inspect({a})["action"], "recover");
}

TEST_F(BackendTest, InspectionOfWebsitePacks) {
  const LocalPack a = local(write_pack(temp / "p" / "a.olva-lang.zip", A));
  // These entries have no sha256 or size_bytes. Inspection selects by build and hands the entry
  // on; the full check belongs to the download.
  const auto entry = [&](const std::string& id) {
    return Json{{"package_id", id},
                {"application_version", VERSION},
                {"application_sha256", sw.application_sha256()},
                {"download_url", "https://example.invalid/" + id}};
  };
  Json other = entry(C);
  other["application_version"] = "31.5.0.52";

  // Nothing installed, nothing local: the site's pack is to be downloaded.
  Json result = inspect({}, std::vector<Json>{other, entry(B)});
  EXPECT_EQ(result["action"], "install");
  EXPECT_EQ(result["download"], entry(B));
  EXPECT_EQ(result["package_id"], B);
  EXPECT_TRUE(result["package"].is_null());
  // A local pack is used rather than a download when nothing is installed.
  EXPECT_EQ(inspect({a}, std::vector<Json>{entry(B)})["package_id"], A);

  install(a);
  // With A installed, the site's B is an update even though A is also available locally. Before
  // the installation the same two packs led to the local A.
  result = inspect({a}, std::vector<Json>{entry(B)});
  EXPECT_EQ(result["action"], "update");
  EXPECT_EQ(result["download"]["package_id"], B);
  // The site offers what is installed: only the preference may be missing.
  EXPECT_EQ(inspect({}, std::vector<Json>{entry(A)})["action"], "install");
  set_preference(RegistryValue::dword_value(1));
  EXPECT_EQ(inspect({}, std::vector<Json>{entry(A)})["action"], "installed");
}

TEST_F(BackendTest, InspectionPassesOverMissingFilesAndHoldsTheLock) {
  // The installation has no new.dll. A file that the pack names but the installation lacks must
  // not turn the result into a mismatch.
  const LocalPack pack = local(
      write_pack(temp / "p" / "a.olva-lang.zip", A, {{"new.dll", "MZ new"}, {"a.dll", "MZ t"}}));
  EXPECT_EQ(inspect({pack})["action"], "install");
  EXPECT_EQ(events("installation.identity").at(0)["sha256"], sw.application_sha256());

  // Inspection takes the same lock as the installer. While this object holds it, inspection fails
  // with a message and does not wait.
  pi::TargetLock held(sw.target);
  EXPECT_TRUE(test::fails_with<ValidationError>(
      [&] { inspect({pack}); }, "Another installer operation is using this installation"));
}

class ActionTest : public BackendTest {
 protected:
  // The test site uses a certificate authority of its own, so the client is pointed at that file,
  // and CURL_CA_BUNDLE is cleared so that a setting of the machine cannot interfere. HTTPS is
  // needed because plain http addresses are refused unless the catalogue address is overridden.
  void SetUp() override {
    BackendTest::SetUp();
    environment.set("SSL_CERT_FILE", site.ca_file().string());
    environment.set("CURL_CA_BUNDLE", std::nullopt);
  }
  // A website entry serving the pack bytes of `path`.
  Json serve(const fs::path& path, const std::string& id) {
    // Size and hash are taken from the very bytes that are served, so the entry passes the checks
    // of the download. The pack file must be complete before this call.
    const std::string bytes = files::read_bytes(path);
    site.serve("/" + id, bytes);
    return {{"package_id", id},
            {"application_version", VERSION},
            {"application_sha256", sw.application_sha256()},
            {"sha256", sha256_hex(bytes)},
            {"size_bytes", bytes.size()},
            {"download_url", site.https_url("/" + id)}};
  }
  test::FakeSite site;
};

TEST_F(ActionTest, InstallDownloadsTheWebsitePackAndSwitchesThePreferenceOn) {
  const Json entry = serve(write_pack(temp / "site" / "a.olva-lang.zip", A), A);
  // No local pack is passed, so the only source is the site's entry. The preference did not exist
  // before and must be 1 afterwards.
  const Json result = perform_action(sw.folder, "install", {}, std::vector<Json>{entry});
  EXPECT_EQ(result["package_id"], A);
  EXPECT_EQ(sw.read("sldresu.dll"), "MZ translated");
  EXPECT_EQ(preference(), RegistryValue::dword_value(1));
  EXPECT_EQ(events("installation.action_result").at(0)["result"], result);
  EXPECT_EQ(events("installation.identity").size(), 2u);  // inspected again after the download
  EXPECT_EQ(events("installation.action_requested").at(0)["action"], "install");
}

TEST_F(ActionTest, RefusedWhenTheInstallationNoLongerMatches) {
  // The downloaded pack was made for other language files.
  const fs::path mismatched = write_pack(temp / "site" / "a.olva-lang.zip", A);
  sw.write("sldresu.dll", "MZ another original");
  // The entry still fits, because the executable is unchanged and only a language file differs.
  // The first inspection cannot see that, so the pack is downloaded, and the inspection after the
  // download must refuse it.
  const Json entry = serve(mismatched, A);
  const auto before = pi::status(sw.target);
  EXPECT_TRUE(test::fails_with<ValidationError>(
      [&] { perform_action(sw.folder, "install", {}, std::vector<Json>{entry}); },
      NO_LONGER_MATCHES));
  // A refusal after the download must leave the installation exactly as it was.
  EXPECT_EQ(pi::status(sw.target), before);

  // "update" when the installation now inspects as installed.
  const LocalPack a = local(write_pack(temp / "p" / "a.olva-lang.zip", A));
  install(a);
  set_preference(RegistryValue::dword_value(1));
  EXPECT_TRUE(test::fails_with<ValidationError>(
      [&] { perform_action(sw.folder, "update", {a}, std::nullopt); }, NO_LONGER_MATCHES));
  // An unknown action name has its own message, so it is not mistaken for an installation that
  // changed in the meantime.
  EXPECT_TRUE(test::fails_with<ValidationError>(
      [&] { perform_action(sw.folder, "reinstall", {a}, std::nullopt); },
      "Unknown desktop action"));
}

TEST_F(ActionTest, PreferenceCompletesInstallAndRestore) {
  const std::string original = sw.read("sldresu.dll");
  const LocalPack a = local(write_pack(temp / "p" / "a.olva-lang.zip", A));
  install(a);
  set_preference(RegistryValue::dword_value(0));
  // The installed pack with the preference off: the engine has nothing to
  // do, the preference is switched on.
  Json result = perform_action(sw.folder, "install", {a}, std::nullopt);
  EXPECT_EQ(result["status"], "already_installed");
  EXPECT_EQ(preference(), RegistryValue::dword_value(1));

  result = perform_action(sw.folder, "restore", {}, std::nullopt);
  EXPECT_EQ(result["status"], "restored");
  // Restoring brings back the recorded value 0 and does not delete the entry.
  EXPECT_EQ(preference(), RegistryValue::dword_value(0));
  EXPECT_EQ(sw.read("sldresu.dll"), original);

  // Files original, preference backup still active: only the preference is
  // put back.
  desktop_preferences::enable(sw.target, VERSION);
  EXPECT_TRUE(inspect({})["can_restore"]);
  result = perform_action(sw.folder, "restore", {}, std::nullopt);
  EXPECT_EQ(result["status"], "not_installed");
  EXPECT_EQ(preference(), RegistryValue::dword_value(0));
  EXPECT_FALSE(inspect({})["can_restore"]);
}

TEST_F(ActionTest, PreferenceFailureAfterInstallKeepsTheFiles) {
  // A binary former value cannot be recorded, so switching fails.
  set_preference(RegistryValue::binary_value("\x01\x02"));
  const LocalPack a = local(write_pack(temp / "p" / "a.olva-lang.zip", A));
  // The exception is caught by hand because its resources_done and phase fields are checked, not
  // just its type and text.
  try {
    perform_action(sw.folder, "install", {a}, std::nullopt);
    ADD_FAILURE() << "the preference failure was not reported";
  } catch (const Error& error) {
    EXPECT_TRUE(error.resources_done) << error.what();
    EXPECT_EQ(error.phase, "preferences.enable");
  }
  // The files stay installed when only the preference step fails, and the former binary value is
  // left untouched.
  EXPECT_EQ(pi::status(sw.target)["status"], "installed");
  EXPECT_EQ(sw.read("sldresu.dll"), "MZ translated");
  EXPECT_EQ(preference(), RegistryValue::binary_value("\x01\x02"));
}

TEST_F(ActionTest, InstallFileRefusals) {
  const std::string not_a_pack = "Вибраний файл не є правильним мовним пакетом OLVA-ZUD.\n\n";
  files::write_new_durable(temp / "junk.olva-lang.zip", "not a zip");
  try {
    install_file(sw.folder, temp / "junk.olva-lang.zip");
    ADD_FAILURE() << "a broken file was accepted";
  } catch (const ValidationError& error) {
    EXPECT_TRUE(error.message().starts_with(not_a_pack)) << error.message();
    // More text than the fixed opening means that the reason is included in the message; the
    // original error must also be attached as the cause.
    EXPECT_GT(error.message().size(), not_a_pack.size());
    EXPECT_NE(error.cause(), nullptr);
  }
  // A missing file is reported with the same type and opening as a broken one.
  try {
    install_file(sw.folder, temp / "missing.olva-lang.zip");
    ADD_FAILURE() << "a missing file was accepted";
  } catch (const ValidationError& error) {
    EXPECT_TRUE(error.message().starts_with(not_a_pack)) << error.message();
  }

  // An intact pack for another build gets a different message from a broken file, since there is
  // nothing wrong with the pack itself.
  const test::Installation other = test::make_installation(temp / "Other", "31.5.0.52");
  const fs::path foreign = temp / "foreign.olva-lang.zip";
  test::make_pack(test::manifest_for(other, C, {{"sldresu.dll", "MZ c"}}),
                  {{"sldresu.dll", "MZ c"}})
      .write(foreign);
  EXPECT_TRUE(test::fails_with<ValidationError>([&] { install_file(sw.folder, foreign); },
                                                std::string(FILE_REFUSED.collect)));

  // The pack is written before the DLL changes, so its build fits but its expected original does
  // not.
  const fs::path pack = write_pack(temp / "a.olva-lang.zip", A);
  sw.write("sldresu.dll", "MZ another original");
  EXPECT_TRUE(test::fails_with<ValidationError>([&] { install_file(sw.folder, pack); },
                                                std::string(FILE_REFUSED.resource_mismatch)));
  // Nothing has been installed in this test, so the folder for the journal has to be created
  // first. The pending journal then takes precedence over the mismatch that still exists.
  fs::create_directories(pi::journal_path(sw.target).parent_path());
  files::write_new_durable(pi::journal_path(sw.target), "{}");
  EXPECT_TRUE(test::fails_with<ValidationError>([&] { install_file(sw.folder, pack); },
                                                std::string(FILE_REFUSED.other)));
}

TEST_F(ActionTest, InstallFileInstallsAndUpdates) {
  // Both packs are made before the first installation, so both describe the original DLL. The
  // second must still be accepted while the translation of the first is in place.
  const fs::path a = write_pack(temp / "a.olva-lang.zip", A);
  const fs::path b = write_pack(temp / "b.olva-lang.zip", B, {{"sldresu.dll", "MZ b"}});
  EXPECT_EQ(install_file(sw.target, a)["package_id"], A);
  EXPECT_EQ(install_file(sw.target, b)["package_id"], B);
  EXPECT_EQ(sw.read("sldresu.dll"), "MZ b");
  EXPECT_EQ(events("installation.from_file.completed").size(), 2u);
  // Installing from a file must work without contacting the site.
  EXPECT_TRUE(site.requests().empty());
}

TEST_F(BackendTest, CollectNamesTheArchiveAndPlacesItInDocuments) {
  const Json result = collect(sw.folder);
  const fs::path archive = files::path_from_text(result.at("archive").get<std::string>());
  EXPECT_EQ(archive.parent_path(), temp / "Documents" / "OLVA-ZUD");
  // The name joins the build, a date, a time and six hex digits. The time is unknown here, so only
  // its form is checked; a fixed time is tested separately below.
  EXPECT_TRUE(
      std::regex_match(archive.filename().string(),
                       std::regex(R"(SOLIDWORKS-32\.5\.0\.48-\d{8}-\d{6}-[0-9a-f]{6}\.zip)")))
      << archive;
  EXPECT_TRUE(fs::is_regular_file(archive));

  std::size_t calls = 0;
  // Passing a folder overrides the Documents location. The callback only counts its calls, because
  // the test needs to know that progress is reported and not how often.
  const Json chosen = collect(
      sw.target, [&](std::string_view, std::size_t, std::size_t) { ++calls; }, temp / "out");
  EXPECT_EQ(files::path_from_text(chosen.at("archive").get<std::string>()).parent_path(),
            temp / "out");
  EXPECT_GT(calls, 0u);
}

TEST(CollectionName, LocalTimeAndRandomSuffix) {
  using namespace std::chrono;
  // The time is given in UTC. In a POSIX TZ value the sign is reversed, so "XXX-2" is two hours
  // ahead of UTC and 08:15:02 must appear as 101502 in the name.
  const TimePoint time = sys_days{2025y / January / 31} + 8h + 15min + 2s;
  std::string first;
  {
    test::ScopedEnvironment zone{{{"TZ", "XXX-2"}}};
    // tzset makes the C library read TZ again. It is called once more after the block, so that
    // later tests do not keep the temporary zone.
    tzset();
    first = collection_name("32.5.0.48", time);
  }
  tzset();
  EXPECT_TRUE(std::regex_match(
      first, std::regex(R"(SOLIDWORKS-32\.5\.0\.48-20250131-101502-[0-9a-f]{6}\.zip)")))
      << first;
  EXPECT_NE(first, collection_name("32.5.0.48", time));
}

TEST_F(BackendTest, CollectRefusesAnUnidentifiedBuildBeforeCreatingAnything) {
  // Replaces the executable with a PE file built without a version. The refusal must come before
  // the output folder is made, so a failed collection leaves nothing in Documents.
  files::write_atomic(sw.folder / "SLDWORKS.exe", test::PeBuilder().build().bytes, {});
  EXPECT_TRUE(test::fails_with<ValidationError>([&] { collect(sw.folder); },
                                                "Cannot identify the SOLIDWORKS build"));
  EXPECT_FALSE(fs::exists(temp / "Documents"));
}

}  // namespace
}  // namespace olva::desktop_backend
