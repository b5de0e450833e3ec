/*
 * Converts text between UTF-8, UTF-16 and UTF-32 and offers case mapping, character tests, cutting
 * and word counting on top, mostly through ICU. Strict conversions throw DecodingError on
 * ill-formed input, whereas replace_invalid_utf8, code_point_count and cut_code_points accept
 * broken bytes. Several ICU calls run twice, first to measure and then to fill a buffer of that
 * size, with the status reset in between. Whole-string case mappings go through UTF-16 and back.
 * WordCounter alone keeps state between calls.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdint>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "base/errors.h"

namespace olva::text {
namespace {

// Being [[noreturn]], it lets callers test for failure in one line and carry on as if the data
// were good. `what` names the encoding, as in "Invalid UTF-16 text".
[[noreturn]] void conversion_failed(const char* what) {
  throw DecodingError(std::string("Invalid ") + what + " text");
}

// Common last step for UTF-16 data on its way to UTF-8. A surrogate without its partner makes ICU
// report an error, which becomes a DecodingError naming `what`.
std::string to_utf8_checked(const char16_t* data, std::size_t size, const char* what) {
  // ICU takes lengths as int32_t, so a larger size is refused before the cast could change its
  // value.
  if (size > static_cast<std::size_t>(INT32_MAX)) conversion_failed(what);
  const auto units = static_cast<int32_t>(size);
  const auto* source = reinterpret_cast<const UChar*>(data);
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = 0;
  // A unit takes at most three bytes in UTF-8 (a surrogate pair four): a
  // short text converts in one pass into room for that many. A long one is
  // measured first, so that it never holds three times its size.
  constexpr int32_t ONE_PASS_UNITS = 1 << 16;
  if (units > ONE_PASS_UNITS) {
    u_strToUTF8(nullptr, 0, &needed, source, units, &status);
    // Measuring into no buffer reports an overflow by design, so that status is expected; other
    // failures mean bad input.
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) conversion_failed(what);
    // ICU functions do nothing when handed a failed status, so the overflow must be cleared before
    // the real conversion.
    status = U_ZERO_ERROR;
  } else {
    // Cannot overflow: at most 65536 units give 196608 bytes.
    needed = 3 * units;
  }
  std::string out(static_cast<std::size_t>(needed), '\0');
  int32_t written = 0;
  u_strToUTF8(out.data(), needed, &written, source, units, &status);
  if (U_FAILURE(status)) conversion_failed(what);
  // Cuts the spare room of the one-pass case: é is one unit, gets 3 bytes and uses 2.
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Calls `visit` with every code point of valid UTF-8 text, in order.
template <class Visit>
void for_each_code_point(std::string_view utf8, Visit visit) {
  int32_t i = 0;
  const auto length = static_cast<int32_t>(utf8.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
  while (i < length) {
    UChar32 c;
    // U8_NEXT moves `i` past the sequence and sets `c` negative if it is ill-formed. The exception
    // then leaves `visit` already called for the code points before it.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) conversion_failed("UTF-8");
    visit(c);
  }
}

// Applies a code-point mapping to every code point of valid UTF-8 text.
template <class Map>
std::string map_code_points(std::string_view utf8, Map map) {
  std::string out;
  out.reserve(utf8.size());
  for_each_code_point(utf8, [&](UChar32 c) {
    c = map(c);
    char buffer[4];
    int32_t n = 0;
    // The macro checks neither the value nor the room. Four bytes hold the longest UTF-8 sequence,
    // and `map` must return a valid code point.
    U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buffer), n, c);
    out.append(buffer, static_cast<std::size_t>(n));
  });
  return out;
}

// Applies a whole-string ICU mapping (full case folding, lower-casing).
template <class Call>
std::string map_utf16(std::string_view utf8, Call call) {
  const std::u16string source = utf8_to_utf16(utf8);
  // Mappings can lengthen text, as when ß folds to ss, so the first try gets ample room, plus one
  // unit for the terminator.
  std::u16string result(source.size() * 3 + 1, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = call(reinterpret_cast<UChar*>(result.data()), static_cast<int32_t>(result.size()),
                   reinterpret_cast<const UChar*>(source.data()),
                   static_cast<int32_t>(source.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // On overflow `n` holds the length needed, so the second call fits. `source` is untouched and
    // `call` must be repeatable.
    result.assign(static_cast<std::size_t>(n) + 1, u'\0');
    status = U_ZERO_ERROR;
    n = call(reinterpret_cast<UChar*>(result.data()), static_cast<int32_t>(result.size()),
             reinterpret_cast<const UChar*>(source.data()), static_cast<int32_t>(source.size()),
             &status);
  }
  if (U_FAILURE(status)) throw DecodingError("Case mapping failed");
  result.resize(static_cast<std::size_t>(n));
  return utf16_to_utf8(result);
}

// Where the code point starting at `i` ends. A byte that does not start a
// well-formed sequence is one code point on its own, so that counting and
// cutting agree however broken the text is.
int32_t next_code_point(std::string_view utf8, int32_t i) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
  const int32_t start = i;
  UChar32 c;
  U8_NEXT(bytes, i, static_cast<int32_t>(utf8.size()), c);
  // U8_NEXT may step over several bytes of a broken sequence, so the end is counted from `start`
  // instead. E2 82 41 thus makes three steps: E2, 82 and the letter A. Each step moves forward by
  // at least one byte, which the callers' loops need to finish.
  return c < 0 ? start + 1 : i;
}

}  // namespace

// Measures, then converts, since the number of units does not follow from the number of bytes: é
// has 2 bytes and 1 unit, an emoji of 4 bytes has 2 units. Ill-formed input throws.
std::u16string utf8_to_utf16(std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = 0;
  u_strFromUTF8(nullptr, 0, &needed, utf8.data(), static_cast<int32_t>(utf8.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) conversion_failed("UTF-8");
  std::u16string out(static_cast<std::size_t>(needed), u'\0');
  status = U_ZERO_ERROR;
  // The buffer has no room for a terminating zero. ICU reports that as a warning, which U_FAILURE
  // does not count as an error.
  u_strFromUTF8(reinterpret_cast<UChar*>(out.data()), needed, nullptr, utf8.data(),
                static_cast<int32_t>(utf8.size()), &status);
  if (U_FAILURE(status)) conversion_failed("UTF-8");
  return out;
}

std::string utf16_to_utf8(std::u16string_view utf16) {
  return to_utf8_checked(utf16.data(), utf16.size(), "UTF-16");
}

// The caller states the byte order. A byte order mark is not looked for: it would be converted
// like other characters.
std::string utf16_bytes_to_utf8(std::string_view bytes, bool big_endian) {
  if (bytes.size() % 2 != 0) conversion_failed("UTF-16");
  const std::size_t count = bytes.size() / 2;
  const auto unit = [&](std::size_t i) {
    // Going through unsigned char keeps bytes from 0x80 up from turning negative and spoiling the
    // combined unit.
    const auto a = static_cast<unsigned char>(bytes[2 * i]);
    const auto b = static_cast<unsigned char>(bytes[2 * i + 1]);
    return static_cast<char16_t>(big_endian ? (a << 8 | b) : (b << 8 | a));
  };
  // Most resource texts are ASCII, which needs neither the units nor ICU.
  std::size_t ascii = 0;
  while (ascii < count && unit(ascii) < 0x80) ++ascii;
  // Holds for empty input too, which returns an empty string here.
  if (ascii == count) {
    std::string out(count, '\0');
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<char>(unit(i));
    return out;
  }
  // The others come by the thousand too, mostly short: their units are
  // gathered on the stack.
  constexpr std::size_t STACK_UNITS = 256;
  char16_t on_stack[STACK_UNITS];
  std::u16string on_heap;
  char16_t* units = on_stack;
  // Up to 256 units stay on the stack; only longer texts allocate.
  if (count > STACK_UNITS) {
    on_heap.resize(count);
    units = on_heap.data();
  }
  for (std::size_t i = 0; i < count; ++i) units[i] = unit(i);
  return to_utf8_checked(units, count, "UTF-16");
}

// Builds the code points by hand, then goes through UTF-16 to UTF-8. ICU's first step rejects
// surrogates and values above 10FFFF.
std::string utf32_bytes_to_utf8(std::string_view bytes, bool big_endian) {
  if (bytes.size() % 4 != 0) conversion_failed("UTF-32");
  std::u32string points(bytes.size() / 4, U'\0');
  for (std::size_t i = 0; i < points.size(); ++i) {
    uint32_t value = 0;
    for (int k = 0; k < 4; ++k) {
      const auto byte = static_cast<unsigned char>(bytes[4 * i + static_cast<std::size_t>(k)]);
      // In big-endian order byte 0 is shifted by 24 bits, in little-endian order by 0. The bytes
      // 00 01 F6 00 read as big-endian give 0x1F600.
      value |= static_cast<uint32_t>(byte) << (big_endian ? 8 * (3 - k) : 8 * k);
    }
    points[i] = value;
  }
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = 0;
  u_strFromUTF32(nullptr, 0, &needed, reinterpret_cast<const UChar32*>(points.data()),
                 static_cast<int32_t>(points.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) conversion_failed("UTF-32");
  std::u16string units(static_cast<std::size_t>(needed), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF32(reinterpret_cast<UChar*>(units.data()), needed, nullptr,
                 reinterpret_cast<const UChar32*>(points.data()),
                 static_cast<int32_t>(points.size()), &status);
  if (U_FAILURE(status)) conversion_failed("UTF-32");
  return utf16_to_utf8(units);
}

// Applies the same decoder as for_each_code_point but answers instead of throwing. Empty text is
// valid.
bool is_valid_utf8(std::string_view utf8) {
  int32_t i = 0;
  const auto length = static_cast<int32_t>(utf8.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

// Writes the units only, without a byte order mark; a caller that needs one puts it in front.
std::string utf8_to_utf16_bytes(std::string_view utf8, bool big_endian) {
  const std::u16string units = utf8_to_utf16(utf8);
  std::string bytes;
  bytes.reserve(units.size() * 2);
  for (const char16_t unit : units) {
    const auto high = static_cast<char>(unit >> 8);
    const auto low = static_cast<char>(unit & 0xFF);
    // For the unit 0x0421, little-endian order gives 21 04 and big-endian order 04 21.
    bytes += big_endian ? high : low;
    bytes += big_endian ? low : high;
  }
  return bytes;
}

std::u32string utf8_to_utf32(std::string_view utf8) {
  std::u32string out;
  // Enough room without growing: a code point takes at least one byte in UTF-8.
  out.reserve(utf8.size());
  for_each_code_point(utf8, [&](UChar32 c) { out += static_cast<char32_t>(c); });
  return out;
}

std::string utf32_to_utf8(std::u32string_view utf32) {
  std::string out;
  out.reserve(utf32.size());
  for (const char32_t c : utf32) {
    // Has to come before the append, as U8_APPEND_UNSAFE would write surrogates and values that
    // are too large without complaint.
    if (c > 0x10FFFF || U_IS_SURROGATE(c)) conversion_failed("UTF-32");
    char buffer[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buffer), n, static_cast<UChar32>(c));
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Follows the Unicode White_Space property, so the no-break space counts as well as the ASCII
// ones.
bool is_space(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

// Accepts decimal digits of all scripts, so a match is not necessarily 0 to 9. Superscript two is
// in another category and does not match.
bool is_decimal_digit(char32_t c) {
  return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

bool is_letter(char32_t c) {
  return u_isalpha(static_cast<UChar32>(c));
}

std::string replace_invalid_utf8(std::string_view bytes) {
  // Valid text is returned as it is, without the trip through UTF-16.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  // ICU's decoder substitutes each maximal ill-formed subpart; the UTF-16
  // result is well formed, so the way back cannot fail.
  constexpr UChar32 REPLACEMENT = 0xFFFD;
  const auto length = static_cast<int32_t>(bytes.size());
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = 0;
  u_strFromUTF8WithSub(nullptr, 0, &needed, bytes.data(), length, REPLACEMENT, nullptr, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) conversion_failed("UTF-8");
  std::u16string units(static_cast<std::size_t>(needed), u'\0');
  status = U_ZERO_ERROR;
  // Must use the same substitute as the measuring call, or the size would not fit. The result can
  // be longer than the input: a, FF, b has 3 bytes and becomes 5, since U+FFFD takes 3.
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(units.data()), needed, nullptr, bytes.data(),
                       length, REPLACEMENT, nullptr, &status);
  if (U_FAILURE(status)) conversion_failed("UTF-8");
  return utf16_to_utf8(units);
}

// Counts with the same steps as cut_code_points, so a text cut to n code points also counts n, or
// fewer if it was shorter.
std::size_t code_point_count(std::string_view utf8) {
  std::size_t count = 0;
  for (int32_t i = 0; i < static_cast<int32_t>(utf8.size()); i = next_code_point(utf8, i)) {
    ++count;
  }
  return count;
}

// Cuts only between the steps of next_code_point, so a well-formed sequence is kept whole or
// dropped whole. With a count of 2, aé! keeps 3 bytes. A count beyond the end returns the whole
// text.
std::string cut_code_points(std::string_view utf8, std::size_t count) {
  int32_t i = 0;
  for (std::size_t taken = 0; taken < count && i < static_cast<int32_t>(utf8.size()); ++taken) {
    i = next_code_point(utf8, i);
  }
  return std::string(utf8.substr(0, static_cast<std::size_t>(i)));
}

// Full folding may change the number of code points: ß becomes ss, so it matches SS. Use it for
// comparing, not where positions must be kept.
std::string fold_case_full(std::string_view utf8) {
  return map_utf16(utf8, [](UChar* dest, int32_t capacity, const UChar* src, int32_t length,
                            UErrorCode* status) {
    return u_strFoldCase(dest, capacity, src, length, U_FOLD_CASE_DEFAULT, status);
  });
}

// Maps each code point to exactly one other, so their number stays the same; ß remains ß here.
std::string fold_case_simple(std::string_view utf8) {
  return map_code_points(utf8, [](UChar32 c) { return u_foldCase(c, U_FOLD_CASE_DEFAULT); });
}

// Works on the whole string because lower-casing can depend on the neighbours: a Greek capital
// sigma at the end of a word becomes ς, elsewhere σ.
std::string to_lower(std::string_view utf8) {
  return map_utf16(utf8, [](UChar* dest, int32_t capacity, const UChar* src, int32_t length,
                            UErrorCode* status) {
    return u_strToLower(dest, capacity, src, length, "", status);
  });
}

// Leaves bytes outside A to Z alone. The bytes of multi-byte UTF-8 characters are all above that
// range, so such characters survive and the length does not change.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The length must match exactly and capitals A to F are refused.
bool is_lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Accepts exactly four groups of digits separated by dots, such as 1.2.3.4. The size of a group
// and leading zeros are not checked.
bool is_build_version(std::string_view text) {
  int groups = 1;
  bool digits = false;
  for (const char c : text) {
    if (c == '.') {
      // Refuses a dot with no digit before it, as in 1..3.4 or at the very start.
      if (!digits) return false;
      ++groups;
      digits = false;
    } else if (c >= '0' && c <= '9') {
      digits = true;
    } else {
      return false;
    }
  }
  // The last group has no dot after it to check it, so `digits` does: 1.2.3. reaches four groups
  // but fails here.
  return groups == 4 && digits;
}

// Opens ICU's word iterator once, without a text, so that each later call only has to set one.
WordCounter::WordCounter() {
  UErrorCode status = U_ZERO_ERROR;
  iterator_ = ubrk_open(UBRK_WORD, "", nullptr, 0, &status);
  if (U_FAILURE(status)) throw ValidationError("The word boundary rules are not available");
}

WordCounter::~WordCounter() {
  ubrk_close(static_cast<UBreakIterator*>(iterator_));
}

// Each call replaces the shared text and moves the shared iterator, so one counter must not be
// used by two threads at once.
std::size_t WordCounter::operator()(std::string_view utf8) {
  // Kept in a member because ubrk_setText refers to the buffer without copying it; the units must
  // stay alive and unchanged while the iterator walks over them.
  text_ = utf8_to_utf16(utf8);
  auto* words = static_cast<UBreakIterator*>(iterator_);
  UErrorCode status = U_ZERO_ERROR;
  ubrk_setText(words, text_.data(), static_cast<std::int32_t>(text_.size()), &status);
  if (U_FAILURE(status)) throw ValidationError("Words cannot be counted in this text");
  std::size_t count = 0;
  ubrk_first(words);
  while (ubrk_next(words) != UBRK_DONE) {
    // The status describes the segment that ends at this boundary. Spaces and punctuation lie
    // below the limit, while numbers, letters and ideographs lie at or above it: "Hello, world 42"
    // has six segments and counts 3.
    if (ubrk_getRuleStatus(words) >= UBRK_WORD_NONE_LIMIT) ++count;
  }
  return count;
}

}  // namespace olva::text
