// Arbitrary bytes as a diagnostic report archive chosen by the user.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/desktop_reports.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto path = olva::fuzz::input_file("report.zip", bytes);
  olva::fuzz::refuse_or_return([&] {
    const auto snapshot = olva::desktop_reports::ReportSnapshot::read(path);
    // What is sent is exactly what was read.
    olva::fuzz::check(snapshot.data() == bytes, "snapshot bytes differ from the file");
  });
  return 0;
}
