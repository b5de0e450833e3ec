// Arbitrary bytes as a language pack file, through the loader that keeps
// the payload and the one that only verifies it: both must come to the
// same verdict.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz_support.h"
#include "installer/package.h"

namespace {

// The manifest as one line, or the refusal; anything else is a finding.
template <class Open>
std::string verdict(Open&& open) {
  try {
    return olva::json::line(open());
  } catch (const olva::Error& error) {
    olva::fuzz::note_refusal(error);
    // The caller tells a refused file from a fault of the program by the
    // kind alone, so every failure over a file must be a refusal.
    if (!olva::package_install::is_refusal(error)) {
      olva::fuzz::finding(std::string("not a refusal: ") + error.kind_name() + ": " +
                          error.message());
    }
    return std::string("refused: ") + error.kind_name() + ": " + error.message();
  } catch (const std::exception& error) {
    olva::fuzz::finding(std::string("foreign exception: ") + error.what());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto path = olva::fuzz::input_file("fuzz.olva-lang.zip", bytes);
  const std::string loaded =
      verdict([&] { return olva::package_install::load_package(path).manifest; });
  const std::string verified = verdict([&] { return olva::package_install::verify_package(path); });
  olva::fuzz::check(loaded == verified, "load_package and verify_package disagree");
  return 0;
}
