// What of a value may be stored in the diagnostic log: the user's profile
// folder replaced by "%USERPROFILE%", the user information, query and
// fragment of web addresses redacted, long texts cut, and every text made
// valid UTF-8 (bytes that are not become U+FFFD), so that one odd file name
// never makes a log or a report unreadable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace olva::desktop_diagnostics {

// Longest text value that is stored, in code points.
inline constexpr std::size_t TEXT_CUT = 24000;

// Immutable once made, so one instance serves every thread of a session.
class Sanitizer {
 public:
  // For the profile folder as the platform names it now: USERPROFILE, else
  // the home folder.
  Sanitizer();
  // For `profile`; an empty text replaces nothing.
  explicit Sanitizer(std::string_view profile);

  // A text or a path: the profile folder in its three spellings replaced,
  // address secrets redacted, cut to TEXT_CUT code points, then made valid
  // UTF-8.
  std::string text(std::string_view value) const;
  // Maps and lists walked (keys made valid UTF-8 and otherwise kept), texts
  // as text(), null, numbers and true/false unchanged, anything else as its
  // text form, cut.
  Json value(const Json& value) const;

  // A text as units compared by simple case folding: a code point folds to
  // one code point, and an ill-formed byte sequence keeps its bytes (packed
  // into a negative key) so that it only ever matches itself.
  struct FoldedText {
    std::vector<std::int32_t> keys;
    std::vector<std::size_t> starts;  // byte offset of each unit, then the text's size
  };

 private:
  std::vector<FoldedText> forms_;
};

// The same with a Sanitizer made for this one call.
Json sanitize(const Json& value);
std::string sanitize_text(std::string_view text);

}  // namespace olva::desktop_diagnostics
