// Arbitrary bytes as a language pack file.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "installer/package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto path = olva::fuzz::input_file("fuzz.olva-lang.zip", bytes);
  try {
    olva::package_install::load_package(path);
  } catch (const olva::Error& error) {
    olva::fuzz::note_refusal(error);
    // The caller tells a refused file from a fault of the program by the
    // kind alone, so every failure over a file must be a refusal.
    if (!olva::package_install::is_refusal(error)) {
      olva::fuzz::finding(std::string("not a refusal: ") + error.kind_name() + ": " +
                          error.message());
    }
  } catch (const std::exception& error) {
    olva::fuzz::finding(std::string("foreign exception: ") + error.what());
  }
  return 0;
}
