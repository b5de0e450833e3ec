// Arbitrary bytes as a JSON document of unknown encoding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  olva::fuzz::refuse_or_return([&] {
    const std::string text = olva::json::decode_bytes(bytes);
    olva::fuzz::check(olva::text::is_valid_utf8(text), "decoded text is not UTF-8");
    const olva::Json value = olva::json::parse(text);
    // What the writers produce reads back as the same value.
    olva::fuzz::check(olva::json::parse(olva::json::line(value)) == value,
                      "line() does not read back");
    olva::fuzz::check(olva::json::parse(olva::json::ascii_line(value)) == value,
                      "ascii_line() does not read back");
  });
  return 0;
}
