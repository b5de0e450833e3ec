// UTF-8 / UTF-16 conversion, code-point counting and Unicode case mapping.
// Text is UTF-8 in std::string everywhere; lengths that the system counts in
// characters count code points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace olva::text {

// Strict conversions: malformed input (overlong forms, surrogates encoded in
// UTF-8, unpaired surrogates in UTF-16, truncated sequences) fails with
// DecodingError.
std::u16string utf8_to_utf16(std::string_view utf8);
std::string utf16_to_utf8(std::u16string_view utf16);
// UTF-16 / UTF-32 bytes in the given byte order to UTF-8; an odd length or
// a bad code unit fails with DecodingError.
std::string utf16_bytes_to_utf8(std::string_view bytes, bool big_endian = false);
std::string utf32_bytes_to_utf8(std::string_view bytes, bool big_endian = false);
bool is_valid_utf8(std::string_view utf8);
// UTF-8 to UTF-16 bytes in the given byte order, without a byte order mark.
std::string utf8_to_utf16_bytes(std::string_view utf8, bool big_endian = false);

// UTF-8 as one char32_t per code point, so that an index is a character
// offset; strict like the conversions above.
std::u32string utf8_to_utf32(std::string_view utf8);
std::string utf32_to_utf8(std::u32string_view utf32);

// Character classes as Unicode defines them: the White_Space property, the
// decimal digits (general category Nd) and the letters (categories L*).
bool is_space(char32_t c);
bool is_decimal_digit(char32_t c);
bool is_letter(char32_t c);

// The text with every ill-formed sequence (as ICU's decoder delimits them)
// replaced by U+FFFD, for text that must be UTF-8 whatever bytes it came
// from: POSIX file names and some system messages are bytes.
std::string replace_invalid_utf8(std::string_view bytes);

// Four runs of ASCII digits joined by single dots: the form a build's file
// version takes.
bool is_build_version(std::string_view text);

// Exactly `length` characters, each 0-9 or a-f: the form of the digests
// and identifiers the system writes (a SHA-256 has 64).
bool is_lower_hex(std::string_view text, std::size_t length);

// Code points in `utf8`; each byte of an ill-formed sequence counts as one.
std::size_t code_point_count(std::string_view utf8);
// The first `count` code points of `utf8` (all of it when it is shorter).
std::string cut_code_points(std::string_view utf8, std::size_t count);

// Unicode case mapping through ICU. Full folding may change the length
// ("ß" folds to "ss"); simple folding maps one code point to one.
std::string fold_case_full(std::string_view utf8);
std::string fold_case_simple(std::string_view utf8);
std::string to_lower(std::string_view utf8);
std::string ascii_lower(std::string_view text);

// Counts words as ICU's word boundaries find them: runs of letters,
// numbers or ideographs; spaces, punctuation and markup between them do not
// count. One counter serves many texts, as opening the rules is the costly
// part.
class WordCounter {
 public:
  WordCounter();
  ~WordCounter();
  WordCounter(const WordCounter&) = delete;
  WordCounter& operator=(const WordCounter&) = delete;
  std::size_t operator()(std::string_view utf8);

 private:
  void* iterator_;  // the UBreakIterator
  std::u16string text_;
};

}  // namespace olva::text
