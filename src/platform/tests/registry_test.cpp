/*
 * Drives the registry functions against a JSON file instead of a real registry. The fixture points
 * OLVA_REGISTRY at a file in a scratch folder; tests either seed it with write_file or let
 * set_registry_value create it, then look at it both through the functions and as raw JSON or
 * bytes. Together they fix the lookup rules, the exact stored format, what a write may change, and
 * which errors arise. A process forked by a test works on the same file, since it inherits the
 * variable.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"
#include "base/json.h"
#include "platform/platform.h"
#include "support/scoped_environment.h"
#include "support/temp_folder.h"

namespace olva::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

constexpr auto HKLM = Hive::local_machine;
constexpr auto HKCU = Hive::current_user;

// Sets the path only: neither the file nor its folder "sub" exists until write_file or a registry
// write makes them.
class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() : file_(scratch_.path() / "sub" / "registry.json") {
    environment_.set("OLVA_REGISTRY", files::path_text(file_));
  }

  void write_file(std::string_view text) {
    std::filesystem::create_directories(file_.parent_path());
    files::write_atomic(file_, text);
  }
  Json file_json() const { return json::parse(files::read_bytes(file_)); }

  // Must stay above file_, whose initializer reads its path; members are built in this order and
  // destroyed in reverse.
  test::TempFolder scratch_;
  test::ScopedEnvironment environment_;
  std::filesystem::path file_;
};

constexpr std::string_view kDocumented = R"({
  "HKEY_LOCAL_MACHINE": {
    "view64": {
      "SOFTWARE\\SolidWorks\\SOLIDWORKS 2024\\Setup": {
        "SolidWorks Folder": ["REG_SZ", "/opt/sw2024"]
      },
      "SOFTWARE\\SolidWorks\\SOLIDWORKS 2022\\Setup": {},
      "software\\solidworks\\solidworks 2024\\General": {},
      "SOFTWARE\\Програми\\Ключ": {
        "Шлях": ["REG_EXPAND_SZ", "%ProgramFiles%\\Ω"]
      }
    },
    "view32": {
      "SOFTWARE\\SolidWorks\\SOLIDWORKS 2019\\Setup": {
        "SolidWorks Folder": ["REG_SZ", "C:\\SW2019"]
      }
    }
  },
  "HKEY_CURRENT_USER": {
    "view64": {
      "Software\\SolidWorks\\SOLIDWORKS 2024\\General": {
        "Use English language": ["REG_DWORD", 4294967295],
        "Blob": ["REG_BINARY", "00ff10"],
        "": ["REG_SZ", "default"]
      }
    }
  }
})";

TEST_F(RegistryTest, ReadsTheDocumentedFileFormat) {
  write_file(kDocumented);
  const std::string setup = "SOFTWARE\\SolidWorks\\SOLIDWORKS 2024\\Setup";

  // Names compare case-insensitively, Unicode included; no view flag means view64.
  EXPECT_EQ(registry_value(HKLM, View::native, "software\\SOLIDWORKS\\solidworks 2024\\SETUP",
                           "solidworks FOLDER"),
            RegistryValue::text_value("/opt/sw2024"));
  // Case folding reaches past ASCII, and the %ProgramFiles% in an expand_sz value comes back
  // unexpanded.
  EXPECT_EQ(registry_value(HKLM, View::view64, "SOFTWARE\\ПРОГРАМИ\\ключ", "шлях"),
            RegistryValue::text_value("%ProgramFiles%\\Ω", RegistryType::expand_sz));
  EXPECT_EQ(registry_value(HKLM, View::view32, "SOFTWARE\\SolidWorks\\SOLIDWORKS 2019\\Setup",
                           "SolidWorks Folder"),
            RegistryValue::text_value("C:\\SW2019"));
  const std::string general = "Software\\SolidWorks\\SOLIDWORKS 2024\\General";
  EXPECT_EQ(registry_value(HKCU, View::native, general, "Use English language"),
            RegistryValue::dword_value(0xFFFFFFFFu));
  // The length is given because the data starts with a zero byte, at which a plain C string would
  // end.
  EXPECT_EQ(registry_value(HKCU, View::native, general, "blob"),
            RegistryValue::binary_value(std::string("\x00\xff\x10", 3)));
  // The empty name is a value of its own, not an error.
  EXPECT_EQ(registry_value(HKCU, View::native, general, ""), RegistryValue::text_value("default"));

  // Views and hives are separate.
  EXPECT_FALSE(registry_key_exists(HKLM, View::view32, setup));
  EXPECT_FALSE(registry_key_exists(HKLM, View::view64, "SOFTWARE\\SolidWorks\\SOLIDWORKS 2019"));
  EXPECT_FALSE(registry_key_exists(HKCU, View::view64, setup));

  // Every prefix of a listed key is a key, whole parts only.
  EXPECT_TRUE(registry_key_exists(HKLM, View::view64, ""));
  // No entry is named software alone; it exists because longer paths start with it.
  EXPECT_TRUE(registry_key_exists(HKLM, View::view64, "software"));
  EXPECT_TRUE(registry_key_exists(HKLM, View::view64, "Software\\SolidWorks\\SOLIDWORKS 2022"));
  // Solid begins SolidWorks as text but is not a whole part of the path.
  EXPECT_FALSE(registry_key_exists(HKLM, View::view64, "SOFTWARE\\Solid"));
  EXPECT_FALSE(registry_key_exists(HKLM, View::view64, setup + "\\More"));

  // Direct children only, in file order, each once, spelled as first listed.
  EXPECT_THAT(registry_subkeys(HKLM, View::view64, "software\\solidworks"),
              ElementsAre("SOLIDWORKS 2024", "SOLIDWORKS 2022"));
  // The entries spelled SOFTWARE and software merge under the first spelling.
  EXPECT_THAT(registry_subkeys(HKLM, View::view64, ""), ElementsAre("SOFTWARE"));
  EXPECT_THAT(registry_subkeys(HKLM, View::view64, "SOFTWARE"),
              ElementsAre("SolidWorks", "Програми"));
  // A key without children gives an empty list, whereas a missing key throws.
  EXPECT_THAT(registry_subkeys(HKLM, View::view64, setup), ElementsAre());
  EXPECT_THAT(registry_subkeys(HKLM, View::view32, "SOFTWARE\\SolidWorks"),
              ElementsAre("SOLIDWORKS 2019"));
}

TEST_F(RegistryTest, MissingKeysAndValuesAreNotFound) {
  write_file(kDocumented);
  const std::string setup = "SOFTWARE\\SolidWorks\\SOLIDWORKS 2024\\Setup";
  // A prefix such as SOFTWARE\SolidWorks exists as a key but holds no values, so reading one from
  // it fails like any other missing value.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"missing value", [&] { registry_value(HKLM, View::view64, setup, "Other"); }},
      {"missing key",
       [&] { registry_value(HKLM, View::view64, setup + "X", "SolidWorks Folder"); }},
      {"key that is only a prefix",
       [&] { registry_value(HKLM, View::view64, "SOFTWARE\\SolidWorks", "SolidWorks Folder"); }},
      {"other hive", [&] { registry_value(HKCU, View::view64, setup, "SolidWorks Folder"); }},
      {"other view", [&] { registry_value(HKLM, View::view32, setup, "SolidWorks Folder"); }},
      {"subkeys of a missing key", [&] { registry_subkeys(HKLM, View::view64, "SOFTWARE\\X"); }},
      {"delete a missing value", [&] { delete_registry_value(HKLM, View::view64, setup, "X"); }},
      {"delete in a missing key",
       [&] { delete_registry_value(HKLM, View::view64, setup + "X", "SolidWorks Folder"); }},
  };
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    // Caught by hand rather than with EXPECT_THROW, since the codes and the text are checked too.
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const NotFoundError& error) {
      EXPECT_EQ(error.winerror(), 2);
      EXPECT_EQ(error.errno_value(), ENOENT);
      EXPECT_EQ(error.message(), "[WinError 2] The system cannot find the file specified");
    }
  }
  // Failed deletions leave the file as it was.
  EXPECT_EQ(file_json(), json::parse(kDocumented));
}

TEST_F(RegistryTest, MissingFileIsAnEmptyRegistry) {
  // The root key exists even with no file behind it.
  EXPECT_TRUE(registry_key_exists(HKLM, View::view64, ""));
  EXPECT_FALSE(registry_key_exists(HKLM, View::view64, "SOFTWARE"));
  EXPECT_THAT(registry_subkeys(HKCU, View::view32, ""), ElementsAre());
  EXPECT_THROW(registry_value(HKLM, View::view64, "SOFTWARE", "x"), NotFoundError);
  EXPECT_FALSE(std::filesystem::exists(file_));
}

// Starts without a file, so the first write has to create it and its folder.
TEST_F(RegistryTest, WritesRoundTripInTheDocumentedFormat) {
  const std::string key = "Software\\Olva\\Тест";
  set_registry_value(HKCU, View::view32, key, "Text", RegistryValue::text_value("C:\\Ünïcode"));
  set_registry_value(HKCU, View::view32, key, "Expand",
                     RegistryValue::text_value("%TEMP%", RegistryType::expand_sz));
  set_registry_value(HKCU, View::view32, key, "Number", RegistryValue::dword_value(0xFFFFFFFFu));
  set_registry_value(HKCU, View::view32, key, "Bytes",
                     RegistryValue::binary_value(std::string("\x00\xAB\x7f", 3)));
  // View::native is stored under view64, where it is read back below.
  set_registry_value(HKLM, View::native, "SOFTWARE\\X", "Empty", RegistryValue::binary_value(""));
  // Further types keep their type number and raw data.
  const std::string qword("\x01\0\0\0\0\0\0\x80", 8);
  // Type 11 is stored as REG_QWORD and type 0 as REG_NONE, both with their bytes in hex in the
  // order given; the eight bytes here are not turned into a number.
  set_registry_value(HKCU, View::view32, key, "Wide", RegistryValue::other_value(11, qword));
  set_registry_value(HKCU, View::view32, key, "None", RegistryValue::other_value(0, ""));
  // 99 has no name in the format, so the write is refused and leaves no trace in the JSON compared
  // below.
  EXPECT_THROW(set_registry_value(HKCU, View::view32, key, "Unknown",
                                  RegistryValue::other_value(99, "")),
               OsError);

  EXPECT_EQ(registry_value(HKCU, View::view32, key, "wide"), RegistryValue::other_value(11, qword));
  EXPECT_EQ(registry_value(HKCU, View::view32, key, "none"), RegistryValue::other_value(0, ""));
  EXPECT_EQ(registry_value(HKCU, View::view32, key, "text"), RegistryValue::text_value("C:\\Ünïcode"));
  EXPECT_EQ(registry_value(HKCU, View::view32, key, "EXPAND"),
            RegistryValue::text_value("%TEMP%", RegistryType::expand_sz));
  EXPECT_EQ(registry_value(HKCU, View::view32, key, "number"), RegistryValue::dword_value(0xFFFFFFFFu));
  EXPECT_EQ(registry_value(HKCU, View::view32, key, "bytes"),
            RegistryValue::binary_value(std::string("\x00\xAB\x7f", 3)));
  EXPECT_EQ(registry_value(HKLM, View::view64, "software\\x", "empty"), RegistryValue::binary_value(""));

  // Hives and values stand in the order they were first written. Binary data is lower-case hex, so
  // \xAB becomes ab.
  const Json expected = json::parse(R"({
    "HKEY_CURRENT_USER": {"view32": {"Software\\Olva\\Тест": {
      "Text": ["REG_SZ", "C:\\Ünïcode"],
      "Expand": ["REG_EXPAND_SZ", "%TEMP%"],
      "Number": ["REG_DWORD", 4294967295],
      "Bytes": ["REG_BINARY", "00ab7f"],
      "Wide": ["REG_QWORD", "0100000000000080"],
      "None": ["REG_NONE", ""]}}},
    "HKEY_LOCAL_MACHINE": {"view64": {"SOFTWARE\\X": {"Empty": ["REG_BINARY", ""]}}}
  })");
  EXPECT_EQ(file_json(), expected);
  // Compares the bytes as well, which fixes the layout and not just the content.
  EXPECT_EQ(files::read_bytes(file_), json::pretty(expected));
}

TEST_F(RegistryTest, WritesKeepEverythingElseInPlace) {
  write_file(kDocumented);
  const std::string general = "Software\\SolidWorks\\SOLIDWORKS 2024\\General";
  // Existing names keep their spelling and position; new keys and values go last.
  set_registry_value(HKCU, View::native, "SOFTWARE\\solidworks\\solidworks 2024\\general",
                     "USE ENGLISH LANGUAGE", RegistryValue::dword_value(0));
  set_registry_value(HKCU, View::native, general, "New", RegistryValue::text_value("n"));
  // Until now this key was only a prefix; the write gives it an entry of its own.
  set_registry_value(HKLM, View::view64, "SOFTWARE\\SolidWorks", "On a prefix", RegistryValue::dword_value(7));
  delete_registry_value(HKCU, View::native, general, "BLOB");
  delete_registry_value(HKLM, View::view32, "SOFTWARE\\SolidWorks\\SOLIDWORKS 2019\\Setup",
                        "solidworks folder");

  // The expected file is built by making the same edits to the parsed original; values refers into
  // it.
  Json expected = json::parse(kDocumented);
  Json& values = expected["HKEY_CURRENT_USER"]["view64"][general];
  values["Use English language"] = Json::array({"REG_DWORD", 0});
  values.erase("Blob");
  values["New"] = Json::array({"REG_SZ", "n"});
  expected["HKEY_LOCAL_MACHINE"]["view64"]["SOFTWARE\\SolidWorks"]["On a prefix"] =
      Json::array({"REG_DWORD", 7});
  // Deleting the last value leaves an empty object instead of removing the key.
  expected["HKEY_LOCAL_MACHINE"]["view32"]["SOFTWARE\\SolidWorks\\SOLIDWORKS 2019\\Setup"] =
      Json::object();
  EXPECT_EQ(file_json(), expected);

  // A key whose last value went stays a key; the new listing does not
  // change the order of subkeys.
  EXPECT_TRUE(
      registry_key_exists(HKLM, View::view32, "SOFTWARE\\SolidWorks\\SOLIDWORKS 2019\\Setup"));
  // The new SOFTWARE\SolidWorks entry comes last in view64, yet SolidWorks stays first because an
  // earlier path already named it.
  EXPECT_THAT(registry_subkeys(HKLM, View::view64, "SOFTWARE"),
              ElementsAre("SolidWorks", "Програми"));

  // Only the file and its lock file remain: no temporary siblings.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(file_.parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(names, UnorderedElementsAre("registry.json", "registry.json.lock"));
}

// Both processes change the same file, so a write based on a stale copy would drop the other's
// value.
TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  constexpr int kWrites = 40;
  auto write_many = [](const std::string& prefix) {
    for (int i = 0; i < kWrites; ++i) {
      set_registry_value(HKCU, View::view64, "Software\\Race", prefix + std::to_string(i),
                         RegistryValue::dword_value(static_cast<std::uint32_t>(i)));
    }
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child makes no gtest assertions, as the parent would not see them; it reports through its
  // exit status. _exit also skips the fixture's destructor, which is left to the parent.
  if (child == 0) {
    int status = 0;
    try {
      write_many("child");
    } catch (...) {
      status = 1;
    }
    ::_exit(status);
  }
  write_many("parent");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const Json values = file_json()["HKEY_CURRENT_USER"]["view64"]["Software\\Race"];
  // 2 * 40 = 80 distinct names. With the child's 40 checked one by one below, the count accounts
  // for the parent's 40.
  EXPECT_EQ(values.size(), 2u * kWrites);
  for (int i = 0; i < kWrites; ++i) {
    EXPECT_EQ(registry_value(HKCU, View::view64, "Software\\Race", "child" + std::to_string(i)),
              RegistryValue::dword_value(static_cast<std::uint32_t>(i)));
  }
}

TEST_F(RegistryTest, MalformedFilesAreOsErrorsAndAreNotOverwritten) {
  // Each text is paired with a part of the message it must cause. Among the limits: 4294967296 is
  // one above the largest REG_DWORD, 1.0 is refused though whole, and hex must be lower-case,
  // which rules out FF, and of even length, which rules out abc. A\\\\B decodes to a path with an
  // empty part in the middle.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{", "parse error"},
      {"[]", "the top level must be an object"},
      {R"({"HKEY_CLASSES_ROOT": {}})", "unknown hive 'HKEY_CLASSES_ROOT'"},
      {R"({"HKEY_CURRENT_USER": {"view128": {}}})", "unknown view"},
      {R"({"HKEY_CURRENT_USER": {"view64": []}})", "must be an object"},
      {R"({"HKEY_CURRENT_USER": {"view64": {"A\\\\B": {}}}})", "invalid key path"},
      {R"({"HKEY_CURRENT_USER": {"view64": {"A\\": {}}}})", "invalid key path"},
      {R"({"HKEY_CURRENT_USER": {"view64": {"A\\B": {}, "a\\b": {}}}})", "listed twice"},
      {R"({"HKEY_CURRENT_USER": {"view64": {"A": {"v": ["REG_SZ", "1"], "V": ["REG_SZ", "2"]}}}})",
       "lists value 'V' twice"},
      {R"({"HKEY_CURRENT_USER": {"view64": {"A": {"v": "REG_SZ"}}}})", "expected [type, data]"},
      {R"({"HKEY_CURRENT_USER": {"view64": {"A": {"v": ["REG_SZ"]}}}})", "expected [type, data]"},
      {R"({"HKEY_CURRENT_USER": {"view64": {"A": {"v": ["REG_RESOURCE_LIST", ""]}}}})",
       "unsupported value type 'REG_RESOURCE_LIST'"},
      {R"({"HKEY_CURRENT_USER": {"view64": {"A": {"v": ["REG_QWORD", 1]}}}})", "REG_QWORD data"},
      {R"({"HKEY_CURRENT_USER": {"view64": {"A": {"v": ["REG_SZ", 1]}}}})", "must be text"},
      {R"({"HKEY_CURRENT_USER": {"view64": {"A": {"v": ["REG_DWORD", "1"]}}}})", "REG_DWORD"},
      {R"({"HKEY_CURRENT_USER": {"view64": {"A": {"v": ["REG_DWORD", -1]}}}})", "REG_DWORD"},
      {R"({"HKEY_CURRENT_USER": {"view64": {"A": {"v": ["REG_DWORD", 4294967296]}}}})",
       "REG_DWORD"},
      {R"({"HKEY_CURRENT_USER": {"view64": {"A": {"v": ["REG_DWORD", 1.0]}}}})", "REG_DWORD"},
      {R"({"HKEY_CURRENT_USER": {"view64": {"A": {"v": ["REG_BINARY", "FF"]}}}})", "REG_BINARY"},
      {R"({"HKEY_CURRENT_USER": {"view64": {"A": {"v": ["REG_BINARY", "abc"]}}}})", "REG_BINARY"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    write_file(text);
    try {
      // Most of the faults lie under HKEY_CURRENT_USER while this asks about HKLM, so the file has
      // to be checked beyond the part looked up.
      registry_key_exists(HKLM, View::view64, "SOFTWARE");
      ADD_FAILURE() << "no error";
    } catch (const NotFoundError&) {
      ADD_FAILURE() << "malformed file reported as missing";
    } catch (const OsError& error) {
      EXPECT_THAT(error.message(), HasSubstr("Malformed registry file"));
      EXPECT_THAT(error.message(), HasSubstr(expected));
      EXPECT_EQ(error.filename(), files::path_text(file_));
    }
    // A write must fail too, since saving over a file that could not be understood would lose what
    // was there.
    EXPECT_THROW(set_registry_value(HKLM, View::view64, "SOFTWARE", "v", RegistryValue::dword_value(1)), OsError);
    EXPECT_EQ(files::read_bytes(file_), text);
  }
}

TEST_F(RegistryTest, InvalidKeyPathsAreRefused) {
  write_file(kDocumented);
  // Each of these has an empty part at the start, at the end or in between. The empty path itself
  // is fine: it names the root.
  for (const std::string key : {"SOFTWARE\\", "\\SOFTWARE", "SOFTWARE\\\\SolidWorks", "\\"}) {
    SCOPED_TRACE(key);
    EXPECT_THROW(registry_key_exists(HKLM, View::view64, key), OsError);
    EXPECT_THROW(set_registry_value(HKLM, View::view64, key, "v", RegistryValue::dword_value(1)), OsError);
  }
  // The key is valid here; the lone byte FF is not UTF-8, so the text cannot be stored.
  EXPECT_THROW(set_registry_value(HKLM, View::view64, "A", "v", RegistryValue::text_value("\xff")), OsError);
  EXPECT_EQ(file_json(), json::parse(kDocumented));
}

}  // namespace
}  // namespace olva::platform
