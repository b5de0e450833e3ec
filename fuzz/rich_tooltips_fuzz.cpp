// Arbitrary bytes as the rich tooltip resource, and a rewrite of one of its
// fields with an arbitrary translation.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "catalogs/rich_tooltips.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string translation = input.ConsumeRandomLengthString(64);
  // FuzzedDataProvider takes integers from the end of the input and strings from the front, so
  // this is the last byte and does not shift the text. An exhausted input gives 0.
  const std::size_t pick = input.ConsumeIntegral<std::uint8_t>();

  olva::pe::ResourceLeaf leaf;
  leaf.type = std::string(olva::rich_tooltips::RESOURCE_TYPE);
  leaf.name = olva::rich_tooltips::RESOURCE_NAME;
  leaf.language = olva::rich_tooltips::LANGUAGE_ID;
  leaf.data = input.ConsumeRemainingBytesAsString();

  olva::fuzz::refuse_or_return([&] {
    const auto extraction = olva::rich_tooltips::extract(leaf);
    olva::rich_tooltips::entries(leaf);
    // Without fields the modulo below would divide by zero. Otherwise any byte selects a real
    // field: 200 with 7 fields gives index 4.
    if (extraction.fields.empty()) return;
    const auto& field = extraction.fields[pick % extraction.fields.size()];
    olva::xml_fields::Targets targets;
    targets[field.id] = translation;
    olva::rich_tooltips::rewrite(leaf, targets);
  });
  return 0;
}
