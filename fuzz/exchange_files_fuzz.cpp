// Arbitrary bytes as a PO or XLIFF file coming back from a translator's
// tool; and arbitrary texts out through either format and read back, which
// must give them back exactly.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/text.h"
#include "catalogs/exchange_files.h"
#include "fuzz_support.h"

namespace pc = olva::prepare_catalogs;

namespace {

// Writes one unit as PO and as XLIFF, reads each file back and compares the result with what went
// in. Texts are compared in their exported form first, then the target is turned back by
// catalog_text and compared with the original.
void round_trip(const std::string& id, const std::string& source, const std::string& target,
                const char* status) {
  const auto exported_source = pc::exchange_text(source);
  const auto exported_target = pc::exchange_text(target);
  // The id goes into the unit as it is, so exchange_text must leave it unchanged. A text for which
  // exchange_text gives no value ends the trip without a finding.
  if (id.empty() || pc::exchange_text(id) != id || !exported_source || !exported_target) return;
  pc::OutgoingUnit unit{id, *exported_source, *exported_target, status, {source, target}, target};
  for (const pc::ExchangeFormat format : {pc::ExchangeFormat::po, pc::ExchangeFormat::xliff}) {
    const std::string file = pc::exchange_file(format, {"x.dll", "build"}, {unit});
    const auto units = format == pc::ExchangeFormat::po ? pc::read_po(file) : pc::read_xliff(file);
    // Must come before the reads of units[0] below, since it aborts on an empty list.
    olva::fuzz::check(units.size() == 1 && units[0].problem.empty(), "a unit went missing");
    for (const std::string& read : units[0].ids) {
      olva::fuzz::check(read == id, "an identifier came back changed");
    }
    olva::fuzz::check(units[0].source == unit.source, "a source came back changed");
    olva::fuzz::check(units[0].target == unit.target, "a target came back changed");
    olva::fuzz::check(pc::catalog_text(units[0].target) == target, "a control picture stayed");
    // Only reviewed or not is compared, so draft and untranslated count alike; with an empty
    // target the status is not compared.
    olva::fuzz::check(unit.target.empty() || units[0].reviewed == (unit.status == "reviewed"),
                      "a status came back changed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // The number is taken from the end of the data, so a seed file keeps its content in front and
  // the selector last: a last byte of 4 gives 4 % 3 = 1, XLIFF.
  const int mode = input.ConsumeIntegralInRange<int>(0, 2);
  if (mode < 2) {
    const std::string bytes = input.ConsumeRemainingBytesAsString();
    olva::fuzz::refuse_or_return([&] {
      for (const pc::ExchangeUnit& unit : mode == 0 ? pc::read_po(bytes) : pc::read_xliff(bytes)) {
        olva::fuzz::check(olva::text::is_valid_utf8(unit.source + unit.target),
                          "a unit's text is not UTF-8");
      }
    });
    return 0;
  }
  static const char* const STATUSES[] = {"untranslated", "draft", "reviewed"};
  const char* status = STATUSES[input.ConsumeIntegralInRange<int>(0, 2)];
  const std::string id = input.ConsumeRandomLengthString(64);
  const std::string source = input.ConsumeRandomLengthString(size);
  const std::string target = input.ConsumeRemainingBytesAsString();
  // Texts that are not UTF-8 are dropped here, before any export.
  if (!olva::text::is_valid_utf8(id + source + target)) return 0;
  olva::fuzz::refuse_or_return([&] { round_trip(id, source, target, status); });
  return 0;
}
