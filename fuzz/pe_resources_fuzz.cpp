// Arbitrary bytes as a PE image: the resource walk and the version lookup.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "pe/pe_resources.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  olva::fuzz::refuse_or_return([&] {
    for (const olva::pe::ResourceLeaf& leaf : olva::pe::pe_resources(bytes)) {
      // A leaf is a copy of stored bytes, so it can never be larger than the file.
      olva::fuzz::check(leaf.data.size() <= size, "leaf larger than the image");
    }
  });
  olva::fuzz::refuse_or_return([&] { olva::pe::file_version_of(bytes); });
  return 0;
}
