/*
 * Writes packs to disk, each from a recipe, and checks what load_package and verify_package make
 * of them: the manifest and payload they return, or the error kind and message they fail with. A
 * recipe starts from a valid pack and changes it in two steps, first the manifest and then the
 * archive members, so a test can make the two disagree. The larger tests are tables whose rows
 * pair a recipe with its outcome; for refusals that is a function that runs the work and returns
 * an assertion result. Others cover exact limits, the checksum sidecar beside the archive, files
 * that are no pack, and the payload type rule by itself.
 */
#include "installer/package.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "base/errors.h"
#include "base/files.h"
#include "base/hashing.h"
#include "support/expect_error.h"
#include "support/pack_builder.h"
#include "support/temp_folder.h"

namespace olva::package_install {
namespace {

using test::Pack;
using test::Payloads;
using Work = std::function<void()>;
using Expectation = std::function<::testing::AssertionResult(const Work&)>;

// Builds an expectation for one error kind and message. The kind is a template argument because
// the catch needs the type at compile time.
template <class Kind>
Expectation refused(std::string message) {
  // The message is captured by value, since the expectation is stored in a table and outlives this
  // call.
  return [message](const Work& work) { return test::fails_with<Kind>(work, message); };
}

// For libarchive's messages, which carry computed values: the kind and a part.
Expectation damaged(std::string part) {
  return [part](const Work& work) { return test::fails_containing<DamagedArchiveError>(work, part); };
}

// The order matters: tests refer to the DLL as item 0 and to trans.xml as item 1, in the manifest
// as well as here.
const Payloads DEFAULT_PAYLOADS{{"sldresu.dll", "MZ translated resources"},
                                {"trans.xml", "<?xml version=\"1.0\"?><t/>"}};

// One pack: its payloads, then edits of the manifest and of the members.
struct Recipe {
  // A recipe that names no payloads gets a copy of the default pair.
  Payloads payloads = DEFAULT_PAYLOADS;
  // Runs before the archive is built, so package.json carries the edit and the pack stays
  // consistent with its manifest. Empty means no edit.
  std::function<void(Json&)> manifest = {};
  // Runs on the finished pack, after the manifest is turned into a member. This is where the
  // archive is made to contradict the manifest, through a wrong declared size, a missing member or
  // altered bytes.
  std::function<void(Pack&)> pack = {};
};

class PackageTest : public ::testing::Test {
 protected:
  // Turns a recipe into a file in the order manifest, manifest edits, pack, pack edits. When
  // written is given it receives the manifest after its own edits; changes that the pack edit
  // makes to the bytes of package.json do not show in it.
  fs::path write(const Recipe& recipe, Json* written = nullptr) {
    Json manifest = test::pack_manifest("32.5.0.48", sha256_hex("SLDWORKS.exe"), recipe.payloads);
    if (recipe.manifest) recipe.manifest(manifest);
    Pack pack = test::make_pack(manifest, recipe.payloads);
    if (recipe.pack) recipe.pack(pack);
    // The counter gives each pack of a test its own name, p1.olva-lang.zip, p2.olva-lang.zip and
    // so on, so a table of cases does not overwrite its earlier files.
    const fs::path path = temp.path() / ("p" + std::to_string(++count) + ".olva-lang.zip");
    pack.write(path);
    if (written) *written = manifest;
    return path;
  }

  test::TempFolder temp;
  int count = 0;
};

// The index must name an existing item; the default payloads give 0 and 1.
void set_item(Json& manifest, std::size_t index, const char* key, Json value) {
  manifest["files"][index][key] = std::move(value);
}

TEST_F(PackageTest, ReturnsTheManifestAsWrittenAndThePayloadInItsOrder) {
  Json written;
  const fs::path path = write({.manifest =
                                   [](Json& m) {
                                     // A key that sorts last is put first, so a loader that sorted
                                     // the keys would be noticed.
                                     Json reordered = {{"zeta", "first"}};
                                     for (auto& [key, value] : m.items()) reordered[key] = value;
                                     // Covers the same for a nested object, b before a, and adds
                                     // text outside ASCII.
                                     reordered["notes"] = {{"b", 1}, {"a", "Українська"}};
                                     // A key the format does not use, inside a file item: it must
                                     // come back and not be dropped or refused.
                                     reordered["files"][0]["comment"] = "kept";
                                     m = reordered;
                                   }},
                              &written);
  const LoadedPackage loaded = load_package(path);
  // Compared as text lines, so that the order of the keys counts as well as their values.
  EXPECT_EQ(json::line(loaded.manifest), json::line(written));
  EXPECT_EQ(json::line(verify_package(path)), json::line(written));
  ASSERT_EQ(loaded.payload.size(), 2u);
  // Walks the payload by iterator, not by name, to check that its order is that of the manifest's
  // file list.
  auto it = loaded.payload.begin();
  EXPECT_EQ(it->first, "sldresu.dll");
  EXPECT_EQ(it->second, DEFAULT_PAYLOADS[0].second);
  ++it;
  EXPECT_EQ(it->first, "trans.xml");
  EXPECT_EQ(it->second, DEFAULT_PAYLOADS[1].second);
}

TEST_F(PackageTest, AcceptsEveryEncodingMethodAndPayloadTypeTheFormatAllows) {
  // Re-encodes the manifest's bytes after the pack is built. The manifest that write hands back is
  // not affected, so the loaded one can be compared with it directly.
  auto encode = [](std::function<std::string(const std::string&)> how) {
    return [how](Pack& p) {
      auto& data = p.member("package.json").data;
      data = how(data);
    };
  };
  // Applies one compression method to the whole archive, so package.json has to be read through it
  // too.
  auto all_methods = [](int method) {
    return [method](Pack& p) {
      for (auto& member : p.members) member.method = method;
    };
  };
  auto with_path = [](std::string path) { return Payloads{{std::move(path), "content"}}; };
  // Each row changes one thing about a valid pack. The encodings cover both byte orders, with and
  // without a byte order mark. The paths cover the kinds of payload type: DLL and XAML by
  // extension, and listed names such as trans.xml, with letter case ignored in each. The last row
  // reverses the members, so a loader that relied on package.json coming first, or on payloads
  // standing in the manifest's order, would fail.
  const std::vector<std::pair<std::string, Recipe>> cases{
      {"UTF-16 LE with BOM",
       {.pack = encode([](auto& s) { return test::utf16_bytes(s, false, true); })}},
      {"UTF-16 BE with BOM",
       {.pack = encode([](auto& s) { return test::utf16_bytes(s, true, true); })}},
      {"UTF-16 LE without BOM",
       {.pack = encode([](auto& s) { return test::utf16_bytes(s, false, false); })}},
      {"UTF-32 LE with BOM",
       {.pack = encode([](auto& s) { return test::utf32_bytes(s, false, true); })}},
      {"UTF-32 BE without BOM",
       {.pack = encode([](auto& s) { return test::utf32_bytes(s, true, false); })}},
      {"UTF-8 with BOM", {.pack = encode([](auto& s) { return "\xEF\xBB\xBF" + s; })}},
      {"stored", {.pack = all_methods(0)}},
      {"bzip2", {.pack = all_methods(12)}},
      {"LZMA", {.pack = all_methods(14)}},
      {"Trans.xml", {.payloads = with_path("Trans.xml")}},
      {"supplemental XML in other case",
       {.payloads = with_path("sldmaterials/SOLIDWORKS DIN MATERIALS.SLDMAT")}},
      {"first supplemental XML", {.payloads = with_path("calloutformat-ah.xml")}},
      {"xaml", {.payloads = with_path("graphics/x.Xaml")}},
      {"nested DLL", {.payloads = with_path("a/b/Foo.DLL")}},
      {"many payloads out of archive order",
       {.payloads = {{"c.dll", "3"}, {"a.dll", "1"}, {"b.xaml", "2"}},
        .pack = [](Pack& p) { std::reverse(p.members.begin(), p.members.end()); }}},
  };
  for (const auto& [what, recipe] : cases) {
    SCOPED_TRACE(what);
    Json written;
    const fs::path path = write(recipe, &written);
    // An unexpected error is reported with its kind and message under the name of the case, and
    // the loop goes on to the next row.
    try {
      const LoadedPackage loaded = load_package(path);
      EXPECT_EQ(loaded.manifest, written);
      // Checked before the lookups, because comparing the contents by name alone would not notice
      // an extra payload.
      ASSERT_EQ(loaded.payload.size(), recipe.payloads.size());
      for (const auto& [relative, content] : recipe.payloads) {
        EXPECT_EQ(loaded.payload.at(relative), content);
      }
    } catch (const Error& error) {
      ADD_FAILURE() << error.kind_name() << ": " << error.message();
    }
  }
}

// Each row breaks a valid pack and names the one error that must come out. Where a pack has
// several faults, the expected message pins down which check runs first.
TEST_F(PackageTest, RefusesHostilePacksWithTheFirstFailingCheck) {
  // Edits a field of the first file item; the value is captured, so the edit can run later when
  // the pack is written.
  auto item = [](const char* key, Json value) {
    return [key, value](Json& m) { set_item(m, 0, key, value); };
  };
  auto top = [](const char* key, Json value) { return [key, value](Json& m) { m[key] = value; }; };
  auto drop = [](const char* key) { return [key](Json& m) { m.erase(key); }; };
  // A pack whose single payload has the path under test. The manifest and the archive agree on it,
  // so the path itself is what gets refused.
  auto path_only = [](std::string path) { return Payloads{{std::move(path), "x"}}; };
  // Edits the DLL's archive member and leaves its manifest item alone.
  auto payload = [](std::function<void(test::ZipMember&)> edit) {
    return [edit](Pack& p) { edit(p.member("files/sldresu.dll")); };
  };
  auto add = [](test::ZipMember member) {
    return [member](Pack& p) { p.members.push_back(member); };
  };

  // Cut off after the first pair, so the parser reaches the end of the text inside an object.
  const std::string bad_json = "{\"schema_version\": 1,";
  // The parser's own message is fetched at run time: the test requires load_package to pass it on
  // unchanged without repeating its wording.
  std::string parser_message;
  try {
    json::parse(bad_json);
  } catch (const ValidationError& error) {
    parser_message = error.message();
  }
  // An empty message would mean that the parser accepted the text, and the case built on it would
  // then expect the wrong thing.
  ASSERT_FALSE(parser_message.empty());

  // One message serves both rules, so the duplicate member and the oversized total expect the same
  // text.
  const std::string size_rule = "Duplicate ZIP members or package size limit exceeded";
  const std::string unsupported = "Unsupported language package";
  const std::string identity = "Invalid package identity or application version";
  const std::string no_files = "Package contains no changed files";
  const std::string reserved = "Duplicate or reserved payload path";
  const std::string members = "Unexpected package members";

  struct Case {
    std::string what;
    Recipe recipe;
    Expectation expect;
  };
  // The groups follow the order of the checks: archive totals, manifest, identity, file list, then
  // each payload, and last the member set. Some rows hold two faults to prove that order. With
  // bytes one less and compression method 98 the answer is the size error, so sizes are compared
  // before the member is decompressed. With the right size the same method gives the
  // unsupported-method error. The checks of declared sizes come in pairs too: the manifest's bytes
  // is changed along with the member's declared size, so the two agree and the reading itself must
  // find the lie.
  const std::vector<Case> cases{
      // The archive as a whole.
      {"duplicate member name",
       {.pack = add({"preview.json", "{}"})},
       refused<ValidationError>(size_rule)},
      {"one byte over the total limit",
       {.pack =
            [](Pack& p) {
              // The sum includes preview.json, whose real size is taken out again below. If the
              // other members add up to 1000 bytes, preview.json declares 536870912 - 1000 + 1 =
              // 536869913, and the total is 536870913, one over 512 MiB. The declared size alone
              // is raised; no such data is written.
              std::uint64_t others = 0;
              for (auto& m : p.members) others += m.data.size();
              auto& preview = p.member("preview.json");
              preview.declared_size = static_cast<std::uint32_t>(
                  MAX_PACKAGE_BYTES - (others - preview.data.size()) + 1);
            }},
       refused<ValidationError>(size_rule)},
      {"no package.json",
       {.pack = [](Pack& p) { p.remove("package.json"); }},
       refused<MissingKeyError>("Missing member in package: package.json")},
      {"manifest declared over 1 MiB",
       {.pack = [](Pack& p) { p.member("package.json").declared_size = MAX_MANIFEST_BYTES + 1; }},
       refused<ValidationError>("Package manifest is too large")},
      {"manifest with a bad CRC",
       {.pack = [](Pack& p) { p.member("package.json").bad_crc = true; }},
       damaged("CRC")},
      {"manifest is not JSON",
       {.pack = [&](Pack& p) { p.member("package.json").data = bad_json; }},
       refused<ValidationError>(parser_message)},
      {"manifest is not UTF-8",
       {.pack = [](Pack& p) { p.member("package.json").data = "{\"a\": \"\xFF\"}"; }},
       refused<DecodingError>("JSON text is not valid UTF-8")},
      // Identity.
      {"manifest is a list",
       {.pack = [](Pack& p) { p.member("package.json").data = "[1]"; }},
       refused<ValidationError>(unsupported)},
      {"schema_version 2",
       {.manifest = top("schema_version", 2)},
       refused<ValidationError>(unsupported)},
      {"schema_version true",
       {.manifest = top("schema_version", true)},
       refused<ValidationError>(unsupported)},
      {"schema_version as text",
       {.manifest = top("schema_version", "1")},
       refused<ValidationError>(unsupported)},
      {"application in other case",
       {.manifest = top("application", "SolidWorks")},
       refused<ValidationError>(unsupported)},
      {"no language", {.manifest = drop("language")}, refused<ValidationError>(unsupported)},
      {"base folder English",
       {.manifest = top("base_language_folder", "English")},
       refused<ValidationError>(unsupported)},
      {"package id of 19 digits",
       {.manifest = top("package_id", "0123456789abcdef012")},
       refused<ValidationError>(identity)},
      {"package id in uppercase",
       {.manifest = top("package_id", "0123456789ABCDEF0123")},
       refused<ValidationError>(identity)},
      {"package id as number",
       {.manifest = top("package_id", 12345)},
       refused<ValidationError>(identity)},
      {"three version groups",
       {.manifest = top("application_version", "32.5.0")},
       refused<ValidationError>(identity)},
      {"five version groups",
       {.manifest = top("application_version", "32.5.0.48.1")},
       refused<ValidationError>(identity)},
      {"empty version group",
       {.manifest = top("application_version", "32..0.48")},
       refused<ValidationError>(identity)},
      {"version with a line end",
       {.manifest = top("application_version", "32.5.0.48\n")},
       refused<ValidationError>(identity)},
      {"application checksum in uppercase",
       {.manifest = top("application_sha256", std::string(64, 'A'))},
       refused<ValidationError>("Invalid application checksum")},
      {"application checksum of 63 digits",
       {.manifest = top("application_sha256", std::string(63, 'a'))},
       refused<ValidationError>("Invalid application checksum")},
      // The file list.
      {"files missing", {.manifest = drop("files")}, refused<ValidationError>(no_files)},
      {"files empty",
       {.manifest = top("files", Json::array())},
       refused<ValidationError>(no_files)},
      {"files null", {.manifest = top("files", nullptr)}, refused<ValidationError>(no_files)},
      {"files false", {.manifest = top("files", false)}, refused<ValidationError>(no_files)},
      {"files 0", {.manifest = top("files", 0)}, refused<ValidationError>(no_files)},
      {"files empty text", {.manifest = top("files", "")}, refused<ValidationError>(no_files)},
      {"files a text",
       {.manifest = top("files", "a.dll")},
       refused<ValidationError>("Package file list is not a list")},
      {"files an object",
       {.manifest = top("files", {{"path", "a.dll"}})},
       refused<ValidationError>("Package file list is not a list")},
      {"item not an object",
       {.manifest = top("files", {1})},
       refused<ValidationError>("Package file list item is not an object")},
      // Payload paths.
      {"item without path",
       {.manifest = [](Json& m) { m["files"][0].erase("path"); }},
       refused<MissingKeyError>("Missing key in package manifest: path")},
      {"path as number",
       {.manifest = item("path", 5)},
       refused<ValidationError>("Invalid relative path: 5")},
      {"parent folder",
       {.payloads = path_only("../x.dll")},
       refused<ValidationError>("Unsafe relative path: ../x.dll")},
      {"absolute",
       {.payloads = path_only("/etc/x.dll")},
       refused<ValidationError>("Unsafe relative path: /etc/x.dll")},
      {"backslash",
       {.payloads = path_only("a\\x.dll")},
       refused<ValidationError>("Invalid relative path: a\\x.dll")},
      {"colon",
       {.payloads = path_only("x.dll:stream")},
       refused<ValidationError>("Invalid relative path: x.dll:stream")},
      {"drive letter",
       {.payloads = path_only("C:/x.dll")},
       refused<ValidationError>("Invalid relative path: C:/x.dll")},
      {"trailing dot",
       {.payloads = path_only("x.dll.")},
       refused<ValidationError>("Unsafe relative path: x.dll.")},
      {"trailing space",
       {.payloads = path_only("sub /x.dll")},
       refused<ValidationError>("Unsafe relative path: sub /x.dll")},
      {"doubled slash",
       {.payloads = path_only("a//x.dll")},
       refused<ValidationError>("Unsafe relative path: a//x.dll")},
      {"the store",
       {.payloads = path_only(".olva-ukr/state.json")},
       refused<ValidationError>(reserved)},
      {"inside the store",
       {.payloads = path_only("a/.olva-ukr/x.dll")},
       refused<ValidationError>(reserved)},
      {"the store in capitals, as Windows finds it",
       {.payloads = path_only(".OLVA-UKR/state.json")},
       refused<ValidationError>(reserved)},
      {"inside the store in mixed case",
       {.payloads = path_only("a/.Olva-Ukr/x.dll")},
       refused<ValidationError>(reserved)},
      {"case-folded duplicate",
       {.payloads = {{"a.dll", "1"}, {"A.DLL", "2"}}},
       refused<ValidationError>(reserved)},
      {"fully folded duplicate",
       {.payloads = {{"straße.dll", "1"}, {"STRASSE.dll", "2"}}},
       refused<ValidationError>(reserved)},
      {"trans.xml below the target",
       {.payloads = path_only("sub/trans.xml")},
       refused<ValidationError>("Unsupported payload type: sub/trans.xml")},
      {"text file",
       {.payloads = path_only("readme.txt")},
       refused<ValidationError>("Unsupported payload type: readme.txt")},
      {"supplemental XML with a suffix",
       {.payloads = path_only("calloutformat-ah.xml.bak")},
       refused<ValidationError>("Unsupported payload type: calloutformat-ah.xml.bak")},
      {"a name that is only an extension",
       {.payloads = path_only("a/.dll")},
       refused<ValidationError>("Unsupported payload type: a/.dll")},
      // Checksums and sizes.
      {"payload checksum in uppercase",
       {.manifest = item("sha256", std::string(64, 'A'))},
       refused<ValidationError>("Invalid payload checksum")},
      {"no original checksum",
       {.manifest = [](Json& m) { m["files"][0].erase("original_sha256"); }},
       refused<ValidationError>("Invalid payload checksum")},
      {"payload member missing",
       {.pack = [](Pack& p) { p.remove("files/sldresu.dll"); }},
       refused<MissingKeyError>("Missing member in package: files/sldresu.dll")},
      {"bytes one less, member unreadable",
       {.manifest = [](Json& m) { m["files"][0]["bytes"] = m["files"][0]["bytes"].get<int>() - 1; },
        .pack = payload([](test::ZipMember& z) { z.method = 98; })},
       refused<ValidationError>("Invalid payload size")},
      {"bytes missing",
       {.manifest = [](Json& m) { m["files"][0].erase("bytes"); }},
       refused<MissingKeyError>("Missing key in package manifest: bytes")},
      {"bytes as text",
       {.manifest =
            [](Json& m) {
              // The number is right but stored as text, so the refusal is about the type.
              m["files"][0]["bytes"] = std::to_string(m["files"][0]["bytes"].get<int>());
            }},
       refused<ValidationError>("Invalid payload size")},
      {"payload declared over 64 MiB",
       {.manifest = item("bytes", MAX_PAYLOAD_BYTES + 1),
        .pack = payload([](test::ZipMember& z) { z.declared_size = MAX_PAYLOAD_BYTES + 1; })},
       refused<ValidationError>("Invalid payload size")},
      {"payload declared one byte long",
       {.manifest = item("bytes", 1),
        .pack = payload([](test::ZipMember& z) { z.declared_size = 1; })},
       damaged(": files/sldresu.dll")},
      {"payload declared one byte short",
       {.manifest = [](Json& m) { m["files"][0]["bytes"] = m["files"][0]["bytes"].get<int>() + 1; },
        .pack = payload([](test::ZipMember& z) { z.declared_size = z.data.size() + 1; })},
       damaged("wrong size")},
      {"inflation bomb",
       {.payloads = {{"a.dll", std::string(16 << 20, '\0')}},
        .manifest = item("bytes", 100),
        .pack = [](Pack& p) { p.member("files/a.dll").declared_size = 100; }},
       refused<DamagedArchiveError>("ZIP member is larger than its declared size: files/a.dll")},
      {"payload with a bad CRC",
       {.pack = payload([](test::ZipMember& z) { z.bad_crc = true; })},
       damaged("CRC")},
      {"payload encrypted",
       {.pack = payload([](test::ZipMember& z) { z.encrypted = true; })},
       refused<DamagedArchiveError>("Encrypted ZIP member: files/sldresu.dll")},
      {"payload in PPMd",
       {.pack = payload([](test::ZipMember& z) { z.method = 98; })},
       refused<DamagedArchiveError>("Unsupported ZIP compression method 98: files/sldresu.dll")},
      {"payload content differs",
       {.pack = payload([](test::ZipMember& z) { z.data[0] = 'X'; })},
       refused<ValidationError>("Package payload checksum mismatch: sldresu.dll")},
      // The member set, judged last.
      {"no preview.json",
       {.pack = [](Pack& p) { p.remove("preview.json"); }},
       refused<ValidationError>(members)},
      {"extra readme.txt", {.pack = add({"readme.txt", "hi"})}, refused<ValidationError>(members)},
      {"folder entry", {.pack = add({"files/", "", 0})}, refused<ValidationError>(members)},
      {"payload not in the manifest",
       {.pack = add({"files/other.dll", "x"})},
       refused<ValidationError>(members)},
      {"extra member and a bad payload: the payload is reported",
       {.pack =
            [](Pack& p) {
              // Two faults in one pack: the extra member alone would give the member set error,
              // but that set is judged after the payloads. The member is added before the
              // reference to trans.xml is taken, since push_back may move the elements.
              p.members.push_back({"readme.txt", "hi"});
              p.member("files/trans.xml").data[0] = '!';
            }},
       refused<ValidationError>("Package payload checksum mismatch: trans.xml")},
      // Two faults in two items: the one first in the list is reported,
      // whichever core reads which payload.
      {"both payloads differ",
       {.pack =
            [](Pack& p) {
              // Changing one byte keeps the length, so the size check still passes and the
              // checksum is what fails.
              p.member("files/sldresu.dll").data[0] = 'X';
              p.member("files/trans.xml").data[0] = '!';
            }},
       refused<ValidationError>("Package payload checksum mismatch: sldresu.dll")},
      {"a payload differs, then a checksum is malformed",
       {.manifest = [](Json& m) { set_item(m, 1, "sha256", "bad"); },
        .pack = payload([](test::ZipMember& z) { z.data[0] = 'X'; })},
       refused<ValidationError>("Package payload checksum mismatch: sldresu.dll")},
      {"a checksum is malformed, then a payload differs",
       {.manifest = item("sha256", "bad"),
        .pack = [](Pack& p) { p.member("files/trans.xml").data[0] = '!'; }},
       refused<ValidationError>("Invalid payload checksum")},
      {"the second payload is damaged, the first differs",
       {.pack =
            [](Pack& p) {
              // The second payload fails while it is being read, the first only when its finished
              // content is hashed. The first must still be reported, so an error found early in a
              // later item has to wait for the items before it.
              p.member("files/sldresu.dll").data[0] = 'X';
              p.member("files/trans.xml").bad_crc = true;
            }},
       refused<ValidationError>("Package payload checksum mismatch: sldresu.dll")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = write(c.recipe);
    // Both entry points have to refuse with the same kind and message, so verify_package cannot
    // skip a check that load_package makes.
    EXPECT_TRUE(c.expect([&] { load_package(path); }));
    EXPECT_TRUE(c.expect([&] { verify_package(path); })) << "verify_package";
  }
}

TEST_F(PackageTest, LimitsAcceptTheirExactValues) {
  // Total: declared sizes adding up to exactly 512 MiB (preview.json is never read).
  const fs::path total = write({.pack = [](Pack& p) {
    // The same sum as in the refusal of one byte over, without the extra byte: the declared sizes
    // add up to the limit itself, which is still allowed.
    std::uint64_t others = 0;
    for (auto& m : p.members) others += m.data.size();
    auto& preview = p.member("preview.json");
    preview.declared_size =
        static_cast<std::uint32_t>(MAX_PACKAGE_BYTES - (others - preview.data.size()));
  }});
  EXPECT_NO_THROW(load_package(total));

  // A manifest padded to exactly 1 MiB and a payload of exactly 64 MiB.
  const fs::path sizes =
      write({.payloads = {{"big.dll", std::string(MAX_PAYLOAD_BYTES, '\0')}}, .pack = [](Pack& p) {
               // JSON allows white space after the value, so spaces bring the text to its limit
               // without changing its meaning. A manifest of 700 bytes gets 1048576 - 700 =
               // 1047876 of them. The text must be shorter than the limit to begin with, or the
               // unsigned subtraction would wrap.
               auto& manifest = p.member("package.json").data;
               manifest.append(MAX_MANIFEST_BYTES - manifest.size(), ' ');
             }});
  const LoadedPackage loaded = load_package(sizes);
  EXPECT_EQ(loaded.payload.at("big.dll").size(), MAX_PAYLOAD_BYTES);
}

TEST_F(PackageTest, SidecarMustNameTheArchiveDigestFirst) {
  const fs::path path = write({});
  // Taken from the finished file, since the sidecar covers the archive's bytes and not its
  // contents.
  const std::string digest = sha256_file(path);
  fs::path sidecar = path;
  // Appends to the whole file name, giving p1.olva-lang.zip.sha256. Replacing the extension would
  // lose the .zip.
  sidecar += ".sha256";
  const std::string mismatch = "Package checksum sidecar does not match the archive";
  struct Case {
    std::string what;
    std::string content;
    Expectation expect;  // empty: the pack loads
  };
  std::string upper = digest;
  // toupper is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The first word of the file, after any white space, has to be the digest in lowercase; a file
  // name after it is optional. So "*x" directly behind the digest makes a different word and
  // fails, as does a file without any word. Two rows begin with the right digest and are still
  // refused: one has letters outside ASCII after it, the other is 64 + 1 + 1024 = 1089 bytes long
  // and passes the size limit.
  const std::vector<Case> cases{
      {"digest, two spaces, file name", digest + "  " + path.filename().string() + "\n", {}},
      {"digest after blank lines", "\n\t " + digest + "\n", {}},
      {"uppercase digest", upper + "\n", refused<ValidationError>(mismatch)},
      {"empty", "", refused<ValidationError>(mismatch)},
      {"spaces only", "  \n", refused<ValidationError>(mismatch)},
      {"digest glued to more text", digest + "*x", refused<ValidationError>(mismatch)},
      {"another digest", sha256_hex("other") + "\n", refused<ValidationError>(mismatch)},
      {"not ASCII", digest + "  пакет\n",
       refused<DecodingError>("Package checksum sidecar is not ASCII text")},
      {"past its limit", digest + "\n" + std::string(1024, ' '),
       refused<ValidationError>("Package checksum sidecar is too large")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case replaces the sidecar of the one pack. The temporary stream is closed at the end of
    // the statement, so the content is on disk before the pack is loaded.
    std::ofstream(sidecar, std::ios::binary | std::ios::trunc) << c.content;
    // An empty expectation marks a sidecar that matches, for which loading must succeed.
    if (c.expect) {
      EXPECT_TRUE(c.expect([&] { load_package(path); }));
    } else {
      EXPECT_NO_THROW(load_package(path));
    }
  }
}

TEST_F(PackageTest, FilesThatAreNoPackFailWithTheirKinds) {
  const fs::path missing = temp.path() / "missing.olva-lang.zip";
  // Caught by hand because the error number and the file name are checked, not a message.
  try {
    load_package(missing);
    ADD_FAILURE() << "a missing pack loaded";
  } catch (const OsError& error) {
    EXPECT_EQ(error.errno_value(), ENOENT);
    EXPECT_EQ(error.filename(), files::path_text(missing));
  }
  const fs::path text = temp.path() / "text.olva-lang.zip";
  // The name has the pack's ending, so the refusal has to come from the content.
  std::ofstream(text) << "not an archive";
  EXPECT_TRUE(damaged("Unrecognized archive format")([&] { load_package(text); }));
}

// Payload paths are checked against the current folder, links included.
TEST_F(PackageTest, PathsLeavingTheCurrentFolderThroughALinkAreRefused) {
  // The link points from here/out to the parent folder. As text, out/x.dll has nothing unsafe
  // about it; resolved from here it is a file in the parent, outside the current folder.
  const fs::path here = temp.path() / "here";
  fs::create_directories(here);
  fs::create_directory_symlink(temp.path(), here / "out");
  const fs::path path = write({.payloads = {{"out/x.dll", "x"}}});
  // The current folder is shared by the whole process, so it is changed just for the one call. The
  // outcome is kept in a variable and asserted after the old folder is back, which keeps a failure
  // from leaving later tests in the wrong place.
  const fs::path previous = fs::current_path();
  fs::current_path(here);
  auto work = [&] { load_package(path); };
  const auto result = test::fails_with<ValidationError>(work, "Path escapes its root: out/x.dll");
  fs::current_path(previous);
  EXPECT_TRUE(result);
}

TEST(PayloadTypes, FollowTheExtensionRuleAndTheTable) {
  // Pins the size of the table and two of its positions, so that an entry added, dropped or moved
  // is noticed here.
  EXPECT_EQ(FILES.size(), 9u);
  EXPECT_EQ(FILES[0].path, "calloutformat-ah.xml");
  EXPECT_EQ(FILES[0].mode, "messages");
  EXPECT_EQ(FILES[6].path, "sldmaterials/SolidWorks DIN Materials.sldmat");
  // Ties the table to the rule: a path listed in it must itself be accepted as a payload.
  for (const DisplayFile& file : FILES) {
    EXPECT_TRUE(is_payload_type(std::string(file.path))) << file.path;
  }
  // Letter case is ignored, and an extension needs at least one character before it in the name:
  // "..dll" has a dot there and passes, while ".dll" below has nothing. COLORSWATCHES/Greys.SLDCLR
  // is matched by its whole path, folder included.
  for (const char* accepted :
       {"x.dll", "a.b.DLL", "..dll", "dir.x/y.XAML", "TRANS.XML", "COLORSWATCHES/Greys.SLDCLR"}) {
    EXPECT_TRUE(is_payload_type(accepted)) << accepted;
  }
  // The near misses: an extension with no name before it, one that belongs to a folder, one letter
  // too many, and listed names in the wrong folder or with a suffix. trans.xml counts at the top
  // level but not under sub, and greys.sldclr does not count without its folder.
  for (const char* refused : {".dll", "a/.xaml", "x.dll/readme", "x.dlll", "sub/trans.xml",
                              "trans.xml.bak", "greys.sldclr", "x.exe"}) {
    EXPECT_FALSE(is_payload_type(refused)) << refused;
  }
}

}  // namespace
}  // namespace olva::package_install
