/*
 * Checks the path from an installed language folder to a source archive and back: listing the
 * original files, packing them with a receipt, verifying the archive, and validating the unpacked
 * folder against that receipt. The fixture builds a small installation in a temporary folder, and
 * a second fixture derived from it starts with the archive already collected and unpacked. File
 * names are chosen so that byte order and case-blind component order differ, and several tests
 * rely on that order through indexes into the receipt. Failure tests also look into the output
 * folder, because a refused collection must leave nothing there.
 */
#include "catalogs/source_receipt.h"

#include <gtest/gtest.h>

#include <tuple>

#include "base/errors.h"
#include "base/files.h"
#include "base/hashing.h"
#include "base/zip.h"
#include "installer/operations.h"
#include "installer/store.h"
#include "support/expect_error.h"
#include "support/installation_builder.h"
#include "support/pe_builder.h"
#include "support/temp_folder.h"

namespace olva::source_receipt {
namespace {

using test::PeBuilder;

const char* const PACK = "aaaaaaaaaaaaaaaaaaaa";
// An extra, missing, renamed, altered or doubled file gives this one message, so the tests cannot
// tell from it which difference was found.
const char* const DIFFERS = "Collected source bundle differs from its manifest";
// The path of the file and its language ids are appended to this text, so it ends with a colon and
// a space.
const std::string FOREIGN_PREFIX =
    "Для підготовки перекладу потрібні англійські мовні ресурси SOLIDWORKS. Увімкніть Use "
    "English language menus у Tools → Options → System Options → General та перезапустіть "
    "SOLIDWORKS. Якщо English відсутня, додайте її через інсталятор SOLIDWORKS. Файл іншою "
    "мовою: ";
// Expected when sldresu.dll holds no English text resources, and also when no entry has exactly
// that path.
const char* const CORE_NOT_ENGLISH =
    "Не вдалося підтвердити англійські ресурси sldresu.dll. Додайте English через інсталятор "
    "SOLIDWORKS.";

// Makes a small PE file with one string table in the given language. The version resource is left
// out by default; sldresu.dll needs one because its build is compared with the application's.
std::string dll(std::uint32_t language, const std::string& version = "") {
  PeBuilder builder;
  if (!version.empty()) builder.version(version);
  return builder.string_table(1, {"", "File"}, language).build().bytes;
}

// Has the same version as the fixture's application, so the original passes the build comparison.
std::string core_dll() {
  return dll(1033, "32.5.0.48");
}

using Calls = std::vector<std::tuple<std::string, std::size_t, std::size_t>>;

class SourceReceiptTest : public ::testing::Test {
 protected:
  // Must stay first: members are initialized in declaration order, and `sw` and `output` build
  // their paths from it.
  test::TempFolder temp;
  // 2057 is UK English. `a-b.txt` beside the folder `a` tells component order from plain string
  // order, where '-' (0x2D) comes before '/' (0x2F), and `B.txt` tells case-blind order from byte
  // order. The file below `deep/.OLVA-Ukr` must not appear in the listing.
  test::Installation sw = test::make_installation(temp / "SW", "32.5.0.48",
                                                  {{"sldresu.dll", core_dll()},
                                                   {"a.dll", dll(2057)},
                                                   {"a-b.txt", "dash"},
                                                   {"a/b.txt", "nested"},
                                                   {"B.txt", "upper"},
                                                   {"deep/.OLVA-Ukr/x.txt", "not mine"}});
  // Nothing here creates the `out` folder, so a collection has to make it.
  fs::path output = temp / "out" / "sources.zip";
  Calls calls;
  // The phase is copied into a string, because the view need not outlive the call.
  Progress record = [this](std::string_view phase, std::size_t current, std::size_t total) {
    calls.emplace_back(std::string(phase), current, total);
  };

  // Replaces sldresu.dll and a.dll with Ukrainian ones (1058), the core keeping its version. One
  // list feeds both the manifest and the payload, so they cannot disagree. Its order matters:
  // RefusesDamagedOrIncompleteBackups expects a.dll as entry 1 of the state.
  void install_pack() {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"sldresu.dll", dll(1058, "32.5.0.48")}, {"a.dll", dll(1058)}};
    package_install::FileMap payload;
    for (const auto& [path, content] : files) payload[path] = content;
    package_install::install(sw.target, test::manifest_for(sw, PACK, files), payload);
  }

  // A folder that was never made counts as empty, so the tests hold whether a failed collection
  // stops before or after creating it. Directory order is unspecified, which does not matter while
  // the tests expect at most one name.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    if (!fs::exists(output.parent_path())) return names;
    for (const auto& entry : fs::directory_iterator(output.parent_path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // The archive unpacked below `folder`; returns its SOLIDWORKS folder.
  fs::path unpack(const fs::path& folder) const {
    // Member names contain folders, so the parents are created before a file is written.
    zip::Reader reader(output);
    for (const auto& member : reader.members()) {
      const fs::path path = folder / member.name;
      fs::create_directories(path.parent_path());
      files::write_new_durable(path, reader.read(member));
    }
    return folder / "SOLIDWORKS";
  }
};

TEST_F(SourceReceiptTest, ListsFilesInCaseBlindComponentOrderWithoutTheStore) {
  // Takes the installation folder here and the language folder in other tests; both are accepted.
  const Originals originals = original_files(sw.folder);
  EXPECT_EQ(originals.target, sw.target);
  EXPECT_EQ(originals.identity,
            Json({{"application_version", "32.5.0.48"},
                  {"application_sha256", sw.application_sha256()},
                  {"application_bytes", fs::file_size(sw.folder / "SLDWORKS.exe")}}));
  std::vector<std::string> names;
  for (const auto& [name, path] : originals.files) {
    names.push_back(name);
    // "lang/english/" has 13 characters; what follows is the path inside the language folder.
    EXPECT_EQ(path, sw.target / name.substr(13));
  }
  // Names are compared part by part without regard to case. The part `a` is a prefix of `a-b.txt`,
  // so a/b.txt leads; '-' (0x2D) precedes '.' (0x2E), so a-b.txt comes before a.dll; B.txt is
  // placed as if it were b.txt.
  EXPECT_EQ(names, (std::vector<std::string>{"lang/english/a/b.txt", "lang/english/a-b.txt",
                                             "lang/english/a.dll", "lang/english/B.txt",
                                             "lang/english/sldresu.dll"}));
}

TEST_F(SourceReceiptTest, CollectsTheVerifiedOriginalsOfAnInstalledPack) {
  // Read before the pack goes in, since afterwards these names hold the Ukrainian files.
  const std::string original_core = sw.read("sldresu.dll");
  const std::string original_a = sw.read("a.dll");
  install_pack();
  // Without this check the comparisons with the originals below could pass on a pack that changed
  // nothing.
  ASSERT_NE(sw.read("a.dll"), original_a);

  const Json result = collect_for_translation(sw.target, output, record);

  EXPECT_EQ(result["archive"], files::path_text(output));
  EXPECT_EQ(result["application_version"], "32.5.0.48");
  EXPECT_EQ(result["application_sha256"], sw.application_sha256());
  // source-info.json is not counted, though it is the sixth member of the archive.
  EXPECT_EQ(result["files"], 5);
  EXPECT_EQ(result["sha256"], sha256_file(output));
  EXPECT_EQ(leftovers(), std::vector<std::string>{"sources.zip"});
  // Progress runs through the five files while collecting and then again from 1 while verifying,
  // ten calls in all.
  Calls expected;
  for (const char* phase : {"collect", "verify"}) {
    for (std::size_t i = 1; i <= 5; ++i) expected.emplace_back(phase, i, 5);
  }
  EXPECT_EQ(calls, expected);

  zip::Reader reader(output);
  std::vector<std::string> members;
  for (const auto& member : reader.members()) {
    EXPECT_EQ(member.method, zip::DEFLATE) << member.name;
    members.push_back(member.name);
  }
  EXPECT_EQ(members, (std::vector<std::string>{
                         "SOLIDWORKS/lang/english/a/b.txt", "SOLIDWORKS/lang/english/a-b.txt",
                         "SOLIDWORKS/lang/english/a.dll", "SOLIDWORKS/lang/english/B.txt",
                         "SOLIDWORKS/lang/english/sldresu.dll", "SOLIDWORKS/source-info.json"}));
  // These bytes come from the backups made for the pack, as the language folder now holds the
  // replacements.
  EXPECT_EQ(reader.read(*reader.find("SOLIDWORKS/lang/english/a.dll")), original_a);
  EXPECT_EQ(reader.read(*reader.find("SOLIDWORKS/lang/english/sldresu.dll")), original_core);

  const Json receipt = json::parse(reader.read(*reader.find("SOLIDWORKS/source-info.json")));
  // Receipt entries follow the order of the archive, so index 2 is a.dll and index 4 is
  // sldresu.dll.
  EXPECT_EQ(receipt["files"][2], Json({{"path", "lang/english/a.dll"},
                                       {"sha256", sha256_hex(original_a)},
                                       {"bytes", original_a.size()}}));
  EXPECT_EQ(receipt["files"][4]["sha256"], sha256_hex(original_core));

  // The unpacked archive passes the developer's check, and the installation
  // is as it was.
  EXPECT_EQ(validate_receipt(unpack(temp / "unpacked")), receipt);
  EXPECT_NE(sw.read("a.dll"), original_a);
  EXPECT_TRUE(fs::exists(sw.target / package_install::STORE));

  // The archive made above is still there, and a second run refuses instead of overwriting it.
  EXPECT_TRUE(test::fails_with<ValidationError>([&] { collect_for_translation(sw.folder, output); },
                                                "Source archive already exists"));
}

TEST_F(SourceReceiptTest, StreamsFilesLargerThanOneRead) {
  // The size is odd, 3 MiB + 7 bytes, so reading in blocks of any even size ends with a partial
  // block.
  std::string big(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  sw.write("big.bin", big);
  collect_for_translation(sw.folder, output);
  zip::Reader reader(output);
  EXPECT_EQ(reader.read(*reader.find("SOLIDWORKS/lang/english/big.bin")), big);
}

TEST_F(SourceReceiptTest, RefusesAnOutputInsideTheInstallationInAnyLetterCase) {
  // The installation folder is "SW": "sw/Lang" names it in other letter case.
  for (const fs::path& inside :
       {sw.folder / "out.zip", sw.target / "x" / "out.zip", temp / "sw" / "Lang" / "out.zip"}) {
    EXPECT_TRUE(
        test::fails_with<ValidationError>([&] { collect_for_translation(sw.folder, inside); },
                                          "Save the archive outside the SOLIDWORKS installation"))
        << inside;
  }
  // The refusal comes before anything is created, so not even the parent folder `x` appears.
  EXPECT_FALSE(fs::exists(sw.target / "x"));
  EXPECT_FALSE(fs::exists(sw.folder / "out.zip"));
}

TEST_F(SourceReceiptTest, FailureLeavesNeitherArchive) {
  struct Case {
    const char* what;
    std::function<void(std::string_view, std::size_t)> act;
    const char* message;
  };
  // The first case waits for the fifth and last `collect` call, so the files have been gone
  // through when the version changes and only a later look at the application can notice. The
  // second throws from the callback during verification, when there is already an archive to clean
  // up, and the exception must arrive with its own message.
  const std::vector<Case> cases = {
      {"application replaced",
       [&](std::string_view phase, std::size_t current) {
         if (phase == "collect" && current == 5) sw.set_version("32.5.0.49");
       },
       "Application changed during collection"},
      {"progress fails while verifying",
       [&](std::string_view phase, std::size_t current) {
         if (phase == "verify" && current == 2) throw ValidationError("stopped");
       },
       "stopped"},
  };
  for (const Case& c : cases) {
    sw.set_version("32.5.0.48");
    const Progress progress = [&](std::string_view phase, std::size_t current, std::size_t) {
      c.act(phase, current);
    };
    EXPECT_TRUE(test::fails_with<ValidationError>(
        [&] { collect_for_translation(sw.folder, output, progress); }, c.message))
        << c.what;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.what;
  }
}

TEST_F(SourceReceiptTest, RefusesAFileThatChangesBetweenItsTwoHashes) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"emptied", [](const fs::path& path) { fs::resize_file(path, 0); }, true},
      {"rewritten with other bytes of the same size",
       [](const fs::path& path) {
         std::string bytes = files::read_bytes(path);
         // Flipping the lowest bit turns 'd' (0x64) into 'e' (0x65), so "dash" becomes "eash". The
         // size is unchanged, and a comparison of sizes alone would miss it.
         bytes[0] ^= 1;
         files::remove_if_exists(path);
         files::write_new_durable(path, bytes);
       },
       true},
      // Rewritten as it was: only the bytes count, not the write.
      {"rewritten unchanged",
       [](const fs::path& path) {
         const std::string bytes = files::read_bytes(path);
         files::remove_if_exists(path);
         files::write_new_durable(path, bytes);
       },
       false},
  };
  // The hook outlives the test body unless it is cleared, and it captures locals by reference. The
  // destructor clears it however the test is left, including by an exception.
  struct Unhook {
    ~Unhook() { set_between_hashes_hook_for_tests({}); }
  } unhook;
  for (const Case& c : cases) {
    std::vector<fs::path> hooked;
    // Called for a file after its first hash and before its second. No pack is installed here, so
    // the paths are those of the live files and the change hits a-b.txt itself.
    set_between_hashes_hook_for_tests([&](const fs::path& path) {
      hooked.push_back(path);
      if (path.filename() == "a-b.txt") c.change(path);
    });
    // The result is caught by hand because the third case must succeed, which fails_with cannot
    // express together with the other two.
    bool failed = false;
    try {
      collect_for_translation(sw.folder, output);
    } catch (const ValidationError& error) {
      failed = true;
      EXPECT_STREQ(error.what(), "Source changed during collection") << c.what;
    }
    // In collection order a/b.txt is first and a-b.txt second, so a refused run makes 2 hook calls
    // and a full one makes 5.
    EXPECT_EQ(failed, c.refused) << c.what;
    // Every file is checked, and a refusal stops at the changed one.
    EXPECT_EQ(hooked.size(), c.refused ? 2u : 5u) << c.what;
    if (c.refused) {
      EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.what;
    }
    // The accepted case leaves an archive, and a further run would refuse to overwrite it. The
    // text file must also hold its old content again before the next change.
    files::remove_if_exists(output);
    sw.write("a-b.txt", "dash");
  }
}

TEST_F(SourceReceiptTest, RefusesDamagedOrIncompleteBackups) {
  install_pack();
  const Json state = *package_install::read_state(sw.target);
  // Entry 1 is the second file of the pack, and its backup path is relative to the language
  // folder.
  const fs::path backup = sw.target / state["files"][1]["original_backup"].get<std::string>();
  ASSERT_EQ(state["files"][1]["path"], "a.dll");

  // The write permission is added first, because Windows does not remove a read-only file.
  fs::permissions(backup, fs::perms::owner_write, fs::perm_options::add);
  const std::string kept = files::read_bytes(backup);
  files::remove_if_exists(backup);
  files::write_new_durable(backup, kept + "!");
  EXPECT_TRUE(test::fails_with<ValidationError>([&] { original_files(sw.target); },
                                                "Original backup changed: a.dll"));
  // The backup is put back intact, so the next refusal can come only from the missing live file.
  files::remove_if_exists(backup);
  files::write_new_durable(backup, kept);

  // A managed file must exist in the language folder even though its backup is whole.
  fs::remove(sw.target / "a.dll");
  EXPECT_TRUE(test::fails_with<ValidationError>([&] { original_files(sw.target); },
                                                "A managed resource is missing"));

  // a.dll is still missing at this point, yet the message is about the transaction, so a journal
  // is reported ahead of missing files.
  files::write_new_durable(package_install::journal_path(sw.target), "{}");
  EXPECT_TRUE(test::fails_with<ValidationError>([&] { original_files(sw.target); },
                                                "A pending transaction requires recovery"));
}

TEST_F(SourceReceiptTest, CollectsTheLanguageFolderAsItIsAfterARestore) {
  install_pack();
  package_install::restore(sw.target);
  sw.write("a.dll", dll(1033));  // changed since, and no longer managed
  const Originals originals = original_files(sw.target);
  // The path is the live file and not a backup: once the pack is restored, the present content
  // counts as the original.
  EXPECT_EQ(originals.files.at("lang/english/a.dll"), sw.target / "a.dll");
  EXPECT_EQ(originals.files.size(), 5u);
}

TEST_F(SourceReceiptTest, RefusesALinkLeavingTheLanguageFolder) {
  files::write_new_durable(temp / "outside.txt", "x");
  // The link's own path lies inside the language folder; only resolving it shows that it leads
  // out.
  fs::create_symlink(temp / "outside.txt", sw.target / "link.txt");
  EXPECT_TRUE(test::fails_with<ValidationError>([&] { original_files(sw.target); },
                                                "Source file escapes its language folder"));
}

TEST_F(SourceReceiptTest, RefusesACoreFileOfAnotherBuild) {
  sw.write("sldresu.dll", dll(1033, "32.5.0.47"));
  EXPECT_TRUE(test::fails_with<ValidationError>([&] { original_files(sw.target); },
                                                "Application and original language builds differ"));
}

TEST(RequireEnglishResources, AcceptsEnglishAndNeutralIdsAndRefusesOthers) {
  test::TempFolder temp;
  const auto write = [&](const std::string& name, const std::string& bytes) {
    files::write_new_durable(temp / name, bytes);
    return temp / name;
  };
  const fs::path core = write("core.dll", dll(1033));
  // Types 4 and 5 are menus and dialogs, and 0 and 1024 are neutral language ids.
  const fs::path neutral = write(
      "neutral.dll", PeBuilder().leaf(4u, 1u, 0u, "m").leaf(5u, 1u, 1024u, "d").build().bytes);
  // The icon (type 3) and the version data are Russian, but neither counts as text, so this file
  // is accepted and has no entry in the result below.
  const fs::path icons = write(
      "icons.DLL", PeBuilder().leaf(3u, 1u, 1049u, "i").version("1.0.0.0", 1049).build().bytes);
  // A menu, a string table (type 6) and a dialog in three languages. The expected message leaves
  // out English 1033 and sorts the others by number, 1036 before 1049, against the order in which
  // they are added here.
  const fs::path russian = write("ru.dll", PeBuilder()
                                               .leaf(4u, 1u, 1049u, "m")
                                               .leaf(6u, 1u, 1033u, "s")
                                               .leaf(5u, 2u, 1036u, "d")
                                               .build()
                                               .bytes);
  const fs::path silent = write("silent.dll", dll(0));
  const fs::path not_pe = write("text.txt", "not a PE file");

  // The extension is matched in any letter case, as n.Dll shows, and the .txt file gets no entry.
  const LanguageMap languages = require_english_resources({{"lang/english/sldresu.dll", core},
                                                           {"lang/english/n.Dll", neutral},
                                                           {"lang/english/icons.DLL", icons},
                                                           {"lang/english/notes.txt", not_pe}});
  EXPECT_EQ(languages,
            (LanguageMap{{"lang/english/sldresu.dll", {1033}}, {"lang/english/n.Dll", {0, 1024}}}));

  EXPECT_TRUE(test::fails_with<ValidationError>(
      [&] {
        require_english_resources(
            {{"lang/english/sldresu.dll", core}, {"lang/english/x/ru.dll", russian}});
      },
      FOREIGN_PREFIX + "lang/english/x/ru.dll; language IDs: 1036, 1049"));
  // Neutral ids are enough for other files, but sldresu.dll must hold English itself.
  for (const fs::path& weak : {silent, neutral}) {
    EXPECT_TRUE(test::fails_with<ValidationError>(
        [&] {
          require_english_resources({{"lang/english/sldresu.dll", weak}});
        },
        CORE_NOT_ENGLISH));
  }
  EXPECT_TRUE(test::fails_with<ValidationError>(
      [&] {
        // The core is looked up by its exact path, so another spelling counts as having no core at
        // all.
        require_english_resources({{"lang/english/SLDRESU.dll", core}});
      },
      CORE_NOT_ENGLISH));
}

TEST(ReceiptText, IsIndentedByTwoSpacesWithoutAFinalLineEnd) {
  // Keys come out in the order they are set here, not sorted. The letter ї stays as UTF-8 instead
  // of becoming an escape, and an empty array takes one line.
  Json receipt = Json::object();
  receipt["schema_version"] = 2;
  receipt["application"] = "SOLIDWORKS";
  receipt["files"] = Json::array({Json({{"path", "lang/english/ї.dll"}, {"bytes", 3}})});
  receipt["empty"] = Json::array();
  EXPECT_EQ(receipt_text(receipt),
            "{\n"
            "  \"schema_version\": 2,\n"
            "  \"application\": \"SOLIDWORKS\",\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"path\": \"lang/english/ї.dll\",\n"
            "      \"bytes\": 3\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": []\n"
            "}");
}

class ValidateReceiptTest : public SourceReceiptTest {
 protected:
  fs::path root;
  // Runs before each test of this class, so they start from a folder that validates. No pack is
  // installed, so the archive holds the live files.
  void SetUp() override {
    collect_for_translation(sw.folder, output);
    root = unpack(temp / "unpacked");
  }
  Json receipt() const { return json::parse(files::read_bytes(root / "source-info.json")); }
  // Writes through receipt_text(), so an edited receipt is still well-formed JSON and is refused
  // for its content or size.
  void rewrite(const Json& changed) const {
    files::remove_if_exists(root / "source-info.json");
    files::write_new_durable(root / "source-info.json", receipt_text(changed));
  }
};

TEST_F(ValidateReceiptTest, RefusesFilesThatDifferFromTheReceipt) {
  // The twin case needs a file system that tells letter case apart, as a.dll and A.DLL must exist
  // side by side.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"extra file", [&] { files::write_new_durable(root / "lang/english/a/extra.txt", ""); }},
      {"renamed in case",
       [&] { fs::rename(root / "lang/english/a.dll", root / "lang/english/A.dll"); }},
      {"changed byte",
       [&] {
         // "dasH" is as long as "dash", so the recorded size still fits and only the hash differs.
         const fs::path path = root / "lang/english/a-b.txt";
         files::remove_if_exists(path);
         files::write_new_durable(path, "dasH");
       }},
      {"twin in other case",
       [&] { fs::copy_file(root / "lang/english/a.dll", root / "lang/english/A.DLL"); }},
      {"missing file", [&] { fs::remove(root / "lang/english/B.txt"); }},
  };
  // Each change is made to a fresh copy of this folder, so changes do not add up.
  const fs::path pristine = temp / "pristine";
  fs::copy(root, pristine, fs::copy_options::recursive);
  for (const auto& [what, change] : changes) {
    fs::remove_all(root);
    fs::copy(pristine, root, fs::copy_options::recursive);
    // Proves that the copy itself is accepted, so the refusal below is due to the change.
    EXPECT_NO_THROW(validate_receipt(root)) << what;
    change();
    EXPECT_TRUE(test::fails_with<ValidationError>([&] { validate_receipt(root); }, DIFFERS))
        << what;
  }
}

TEST_F(ValidateReceiptTest, RefusesBadReceipts) {
  const std::vector<std::tuple<const char*, std::function<void(Json&)>, const char*>> cases = {
      {"schema", [](Json& r) { r["schema_version"] = 1; }, "Unsupported source bundle manifest"},
      {"short version", [](Json& r) { r["application_version"] = "32.5.0"; },
       "Invalid application version"},
      {"no version", [](Json& r) { r.erase("application_version"); },
       "Invalid application version"},
      // A pattern matcher recursing per character overflowed its stack here.
      {"endless version", [](Json& r) { r["application_version"] = std::string(1 << 20, '1'); },
       "Invalid application version"},
      {"upper-case fingerprint", [](Json& r) { r["application_sha256"] = std::string(64, 'A'); },
       "Invalid application fingerprint"},
      {"empty executable", [](Json& r) { r["application_bytes"] = 0; }, "Invalid executable size"},
      {"path outside the language folder",
       [](Json& r) { r["files"][0]["path"] = "lang/English/a/b.txt"; },
       "Unexpected source bundle path"},
      {"duplicate in other case",
       [](Json& r) {
         // Entry 2 is a.dll. Its copy differs in the letter case of the path alone, so the hash
         // and size stay valid and only the duplicate can be refused.
         Json copy = r["files"][2];
         copy["path"] = "lang/english/A.DLL";
         r["files"].push_back(copy);
       },
       "Duplicate source bundle path"},
      {"other build", [](Json& r) { r["application_version"] = "32.5.0.49"; },
       "Language build differs from its receipt"},
      {"past its limit", [](Json& r) { r["padding"] = std::string(16 << 20, 'x'); },
       "Source bundle manifest is too large"},
  };
  const Json original = receipt();
  for (const auto& [what, change, message] : cases) {
    // Edits a copy, so one case does not carry into the next.
    Json changed = original;
    change(changed);
    rewrite(changed);
    EXPECT_TRUE(test::fails_with<ValidationError>([&] { validate_receipt(root); }, message))
        << what;
  }
  // A key missing from a file entry surfaces as MissingKeyError, whereas a missing
  // application_version above is reported as an invalid one, so this case stands outside the
  // table.
  Json missing = original;
  missing["files"][1].erase("sha256");
  rewrite(missing);
  EXPECT_THROW(validate_receipt(root), MissingKeyError);
}

}  // namespace
}  // namespace olva::source_receipt
