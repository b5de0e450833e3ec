/*
 * Exercises the per-user registry value that a language installation switches on, and the backup
 * file that lets it be switched back. The fixture points both the registry and the local
 * application data at a temporary folder, so the real functions run end to end. The central cycle
 * is enable, which records the former value in an active backup and writes DWORD 1, then restore,
 * which puts the former value back and marks the backup inactive. The remaining tests cover the
 * edges: versions without a key path, values changed in between, types that cannot be recorded, a
 * backup naming another folder and a missing LOCALAPPDATA.
 */
#include "desktop/desktop_preferences.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include "base/errors.h"
#include "base/files.h"
#include "platform/platform.h"
#include "support/expect_error.h"
#include "support/installation_builder.h"
#include "support/scoped_environment.h"
#include "support/temp_folder.h"

namespace olva::desktop_preferences {
namespace {

namespace fs = std::filesystem;
using platform::RegistryType;
using platform::RegistryValue;

// These two must agree: the helpers reach the registry through KEY, while the tested functions
// derive their key from VERSION. Here 32 + 1992 = 2024.
constexpr const char* VERSION = "32.5.0.48";
constexpr const char* KEY = "Software\\SolidWorks\\SOLIDWORKS 2024\\General";

class PreferenceTest : public ::testing::Test {
 protected:
  // Writes through the platform layer directly, so a test can plant types that write_preference
  // would refuse.
  void set(const RegistryValue& value) {
    platform::set_registry_value(platform::Hive::current_user, platform::View::native, KEY,
                                 VALUE_NAME, value);
  }
  // An absent value becomes nullopt so that it can be compared like the others; an error of
  // another kind still escapes and fails the test.
  std::optional<RegistryValue> current() const {
    try {
      return platform::registry_value(platform::Hive::current_user, platform::View::native, KEY,
                                      VALUE_NAME);
    } catch (const NotFoundError&) {
      return std::nullopt;
    }
  }
  // Covers the whole store rather than one value, so comparing two results also reveals a write to
  // some other key.
  std::string registry_bytes() const {
    return fs::exists(registry) ? files::read_bytes(registry) : std::string();
  }
  Json backup() const { return json::parse(files::read_bytes(backup_path(sw.target, VERSION))); }

  // Order matters: the members below build their paths from temp, and since destruction runs in
  // reverse, temp goes last.
  test::TempFolder temp;
  fs::path registry = temp / "registry.json";
  test::ScopedEnvironment environment{
      {{"OLVA_REGISTRY", registry.string()}, {"LOCALAPPDATA", (temp / "local").string()}}};
  test::Installation sw = test::make_installation(temp / "SW", VERSION);
};

TEST(PreferenceKeyPath, KnownBuildsAndTheYearRule) {
  // A version counts only if the entire text is four dot-separated groups of digits. Signs,
  // spaces, an empty group or even a trailing line end give no path at all.
  const struct {
    std::optional<std::string> version;
    std::optional<std::string> year;
  } cases[] = {
      {"32.5.0.48", "2024"},         {"33.1.0.5", "2025"},
      {"34.4.1.1011", "2026"},       {"8.0.0.0", "2000"},
      {"0033.0.0.0", "2025"},        {"99999999999999999999.0.0.0", "100000000000000001991"},
      {std::nullopt, std::nullopt},  {"", std::nullopt},
      {"32.5.0", std::nullopt},      {"32.5.0.48.1", std::nullopt},
      {"32..0.48", std::nullopt},    {"32.5.0.48.", std::nullopt},
      {".32.5.0.48", std::nullopt},  {"32.5.0.4x", std::nullopt},
      {"-32.5.0.48", std::nullopt},  {" 32.5.0.48", std::nullopt},
      {"32.5.0.48\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> expected =
        c.year ? std::optional<std::string>("Software\\SolidWorks\\SOLIDWORKS " + *c.year +
                                            "\\General")
               : std::nullopt;
    EXPECT_EQ(key_path(c.version), expected) << c.version.value_or("<none>");
  }
  for (const auto& [version, key] : KEYS) {
    const std::string year = std::to_string(std::stoi(std::string(version)) + 1992);
    EXPECT_EQ(key, "Software\\SolidWorks\\SOLIDWORKS " + year + "\\General") << version;
  }
}

TEST_F(PreferenceTest, OnlyDwordOneNeedsNoActivation) {
  // Must run before the loop, which leaves a value behind.
  EXPECT_TRUE(needs_activation(VERSION));  // absent
  // Type and data both have to match. The raw values pass an explicit length because a zero byte
  // would otherwise end the string early.
  const struct {
    const char* name;
    RegistryValue value;
    bool needed;
  } cases[] = {
      {"dword 1", RegistryValue::dword_value(1), false},
      {"dword 0", RegistryValue::dword_value(0), true},
      {"dword 2", RegistryValue::dword_value(2), true},
      {"text 1", RegistryValue::text_value("1"), true},
      {"expandable 1", RegistryValue::text_value("1", RegistryType::expand_sz), true},
      {"binary 01", RegistryValue::binary_value(std::string("\x01", 1)), true},
      {"qword 1", RegistryValue::other_value(11, std::string("\x01\0\0\0\0\0\0\0", 8)), true},
      {"multi-text 1", RegistryValue::other_value(7, std::string("1\0\0\0\0\0", 6)), true},
      {"none", RegistryValue::other_value(0, ""), true},
  };
  for (const auto& c : cases) {
    set(c.value);
    EXPECT_EQ(needs_activation(VERSION), c.needed) << c.name;
  }
}

TEST_F(PreferenceTest, BuildsWithoutKeyPathAreLeftAlone) {
  set(RegistryValue::dword_value(0));
  const std::string before = registry_bytes();
  // Asking for a backup path without this variable throws MissingKeyError, so the calls below also
  // prove that they return before they look for one.
  test::ScopedEnvironment no_app_data{{{"LOCALAPPDATA", std::nullopt}}};
  for (const std::optional<std::string>& version :
       {std::optional<std::string>(), std::optional<std::string>("32.5")}) {
    // No result at all differs from a record with exists set to false, which is the answer for a
    // known build whose value is absent.
    EXPECT_EQ(read_preference(version), std::nullopt);
    EXPECT_FALSE(needs_activation(version));
    EXPECT_FALSE(pending_restore(sw.target, version));
    enable(sw.target, version);
    restore(sw.target, version);
    write_preference(version, Json{{"exists", false}});
  }
  EXPECT_EQ(registry_bytes(), before);
}

TEST_F(PreferenceTest, EnableFromAbsentThenRestoreDeletesTheValue) {
  enable(sw.target, VERSION);
  EXPECT_EQ(current(), RegistryValue::dword_value(1));
  EXPECT_TRUE(pending_restore(sw.target, VERSION));
  // The backup stores the resolved folder, which can differ from sw.target where the temporary
  // folder is reached through a link.
  const std::string resolved = files::path_text(fs::weakly_canonical(sw.target));
  // Comparing the full text pins the field order, the indentation and the final line end as well
  // as the values.
  EXPECT_EQ(files::read_bytes(backup_path(sw.target, VERSION)),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"active\": true,\n"
            "  \"target\": \"" +
                resolved +
                "\",\n"
                "  \"version\": \"32.5.0.48\",\n"
                "  \"original\": {\n"
                "    \"exists\": false\n"
                "  }\n"
                "}\n");

  restore(sw.target, VERSION);
  EXPECT_EQ(current(), std::nullopt);
  EXPECT_FALSE(pending_restore(sw.target, VERSION));
  // The file outlives the restore: only its active flag changes, and the recorded original stays
  // readable.
  Json expected = backup();
  EXPECT_EQ(expected["active"], false);
  EXPECT_EQ(expected["original"], Json({{"exists", false}}));

  // A second restore has nothing to put back, even when the value is on again.
  set(RegistryValue::dword_value(1));
  // The inactive flag is what protects the value here; acting on the record again would delete it,
  // because the original was absent.
  restore(sw.target, VERSION);
  EXPECT_EQ(current(), RegistryValue::dword_value(1));
}

TEST_F(PreferenceTest, RestorePutsTheFormerValueBackWithItsType) {
  // The numeric type goes into the record beside the value. Without it a text "1" could not be
  // told from its other text form on the way back.
  const struct {
    const char* name;
    RegistryValue former;
    Json recorded;
  } cases[] = {
      {"dword 0", RegistryValue::dword_value(0), {{"exists", true}, {"value", 0}, {"type", 4}}},
      {"dword 7", RegistryValue::dword_value(7), {{"exists", true}, {"value", 7}, {"type", 4}}},
      {"text 1", RegistryValue::text_value("1"), {{"exists", true}, {"value", "1"}, {"type", 1}}},
      {"expandable",
       RegistryValue::text_value("%X%", RegistryType::expand_sz),
       {{"exists", true}, {"value", "%X%"}, {"type", 2}}},
  };
  // The cases share one backup path, so each enable after the first also has to replace the
  // inactive record of the case before.
  for (const auto& c : cases) {
    set(c.former);
    enable(sw.target, VERSION);
    EXPECT_EQ(current(), RegistryValue::dword_value(1)) << c.name;
    EXPECT_EQ(backup()["original"], c.recorded) << c.name;
    restore(sw.target, VERSION);
    EXPECT_EQ(current(), c.former) << c.name;
    EXPECT_FALSE(pending_restore(sw.target, VERSION)) << c.name;
  }
}

TEST_F(PreferenceTest, ValueAlreadyOnRecordsNothing) {
  set(RegistryValue::dword_value(1));
  enable(sw.target, VERSION);
  // With no record made, restore cannot mistake a setting that was on beforehand for one that
  // enable switched on.
  EXPECT_FALSE(fs::exists(backup_path(sw.target, VERSION)));
  EXPECT_FALSE(pending_restore(sw.target, VERSION));
  restore(sw.target, VERSION);
  EXPECT_EQ(current(), RegistryValue::dword_value(1));
}

TEST_F(PreferenceTest, SecondEnableKeepsTheValueFromBeforeTheFirst) {
  set(RegistryValue::dword_value(0));
  enable(sw.target, VERSION);
  set(RegistryValue::text_value("changed"));
  // The backup is still active, so its record of 0 must survive; recording again would make
  // restore bring back "changed".
  enable(sw.target, VERSION);
  EXPECT_EQ(current(), RegistryValue::dword_value(1));
  restore(sw.target, VERSION);
  EXPECT_EQ(current(), RegistryValue::dword_value(0));

  // Once restored, the next enable records afresh.
  set(RegistryValue::dword_value(5));
  enable(sw.target, VERSION);
  EXPECT_EQ(backup()["active"], true);
  restore(sw.target, VERSION);
  EXPECT_EQ(current(), RegistryValue::dword_value(5));
}

TEST_F(PreferenceTest, ValueChangedSinceEnableIsNotOverwritten) {
  set(RegistryValue::dword_value(3));
  enable(sw.target, VERSION);
  set(RegistryValue::dword_value(0));
  // The value is no longer the DWORD 1 that enable wrote, so the present 0 wins over the recorded
  // 3. The backup is closed all the same, leaving nothing pending.
  restore(sw.target, VERSION);
  EXPECT_EQ(current(), RegistryValue::dword_value(0));
  EXPECT_FALSE(pending_restore(sw.target, VERSION));
}

// Values of any type but text and DWORD have no form in the backup file.
TEST_F(PreferenceTest, RawFormerValueFailsBeforeTheRegistryChanges) {
  for (const RegistryValue& former :
       {RegistryValue::binary_value(std::string("\x00\xff", 2)),
        RegistryValue::other_value(11, std::string("\x01\0\0\0\0\0\0\0", 8))}) {
    set(former);
    const std::string before = registry_bytes();
    // The record has to be turned into JSON before the registry is written; in the other order a
    // failure would leave the value on with no way back.
    EXPECT_TRUE(test::fails_with<TypeError>([&] { enable(sw.target, VERSION); },
                                            "Binary data cannot be written as JSON"));
    EXPECT_EQ(registry_bytes(), before);
    EXPECT_FALSE(fs::exists(backup_path(sw.target, VERSION)));
  }
}

TEST_F(PreferenceTest, BackupFileIsSharedAcrossLetterCaseButNotAcrossTargets) {
  const fs::path base = temp / "Straße";
  // None of these folders exists, so the path is worked out from the names alone.
  const fs::path file = backup_path(base / "lang" / "english", VERSION);
  // Matching ß with SS takes full case folding; plain lower-casing would give two different files.
  EXPECT_EQ(backup_path(temp / "STRASSE" / "lang" / "english", VERSION), file);
  EXPECT_NE(backup_path(temp / "Strasse2" / "lang" / "english", VERSION), file);
  EXPECT_NE(backup_path(base / "lang" / "english", "33.1.0.5"), file);
  EXPECT_EQ(file.parent_path(), temp / "local" / "OLVA-ZUD");
  // The name carries the version and sixteen hexadecimal digits, and the digits are what keep
  // different targets apart.
  EXPECT_TRUE(std::regex_match(file.filename().string(),
                               std::regex(R"(language-32\.5\.0\.48-[0-9a-f]{16}\.json)")));
}

TEST_F(PreferenceTest, BackupOfAnotherSpellingIsRefused) {
  set(RegistryValue::dword_value(0));
  enable(sw.target, VERSION);
  // Another spelling of the folder shares the backup but is not its target.
  const fs::path other = temp / "sw" / "lang" / "english";
  // Guards the premise: if the paths differed, restore would find no backup and the refusal below
  // would never be reached.
  ASSERT_EQ(backup_path(other, VERSION), backup_path(sw.target, VERSION));
  EXPECT_TRUE(test::fails_with<ValidationError>(
      [&] { restore(other, VERSION); },
      "Language preference backup belongs to another installation"));
  // A refusal changes nothing, so the folder named in the backup can still be restored later.
  EXPECT_EQ(current(), RegistryValue::dword_value(1));
  EXPECT_TRUE(pending_restore(sw.target, VERSION));
}

TEST_F(PreferenceTest, WithoutLocalAppDataTheBackupIsAMissingKey) {
  set(RegistryValue::dword_value(0));
  const std::string before = registry_bytes();
  test::ScopedEnvironment unset{{{"LOCALAPPDATA", std::nullopt}}};
  EXPECT_THROW(backup_path(sw.target, VERSION), MissingKeyError);
  // The stored 0 gives enable something to do, and it must fail on the backup path before it
  // changes the registry.
  EXPECT_THROW(enable(sw.target, VERSION), MissingKeyError);
  EXPECT_THROW(pending_restore(sw.target, VERSION), MissingKeyError);
  EXPECT_THROW(restore(sw.target, VERSION), MissingKeyError);
  EXPECT_EQ(registry_bytes(), before);
  // Reading the registry needs no backup.
  EXPECT_TRUE(needs_activation(VERSION));
}

TEST_F(PreferenceTest, WritePreferenceRecords) {
  // Deleting what is already gone is not an error.
  write_preference(VERSION, Json{{"exists", false}});  // already missing
  EXPECT_EQ(current(), std::nullopt);
  write_preference(VERSION, Json{{"exists", true}, {"value", "x"}, {"type", 1}});
  EXPECT_EQ(read_preference(VERSION), Json({{"exists", true}, {"value", "x"}, {"type", 1}}));
  write_preference(VERSION, Json{{"exists", false}});
  EXPECT_EQ(read_preference(VERSION), Json({{"exists", false}}));

  // The value has to fit its type: a DWORD takes an integer from 0 to 4294967295, so 4294967296 is
  // one too many, and a text type takes a string. Types 3 and 11 are refused whatever they hold,
  // and exists must be a boolean.
  const Json bad[] = {
      {{"exists", true}, {"value", "1"}, {"type", 4}},
      {{"exists", true}, {"value", -1}, {"type", 4}},
      {{"exists", true}, {"value", 4294967296}, {"type", 4}},
      {{"exists", true}, {"value", 1}, {"type", 1}},
      {{"exists", true}, {"value", "00"}, {"type", 3}},
      {{"exists", true}, {"value", 1}, {"type", 11}},
      {{"exists", "yes"}},
  };
  for (const Json& record : bad) {
    EXPECT_TRUE(test::fails_with<ValidationError>([&] { write_preference(VERSION, record); },
                                                  "Unsupported language preference value"))
        << record.dump();
  }
  // A field that is missing is reported differently from one that is present but unsuitable.
  EXPECT_THROW(write_preference(VERSION, Json{{"exists", true}, {"type", 4}}), MissingKeyError);
  // The value was deleted before the bad records, so a partial write by one of them would show
  // here.
  EXPECT_EQ(current(), std::nullopt);
}

}  // namespace
}  // namespace olva::desktop_preferences
