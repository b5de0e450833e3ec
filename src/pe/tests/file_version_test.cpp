/*
 * These tests check file_version_of, which reads a version out of the bytes of an image, and
 * file_version and sha256, which take a path. Images come from PeBuilder, and a case spoils a
 * record before it goes in or patches the finished bytes. The main line drawn is between leaves
 * that are passed over, which may end in no version, and leaves that qualify but are damaged,
 * which must throw. The path tests share a fixture that gives each test its own folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/hashing.h"
#include "pe/pe_resources.h"
#include "support/expect_error.h"
#include "support/pe_builder.h"

namespace olva::pe {
namespace {

namespace fs = std::filesystem;
using test::fails_with;
using test::PeBits;
using test::PeBuilder;
using test::version_record;

// Cases run from images with one good leaf to images where several leaves compete. Different
// version numbers in one image show which leaf was read.
TEST(FileVersion, FirstQualifyingVersionLeafDecides) {
  struct Case {
    const char* what;
    PeBuilder builder;
    std::optional<std::string> version;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"64-bit image", PeBuilder(PeBits::pe32_plus).version("34.4.1.1011"), "34.4.1.1011"});
  cases.push_back({"32-bit image", PeBuilder(PeBits::pe32).version("32.5.0.48"), "32.5.0.48"});
  // 65535 is the largest value a 16-bit part can hold, and the zeros beside it would show a part
  // spilling over or swapped with its neighbour.
  cases.push_back({"extreme halves", PeBuilder().version("65535.0.65535.0"), "65535.0.65535.0"});
  cases.push_back({"no resources", PeBuilder(), std::nullopt});
  cases.push_back({"other resources only",
                   PeBuilder().string_table(1, {"a"}).leaf("XML", 1u, 1033u, "<a/>"),
                   std::nullopt});
  cases.push_back({"a named type \"16\" is not the version resource",
                   PeBuilder()
                       .leaf("16", 1u, 1033u, version_record("1.2.3.4"))
                       .leaf(16u, 1u, 1033u, version_record("5.6.7.8")),
                   "5.6.7.8"});
  cases.push_back({"only a named type \"16\"",
                   PeBuilder().leaf("16", 1u, 1033u, version_record("1.2.3.4")), std::nullopt});
  // A wrong key only passes the search on to the next leaf, unlike a wrong signature, which fails
  // in BadVersionRecordsFail.
  cases.push_back({"another key is skipped",
                   PeBuilder().version("1.2.3.4", 1033, "VS_VERSION_INFX").version("5.6.7.8", 1058),
                   "5.6.7.8"});
  cases.push_back({"the first of two good leaves",
                   PeBuilder().version("1.2.3.4", 1033).version("5.6.7.8", 1058), "1.2.3.4"});
  for (const Case& c : cases) {
    EXPECT_EQ(file_version_of(c.builder.build().bytes), c.version) << c.what;
  }
}

TEST(FileVersion, FixedInfoIsReadWhateverTheStoredValueLengthSays) {
  std::string record = version_record("7.8.9.10");
  // Bytes 2 and 3 of the record's six-byte header hold this length.
  record[2] = record[3] = 0;  // value length 0
  EXPECT_EQ(file_version_of(PeBuilder().leaf(16u, 1u, 1033u, record).build().bytes), "7.8.9.10");
}

TEST(FileVersion, BadVersionRecordsFail) {
  const std::string good = version_record("5.6.7.8");
  struct Case {
    const char* what;
    PeBuilder builder;
    std::string message;
  };
  std::vector<Case> cases;
  // The key matches, so this leaf is chosen, and its failure is final: the good leaf under name 2
  // must not be used instead.
  cases.push_back(
      {"bad signature, even with a good leaf after it",
       PeBuilder()
           .leaf(16u, 1u, 1033u, version_record("1.2.3.4", "VS_VERSION_INFO", 0xFEEF04BC))
           .leaf(16u, 2u, 1033u, good),
       "Invalid version resource"});
  // The header takes 6 bytes and the key with its terminator 32, which makes 38, aligned to 40.
  // The 52 bytes needed from there would end at 92, but the record stops at 60.
  cases.push_back({"no room for the fixed information",
                   PeBuilder().leaf(16u, 1u, 1033u, good.substr(0, 60)),
                   "Truncated resource at byte 40, requested 52"});
  // Cut right after the key's terminator, so the two padding bytes from 38 to 40 are what is
  // lacking.
  cases.push_back({"no room for the alignment",
                   PeBuilder().leaf(16u, 1u, 1033u, good.substr(0, 38)),
                   "Truncated resource at byte 38, requested 2"});
  // Six header bytes and two key characters make 10 bytes; the next character is asked for at byte
  // 10.
  cases.push_back({"key without terminator", PeBuilder().leaf(16u, 1u, 1033u, good.substr(0, 10)),
                   "Truncated resource at byte 10, requested 2"});
  cases.push_back({"no room for the header", PeBuilder().leaf(16u, 1u, 1033u, "\x5C"),
                   "Truncated resource at byte 0, requested 6"});
  for (const Case& c : cases) {
    const std::string bytes = c.builder.build().bytes;
    EXPECT_TRUE(fails_with<ValidationError>([&] { file_version_of(bytes); }, c.message)) << c.what;
  }
}

TEST(FileVersion, ReaderFailuresPassThrough) {
  // 64 bytes are just enough to hold the position field at byte 60, so the failure comes from the
  // signature check.
  const std::string dos_only = "MZ" + std::string(62, '\0');  // the PE header would be at 0
  EXPECT_TRUE(
      fails_with<ValidationError>([&] { file_version_of(dos_only); }, "Invalid PE signature"));
  test::PeImage image = PeBuilder().version("1.2.3.4").build();
  // 6699 is 0x1a2b, an address that no section of the image covers.
  image.set_u32(image.resource_table, 6699);
  EXPECT_TRUE(fails_with<ValidationError>([&] { file_version_of(image.bytes); },
                                          "Unmapped resource RVA 0x1a2b"));
}

class FileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random name keeps tests that run at the same time out of each other's folders.
    dir_ = fs::temp_directory_path() / ("olva-pe-" + Uuid::v4().hex());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the file is written out
    // before its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  fs::path dir_;
};

TEST_F(FileOnDisk, FileVersionReadsThePath) {
  EXPECT_EQ(file_version(write("SLDWORKS.exe", PeBuilder().version("32.5.0.48").build().bytes)),
            "32.5.0.48");
  // A readable image without a version gives nullopt, while a file that cannot be opened throws.
  EXPECT_EQ(file_version(write("plain.dll", PeBuilder().build().bytes)), std::nullopt);
  EXPECT_THROW(file_version(dir_ / "missing.exe"), OsError);
}

TEST_F(FileOnDisk, Sha256IsLowercaseHexOfTheBytes) {
  EXPECT_EQ(sha256(write("abc", "abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256(write("empty", "")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_THROW(sha256(dir_ / "missing"), OsError);
}

}  // namespace
}  // namespace olva::pe
