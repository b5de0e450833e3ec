/*
 * Writes Json values as text and reads text or bytes back. The three public writers differ only in
 * the Layout they fill in: each passes it with an empty local string to write_value, which
 * recurses through containers and appends as it goes, leaving keys and strings to write_string.
 * Reading takes two steps a caller may combine: decode_bytes turns bytes in one of several
 * encodings into UTF-8 and drops a leading mark, and parse then accepts such text. The depth limit
 * in parse also bounds the writers' recursion for values that came from it.
 */
#include "base/json.h"

#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"

namespace olva::json {
namespace {

// The defaults give the one-line form. The newline text is borrowed, not copied, so it must
// outlive the write.
struct Layout {
  bool ascii = false;
  bool indent = false;
  const char* newline = "\n";
};

// Takes four bits at a time from the top: 0x1f gives the digits 0, 0, 1, f. The unit must fit in
// 16 bits, as higher bits are masked away.
void write_code_unit_escape(std::string& out, unsigned unit) {
  static const char* digits = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 0xF];
}

void write_string(std::string& out, const std::string& value, bool ascii) {
  out += '"';
  // Checked before the loop because the loop trusts a lead byte for the length of its sequence.
  // Without `ascii`, bytes above 0x7F are copied unchecked.
  if (ascii && !text::is_valid_utf8(value)) {
    throw DecodingError("Text is not valid UTF-8");
  }
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    // Each short escape uses `continue` to go straight to the next byte, so only bytes without one
    // reach the tests below.
    switch (byte) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (byte < 0x20) {
      write_code_unit_escape(out, byte);
    } else if (byte < 0x80 || !ascii) {
      out += static_cast<char>(byte);
    } else {
      // A whole UTF-8 sequence (validated above) becomes one or two escapes.
      const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
      // The bytes C3 A9 give the single unit 00e9; F0 9F 98 80 gives the pair d83d, de00.
      for (unsigned unit : text::utf8_to_utf16(std::string_view(value).substr(i, length))) {
        write_code_unit_escape(out, unit);
      }
      // The loop's own increment steps over the last byte of the sequence.
      i += length - 1;
    }
  }
  out += '"';
}

void write_newline(std::string& out, const Layout& layout, int depth) {
  out += layout.newline;
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// `depth` is the level of the value itself: its items are indented at depth + 1, and its closing
// bracket returns to depth.
void write_value(std::string& out, const Json& value, const Layout& layout, int depth) {
  switch (value.type()) {
    case Json::value_t::object: {
      // Returning here keeps an indented layout from breaking the line between the brackets.
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += layout.indent ? "," : ", ";
        first = false;
        if (layout.indent) write_newline(out, layout, depth + 1);
        write_string(out, key, layout.ascii);
        out += ": ";
        write_value(out, item, layout, depth + 1);
      }
      if (layout.indent) write_newline(out, layout, depth);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += layout.indent ? "," : ", ";
        first = false;
        if (layout.indent) write_newline(out, layout, depth + 1);
        write_value(out, item, layout, depth + 1);
      }
      if (layout.indent) write_newline(out, layout, depth);
      out += ']';
      return;
    }
    case Json::value_t::string:
      write_string(out, value.get_ref<const std::string&>(), layout.ascii);
      return;
    case Json::value_t::binary:
      // nlohmann's dump would quietly write such a value as an object, so it is refused.
      throw TypeError("Binary data cannot be written as JSON");
    default:
      // null, booleans and numbers: nlohmann's forms are the standard ones
      // (integers as integers, floats in shortest round-trip form with ".0").
      out += value.dump();
      return;
  }
}

}  // namespace

std::string pretty(const Json& value, PrettyOptions options) {
  Layout layout;
  layout.indent = true;
  layout.newline = options.line_end == LineEnd::platform ? files::platform_line_end() : "\n";
  std::string out;
  write_value(out, value, layout, 0);
  if (options.final_line_end) out += layout.newline;
  return out;
}

std::string line(const Json& value) {
  std::string out;
  write_value(out, value, Layout{}, 0);
  return out;
}

std::string ascii_line(const Json& value) {
  Layout layout;
  layout.ascii = true;
  std::string out;
  write_value(out, value, layout, 0);
  return out;
}

Json parse(std::string_view text) {
  if (!text::is_valid_utf8(text)) throw DecodingError("JSON text is not valid UTF-8");
  // The mark is itself valid UTF-8 and nlohmann's parser would skip it, so it needs its own test.
  if (text.starts_with("\xEF\xBB\xBF")) {
    throw ValidationError("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
  }
  // The parser itself keeps its nesting on the heap, but the writers and
  // every walk over a parsed value recurse; refusing depth here keeps those
  // within a 1 MiB thread stack whatever a file holds.
  const Json::parser_callback_t limit_depth = [](int depth, Json::parse_event_t event, Json&) {
    // The outermost container has depth 0, so 512 nested levels pass and the 513th is refused
    // before it is built.
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= static_cast<int>(MAX_DEPTH)) {
      throw ValidationError("JSON nesting is deeper than " + std::to_string(MAX_DEPTH) + " levels");
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), limit_depth);
  } catch (const Json::exception& e) {
    // Not only syntax errors: a number too large for a double is refused
    // by the parser as out of range.
    throw ValidationError(e.what());
  }
}

std::string decode_bytes(std::string_view bytes) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  auto starts = [&](std::string_view prefix) { return bytes.starts_with(prefix); };
  using std::string_view_literals::operator""sv;
  // The UTF-32 little-endian mark begins with the UTF-16 one, FF FE, so UTF-32 is tested first.
  // The sv literals keep the zero bytes, at which a plain C string would end.
  if (starts("\x00\x00\xFE\xFF"sv)) return text::utf32_bytes_to_utf8(bytes.substr(4), true);
  if (starts("\xFF\xFE\x00\x00"sv)) return text::utf32_bytes_to_utf8(bytes.substr(4), false);
  if (starts("\xFE\xFF"sv)) return text::utf16_bytes_to_utf8(bytes.substr(2), true);
  if (starts("\xFF\xFE"sv)) return text::utf16_bytes_to_utf8(bytes.substr(2), false);
  std::string_view body = starts("\xEF\xBB\xBF"sv) ? bytes.substr(3) : bytes;
  // Without a mark, the zeros around a leading ASCII character tell the encoding: 00 7B 00 22 is
  // big-endian UTF-16, 00 00 00 7B big-endian UTF-32, and 7B 00 22 00 little-endian UTF-16. After
  // a UTF-8 mark neither test matches, since EF and BB are not zero.
  if (bytes.size() >= 4) {
    if (at(0) == 0) {
      return at(1) ? text::utf16_bytes_to_utf8(bytes, true)
                   : text::utf32_bytes_to_utf8(bytes, true);
    }
    if (at(1) == 0) {
      return (at(2) || at(3)) ? text::utf16_bytes_to_utf8(bytes, false)
                              : text::utf32_bytes_to_utf8(bytes, false);
    }
  } else if (bytes.size() == 2) {
    // Two bytes can hold one UTF-16 character, such as the digit 31 00.
    if (at(0) == 0) return text::utf16_bytes_to_utf8(bytes, true);
    if (at(1) == 0) return text::utf16_bytes_to_utf8(bytes, false);
  }
  if (!text::is_valid_utf8(body)) throw DecodingError("JSON text is not valid UTF-8");
  return std::string(body);
}

}  // namespace olva::json
