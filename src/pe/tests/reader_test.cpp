/*
 * Pins down Reader, a cursor over a byte string that unpacks little-endian fields, skips padding
 * and decodes UTF-16 text and resource names. Most tests run a table of cases: a reader is set
 * over some bytes, one operation runs, and both its result and the resulting pos are checked.
 * Failures are told apart by kind: running out of bytes is a ValidationError with an exact
 * message, a broken surrogate a DecodingError, a malformed format or zero boundary
 * std::invalid_argument. Where pos is checked after a failure, it must be where it began.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "pe/pe_resources.h"
#include "support/expect_error.h"

namespace olva::pe {
namespace {

using test::fails_with;

// Low byte first: 0x0412 becomes the bytes 12 04.
std::string words(std::initializer_list<std::uint16_t> values) {
  std::string out;
  for (std::uint16_t v : values) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
  }
  return out;
}

TEST(Reader, UnpacksLittleEndianFieldsWithRepeatCounts) {
  struct Case {
    std::string format;
    std::string bytes;
    std::vector<std::int64_t> values;
  };
  // Nothing is padded between fields: "BHhI" splits its nine bytes as 01, 02 03, 00 80 and 04 00
  // 00 80. Literals with embedded zeros need the explicit length, or std::string would stop at the
  // first one.
  const std::vector<Case> cases = {
      {"B", "\xFE", {254}},
      {"H", "\xFE\xFF", {65534}},
      {"h", "\xFE\xFF", {-2}},
      {"h", "\xFF\x7F", {32767}},
      {"I", "\xBD\x04\xEF\xFE", {4277077181}},
      {"BHhI",
       std::string("\x01\x02\x03\x00\x80\x04\x00\x00\x80", 9),
       {1, 0x0302, -32768, 0x80000004}},
      {"3H", words({1, 2, 0xFFFF}), {1, 2, 65535}},
      {"2B2h", std::string("\x01\x02\xFF\xFF\x00\x80", 6), {1, 2, -1, -32768}},
      {"", "", {}},
  };
  for (const Case& c : cases) {
    // The extra bytes show that unpack stops where the format ends; without them, a reader that
    // ran on to the end of its data would pass too.
    const std::string data = c.bytes + "tail";
    Reader reader(data);
    EXPECT_EQ(reader.unpack(c.format), c.values) << c.format;
    EXPECT_EQ(reader.pos, c.bytes.size()) << c.format;
  }
}

TEST(Reader, ThirteenDwordsOfFixedFileInfo) {
  std::string bytes;
  for (std::uint32_t i = 0; i < 13; ++i) bytes += std::string{static_cast<char>(i), 0, 0, 0};
  Reader reader(bytes);
  const auto values = reader.unpack("13I");
  ASSERT_EQ(values.size(), 13u);
  EXPECT_EQ(values[12], 12);
  EXPECT_EQ(reader.pos, 52u);
}

TEST(Reader, ReadReturnsBytesAndAdvances) {
  const std::string data = "abcdef";
  Reader reader(data, 1);
  EXPECT_EQ(reader.read(3), "bcd");
  EXPECT_EQ(reader.read(0), "");
  EXPECT_EQ(reader.read(2), "ef");
  EXPECT_EQ(reader.pos, 6u);
}

// Every way of reading past the end, and what the message names; a failed
// operation must not move the cursor.
TEST(Reader, TruncationNamesPositionAndRequestAndConsumesNothing) {
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t pos;
    std::function<void(Reader&)> op;
    std::string message;
  };
  // The position in a message is that of the inner read that failed, not of the whole operation:
  // text() over 'A', 'B' takes bytes 0 to 3 and then lacks a word at byte 4, though the cursor
  // must end up back at 0.
  const std::vector<Case> cases = {
      {"negative size", "abcd", 1, [](Reader& r) { r.read(-1); },
       "Truncated resource at byte 1, requested -1"},
      {"past the end", "ab", 0, [](Reader& r) { r.read(3); },
       "Truncated resource at byte 0, requested 3"},
      {"position beyond data", "ab", 5, [](Reader& r) { r.read(0); },
       "Truncated resource at byte 5, requested 0"},
      {"unpack takes one read", std::string(5, '\x01'), 0, [](Reader& r) { r.unpack("HI"); },
       "Truncated resource at byte 0, requested 6"},
      {"word at the end", "abc", 2, [](Reader& r) { r.word(); },
       "Truncated resource at byte 2, requested 2"},
      {"padding past the end", "abcdef", 5, [](Reader& r) { r.align(); },
       "Truncated resource at byte 5, requested 3"},
      {"text without terminator", words({'A', 'B'}), 0, [](Reader& r) { r.text(); },
       "Truncated resource at byte 4, requested 2"},
      {"text ending in half a word", words({'A'}) + "B", 0, [](Reader& r) { r.text(); },
       "Truncated resource at byte 2, requested 2"},
      {"ordinal without its number", words({0xFFFF}), 0, [](Reader& r) { r.name(); },
       "Truncated resource at byte 2, requested 2"},
      {"name without terminator", words({'N', 'o'}), 0, [](Reader& r) { r.name(); },
       "Truncated resource at byte 4, requested 2"},
  };
  for (const Case& c : cases) {
    Reader reader(c.bytes, c.pos);
    EXPECT_TRUE(fails_with<ValidationError>([&] { c.op(reader); }, c.message)) << c.what;
    try {
      // A second run on the same reader, which relies on the first having put the cursor back. The
      // DecodingError handler stands first because handlers are tried in order.
      c.op(reader);
    } catch (const DecodingError&) {
      ADD_FAILURE() << c.what << ": a truncation is not a decoding error";
    } catch (const ValidationError&) {
    }
    EXPECT_EQ(reader.pos, c.pos) << c.what;
  }
}

TEST(Reader, AlignCountsFromTheStartOfData) {
  struct Case {
    std::size_t pos;
    std::size_t boundary;
    std::size_t after;
  };
  const std::string zeros(16, '\0');
  for (const Case& c : std::vector<Case>{
           {0, 4, 0}, {1, 4, 4}, {3, 4, 4}, {4, 4, 4}, {5, 2, 6}, {6, 8, 8}, {7, 1, 7}}) {
    Reader reader(zeros, c.pos);
    reader.align(c.boundary);
    EXPECT_EQ(reader.pos, c.after) << c.pos << " to " << c.boundary;
  }
  // Padding may end exactly at the end of the data.
  Reader at_end(std::string_view(zeros).substr(0, 4), 2);
  at_end.align();
  EXPECT_EQ(at_end.pos, 4u);
}

TEST(Reader, TextDecodesUtf16UpToAndIncludingTheTerminator) {
  struct Case {
    std::string bytes;
    std::string text;
    std::size_t pos;
  };
  // D83D DE00 is the surrogate pair of U+1F600, four bytes in UTF-8; with the terminator it takes
  // 6 bytes. The 'x' after a terminator must stay unread.
  const std::vector<Case> cases = {
      {words({'H', 'i', 0, 'x'}), "Hi", 6},
      {words({0, 'x'}), "", 2},
      {words({0x0412, 0x0456, 0x0434, 0}), "Від", 8},
      {words({0xD83D, 0xDE00, 0}), "\xF0\x9F\x98\x80", 6},
  };
  for (const Case& c : cases) {
    Reader reader(c.bytes);
    EXPECT_EQ(reader.text(), c.text);
    EXPECT_EQ(reader.pos, c.pos);
  }
}

TEST(Reader, UnpairedSurrogatesAreDecodingErrors) {
  for (const std::string& bytes :
       {words({'a', 0xD800, 0}), words({0xDC00, 'a', 0}), words({0xD83D, 0xD83D, 0})}) {
    Reader reader(bytes);
    EXPECT_THROW(reader.text(), DecodingError);
    EXPECT_EQ(reader.pos, 0u);
    Reader by_name(bytes);
    EXPECT_THROW(by_name.name(), DecodingError);
  }
}

TEST(Reader, NameIsOrdinalEmptyOrText) {
  struct Case {
    std::string bytes;
    ResourceId name;
    std::size_t pos;
  };
  // A first word of 0xFFFF announces an ordinal in the next word, and 0 is an empty name. 0xFFFE,
  // one below the marker, is still text.
  const std::vector<Case> cases = {
      {words({0xFFFF, 0x0080, 7}), std::uint32_t{128}, 4},
      {words({0xFFFF, 0xFFFF}), std::uint32_t{65535}, 4},
      {words({0, 7}), std::string(), 2},
      {words({'O', 'K', 0, 7}), std::string("OK"), 6},
      {words({0xFFFE, 0}), std::string("\xEF\xBF\xBE"), 4},
  };
  for (const Case& c : cases) {
    Reader reader(c.bytes);
    EXPECT_EQ(reader.name(), c.name);
    EXPECT_EQ(reader.pos, c.pos);
  }
  EXPECT_NE(ResourceId(std::uint32_t{128}), ResourceId(std::string("128")));
}

TEST(Reader, FinishAcceptsOnlyZeroPadding) {
  const std::string data = std::string("\x01\x02", 2) + std::string(3, '\0');
  // Position 9 lies past the 5 bytes and is accepted, as nothing is left to parse, whereas read(0)
  // past the end throws.
  for (std::size_t pos : {2u, 4u, 5u, 9u}) {
    Reader reader(data, pos);
    EXPECT_NO_THROW(reader.finish()) << pos;
    EXPECT_EQ(reader.pos, pos);
  }
  for (std::size_t pos : {0u, 1u}) {
    Reader reader(data, pos);
    EXPECT_TRUE(fails_with<ValidationError>(
        [&] { reader.finish(); }, "Unparsed nonzero resource data at byte " + std::to_string(pos)));
    EXPECT_EQ(reader.pos, pos);
  }
  // The message names where the unparsed data begins, byte 3, not the nonzero byte at 6.
  const std::string late_data = std::string(6, '\0') + "x";
  Reader late(late_data, 3);
  EXPECT_TRUE(fails_with<ValidationError>([&] { late.finish(); },
                                          "Unparsed nonzero resource data at byte 3"));
}

TEST(Reader, MalformedFormatsAndBoundariesAreProgrammingErrors) {
  const std::string zeros(8, '\0');
  Reader reader(zeros);
  // An unknown type letter, a count with no type, a stray space, and a count too large for 64
  // bits.
  for (const char* format : {"Q", "3", "H ", "99999999999999999999I"}) {
    EXPECT_THROW(reader.unpack(format), std::invalid_argument) << format;
  }
  EXPECT_THROW(reader.align(0), std::invalid_argument);
  EXPECT_EQ(reader.pos, 0u);
}

}  // namespace
}  // namespace olva::pe
