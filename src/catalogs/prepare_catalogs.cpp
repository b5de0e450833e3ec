/*
 * Finds the parts of a resource text that a translation must keep and reports where a translation
 * departs from its source. Small scanners over UTF-32 each try one form at one position;
 * placeholder_at and marker_at put them in order, and the public functions walk a text with these
 * and return UTF-8 pieces. structured_text_errors joins the checks: first the NUL fields and the
 * printf order of the whole text, then, when markers are present, each field between them.
 * Findings come back as a list of messages, empty when nothing differs.
 */
#include "catalogs/prepare_catalogs.h"

#include <algorithm>
#include <optional>

#include "base/text.h"

namespace olva::prepare_catalogs {
namespace {

using text::is_decimal_digit;

constexpr std::u32string_view CONVERSION_LETTERS = U"diuoxXfFeEgGaAcCsSpn";
constexpr std::u32string_view FLAGS = U"-+ #0";
// Longer forms first, so that "hh" is not read as "h".
constexpr std::u32string_view LENGTH_MODIFIERS[] = {U"hh", U"ll", U"I64", U"I32", U"h", U"l",
                                                    U"j",  U"z",  U"t",   U"L",   U"w"};

bool is_in(char32_t c, std::u32string_view set) {
  return set.find(c) != std::u32string_view::npos;
}

bool is_ascii_letter(char32_t c) {
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}

bool is_ascii_alnum(char32_t c) {
  return is_ascii_letter(c) || (c >= U'0' && c <= U'9');
}

bool is_conversion_letter(char32_t c) {
  return is_in(c, CONVERSION_LETTERS);
}

// Scanners over code points: each returns where its form ends when the
// form matches at `i`, and nothing otherwise.
using Match = std::optional<std::size_t>;

std::size_t skip_digits(std::u32string_view s, std::size_t i) {
  while (i < s.size() && is_decimal_digit(s[i])) ++i;
  return i;
}

// Takes at most one modifier and returns `i` unchanged when there is none. `i` may equal the size
// but not exceed it, because substr throws beyond the end.
std::size_t skip_length_modifier(std::u32string_view s, std::size_t i) {
  for (const std::u32string_view modifier : LENGTH_MODIFIERS) {
    if (s.substr(i).starts_with(modifier)) return i + modifier.size();
  }
  return i;
}

// "%1!d!": "%", digits, "!", a run without "!", CR or LF, "!".
Match message_insert_with_format(std::u32string_view s, std::size_t i) {
  const std::size_t digits_end = skip_digits(s, i + 1);
  if (digits_end == i + 1 || digits_end >= s.size() || s[digits_end] != U'!') return {};
  std::size_t j = digits_end + 1;
  while (j < s.size() && !is_in(s[j], U"!\r\n")) ++j;
  // An empty run is refused, so "%1!!" is not this form and falls back to the plain insert "%1".
  if (j == digits_end + 1 || j >= s.size() || s[j] != U'!') return {};
  return j + 1;
}

// Whether the characters after a "%" at `i` rule a printf conversion out:
// "%1sec" is the insert "%1" before a word, and "100% of" is no placeholder.
bool printf_excluded(std::u32string_view s, std::size_t i) {
  // A conversion letter counts as the start of a word when another ASCII letter follows it.
  // "%1sec" has "s" before "e" and is excluded; "%1s" at the end of a text is not.
  const auto letter_follows_conversion = [&](std::size_t j) {
    return j + 1 < s.size() && is_conversion_letter(s[j]) && is_ascii_letter(s[j + 1]);
  };
  std::size_t j = i + 1;
  if (j < s.size() && s[j] >= U'1' && s[j] <= U'9') {
    if (letter_follows_conversion(skip_digits(s, j + 1))) return true;
  }
  std::size_t k = j;
  while (k < s.size() && s[k] == U' ') ++k;
  // With neither a leading digit nor a space after the "%", a following letter rules nothing out:
  // "%dmm" still holds "%d".
  if (k == j) return false;
  if (letter_follows_conversion(k)) return true;
  // A length modifier can hide the word: in "100% less" the "l" is no conversion letter, but after
  // it "e" is one and "s" follows, so "% le" is not taken for a conversion.
  for (const std::u32string_view modifier : LENGTH_MODIFIERS) {
    if (s.substr(k).starts_with(modifier) && letter_follows_conversion(k + modifier.size())) {
      return true;
    }
  }
  return false;
}

// "%" [digits "$"] [flags] [digits | "*"] ["." (digits | "*")] [length]
// conversion. No character that the optional parts consume can be a
// conversion character, so reading each part greedily finds the one match.
Match printf_conversion(std::u32string_view s, std::size_t i) {
  std::size_t j = i + 1;
  const std::size_t index_end = skip_digits(s, j);
  // Digits are an argument index only when "$" follows, as in "%1$s". Otherwise `j` stays put and
  // the same digits are read again: in "%05d" the "0" becomes a flag and the "5" the width.
  if (index_end > j && index_end < s.size() && s[index_end] == U'$') j = index_end + 1;
  while (j < s.size() && is_in(s[j], FLAGS)) ++j;
  if (j < s.size() && s[j] == U'*') {
    ++j;
  } else {
    j = skip_digits(s, j);
  }
  if (j + 1 < s.size() && s[j] == U'.') {
    if (s[j + 1] == U'*') {
      j += 2;
    } else if (const std::size_t end = skip_digits(s, j + 1); end > j + 1) {
      j = end;
    }
  }
  j = skip_length_modifier(s, j);
  // "%" is accepted as a closing character too, so "%%" is found as one placeholder and its second
  // "%" cannot start another.
  if (j < s.size() && (is_conversion_letter(s[j]) || s[j] == U'%')) return j + 1;
  return {};
}

// "%12": "%" and every digit that follows.
Match message_insert(std::u32string_view s, std::size_t i) {
  const std::size_t end = skip_digits(s, i + 1);
  if (end == i + 1) return {};
  return end;
}

// "{name}" and "$(Name)": an opener, a run without the two brackets, CR or
// LF, and the closer.
Match bracketed(std::u32string_view s, std::size_t i, std::u32string_view opener, char32_t open,
                char32_t close) {
  // A second opener ends the attempt, so "{a{b}" fails at its first brace and the caller, moving
  // on, finds "{b}".
  if (!s.substr(i).starts_with(opener)) return {};
  const std::size_t start = i + opener.size();
  std::size_t j = start;
  while (j < s.size() && s[j] != open && s[j] != close && s[j] != U'\r' && s[j] != U'\n') ++j;
  if (j == start || j >= s.size() || s[j] != close) return {};
  return j + 1;
}

// Needs `i` below the size. The longer forms are tried first: the plain insert would take just
// "%1" out of "%1!d!" or "%1$s" and leave the rest as ordinary text.
Match placeholder_at(std::u32string_view s, std::size_t i) {
  if (s[i] == U'%') {
    if (const Match end = message_insert_with_format(s, i)) return end;
    if (!printf_excluded(s, i)) {
      if (const Match end = printf_conversion(s, i)) return end;
    }
    return message_insert(s, i);
  }
  if (const Match end = bracketed(s, i, U"{", U'{', U'}')) return end;
  return bracketed(s, i, U"$(", U'(', U')');
}

std::vector<std::u32string> placeholders_of(std::u32string_view s) {
  std::vector<std::u32string> found;
  for (std::size_t i = 0; i < s.size();) {
    if (const Match end = placeholder_at(s, i)) {
      found.emplace_back(s.substr(i, *end - i));
      // Continuing at the end of the match keeps placeholders from overlapping.
      i = *end;
    } else {
      ++i;
    }
  }
  return found;
}

// "ID", one or more of A-Z, 0-9 and "_", then "^$".
Match named_marker(std::u32string_view s, std::size_t i) {
  if (!s.substr(i).starts_with(U"ID")) return {};
  std::size_t j = i + 2;
  while (j < s.size() &&
         (is_in(s[j], U"_") || (s[j] >= U'A' && s[j] <= U'Z') || (s[j] >= U'0' && s[j] <= U'9'))) {
    ++j;
  }
  // At least one character must stand between "ID" and "^$"; in "ID^$" only the bare "^$" is a
  // marker, and "ID" stays in the field.
  if (j == i + 2 || !s.substr(j).starts_with(U"^$")) return {};
  return j + 2;
}

Match marker_at(std::u32string_view s, std::size_t i) {
  // A TAB directly before a named marker belongs to the marker, so it does not count among the
  // field's control characters. Before a bare "^$" it stays in the field.
  if (s[i] == U'\t') {
    if (const Match end = named_marker(s, i + 1)) return end;
  }
  if (const Match end = named_marker(s, i)) return end;
  if (s.substr(i).starts_with(U"^$")) return i + 2;
  return {};
}

// "*." and the characters of a file name pattern; `separator` lets ";"
// belong to the run.
std::size_t pattern_end(std::u32string_view s, std::size_t i, bool separator) {
  // Returning `i` means no match; a match is at least three characters long, since "*." alone does
  // not count.
  if (!s.substr(i).starts_with(U"*.")) return i;
  std::size_t j = i + 2;
  while (j < s.size() &&
         (is_ascii_alnum(s[j]) || s[j] == U'*' || s[j] == U'?' || (separator && s[j] == U';'))) {
    ++j;
  }
  return j == i + 2 ? i : j;
}

std::vector<std::string> to_utf8(const std::vector<std::u32string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::u32string& item : texts) out.push_back(text::utf32_to_utf8(item));
  return out;
}

// Empty fields are kept, so n NULs give n + 1 fields: "a", NUL, "b", NUL yields "a", "b" and "".
std::vector<std::string> split_nul(std::string_view text) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t nul = text.find('\0'); nul != std::string_view::npos;
       nul = text.find('\0', start)) {
    fields.emplace_back(text.substr(start, nul - start));
    start = nul + 1;
  }
  fields.emplace_back(text.substr(start));
  return fields;
}

bool is_blank(std::u32string_view piece) {
  return std::all_of(piece.begin(), piece.end(), text::is_space);
}

// Where the pieces between CR, LF and TAB characters are blank.
std::vector<bool> blank_pieces(std::string_view field) {
  const std::u32string s = text::utf8_to_utf32(field);
  std::vector<bool> blanks;
  std::size_t start = 0;
  // The loop runs one step past the last character so that the end of the text closes the last
  // piece. An empty piece counts as blank: "a\n\nb" gives false, true, false.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || is_in(s[i], U"\r\n\t")) {
      blanks.push_back(is_blank(std::u32string_view(s).substr(start, i - start)));
      start = i + 1;
    }
  }
  return blanks;
}

bool is_command_link_flag(const std::string& marker) {
  return marker == "IDUSECMDLINKS^$" || marker == "\tIDUSECMDLINKS^$";
}

}  // namespace

// A new entry starts with no translation, and its placeholders are taken from the source. `locked`
// sets status and translatable together, so the two agree.
Json entry(const std::string& identifier, const std::string& source, Json context, bool locked) {
  Json record = Json::object();
  record["id"] = identifier;
  record["source"] = source;
  record["target"] = "";
  record["status"] = locked ? "locked" : "untranslated";
  record["translatable"] = !locked;
  record["context"] = std::move(context);
  record["placeholders"] = placeholders(source);
  return record;
}

std::vector<std::string> placeholders(std::string_view text) {
  // Every form begins with one of these.
  if (text.find_first_of("%{$") == std::string_view::npos) return {};
  return to_utf8(placeholders_of(text::utf8_to_utf32(text)));
}

// The result holds one field more than markers, and field k stands before marker k: "A^$B" gives
// the fields "A" and "B" and the marker "^$". Adjacent markers have an empty field between them.
StructuredText structured_markers(std::string_view text) {
  const std::u32string s = text::utf8_to_utf32(text);
  std::vector<std::u32string> fields, markers;
  std::size_t field_start = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (const Match end = marker_at(s, i)) {
      fields.push_back(s.substr(field_start, i - field_start));
      markers.push_back(s.substr(i, *end - i));
      i = field_start = *end;
    } else {
      ++i;
    }
  }
  fields.push_back(s.substr(field_start));
  return {to_utf8(fields), to_utf8(markers)};
}

// Unnumbered conversions take their arguments by position, so their order matters to the program
// that fills them in.
std::vector<std::string> ordered_printf_tokens(std::string_view text) {
  std::vector<std::string> ordered;
  for (const std::u32string& token : placeholders_of(text::utf8_to_utf32(text))) {
    if (token[0] != U'%' || token == U"%%") continue;
    const std::size_t digits_end = skip_digits(token, 1);
    // "%1", "%1!d!" and "%1$s" name their argument and may move freely in a translation. In "%5d"
    // the digits are a width, followed by "d", so the token is kept.
    if (digits_end > 1 &&
        (digits_end == token.size() || token[digits_end] == U'!' || token[digits_end] == U'$')) {
      continue;
    }
    ordered.push_back(text::utf32_to_utf8(token));
  }
  return ordered;
}

std::vector<std::string> file_patterns(std::string_view text) {
  const std::u32string s = text::utf8_to_utf32(text);
  std::vector<std::u32string> found;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t end = pattern_end(s, i, true);
    if (end > i) {
      found.push_back(s.substr(i, end - i));
      i = end;
    } else {
      ++i;
    }
  }
  return to_utf8(found);
}

bool is_filter_mask(std::string_view text) {
  // One or more of: "*.", a run of name characters, an optional ";". A run
  // may stop early because "*" both ends a name and starts the next mask,
  // so every end is tried; `reaches[i]` says whether masks fill s[i..].
  const std::u32string s = text::utf8_to_utf32(text);
  std::vector<bool> reaches(s.size() + 1, false);
  // Runs backwards because reaches[i] depends on later positions. In "*.a*.b" position 3 fills the
  // rest as "*.b"; from 0 the longest run ends at 4 and leaves ".b", but the shorter end 3 meets
  // reaches[3], so the whole text is a mask. Ends start at i + 3, the shortest possible mask.
  for (std::size_t i = s.size(); i-- > 0;) {
    const std::size_t longest = pattern_end(s, i, false);
    for (std::size_t end = i + 3; end <= longest && !reaches[i]; ++end) {
      reaches[i] = end == s.size() || reaches[end] ||
                   (s[end] == U';' && (end + 1 == s.size() || reaches[end + 1]));
    }
  }
  return !s.empty() && reaches[0];
}

std::vector<std::string> nul_text_errors(std::string_view source, std::string_view target) {
  if (source.find('\0') == std::string_view::npos && target.find('\0') == std::string_view::npos) {
    return {};
  }
  const std::vector<std::string> sources = split_nul(source), targets = split_nul(target);
  // With different counts the fields cannot be paired, so this one finding stands in place of the
  // comparison by field.
  if (sources.size() != targets.size()) return {"NUL separator count differs"};
  std::vector<std::string> errors;
  for (std::size_t index = 0; index < sources.size(); ++index) {
    const std::string& a = sources[index];
    const std::string& b = targets[index];
    const std::string field = "NUL field " + std::to_string(index) + " ";
    // An empty string ends a file-dialog filter list, so a field emptied or filled in translation
    // would change where the list stops.
    if (a.empty() != b.empty()) errors.push_back(field + "emptiness differs");
    if (!same_multiset(placeholders(a), placeholders(b))) {
      errors.push_back(field + "placeholders differ");
    }
    if (!same_multiset(file_patterns(a), file_patterns(b))) {
      errors.push_back(field + "file patterns differ");
    }
    // A description may be translated, but a field that is a mask as a whole, such as "*.txt",
    // must stay byte for byte.
    if (is_filter_mask(a) && a != b) errors.push_back(field + "filter mask changed");
  }
  return errors;
}

std::vector<std::string> structured_text_errors(std::string_view source, std::string_view target) {
  std::vector<std::string> errors = nul_text_errors(source, target);
  if (ordered_printf_tokens(source) != ordered_printf_tokens(target)) {
    errors.push_back("Unnumbered printf argument order differs");
  }
  const StructuredText a = structured_markers(source), b = structured_markers(target);
  // Without markers on either side, the checks by field below do not run, and the findings so far
  // are the result.
  if (a.markers.empty() && b.markers.empty()) return errors;
  if (a.markers != b.markers) {
    errors.push_back("Structured message markers or their order differ");
    return errors;
  }
  // Equal markers mean equal field counts, so the index is valid for both texts.
  for (std::size_t index = 0; index < a.fields.size(); ++index) {
    const std::string& x = a.fields[index];
    const std::string& y = b.fields[index];
    const std::string field = "Structured field " + std::to_string(index) + " ";
    // The field in front of this marker must stay as it is. The last field has no marker after it,
    // hence the range check first.
    if (index < a.markers.size() && is_command_link_flag(a.markers[index]) && x != y) {
      errors.push_back("Structured command-link flag differs");
    }
    // Blank pieces are compared only when the separators agree; otherwise the pieces would not
    // line up and one difference would be reported twice.
    if (control_sequence(x) != control_sequence(y)) {
      errors.push_back(field + "control characters differ");
    } else if (blank_pieces(x) != blank_pieces(y)) {
      errors.push_back(field + "empty lines differ");
    }
    if (accelerators(x) != accelerators(y)) errors.push_back(field + "accelerator markers differ");
    if (!same_multiset(placeholders(x), placeholders(y))) {
      errors.push_back(field + "placeholders differ");
    }
  }
  return errors;
}

// Takes its arguments by value because it sorts them. Order is ignored but repeats count: two "%s"
// do not equal one.
bool same_multiset(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

// Works on bytes, since in UTF-8 the bytes of a multi-byte character are never CR, LF or TAB.
std::string control_sequence(std::string_view text) {
  std::string controls;
  for (const char c : text) {
    if (c == '\r' || c == '\n' || c == '\t') controls += c;
  }
  return controls;
}

// Two passes count separately: pairs from left to right, then each "&" with no "&" beside it.
// "&File && more" gives single 1 and doubled 1; a run of three gives doubled 1 and single 0.
Accelerators accelerators(std::string_view text) {
  Accelerators counts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') continue;
    if (i + 1 < text.size() && text[i + 1] == '&') {
      ++counts.doubled;
      ++i;
    }
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&' && (i == 0 || text[i - 1] != '&') &&
        (i + 1 == text.size() || text[i + 1] != '&')) {
      ++counts.single;
    }
  }
  return counts;
}

}  // namespace olva::prepare_catalogs
