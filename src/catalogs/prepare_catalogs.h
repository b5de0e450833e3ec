// Translation catalog entries and the rules a translated text must keep.
//
// A target may replace its English source only when the program that
// formats or parses the text still finds what it relies on: the same
// placeholders, the same order of the printf arguments consumed in order,
// the same NUL-separated fields of a file-dialog filter and the same
// structured-message markers, with the same control characters, blank
// lines and accelerator markers in each structured field. The checks return
// English error texts; they throw nothing for valid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace olva::prepare_catalogs {

// The schema version of catalog documents and of the source manifest.
inline constexpr int SCHEMA = 1;

// A CatalogEntry: id, source, target "", status ("locked" or
// "untranslated"), translatable (not locked), context, placeholders.
Json entry(const std::string& identifier, const std::string& source, Json context,
           bool locked = false);

// Every placeholder of the text, left to right, repeats included: message
// inserts with a format (%1!d!), printf conversions (%-5.2f, %1$s, %%),
// message inserts (%1), brace placeholders ({0}) and macros
// ($(ProductName)).
std::vector<std::string> placeholders(std::string_view text);

// The text cut at its structured-message markers ("^$", optionally
// "ID<NAME>^$" with a TAB before it): fields.size() == markers.size() + 1.
struct StructuredText {
  std::vector<std::string> fields;
  std::vector<std::string> markers;
};
StructuredText structured_markers(std::string_view text);

// The placeholders that are printf conversions consuming their arguments in
// order: not "%%", not a bare message insert, not a positional conversion
// nor a message insert with a format.
std::vector<std::string> ordered_printf_tokens(std::string_view text);

// The runs that name files in a filter ("*.sldprt;*"), left to right.
std::vector<std::string> file_patterns(std::string_view text);
// Whether the whole text is a filter mask such as "*.sldprt;*.sldasm".
bool is_filter_mask(std::string_view text);

// The checks of the NUL-separated fields of a file-dialog filter.
std::vector<std::string> nul_text_errors(std::string_view source, std::string_view target);
// The NUL field checks, the printf order check and the checks of each
// structured field, in this order.
std::vector<std::string> structured_text_errors(std::string_view source, std::string_view target);

// Whether two lists hold the same texts the same number of times.
bool same_multiset(std::vector<std::string> a, std::vector<std::string> b);
// The CR, LF and TAB characters of the text, in order.
std::string control_sequence(std::string_view text);

// "&&" counted from the left without overlap, and single "&" with no "&"
// directly before or after it.
struct Accelerators {
  std::size_t doubled = 0;
  std::size_t single = 0;
  bool operator==(const Accelerators&) const = default;
};
Accelerators accelerators(std::string_view text);

}  // namespace olva::prepare_catalogs
