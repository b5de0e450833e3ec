#include "diagnostics/sanitizer.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "base/files.h"
#include "base/text.h"
#include "platform/platform.h"

namespace olva::desktop_diagnostics {
namespace {

using FoldedText = Sanitizer::FoldedText;

constexpr std::string_view kProfileMarker = "%USERPROFILE%";
constexpr std::string_view kRedacted = "<redacted>";

FoldedText fold_units(std::string_view text) {
  FoldedText folded;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    std::int32_t key;
    if (c >= 0) {
      key = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    } else {
      // An ill-formed subsequence is at most three bytes long.
      std::int32_t packed = 0;
      for (std::int32_t k = start; k < i && k < start + 3; ++k) packed = packed << 8 | bytes[k];
      key = -1 - packed;
    }
    folded.keys.push_back(key);
    folded.starts.push_back(static_cast<std::size_t>(start));
  }
  folded.starts.push_back(text.size());
  return folded;
}

// Every occurrence of `form`, compared case-insensitively unit by unit,
// left to right and without overlaps, becomes the profile marker. The
// match is measured in the original text, whose bytes may differ in length
// from the folded ones.
std::string replace_folded(const std::string& text, const FoldedText& form) {
  if (form.keys.empty()) return text;
  const FoldedText units = fold_units(text);
  std::string out;
  std::size_t copied = 0;  // unit index up to which `text` is in `out`
  auto from = units.keys.begin();
  for (;;) {
    const auto found = std::search(from, units.keys.end(), form.keys.begin(), form.keys.end());
    if (found == units.keys.end()) break;
    const auto index = static_cast<std::size_t>(found - units.keys.begin());
    out.append(text, units.starts[copied], units.starts[index] - units.starts[copied]);
    out += kProfileMarker;
    copied = index + form.keys.size();
    from = found + static_cast<std::ptrdiff_t>(form.keys.size());
  }
  if (copied == 0) return text;
  out.append(text, units.starts[copied], std::string::npos);
  return out;
}

// The whitespace of the address rules: Unicode spaces and the control
// characters that separate text. An ill-formed byte is not whitespace.
bool is_space_at(std::string_view text, std::size_t pos, std::size_t& next) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto i = static_cast<std::int32_t>(pos);
  UChar32 c;
  U8_NEXT(bytes, i, static_cast<std::int32_t>(text.size()), c);
  next = static_cast<std::size_t>(i);
  return c >= 0 && u_isspace(c);
}

// Bytes from `pos` up to the first whitespace or one of `stops`.
std::size_t run_length(std::string_view text, std::size_t pos, std::string_view stops) {
  std::size_t i = pos;
  while (i < text.size()) {
    if (stops.find(text[i]) != std::string_view::npos) break;
    std::size_t next = i;
    if (is_space_at(text, i, next)) break;
    i = next;
  }
  return i - pos;
}

// Length of "http://" or "https://" (letters in any case) at `pos`, or 0.
std::size_t scheme_length(std::string_view text, std::size_t pos) {
  if (text[pos] != 'h' && text[pos] != 'H') return 0;
  for (std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
    if (text.size() - pos >= scheme.size() &&
        text::ascii_lower(text.substr(pos, scheme.size())) == scheme) {
      return scheme.size();
    }
  }
  return 0;
}

// One replacement inside a web address: [from, to) becomes `text`.
struct Redaction {
  std::size_t from, to;
  std::string text;
};

// Scans left to right for "http://" and "https://"; `match` gets the
// position after the scheme and may replace part of the address. Scanning
// goes on after the replaced part, so replacements never overlap.
template <class Match>
std::string redact_addresses(const std::string& text, Match match) {
  std::string out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t scheme = scheme_length(text, pos);
    if (scheme != 0) {
      if (const std::optional<Redaction> found = match(pos + scheme)) {
        out.append(text, copied, found->from - copied);
        out += found->text;
        copied = pos = found->to;
        continue;
      }
    }
    ++pos;
  }
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

// scheme://<user info>@  ->  scheme://<redacted>@
std::string redact_user_info(const std::string& text) {
  return redact_addresses(text, [&](std::size_t start) -> std::optional<Redaction> {
    const std::size_t end = start + run_length(text, start, "/@");
    if (end > start && end < text.size() && text[end] == '@') {
      return Redaction{start, end, std::string(kRedacted)};
    }
    return std::nullopt;
  });
}

// scheme://rest?query or scheme://rest#fragment  ->  scheme://rest?<redacted>
std::string redact_query(const std::string& text) {
  return redact_addresses(text, [&](std::size_t start) -> std::optional<Redaction> {
    const std::size_t mark = start + run_length(text, start, "?#");
    if (mark > start && mark < text.size() && (text[mark] == '?' || text[mark] == '#')) {
      return Redaction{mark, mark + 1 + run_length(text, mark + 1, ""),
                       "?" + std::string(kRedacted)};
    }
    return std::nullopt;
  });
}

// What every stored text ends with: the cut, then valid UTF-8. The cut
// counts each bad byte as one character and the repair makes it at most one
// U+FFFD, so the result stays within TEXT_CUT.
std::string finished(std::string_view text) {
  return text::replace_invalid_utf8(text::cut_code_points(text, TEXT_CUT));
}

std::string profile_text() {
  const std::optional<std::filesystem::path> profile = platform::profile_folder();
  return profile ? files::path_text(*profile) : std::string();
}

}  // namespace

Sanitizer::Sanitizer() : Sanitizer(profile_text()) {}

// The profile folder in the three spellings it shows up in: escaped
// (backslashes doubled), as is, and with forward slashes.
Sanitizer::Sanitizer(std::string_view profile) {
  if (profile.empty()) return;
  std::string doubled;
  std::string slashed;
  for (char c : profile) {
    doubled += c;
    if (c == '\\') doubled += '\\';
    slashed += c == '\\' ? '/' : c;
  }
  for (std::string_view form : {std::string_view(doubled), profile, std::string_view(slashed)}) {
    forms_.push_back(fold_units(form));
  }
}

std::string Sanitizer::text(std::string_view value) const {
  std::string result(value);
  for (const FoldedText& form : forms_) result = replace_folded(result, form);
  return finished(redact_query(redact_user_info(result)));
}

Json Sanitizer::value(const Json& value) const {
  switch (value.type()) {
    case Json::value_t::object: {
      Json out = Json::object();
      for (const auto& [key, item] : value.items()) {
        out[text::replace_invalid_utf8(key)] = this->value(item);
      }
      return out;
    }
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& item : value) out.push_back(this->value(item));
      return out;
    }
    case Json::value_t::string:
      return text(value.get_ref<const std::string&>());
    case Json::value_t::null:
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return value;
    default:
      return finished(value.dump());
  }
}

Json sanitize(const Json& value) {
  return Sanitizer().value(value);
}

std::string sanitize_text(std::string_view text) {
  return Sanitizer().text(text);
}

}  // namespace olva::desktop_diagnostics
