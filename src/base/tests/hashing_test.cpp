/*
 * Pins the hash and UUID functions to known results and to one another. The in-memory hashes are
 * compared with fixed digests first, and sha256_hex then serves as the reference for sha256_file
 * on generated files. Random version 4 ids can be checked only by their form, their bits and their
 * distinctness, while version 5 ids have fixed expected values. Parsing is checked with a table of
 * accepted and refused spellings of one id.
 */
#include "base/hashing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "support/temp_folder.h"

namespace olva {
namespace {

using test::TempFolder;

// Bytes that differ from block to block, so a misplaced or repeated chunk shows.
std::string varied_bytes(std::size_t size) {
  std::string out(size, '\0');
  // The fixed start value gives the same bytes on every run. It must not be zero, because shifts
  // and exclusive ors would keep the state at zero and the output would be constant.
  std::uint32_t state = 2463534242u;
  for (auto& byte : out) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state & 0xFF);
  }
  return out;
}

std::string hex_of(const std::array<std::uint8_t, 20>& bytes) {
  return hex_lower(bytes.data(), bytes.size());
}

// 8-4-4-4-12 lowercase hexadecimal digits, version 4, RFC 4122 variant.
bool is_canonical_v4(const std::string& text) {
  // Checking the length first makes the fixed positions 14 and 19 below valid to read.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = std::string_view("0123456789abcdef").find(text[i]) != std::string_view::npos;
    // The four hyphen positions must hold a hyphen and the others a lowercase digit, so a
    // misplaced hyphen or an uppercase letter fails.
    if (hyphen ? text[i] != '-' : !hex) return false;
  }
  // Position 14 opens the third group and holds the version. Position 19 opens the fourth, where
  // the variant fixes the top two bits to 10, leaving binary 1000 to 1011, which is 8, 9, a or b.
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

TEST(Sha, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A million bytes are exactly 15625 blocks of 64, so the padding has to go into a block of its
  // own.
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(hex_of(sha1_bytes("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(hex_of(sha1_bytes("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Sha, FileHashStreamsEveryByte) {
  TempFolder dir;
  constexpr std::size_t MiB = 1 << 20;
  // Covers an empty file, a single byte, the sizes just below, at and above 1 MiB, and 2621440
  // bytes, which end in a half-filled MiB. The size is part of the file name because
  // write_new_durable refuses a name that exists.
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, MiB - 1, MiB, MiB + 1, 2 * MiB + MiB / 2}) {
    const auto path = dir / ("f" + std::to_string(size));
    const std::string bytes = varied_bytes(size);
    files::write_new_durable(path, bytes);
    EXPECT_EQ(sha256_file(path), sha256_hex(bytes)) << size;
  }
  // The loop compares two functions of the same library, which could share a mistake. This check
  // ties the file hash to a fixed digest.
  files::write_new_durable(dir / "a", std::string(1000000, 'a'));
  EXPECT_EQ(sha256_file(dir / "a"),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha, FileHashFailuresNameTheFile) {
  TempFolder dir;
  const auto missing = dir / "SLDWORKS.exe";
  try {
    sha256_file(missing);
    // Reached only when nothing was thrown. FAIL also leaves the test, so the folder case is then
    // not tried.
    FAIL() << "hashed a missing file";
  } catch (const OsError& e) {
    EXPECT_EQ(e.errno_value(), ENOENT);
    EXPECT_EQ(e.filename(), files::path_text(missing));
  }
  try {
    sha256_file(dir.path());
    FAIL() << "hashed a folder";
  } catch (const OsError& e) {
    EXPECT_EQ(e.filename(), files::path_text(dir.path()));
  }
}

TEST(UuidV4, RandomWithVersionAndVariantBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const Uuid id = Uuid::v4();
    EXPECT_EQ(id.version(), 4);
    // The mask 0xC0 keeps the top two bits of byte 8, and the variant requires them to be 10,
    // which is 0x80.
    EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);
    EXPECT_TRUE(is_canonical_v4(id.str())) << id.str();
    std::string without_hyphens = id.str();
    std::erase(without_hyphens, '-');
    EXPECT_EQ(id.hex(), without_hyphens);
    EXPECT_EQ(Uuid::parse(id.str()), id);
    seen.insert(id.hex());
  }
  // A repeated id would be stored once and make the set smaller than the number of rounds.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(UuidV5, KnownVectors) {
  struct Case {
    const char* name_space;
    std::string name;
    const char* expected;
  };
  for (const auto& c : std::vector<Case>{
           {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "python.org",
            "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
           {"6ba7b811-9dad-11d1-80b4-00c04fd430c8", "feedback:тест",
            "aff8564c-fcf9-58dd-ad57-33ca40637cd6"},
           {"00000000-0000-0000-0000-000000000000", "", "e129f27c-5103-5c5c-844b-cdf0a15e160d"},
       }) {
    const auto name_space = Uuid::parse(c.name_space);
    // The assertion has to stop the test here, since the next line dereferences the optional.
    ASSERT_TRUE(name_space);
    const Uuid id = Uuid::v5(*name_space, c.name);
    EXPECT_EQ(id.str(), c.expected) << c.name;
    EXPECT_EQ(id.version(), 5);
  }
}

// The forms Python's uuid.UUID() reads (report receipts and command-line ids
// come from such programs), and nothing that is not 32 hexadecimal digits.
TEST(UuidParse, AcceptsWhatPythonAcceptsAndNothingElse) {
  const std::string canonical = "886313e1-3b8a-5372-9b90-0c9aee199e5d";
  // Some refused rows have the right length on purpose. The one starting with "0x" and the one
  // starting with "+" are 32 characters long, so they catch a parser that hands the text to a
  // number conversion which allows a base prefix or a sign.
  const std::vector<std::pair<std::string, bool>> cases = {
      {canonical, true},
      {"886313E1-3B8A-5372-9B90-0C9AEE199E5D", true},
      {"886313e13b8a53729b900c9aee199e5d", true},
      {"886313E13b8A53729b900C9aEe199e5D", true},
      // Hyphens anywhere, or any number of them.
      {"886313e-13b8a-5372-9b90-0c9aee199e5d", true},
      {"886313e1-3b8a53729b900c9aee199e5d", true},
      {"-886313e13b8a-5372-9b90-0c9aee199e5d-", true},
      {"8-8-6-3-1-3-e-1-3b8a53729b900c9aee199e5d", true},
      // Braces, even unbalanced, and the URN prefix in any case.
      {"{886313e1-3b8a-5372-9b90-0c9aee199e5d}", true},
      {"{886313e13b8a53729b900c9aee199e5d}", true},
      {"{886313e13b8a53729b900c9aee199e5d", true},
      {"{{886313e13b8a53729b900c9aee199e5d}}", true},
      {"urn:uuid:886313e1-3b8a-5372-9b90-0c9aee199e5d", true},
      {"URN:UUID:886313E1-3B8A-5372-9B90-0C9AEE199E5D", true},
      {"Urn:Uuid:{886313e13b8a53729b900c9aee199e5d}", true},
      {"uuid:886313e1-3b8a-5372-9b90-0c9aee199e5d", true},
      // Not 32 digits.
      {"", false},
      {"urn:uuid:", false},
      {"{}", false},
      {"--------------------------------", false},
      {"886313e1-3b8a-5372-9b90-0c9aee199e5", false},
      {"886313e1-3b8a-5372-9b90-0c9aee199e5d0", false},
      {"886313e13b8a53729b900c9aee199e5", false},
      {"886313e13b8a53729b900c9aee199e5d0", false},
      {"-886313e13b8a53729b900c9aee199e5", false},
      // Anything besides digits, hyphens, the braces at the ends and the prefix.
      {"g86313e1-3b8a-5372-9b90-0c9aee199e5d", false},
      {"886313e1+3b8a-5372-9b90-0c9aee199e5d", false},
      {"886313e1_3b8a_5372_9b90_0c9aee199e5d", false},
      {" 886313e13b8a53729b900c9aee199e5d", false},
      {"886313e13b8a53729b900c9aee199e5d\n", false},
      {"886313e13b8a5372{9b900c9aee199e5d}", false},
      {"0x886313e13b8a53729b900c9aee199e", false},
      {"+886313e13b8a53729b900c9aee199e5", false},
      {"urn:isbn:886313e13b8a53729b900c9aee199e5d", false},
      {"urn:uuid886313e13b8a53729b900c9aee199e5d", false},
  };
  for (const auto& [text, accepted] : cases) {
    const std::optional<Uuid> id = Uuid::parse(text);
    ASSERT_EQ(id.has_value(), accepted) << text;
    if (id) {
      // Accepted spellings must all give the same id, so case, hyphens, braces and prefix leave no
      // trace in the result.
      EXPECT_EQ(id->str(), canonical) << text;
    }
  }
}

}  // namespace
}  // namespace olva
