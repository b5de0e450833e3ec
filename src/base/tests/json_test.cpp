/*
 * Checks the JSON layer from both ends: the three writers (indented, one line, one line in pure
 * ASCII), the parser, and the step that turns raw bytes in an undeclared Unicode encoding into
 * UTF-8. Most tests walk a table of inputs and expected results, so a new case is usually one more
 * row. Writers get values that were either built directly or parsed first, and their output is
 * compared as exact text, which makes spacing, key order and number spelling part of the contract.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.h"
#include "base/files.h"

namespace olva {
namespace {

using namespace std::string_literals;

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// matched again: turning "\n" into "\r\n" would otherwise find its own "\n" forever. `from` must
// not be empty, because an empty match is found at every position and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Spelled exactly as the one-line writer lays it out, so it serves as both input and expected
// output. "b" stands before "a" to show that keys are not sorted.
const char* const kNested =
    R"({"b": 1, "a": [1, 2.5, {"x": null, "y": [], "z": {}}], "c": "Привіт", "d": [true, false]})";

// The same document indented. Empty containers stay on one line, and there is no line end after
// the last brace, so tests that expect one add it.
const char* const kNestedPretty = R"({
  "b": 1,
  "a": [
    1,
    2.5,
    {
      "x": null,
      "y": [],
      "z": {}
    }
  ],
  "c": "Привіт",
  "d": [
    true,
    false
  ]
})";

TEST(JsonWriters, PrettyLayout) {
  const Json value = json::parse(kNested);
  // The s suffix makes the right side a std::string; two plain character pointers could not be
  // added.
  EXPECT_EQ(json::pretty(value), kNestedPretty + "\n"s);
  EXPECT_EQ(json::pretty(value, {.final_line_end = false}), kNestedPretty);
  // The chosen line end applies to the breaks inside the layout as well as the final one, hence
  // the replacement over the whole text.
  EXPECT_EQ(json::pretty(value, {.final_line_end = true, .line_end = json::LineEnd::platform}),
            replace_all(kNestedPretty + "\n"s, "\n", files::platform_line_end()));
  EXPECT_EQ(json::pretty(Json::array()), "[]\n");
  EXPECT_EQ(json::pretty(Json::object(), {.final_line_end = false}), "{}");
  EXPECT_EQ(json::pretty(Json("Ї")), "\"Ї\"\n");
}

TEST(JsonWriters, OneLineLayouts) {
  const Json value = json::parse(kNested);
  EXPECT_EQ(
      json::line(value),
      R"({"b": 1, "a": [1, 2.5, {"x": null, "y": [], "z": {}}], "c": "Привіт", "d": [true, false]})");
  EXPECT_EQ(
      json::ascii_line(value),
      R"({"b": 1, "a": [1, 2.5, {"x": null, "y": [], "z": {}}], "c": "\u041f\u0440\u0438\u0432\u0456\u0442", "d": [true, false]})");
  EXPECT_EQ(json::line(Json::array()), "[]");
  EXPECT_EQ(json::ascii_line(Json::object()), "{}");
}

// Code points above U+FFFF need two escapes, a surrogate pair. For U+1F600, subtracting 0x10000
// leaves 0xF600; its upper ten bits, 0x3D, give d83d and its lower ten, 0x200, give de00. U+FFFF
// is the last one to fit a single escape.
TEST(JsonWriters, NonAsciiInAsciiLine) {
  struct Case {
    std::string text, escaped;
  };
  for (const auto& c : std::vector<Case>{
           {"é", R"("\u00e9")"},
           {"😀", R"("\ud83d\ude00")"},
           {"a😀Їb", R"("a\ud83d\ude00\u0407b")"},
           {"\xEF\xBF\xBF", R"("\uffff")"},
       }) {
    EXPECT_EQ(json::ascii_line(Json(c.text)), c.escaped) << c.text;
    EXPECT_EQ(json::line(Json(c.text)), "\"" + c.text + "\"");
  }
  // Keys are escaped the same way.
  EXPECT_EQ(json::ascii_line(Json::parse(R"({"ключ": 1})")), R"({"\u043a\u043b\u044e\u0447": 1})");
  // A Json string can hold bytes that are not UTF-8, so the problem shows only on writing: first a
  // lead byte with nothing after it, then an encoded surrogate.
  EXPECT_THROW(json::ascii_line(Json("\xC3")), DecodingError);
  EXPECT_THROW(json::ascii_line(Json("\xED\xA0\x80")), DecodingError);
}

// Control characters without a short escape get four hex digits, while DEL, the slash and the
// apostrophe are written raw. The row with \0 needs the s suffix, or the text would end at the
// NUL.
TEST(JsonWriters, Escapes) {
  struct Case {
    std::string text, written;
  };
  for (const auto& c : std::vector<Case>{
           {"\"", R"("\"")"},
           {"\\", R"("\\")"},
           {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
           {"\x01\x1f", R"("\u0001\u001f")"},
           {"\x1b[0m", R"("\u001b[0m")"},
           {"a\0b"s, R"("a\u0000b")"},
           {"\x7f", "\"\x7f\""},
           {"a/b", R"("a/b")"},
           {"'", R"("'")"},
       }) {
    // These texts are pure ASCII, so all three writers have to agree on them.
    EXPECT_EQ(json::line(Json(c.text)), c.written);
    EXPECT_EQ(json::ascii_line(Json(c.text)), c.written);
    EXPECT_EQ(json::pretty(Json(c.text), {.final_line_end = false}), c.written);
  }
  // Parsing turns the key's escapes into a real quote and line feed, and the writer has to escape
  // both again.
  EXPECT_EQ(json::line(Json::parse(R"({"a\"b\n": "/"})")), R"({"a\"b\n": "/"})");
}

// The spelling in the source decides the kind: a fraction or an exponent makes a float even when
// the value is whole, so 1e3 comes back as 1000.0. 12345678901234567890 is above the signed 64-bit
// maximum but fits unsigned, and -9223372036854775808 is the signed minimum.
TEST(JsonNumbers, IntegersStayIntegersAndFloatsStayFloats) {
  struct Case {
    std::string source, written;
    bool integer;
  };
  for (const auto& c : std::vector<Case>{
           {"1", "1", true},
           {"-7", "-7", true},
           {"0", "0", true},
           {"12345678901234567890", "12345678901234567890", true},
           {"-9223372036854775808", "-9223372036854775808", true},
           {"1.0", "1.0", false},
           {"1e3", "1000.0", false},
           {"1E3", "1000.0", false},
           {"2.5", "2.5", false},
           {"0.1", "0.1", false},
           {"-0.0", "-0.0", false},
           {"1e-07", "1e-07", false},
           {"1e100", "1e+100", false},
       }) {
    const Json value = json::parse(c.source);
    EXPECT_TRUE(value.is_number()) << c.source;
    EXPECT_EQ(value.is_number_integer(), c.integer) << c.source;
    EXPECT_EQ(json::line(value), c.written) << c.source;
  }
  for (const char* flag : {"true", "false"}) {
    const Json value = json::parse(flag);
    EXPECT_FALSE(value.is_number());
    EXPECT_EQ(json::line(value), flag);
  }
  EXPECT_EQ(json::line(Json::parse(R"([1, 1.0, true, null])")), "[1, 1.0, true, null]");
}

TEST(JsonParse, RefusalsHaveTheirKinds) {
  for (const std::string& text : {"\"\xFF\""s, "{\"a\": \"\xC0\xAF\"}"s, "\"\xED\xA0\x80\""s}) {
    EXPECT_THROW(json::parse(text), DecodingError);
  }
  // Well-formed UTF-8 that is not acceptable JSON. The parser refuses a leading byte order mark,
  // which decode_bytes strips, and 1e400, which is too large for a double.
  for (const std::string& text :
       {""s, " "s, "{"s, "[1,]"s, "{'a': 1}"s, "1 2"s, "{\"a\" 1}"s, "[1] x"s, "\xEF\xBB\xBF{}"s,
        "{\"big\": 1e400}"s}) {
    // Written out instead of using EXPECT_THROW, which would also accept a type derived from
    // ValidationError. The DecodingError handler has to come first for the same reason.
    try {
      json::parse(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const DecodingError&) {
      ADD_FAILURE() << "not a decoding problem: " << text;
    } catch (const ValidationError&) {
    }
  }
}

TEST(JsonParse, RefusesNestingDeeperThanTheLimit) {
  // Puts `depth` openers and closers around `inner`: depth 2 with "1" gives [[1]].
  auto nested = [](std::size_t depth, char open, const std::string& inner, char close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  // The limit itself is still allowed, and the scalar in the middle adds no level. Writing the
  // value shows that the writers cope with this depth too.
  EXPECT_NO_THROW(json::line(json::parse(nested(json::MAX_DEPTH, '[', "1", ']'))));
  // Deep enough to overflow the stack of the writers before the limit.
  for (const std::string& text : {nested(json::MAX_DEPTH + 1, '[', "", ']'),
                                  nested(200000, '[', "", ']'),
                                  "{\"a\": " + nested(json::MAX_DEPTH, '[', "{}", ']') + "}"}) {
    // Prints the size because the text itself can be 400000 characters long. The last row mixes
    // objects with arrays, so both kinds have to count towards the depth.
    EXPECT_THROW(json::parse(text), ValidationError) << text.size();
  }
}

TEST(JsonParse, KeepsKeyOrderAndTheLastDuplicate) {
  EXPECT_EQ(json::line(json::parse(R"({"z": 1, "a": 2, "m": {"y": 1, "b": 2}})")),
            R"({"z": 1, "a": 2, "m": {"y": 1, "b": 2}})");
  // The later value wins but takes the place of the first: "a" stays ahead of "b".
  EXPECT_EQ(json::line(json::parse(R"({"a": 1, "b": 2, "a": 3})")), R"({"a": 3, "b": 2})");
  // Escapes in the source become the characters themselves.
  EXPECT_EQ(json::parse(R"("\u0457\ud83d\ude00\/")").get<std::string>(), "ї😀/");
}

// Encodes UTF-16/32 code units in the given byte order.
std::string units16(const std::u16string& text, bool big_endian) {
  std::string out;
  for (char16_t unit : text) {
    // Shifting makes the result independent of the machine's own byte order: U+0407 always splits
    // into 04 and 07.
    const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
    out += big_endian ? std::string{high, low} : std::string{low, high};
  }
  return out;
}

std::string units32(const std::u32string& text, bool big_endian) {
  std::string out;
  for (char32_t unit : text) {
    std::string bytes;
    // Bytes are gathered lowest first, which already is little-endian; big-endian is the same four
    // reversed.
    for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((unit >> shift) & 0xFF);
    out += big_endian ? std::string(bytes.rbegin(), bytes.rend()) : bytes;
  }
  return out;
}

TEST(JsonDecodeBytes, DetectsEncodings) {
  // The document opens with two ASCII characters, so the zero bytes at its start differ by
  // encoding: 7B 00 22 00 in UTF-16LE, but 7B 00 00 00 in UTF-32LE.
  const std::string utf8 = R"({"a": "Їжак😀"})";
  const std::u16string utf16 = uR"({"a": "Їжак😀"})";
  const std::u32string utf32 = UR"({"a": "Їжак😀"})";
  struct Case {
    const char* name;
    std::string bytes;
  };
  for (const auto& c : std::vector<Case>{
           {"utf-8", utf8},
           {"utf-8 bom", "\xEF\xBB\xBF" + utf8},
           {"utf-16le", units16(utf16, false)},
           {"utf-16be", units16(utf16, true)},
           {"utf-16le bom", units16(u"\uFEFF" + utf16, false)},
           {"utf-16be bom", units16(u"\uFEFF" + utf16, true)},
           {"utf-32le", units32(utf32, false)},
           {"utf-32be", units32(utf32, true)},
           {"utf-32le bom", units32(U"\uFEFF" + utf32, false)},
           {"utf-32be bom", units32(U"\uFEFF" + utf32, true)},
       }) {
    // Equality with the unmarked text also proves that the mark is dropped. The UTF-32LE mark, FF
    // FE 00 00, begins with the UTF-16LE one, so the longer has to be recognised first.
    EXPECT_EQ(json::decode_bytes(c.bytes), utf8) << c.name;
  }
  // Short documents: two bytes are enough to tell UTF-16 apart.
  EXPECT_EQ(json::decode_bytes("1\0"s), "1");
  // An octal escape takes at most three digits, so this is a NUL followed by the character 1.
  EXPECT_EQ(json::decode_bytes("\0001"s), "1");
  EXPECT_EQ(json::decode_bytes("12"), "12");
  EXPECT_EQ(json::decode_bytes(""), "");
  EXPECT_EQ(json::decode_bytes("\xEF\xBB\xBF"), "");
}

// Rows with a byte order mark settle the encoding first and then break its rules; the first and
// last rows have no mark. The s suffix keeps the zero bytes in the literals.
TEST(JsonDecodeBytes, RefusesBadSequences) {
  for (const std::string& bytes : {
           "\"\xC0\xAF\""s,                      // overlong UTF-8
           "\xEF\xBB\xBF\"\xFF\""s,              // bad UTF-8 after the mark
           "\xFF\xFE\x3D\xD8"s,                  // unpaired high surrogate, UTF-16LE
           "\xFE\xFF\xDE\x00\x00\x31"s,          // lone low surrogate, UTF-16BE
           "\xFF\xFE\x31\x00\x32"s,              // odd length
           "\xFF\xFE\x00\x00\x00\x00\x11\x00"s,  // beyond U+10FFFF, UTF-32LE
           "\x00\x00\xFE\xFF\x00\x00\xD8\x00"s,  // surrogate, UTF-32BE
           "[\x00\x00\x00\x31\x00\x00"s,         // UTF-32LE cut short
       }) {
    EXPECT_THROW(json::decode_bytes(bytes), DecodingError) << testing::PrintToString(bytes);
  }
}

}  // namespace
}  // namespace olva
