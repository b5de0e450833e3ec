// Ordered JSON values and the exact writers for every layout the system
// writes. Records are built with keys in their documented order; text only
// ever comes out through these writers.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace olva {

using Json = nlohmann::ordered_json;

namespace json {

enum class LineEnd { lf, platform };

struct PrettyOptions {
  bool final_line_end = true;
  LineEnd line_end = LineEnd::lf;
};

// Two-space indentation, "," at line ends, ": " between key and value,
// non-ASCII as is. Empty containers are written [] and {}.
std::string pretty(const Json& value, PrettyOptions options = {});
// One line, ", " and ": ", non-ASCII as is.
std::string line(const Json& value);
// One line, ", " and ": ", non-ASCII escaped as lowercase \uXXXX (surrogate
// pairs beyond the BMP). Text that is not valid UTF-8 fails with DecodingError.
std::string ascii_line(const Json& value);

// Parses JSON text that must be UTF-8 without a byte order mark. Invalid
// UTF-8 fails with DecodingError, anything else that is not one JSON value
// with ValidationError. Integers stay integers; 1.0 and 1e3 are floats.
// Arrays and objects nested more than MAX_DEPTH deep are refused with
// ValidationError: nothing this system reads nests beyond a few levels.
inline constexpr std::size_t MAX_DEPTH = 512;
Json parse(std::string_view text);

// Turns JSON bytes into UTF-8 text, detecting the encoding as RFC 4627 does:
// a byte order mark (UTF-8, UTF-16 LE/BE, UTF-32 LE/BE) is honoured and
// dropped; without one, the pattern of zero bytes among the first four bytes
// selects UTF-32/UTF-16 and otherwise UTF-8. Strict: bad sequences fail with
// DecodingError.
std::string decode_bytes(std::string_view bytes);

}  // namespace json
}  // namespace olva
