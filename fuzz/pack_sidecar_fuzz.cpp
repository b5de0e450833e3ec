// Arbitrary bytes as a language pack and the ".sha256" checksum file beside
// it (as sha256sum writes one), through the loader that keeps the payload
// and the one that only verifies it.
//
// Input: the sidecar as a string from the front, the pack after it; the
// seeds pair a pack with its digest, so mutations of the sidecar start from
// one that matches.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "base/hashing.h"
#include "base/json.h"
#include "fuzz_support.h"
#include "installer/package.h"

namespace pi = olva::package_install;

namespace {

// The manifest as one line, or nothing for a refusal; anything else is a
// finding.
template <class Open>
std::optional<std::string> verdict(Open&& open) {
  try {
    return olva::json::line(open());
  } catch (const olva::Error& error) {
    olva::fuzz::note_refusal(error);
    if (!pi::is_refusal(error)) {
      olva::fuzz::finding(std::string("not a refusal: ") + error.kind_name() + ": " +
                          error.message());
    }
    return std::nullopt;
  } catch (const std::exception& error) {
    olva::fuzz::finding(std::string("foreign exception: ") + error.what());
  }
}

// The first word of an ASCII sidecar of at most MAX_SIDECAR_BYTES, as a
// user's sha256sum -c would take it; nothing for any other sidecar.
std::optional<std::string> named_digest(std::string_view sidecar) {
  if (sidecar.size() > pi::MAX_SIDECAR_BYTES ||
      std::any_of(sidecar.begin(), sidecar.end(),
                  [](char c) { return static_cast<unsigned char>(c) > 0x7F; })) {
    return std::nullopt;
  }
  constexpr std::string_view SPACE = " \t\n\v\f\r";
  const std::size_t start = std::min(sidecar.find_first_not_of(SPACE), sidecar.size());
  return std::string(sidecar.substr(start, sidecar.find_first_of(SPACE, start) - start));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string sidecar = input.ConsumeRandomLengthString(2 * pi::MAX_SIDECAR_BYTES);
  const std::string pack = input.ConsumeRemainingBytesAsString();
  const auto path = olva::fuzz::input_file("fuzz.olva-lang.zip", pack);
  olva::fuzz::input_file("fuzz.olva-lang.zip.sha256", sidecar);

  const std::optional<std::string> loaded = verdict([&] { return pi::load_package(path).manifest; });
  const std::optional<std::string> verified = verdict([&] { return pi::verify_package(path); });
  olva::fuzz::check(loaded == verified, "load_package and verify_package disagree");
  if (loaded) {
    olva::fuzz::check(named_digest(sidecar) == olva::sha256_hex(pack),
                      "a pack was accepted beside a sidecar that names another digest");
  }
  return 0;
}
