// Arbitrary bytes as a PE image: the resource walk and the version lookup,
// and the walk over the same bytes as a file on disk, which reads only the
// parts it needs and must come to exactly what the whole image gives.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "fuzz_support.h"
#include "pe/pe_resources.h"

namespace {

std::string describe(const std::vector<olva::pe::ResourceLeafView>& leaves) {
  std::string text;
  for (const olva::pe::ResourceLeafView& leaf : leaves) {
    text += olva::json::line(olva::pe::leaf_record(leaf));
    text.append(leaf.data);
  }
  return text;
}

std::string refusal(const olva::Error& error) {
  olva::fuzz::note_refusal(error);
  return std::string("refused: ") + error.kind_name() + ": " + error.message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  olva::fuzz::refuse_or_return([&] {
    for (const olva::pe::ResourceLeaf& leaf : olva::pe::pe_resources(bytes)) {
      // A leaf is a copy of stored bytes, so it can never be larger than the file.
      olva::fuzz::check(leaf.data.size() <= size, "leaf larger than the image");
    }
  });
  olva::fuzz::refuse_or_return([&] { olva::pe::file_version_of(bytes); });

  const auto path = olva::fuzz::input_file("fuzz.dll", bytes);
  std::string whole;
  std::string on_disk;
  try {
    whole = describe(olva::pe::resource_leaves(bytes));
  } catch (const olva::Error& error) {
    whole = refusal(error);
  }
  try {
    const olva::pe::ResourceFile file(path);
    on_disk = describe(file.leaves());
  } catch (const olva::Error& error) {
    on_disk = refusal(error);
  }
  olva::fuzz::check(whole == on_disk, "the file on disk and the whole image differ");
  return 0;
}
