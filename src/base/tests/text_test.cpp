/*
 * Pins down the text helpers: conversion between UTF-8, UTF-16 and UTF-32, as strings and as raw
 * bytes, then character classes, counting and cutting by code point, case mapping, hex checks and
 * word counts. Malformed input is handled in two ways, and the tables keep them apart. Strict
 * conversions, folding and to_lower throw DecodingError, while replacing, counting, cutting and
 * ascii_lower accept bad bytes and follow a fixed rule for them.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.h"

namespace olva::text {
namespace {

using namespace std::string_literals;

TEST(TextConversion, RoundTripsIncludingNulAndNonBmp) {
  // The s suffix keeps the part behind the NUL; a plain literal would be read only up to it.
  const std::string utf8 = "aЇ\0😀z"s;
  const std::u16string utf16 = u"aЇ\0😀z"s;
  EXPECT_EQ(utf8_to_utf16(utf8), utf16);
  EXPECT_EQ(utf16_to_utf8(utf16), utf8);
  EXPECT_EQ(utf8_to_utf16(""), u"");
  EXPECT_EQ(utf16_to_utf8(u""), "");
  // Short texts and long ones are converted by different paths.
  for (const std::size_t copies : {1u, 20000u}) {
    std::string long_utf8;
    std::u16string long_utf16;
    for (std::size_t i = 0; i < copies; ++i) {
      long_utf8 += utf8;
      long_utf16 += utf16;
    }
    EXPECT_EQ(utf16_to_utf8(long_utf16), long_utf8) << copies;
  }
  EXPECT_TRUE(is_valid_utf8(utf8));
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("\xF4\x8F\xBF\xBF"));  // U+10FFFF, the last code point
}

TEST(TextConversion, RefusesMalformedUtf8) {
  for (const std::string& bytes : {
           "\xC0\xAF"s,                  // overlong "/"
           "\xC1\xBF"s,                  // overlong
           "\xE0\x80\xAF"s,              // overlong, three bytes
           "\xF0\x80\x80\xAF"s,          // overlong, four bytes
           "\xED\xA0\x80"s,              // encoded high surrogate
           "\xED\xBF\xBF"s,              // encoded low surrogate
           "\xED\xA0\xBD\xED\xB8\x80"s,  // an encoded surrogate pair (CESU-8)
           "\xF4\x90\x80\x80"s,          // beyond U+10FFFF
           "a\xE2\x82"s,                 // truncated at the end
           "\xE2\x82z"s,                 // truncated in the middle
           "\xF0\x9F\x98"s,              // truncated four-byte sequence
           "\x80"s,                      // lone continuation byte
           "\xFF"s,
       }) {
    const auto shown = testing::PrintToString(bytes);
    // Every row goes through each strict function, so that none of them is more lenient than
    // is_valid_utf8.
    EXPECT_FALSE(is_valid_utf8(bytes)) << shown;
    EXPECT_THROW(utf8_to_utf16(bytes), DecodingError) << shown;
    EXPECT_THROW(fold_case_simple(bytes), DecodingError) << shown;
    EXPECT_THROW(fold_case_full(bytes), DecodingError) << shown;
    EXPECT_THROW(to_lower(bytes), DecodingError) << shown;
  }
}

TEST(TextConversion, RefusesUnpairedSurrogates) {
  for (const std::u16string& units : {u"\xD800"s, u"a\xDC00"s, u"\xD83Dz"s, u"\xDE00\xD83D"s}) {
    EXPECT_THROW(utf16_to_utf8(units), DecodingError);
  }
}

// A cut-off start of a sequence that could have been valid becomes one U+FFFD; a byte that cannot
// begin or continue anything becomes one by itself. E2 82 is a good start, so it gives one. After
// ED only 80 to 9F may follow, so ED A0 80 gives three.
TEST(TextConversion, ReplacingInvalidUtf8) {
  const std::string fffd = "\uFFFD";
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"aЇ\0😀z"s, "aЇ\0😀z"s},                    // valid text is kept as it is
      {"SW \xFF 2024", "SW " + fffd + " 2024"},  // one byte that starts nothing
      {"a\xE2\x82", "a" + fffd},                 // a truncated sequence is one
      {"\xE2\x82z", fffd + "z"},                 // ... also in the middle
      {"\xF0\x9F\x98Ї", fffd + "Ї"},             // ... of four bytes
      {"\xC0\xAF", fffd + fffd},                 // overlong: no prefix is valid
      {"\xED\xA0\x80", fffd + fffd + fffd},      // an encoded surrogate
      {"\x80\x80", fffd + fffd},                 // lone continuation bytes
  };
  for (const Case& c : cases) {
    const auto shown = testing::PrintToString(c.bytes);
    EXPECT_EQ(replace_invalid_utf8(c.bytes), c.expected) << shown;
    // The result has to be fit for the strict functions.
    EXPECT_TRUE(is_valid_utf8(replace_invalid_utf8(c.bytes))) << shown;
  }
}

TEST(TextConversion, CodeUnitBytes) {
  // Little-endian is the default: 07 04 is U+0407, and 3D D8 00 DE is the pair D83D DE00, which
  // makes U+1F600. Passing true reads the same units high byte first.
  EXPECT_EQ(utf16_bytes_to_utf8("\x07\x04\x3D\xD8\x00\xDE"s), "Ї😀");
  EXPECT_EQ(utf16_bytes_to_utf8("\x04\x07\xD8\x3D\xDE\x00"s, true), "Ї😀");
  EXPECT_EQ(utf32_bytes_to_utf8("\x07\x04\x00\x00\x00\xF6\x01\x00"s), "Ї😀");
  EXPECT_EQ(utf32_bytes_to_utf8("\x00\x00\x04\x07\x00\x01\xF6\x00"s, true), "Ї😀");
  // ASCII, text that turns non-ASCII late, and text longer than the
  // conversion's stack room, in both byte orders.
  for (const std::string& text :
       {""s, "Setup"s, "Setup Ї"s, std::string(300, 'a') + "Ї😀", "Ї" + std::string(300, 'a')}) {
    for (const bool big_endian : {false, true}) {
      EXPECT_EQ(utf16_bytes_to_utf8(utf8_to_utf16_bytes(text, big_endian), big_endian), text);
    }
  }
  // The 600 letters read as 300 valid units, so the unpaired surrogate is met only at the end of a
  // long text.
  EXPECT_THROW(utf16_bytes_to_utf8(std::string(600, 'a') + "\x3D\xD8"s), DecodingError);
  // A byte count that is not a whole number of units is refused: one byte here, three for UTF-32
  // below.
  EXPECT_THROW(utf16_bytes_to_utf8("\x07"s), DecodingError);
  EXPECT_THROW(utf16_bytes_to_utf8("\x3D\xD8"s), DecodingError);
  EXPECT_THROW(utf32_bytes_to_utf8("\x07\x04\x00"s), DecodingError);
  EXPECT_THROW(utf32_bytes_to_utf8("\x00\xD8\x00\x00"s), DecodingError);
  EXPECT_THROW(utf32_bytes_to_utf8("\x00\x00\x11\x00"s), DecodingError);
  // As a signed 32-bit number this is -1, which a check for "greater than 0x10FFFF" alone would
  // let through.
  EXPECT_THROW(utf32_bytes_to_utf8("\xFF\xFF\xFF\xFF"s), DecodingError);
}

TEST(TextConversion, Utf16BytesAndCodePointStrings) {
  EXPECT_EQ(utf8_to_utf16_bytes("Ї😀"), "\x07\x04\x3D\xD8\x00\xDE"s);
  EXPECT_EQ(utf8_to_utf16_bytes("Ї😀", true), "\x04\x07\xD8\x3D\xDE\x00"s);
  EXPECT_EQ(utf8_to_utf32("aЇ\0😀"s), U"aЇ\0😀"s);
  EXPECT_EQ(utf32_to_utf8(U"aЇ\0😀"s), "aЇ\0😀"s);
  EXPECT_THROW(utf8_to_utf32("\xED\xA0\x80"s), DecodingError);
  EXPECT_THROW(utf32_to_utf8(U"\xD800"s), DecodingError);
  // Built from a number because a \U escape may not name a value beyond U+10FFFF.
  EXPECT_THROW(utf32_to_utf8(std::u32string(1, char32_t{0x110000})), DecodingError);
}

TEST(TextClasses, FollowUnicodeProperties) {
  for (const char32_t c :
       {U' ', U'\t', U'\n', U'\r', U'\v', U'\f', U'\u00A0', U'\u2028', U'\u3000'}) {
    // The cast prints the code as a number; in C++20 a narrow stream does not take a char32_t.
    EXPECT_TRUE(is_space(c)) << static_cast<unsigned>(c);
  }
  EXPECT_FALSE(is_space(U'x'));
  EXPECT_FALSE(is_space(U'\u200B'));  // zero width space is not White_Space
  // Digits of other scripts count too: Arabic-Indic three, Devanagari one and fullwidth five.
  for (const char32_t c : {U'0', U'9', U'\u0663', U'\u0967', U'\uFF15'}) {
    EXPECT_TRUE(is_decimal_digit(c)) << static_cast<unsigned>(c);
  }
  EXPECT_FALSE(is_decimal_digit(U'\u00B2'));  // superscript two is No, not Nd
  EXPECT_FALSE(is_decimal_digit(U'a'));
  EXPECT_TRUE(is_letter(U'Ї'));
  EXPECT_TRUE(is_letter(U'z'));
  EXPECT_FALSE(is_letter(U'_'));
  EXPECT_FALSE(is_letter(U'5'));
}

TEST(TextCodePoints, CountAndCutNeverSplitASequence) {
  const std::string text = "Пр😀é";  // 2 + 2 + 4 + 2 bytes
  EXPECT_EQ(code_point_count(text), 4u);
  EXPECT_EQ(code_point_count(""), 0u);
  struct Case {
    std::size_t count;
    std::string expected;
  };
  // The count is in code points, not bytes: 3 keeps 2 + 2 + 4 = 8 bytes. A count past the end
  // returns the whole text.
  for (const auto& c :
       std::vector<Case>{{0, ""}, {1, "П"}, {2, "Пр"}, {3, "Пр😀"}, {4, text}, {100, text}}) {
    EXPECT_EQ(cut_code_points(text, c.count), c.expected) << c.count;
  }
}

// Unlike replace_invalid_utf8, which turns the truncated E2 82 into one mark, counting takes each
// of its bytes separately, so "a" with those two bytes is 3.
TEST(TextCodePoints, EachByteOfABadSequenceCountsAsOne) {
  struct Case {
    std::string text;
    std::size_t count;
  };
  for (const auto& c : std::vector<Case>{{"a\xE2\x82", 3},
                                         {"\xF0\x9F\x98", 3},
                                         {"\xC0\xAF", 2},
                                         {"\xED\xA0\x80", 3},
                                         {"\xFF\xFF", 2},
                                         {"\xE2\x82Ї", 3}}) {
    EXPECT_EQ(code_point_count(c.text), c.count) << testing::PrintToString(c.text);
    // Cutting at the text's own count has to give all of it back, which ties both functions to the
    // same steps.
    EXPECT_EQ(cut_code_points(c.text, c.count), c.text);
    EXPECT_EQ(cut_code_points(c.text, 1).size(), 1u) << testing::PrintToString(c.text);
  }
}

// Full folding may lengthen the text, as with ß to ss. Simple folding maps one code point to one,
// so it leaves ß and İ alone, and the code point count must stay the same.
TEST(TextCase, FoldingFullAndSimple) {
  struct Case {
    std::string text, full, simple;
  };
  for (const auto& c : std::vector<Case>{
           {"Straße", "strasse", "straße"},
           {"ЇЖАК Ґ", "їжак ґ", "їжак ґ"},
           {"ΣΑΣ ς", "σασ σ", "σασ σ"},
           {"İ", "i\u0307", "İ"},
           {"ﬁ", "fi", "ﬁ"},
           {"ǅ", "ǆ", "ǆ"},
           {"K", "k", "k"},  // KELVIN SIGN
           {"😀 ABC", "😀 abc", "😀 abc"},
       }) {
    EXPECT_EQ(fold_case_full(c.text), c.full) << c.text;
    EXPECT_EQ(fold_case_simple(c.text), c.simple) << c.text;
    EXPECT_EQ(code_point_count(fold_case_simple(c.text)), code_point_count(c.text)) << c.text;
  }
  EXPECT_EQ(fold_case_full(""), "");
  // Every code unit may grow to three: the result must not be cut short.
  std::string ligatures, folded;
  // The ligature is a single UTF-16 unit that folds to three letters, so 500 units become 1500 and
  // a buffer of the input's length would be too small.
  for (int i = 0; i < 500; ++i) {
    ligatures += "ﬃ";
    folded += "ffi";
  }
  EXPECT_EQ(fold_case_full(ligatures), folded);
}

// Lower-casing looks at neighbouring letters, which folding does not: a capital sigma at the end
// of a word becomes ς here but σ when folded. ß is already lower case and stays.
TEST(TextCase, LowerCasingFollowsTheRootLocale) {
  struct Case {
    std::string text, lower;
  };
  for (const auto& c : std::vector<Case>{
           {"ΟΔΟΣ", "οδος"},        // final sigma at the end of a word
           {"ΟΔΟΣ ΣΑ", "οδος σα"},  // and not before a letter
           {"I", "i"},              // not the Turkish dotless i
           {"İ", "i\u0307"},        // dotted capital I keeps its dot as a combining mark
           {"ЇЖАК Straße", "їжак straße"},
           {"", ""},
       }) {
    EXPECT_EQ(to_lower(c.text), c.lower) << c.text;
  }
}

TEST(TextCase, AsciiLowerTouchesOnlyAsciiLetters) {
  // The four signs at the end are the direct neighbours of A, Z, a and z in ASCII, so a range that
  // is off by one would show.
  EXPECT_EQ(ascii_lower("ABC xyz 09 @[`{"), "abc xyz 09 @[`{");
  EXPECT_EQ(ascii_lower("ЇЖАК Àb İ"), "ЇЖАК Àb İ");
  // Works on bytes and does not validate: the stray FF passes through without an exception.
  EXPECT_EQ(ascii_lower("\xC3\x80\xFF"), "\xC3\x80\xFF");
}

TEST(TextForms, LowerHexIsExactlyThatManyDigitsOfZeroToNineAndAToF) {
  const std::string digest(64, 'a');
  struct Case {
    std::string text;
    std::size_t length;
    bool accepted;
  };
  // Length and alphabet both have to match. The row with the NUL passes its length explicitly, so
  // the text really has 16 characters and fails on the last one; the empty text is accepted for
  // length 0.
  for (const Case& c : std::vector<Case>{
           {"0123456789abcdef", 16, true},
           {digest, 64, true},
           {digest + "0", 64, false},       // one too many
           {digest.substr(1), 64, false},   // one too few
           {"0123456789ABCDEF", 16, false},  // upper case is another digest
           {"0123456789abcdeg", 16, false},
           {std::string("0123456789abcde\0", 16), 16, false},
           {"", 0, true},
       }) {
    EXPECT_EQ(is_lower_hex(c.text, c.length), c.accepted) << c.text;
  }
}

TEST(TextWords, CountedAtWordBoundaries) {
  // One counter serves all rows, so a result must not depend on the text before it.
  WordCounter words;
  struct Case {
    const char* text;
    std::size_t words;
  };
  // Only pieces with a letter or digit count: "&Open...\tCtrl+O" gives Open, Ctrl and O, and %1!s!
  // gives 1 and s. An apostrophe or a decimal point inside a word does not split it.
  for (const Case& c : std::vector<Case>{
           {"", 0},
           {"&Open...\tCtrl+O", 3},
           {"Rebuild %1!s! of %d parts", 6},
           {"Відкрити документ", 2},
           {"  -- ", 0},
           {"don't stop", 2},
           {"3.5 mm", 2},
       }) {
    EXPECT_EQ(words(c.text), c.words) << c.text;
  }
}

}  // namespace
}  // namespace olva::text
