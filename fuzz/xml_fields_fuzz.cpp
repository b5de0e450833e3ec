// Arbitrary bytes as a supplemental XML file in either mode, and a rewrite
// of one of its fields with an arbitrary translation.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "catalogs/xml_fields.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const char* mode = input.ConsumeBool() ? "messages" : "attributes";
  const std::string translation = input.ConsumeRandomLengthString(64);
  const std::size_t pick = input.ConsumeIntegral<std::uint8_t>();
  const std::string document = input.ConsumeRemainingBytesAsString();

  olva::fuzz::refuse_or_return([&] {
    const auto extraction = olva::xml_fields::extract(document, mode);
    olva::fuzz::check(olva::xml_fields::rewrite(document, mode, {}) == document,
                      "a rewrite without targets changed the document");
    if (extraction.fields.empty()) return;
    const auto& field = extraction.fields[pick % extraction.fields.size()];
    olva::xml_fields::Targets targets;
    targets[field.id] = translation;
    olva::xml_fields::rewrite(document, mode, targets);
  });
  return 0;
}
