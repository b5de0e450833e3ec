// What may be stored: profile folders, address secrets and text length.
#include <gmock/gmock.h>

#include "base/text.h"
#include "diagnostics/tests/diagnostics_fixture.h"

namespace olva::desktop_diagnostics::testing {
namespace {

using ::testing::ElementsAre;

class SanitizeTest : public DiagnosticsTest {};

TEST_F(SanitizeTest, TextRules) {
  struct Case {
    const char* profile;
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      // Profile folder, in its three spellings, case-blind, blind to neighbours.
      {"C:\\Users\\Name", "c:\\users\\name\\Documents", "%USERPROFILE%\\Documents"},
      {"C:\\Users\\Name", "C:/Users/Name/x", "%USERPROFILE%/x"},
      {"C:\\Users\\Name", "{\"p\": \"C:\\\\USERS\\\\Name\\\\x\"}",
       "{\"p\": \"%USERPROFILE%\\\\x\"}"},
      {"C:\\Users\\Name", "C:\\Users\\Names\\x", "%USERPROFILE%s\\x"},
      {"C:\\Users\\Name", "a C:\\Users\\Name b C:\\Users\\Name", "a %USERPROFILE% b %USERPROFILE%"},
      {"C:\\Users\\Олена", "Файл c:\\users\\ОЛЕНА\\Документи\\звіт.docx",
       "Файл %USERPROFILE%\\Документи\\звіт.docx"},
      // The Kelvin sign folds to a one-byte "k": the match is measured in
      // the original text, not the folded one.
      {"C:\\Users\\Kate", "C:\\Users\\\u212Aate\\x", "%USERPROFILE%\\x"},
      // Web addresses.
      {"C:\\Users\\Name", "see https://host/a?b=1#c end", "see https://host/a?<redacted> end"},
      {"C:\\Users\\Name", "HTTPS://host/#top", "HTTPS://host/?<redacted>"},
      {"C:\\Users\\Name", "get https://user:secret@host/path now",
       "get https://<redacted>@host/path now"},
      {"C:\\Users\\Name", "hTTp://a@b/c?d=1\te http://x#y",
       "hTTp://<redacted>@b/c?<redacted>\te http://x?<redacted>"},
      {"C:\\Users\\Name", "ftp://user:pw@host/a?b#c", "ftp://user:pw@host/a?b#c"},
      {"C:\\Users\\Name", "https://?q https:// @x https://a/b@c",
       "https://?q https:// @x https://a/b@c"},
      {"C:\\Users\\Name", "https://host/?запит=так далі", "https://host/?<redacted> далі"},
      {"C:\\Users\\Name", "https://host/a?b\u00A0c", "https://host/a?<redacted>\u00A0c"},
  };
  for (const Case& c : cases) {
    set_profile(c.profile);
    EXPECT_EQ(sanitize_text(c.input), c.expected) << c.input;
  }
}

TEST_F(SanitizeTest, WithoutUserProfileTheHomeFolderIsTheProfile) {
  ScopedEnv home("HOME");
  home.set("/home/Tester");
  set_profile("");
  EXPECT_EQ(sanitize_text("/HOME/tester/.config and /home/testers"),
            "%USERPROFILE%/.config and %USERPROFILE%s");
}

TEST_F(SanitizeTest, ProfileReplacementComesBeforeTheCut) {
  set_profile("C:\\Users\\Name");
  std::string tail;
  for (std::size_t i = 0; i < TEXT_CUT; ++i) tail += "я";
  const std::string result = sanitize_text("C:\\Users\\Name" + tail);
  EXPECT_EQ(text::code_point_count(result), TEXT_CUT);
  EXPECT_EQ(result, "%USERPROFILE%" + text::cut_code_points(tail, TEXT_CUT - 13));

  const std::string exact(TEXT_CUT, 'x');
  EXPECT_EQ(sanitize_text(exact), exact);
}

TEST_F(SanitizeTest, ValuesAreWalkedKeysAndScalarsKept) {
  set_profile("C:\\Users\\Name");
  const Json value = {
      {"C:\\Users\\Name", "C:\\Users\\Name\\a"},
      {"list", {"C:/Users/Name/b", 3, Json{{"deep", "https://u@h"}}}},
      {"int", -5},
      {"unsigned", 18446744073709551615ull},
      {"float", 1.5},
      {"flag", true},
      {"none", nullptr},
  };
  const Json result = sanitize(value);
  EXPECT_THAT(keys_of(result),
              ElementsAre("C:\\Users\\Name", "list", "int", "unsigned", "float", "flag", "none"));
  EXPECT_EQ(result["C:\\Users\\Name"], "%USERPROFILE%\\a");
  EXPECT_EQ(result["list"], (Json{"%USERPROFILE%/b", 3, Json{{"deep", "https://<redacted>@h"}}}));
  for (const char* key : {"int", "unsigned", "float", "flag", "none"}) {
    EXPECT_EQ(result[key], value[key]) << key;
    EXPECT_EQ(result[key].type(), value[key].type()) << key;
  }
}

// File names and some system messages are bytes: whatever they hold, the
// log only ever holds UTF-8, with U+FFFD for what was not.
TEST_F(SanitizeTest, EveryTextComesOutAsUtf8) {
  const std::string fffd = "\uFFFD";
  // A profile folder that is no UTF-8 either is still found and replaced.
  set_profile("/home/o\xff");
  EXPECT_EQ(sanitize_text("/HOME/O\xff/file \xC0\xAF.txt"),
            "%USERPROFILE%/file " + fffd + fffd + ".txt");
  EXPECT_EQ(sanitize_text("/home/o\xfe/x"), "/home/o" + fffd + "/x");
  // The cut counts each bad byte as one character, as the repair replaces it.
  const std::string text = sanitize_text(std::string(TEXT_CUT - 1, 'x') + "\xff\xfe");
  EXPECT_EQ(text, std::string(TEXT_CUT - 1, 'x') + fffd);

  const Json value = sanitize(Json{{"file\xfe", Json::array({"a\xe2\x82"})}});
  EXPECT_EQ(value, (Json{{"file" + fffd, Json::array({"a" + fffd})}}));

  auto session = start_in(root() / "logs");
  session->record("file.\xff", {{"path", "/tmp/\xff"}});
  EXPECT_EQ(session->events().back()["event"], "file." + fffd);
  EXPECT_EQ(read_log(*session->log()).back()["path"], "/tmp/" + fffd);
}

TEST_F(SanitizeTest, EntriesAreSanitisedAsAWholeIncludingTheEventName) {
  set_profile("C:\\Users\\Name");
  auto session = start_in(root() / "logs");
  session->record("c:\\users\\name", {{"url", "https://host/?token=1"}});
  const Json entry = session->events().back();
  EXPECT_EQ(entry["event"], "%USERPROFILE%");
  EXPECT_EQ(entry["url"], "https://host/?<redacted>");
  EXPECT_EQ(read_log(*session->log()).back(), entry);
}

}  // namespace
}  // namespace olva::desktop_diagnostics::testing
