// Arbitrary bytes as the POSIX registry file (registry.json, the Linux
// stand-in of the Windows registry), looked at and changed through one key
// and one value name that the input names too.
//
// Input: the key path and the value name as strings from the front, the
// file after them, and from the end the hive and the view.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "fuzz_support.h"
#include "platform/platform.h"

namespace platform = olva::platform;

namespace {

using olva::fuzz::check;

std::optional<platform::RegistryValue> value_of(platform::Hive hive, platform::View view,
                                                const std::string& key, const std::string& name) {
  try {
    return platform::registry_value(hive, view, key, name);
  } catch (const olva::NotFoundError&) {
    return std::nullopt;
  }
}

void explore(platform::Hive hive, platform::View view, const std::string& key,
             const std::string& name) {
  const bool exists = platform::registry_key_exists(hive, view, key);
  try {
    for (const std::string& subkey : platform::registry_subkeys(hive, view, key)) {
      check(platform::registry_key_exists(hive, view, key.empty() ? subkey : key + "\\" + subkey),
            "a listed subkey does not exist");
    }
    check(exists, "a key that does not exist lists subkeys");
  } catch (const olva::NotFoundError&) {
    check(!exists, "an existing key cannot list its subkeys");
  }
  const std::vector<std::string> top = platform::registry_subkeys(hive, view, "");

  const std::optional<platform::RegistryValue> found = value_of(hive, view, key, name);
  if (found) {
    check(exists, "a value was read from a key that does not exist");
    // Writing a value back changes nothing that can be read.
    platform::set_registry_value(hive, view, key, name, *found);
    check(value_of(hive, view, key, name) == found, "a value does not read back as written");
    check(platform::registry_subkeys(hive, view, "") == top, "writing a value changed the keys");
    return;
  }
  const auto written = platform::RegistryValue::dword_value(0xC0FFEE);
  platform::set_registry_value(hive, view, key, name, written);
  check(value_of(hive, view, key, name) == written, "a new value does not read back as written");
  check(platform::registry_key_exists(hive, view, key), "setting a value made no key");
  platform::delete_registry_value(hive, view, key, name);
  check(!value_of(hive, view, key, name), "a deleted value is still there");
  check(platform::registry_key_exists(hive, view, key), "deleting a value removed its key");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool named = [] {
    setenv("OLVA_REGISTRY", (olva::fuzz::process_folder() / "registry.json").c_str(), 1);
    return true;
  }();
  (void)named;
  FuzzedDataProvider input(data, size);
  const auto hive = input.ConsumeBool() ? platform::Hive::current_user : platform::Hive::local_machine;
  const auto view = static_cast<platform::View>(input.ConsumeIntegralInRange<int>(0, 2));
  const std::string key = input.ConsumeRandomLengthString(256);
  const std::string name = input.ConsumeRandomLengthString(256);
  olva::fuzz::input_file("registry.json", input.ConsumeRemainingBytesAsString());
  olva::fuzz::refuse_or_return([&] { explore(hive, view, key, name); });
  return 0;
}
