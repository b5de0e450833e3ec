#include "base/hashing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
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
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = std::string_view("0123456789abcdef").find(text[i]) != std::string_view::npos;
    if (hyphen ? text[i] != '-' : !hex) return false;
  }
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

TEST(Sha, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(hex_of(sha1_bytes("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(hex_of(sha1_bytes("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Sha, FileHashStreamsEveryByte) {
  TempFolder dir;
  constexpr std::size_t MiB = 1 << 20;
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, MiB - 1, MiB, MiB + 1, 2 * MiB + MiB / 2}) {
    const auto path = dir / ("f" + std::to_string(size));
    const std::string bytes = varied_bytes(size);
    files::write_new_durable(path, bytes);
    EXPECT_EQ(sha256_file(path), sha256_hex(bytes)) << size;
  }
  files::write_new_durable(dir / "a", std::string(1000000, 'a'));
  EXPECT_EQ(sha256_file(dir / "a"),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha, FileHashFailuresNameTheFile) {
  TempFolder dir;
  const auto missing = dir / "SLDWORKS.exe";
  try {
    sha256_file(missing);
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
    EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);
    EXPECT_TRUE(is_canonical_v4(id.str())) << id.str();
    std::string without_hyphens = id.str();
    std::erase(without_hyphens, '-');
    EXPECT_EQ(id.hex(), without_hyphens);
    EXPECT_EQ(Uuid::parse(id.str()), id);
    seen.insert(id.hex());
  }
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
    ASSERT_TRUE(name_space);
    const Uuid id = Uuid::v5(*name_space, c.name);
    EXPECT_EQ(id.str(), c.expected) << c.name;
    EXPECT_EQ(id.version(), 5);
  }
}

TEST(UuidParse, AcceptedForms) {
  const std::string canonical = "886313e1-3b8a-5372-9b90-0c9aee199e5d";
  for (const std::string& text : {
           canonical,
           std::string("886313E1-3B8A-5372-9B90-0C9AEE199E5D"),
           std::string("886313e13b8a53729b900c9aee199e5d"),
           std::string("886313E13b8A53729b900C9aEe199e5D"),
           std::string("{886313e1-3b8a-5372-9b90-0c9aee199e5d}"),
           std::string("{886313e13b8a53729b900c9aee199e5d}"),
           std::string("urn:uuid:886313e1-3b8a-5372-9b90-0c9aee199e5d"),
       }) {
    const auto id = Uuid::parse(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->str(), canonical) << text;
  }
}

TEST(UuidParse, RefusedForms) {
  for (const std::string& text : {
           std::string(""),
           std::string("886313e-13b8a-5372-9b90-0c9aee199e5d"),   // hyphen one early
           std::string("886313e13b8a-5372-9b90-0c9aee199e5d-"),   // hyphens moved
           std::string("886313e1-3b8a53729b900c9aee199e5d"),      // only one hyphen
           std::string("886313e1-3b8a-5372-9b90-0c9aee199e5"),    // 35 characters
           std::string("886313e1-3b8a-5372-9b90-0c9aee199e5d0"),  // 37 characters
           std::string("886313e13b8a53729b900c9aee199e5"),        // 31 digits
           std::string("886313e13b8a53729b900c9aee199e5d0"),      // 33 digits
           std::string("g86313e1-3b8a-5372-9b90-0c9aee199e5d"),   // not hexadecimal
           std::string("886313e1+3b8a-5372-9b90-0c9aee199e5d"),   // wrong separator
           std::string(" 886313e13b8a53729b900c9aee199e5d"),      // padding
           std::string("886313e13b8a53729b900c9aee199e5d\n"),
           std::string("{886313e13b8a53729b900c9aee199e5d"),  // one brace
           std::string("urn:uuid:"),
           std::string("0x886313e13b8a53729b900c9aee199e"),
           std::string("-886313e13b8a53729b900c9aee199e5"),
       }) {
    EXPECT_FALSE(Uuid::parse(text)) << text;
  }
}

}  // namespace
}  // namespace olva
