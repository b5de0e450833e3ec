/*
 * Checks the two gates through which paths enter the installer. normalize_target() turns an
 * installation folder or its language folder into one resolved target and refuses other places.
 * safe_path() joins a relative path from a record to a root, first judging its text and then where
 * it leads once links are resolved. Refusals are compared by their exact message, which also shows
 * which rule fired first.
 */
#include "installer/target.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/errors.h"
#include "support/temp_folder.h"

namespace olva::package_install {
namespace {

// The content is a dummy. That SLDWORKS.exe passes with it shows that normalize_target() looks at
// the presence of the file and does not parse it.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// Returns the message of the refusal, or "accepted". Errors of another type are not caught and
// fail the test that called it.
std::string refusal(const fs::path& path) {
  try {
    normalize_target(path);
  } catch (const ValidationError& e) {
    return e.message();
  }
  return "accepted";
}

class TargetTest : public ::testing::Test {
 protected:
  test::TempFolder temp;
  fs::path install = temp.path() / "SW";
  fs::path english = install / "lang" / "english";

  void SetUp() override {
    // These two files are what makes the folder count as an installation; RefusesOtherFolders
    // takes the second one away again.
    touch(install / "SLDWORKS.exe");
    touch(english / "sldresu.dll");
  }
};

TEST_F(TargetTest, InstallationAndLanguageFolderGiveTheSameTarget) {
  EXPECT_EQ(normalize_target(install), english);
  EXPECT_EQ(normalize_target(english), english);
  EXPECT_EQ(normalize_target(english / ".." / ".." / "lang" / "english"), english);
}

TEST_F(TargetTest, LanguageFolderInAnyLetterCaseIsAcceptedAsResolved) {
  const fs::path other = temp.path() / "Other";
  touch(other / "SLDWORKS.exe");
  touch(other / "LANG" / "English" / "sldresu.dll");
  // The spelling found on disk is kept: the result is not rewritten to lang/english.
  EXPECT_EQ(normalize_target(other / "LANG" / "English"), other / "LANG" / "English");
}

TEST_F(TargetTest, ResolvesLinksToTheRealFolder) {
  fs::create_directory_symlink(install, temp.path() / "link");
  EXPECT_EQ(normalize_target(temp.path() / "link"), english);
}

TEST_F(TargetTest, RefusesOtherFolders) {
  const std::string wrong = "Expected a SOLIDWORKS installation or its lang/english folder";
  const std::string missing = "SOLIDWORKS executable or core language resource is missing";
  // The place is judged before the files: a folder with the wrong position gets the first message
  // even if it does not exist, and the second needs the right position with a file missing.
  EXPECT_EQ(refusal(install / "lang"), wrong);
  EXPECT_EQ(refusal(temp.path()), wrong);
  EXPECT_EQ(refusal(temp.path() / "nowhere"), wrong);
  fs::remove(english / "sldresu.dll");
  EXPECT_EQ(refusal(install), missing);
  EXPECT_EQ(refusal(english), missing);
}

TEST_F(TargetTest, SafePathRulesInTheirOrder) {
  struct Case {
    std::string relative;
    std::string message;  // empty: accepted
  };
  // Backslash and colon are tested first, so "../a\b" is invalid and not unsafe. Then come empty,
  // absolute and dotted parts. A part ending in a dot or a space is refused too, as Windows drops
  // these endings and "a./b" would open "a/b". A leading dot, as in ".hidden", is allowed.
  const std::vector<Case> cases = {
      {"graphics/mapping/pw_materials.xml", ""},
      {".hidden/file", ""},
      {"a\\b", "Invalid relative path: a\\b"},
      {"c:x", "Invalid relative path: c:x"},
      {"../a\\b", "Invalid relative path: ../a\\b"},
      {"", "Unsafe relative path: "},
      {"/etc/passwd", "Unsafe relative path: /etc/passwd"},
      {"a//b", "Unsafe relative path: a//b"},
      {"a/", "Unsafe relative path: a/"},
      {"./a", "Unsafe relative path: ./a"},
      {"a/./b", "Unsafe relative path: a/./b"},
      {"a/../b", "Unsafe relative path: a/../b"},
      {"..", "Unsafe relative path: .."},
      {"a./b", "Unsafe relative path: a./b"},
      {"a/b ", "Unsafe relative path: a/b "},
      {"...", "Unsafe relative path: ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    if (c.message.empty()) {
      // The file does not exist in this fixture, so a path is accepted without its target being
      // there.
      EXPECT_EQ(safe_path(english, c.relative), english / fs::path(c.relative));
    } else {
      try {
        safe_path(english, c.relative);
        ADD_FAILURE() << "accepted";
      } catch (const ValidationError& e) {
        EXPECT_EQ(e.message(), c.message);
      }
    }
  }
}

TEST_F(TargetTest, SafePathRefusesLinksThatLeaveTheRoot) {
  const fs::path outside = temp.path() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, english / "escape");
  // A link may be made before its target exists; the graphics folder follows on the next line,
  // before anything is resolved through the link.
  fs::create_directory_symlink(english / "graphics", english / "inside");
  fs::create_directories(english / "graphics");
  try {
    safe_path(english, "escape/file.txt");
    ADD_FAILURE() << "accepted";
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.message(), "Path escapes its root: escape/file.txt");
  }
  // What comes back is the path that was checked: the link resolved.
  EXPECT_EQ(safe_path(english, "inside/file.txt"), english / "graphics" / "file.txt");

  // Resolves to the root itself. That is not outside, but it is no path below the root either, so
  // it is refused.
  fs::create_directory_symlink(english, english / "self");
  EXPECT_THROW(safe_path(english, "self"), ValidationError);
}

// Paths come from JSON records, where any type can stand. A number is refused as invalid text and
// shown in the message as it is written in JSON.
TEST_F(TargetTest, SafePathOfANonTextValueIsInvalid) {
  try {
    safe_path(english, Json(5));
    ADD_FAILURE() << "accepted";
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.message(), "Invalid relative path: 5");
  }
}

}  // namespace
}  // namespace olva::package_install
