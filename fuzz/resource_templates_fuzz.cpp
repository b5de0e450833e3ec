// Arbitrary leaf data for the dialog and menu template readers, which a DLL
// reaches only through a well-formed resource section.
#include <cstddef>
#include <cstdint>
#include <string>

#include "catalogs/dll_catalog.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  olva::pe::ResourceLeaf leaf;
  leaf.name = std::uint32_t{101};
  leaf.language = std::uint32_t{1033};
  leaf.data.assign(reinterpret_cast<const char*>(data), size);

  leaf.type = std::uint32_t{5};
  olva::fuzz::refuse_or_return([&] { olva::prepare_catalogs::dialog_entries(leaf); });
  leaf.type = std::uint32_t{4};
  olva::fuzz::refuse_or_return([&] { olva::prepare_catalogs::menu_entries(leaf); });
  return 0;
}
