// Arbitrary bytes as a language DLL: the resource walk, then the string
// table, dialog, menu and rich tooltip readers over every leaf found.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "catalogs/dll_catalog.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  olva::fuzz::refuse_or_return([&] {
    const auto catalog = olva::prepare_catalogs::dll_catalog_of("fuzz.dll", bytes);
    // Every entry and every leaf must also make its record.
    const olva::Json records = catalog.entries;
    const olva::Json inventory = catalog.inventory;
    olva::fuzz::check(records.is_array() && records.size() == catalog.entries.size() &&
                          inventory.is_array() && inventory.size() == catalog.inventory.size(),
                      "catalog is not two lists");
  });
  return 0;
}
