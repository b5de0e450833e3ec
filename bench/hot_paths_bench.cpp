// The in-process hot paths that every run goes through: the resource walk
// of a language DLL, the string-table reader, the placeholder scanner, the
// JSON writers and the sanitizer that every log event passes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "catalogs/dll_catalog.h"
#include "catalogs/prepare_catalogs.h"
#include "diagnostics/sanitizer.h"
#include "pe/pe_resources.h"
#include "support/pe_builder.h"

namespace {

using olva::Json;

// A language DLL of 256 string tables (4096 strings) and a version.
const std::string& language_dll() {
  // Built on the first call only. The benchmarks fetch the reference before their loops, so
  // building the DLL is never timed.
  static const std::string bytes = [] {
    olva::test::PeBuilder builder;
    builder.version("32.5.0.48");
    // Block ids count from 1, as Windows string tables do. 256 blocks of 16 slots give the 4096
    // strings that DllCatalogOfStringTables reports as items, so the numbers must change together.
    for (std::uint32_t block = 1; block <= 256; ++block) {
      std::vector<std::string> strings;
      for (int slot = 0; slot < 16; ++slot) {
        // The trailing number makes each string distinct: it runs from 16 (block 1, slot 0) to
        // 4111 (block 256, slot 15).
        strings.push_back("Select the %1 feature to edit {0} in $(ProductName) " +
                          std::to_string(block * 16 + slot));
      }
      builder.string_table(block, strings);
    }
    return builder.build().bytes;
  }();
  return bytes;
}

// A log event as the engine writes many of them.
Json log_event() {
  Json event = Json::object();
  event["event"] = "resource.verified";
  // The path begins with the folder that SanitizeLogEvent gives its Sanitizer.
  event["path"] = "/home/engineer/SOLIDWORKS Corp/SOLIDWORKS/lang/english/sldresu.dll";
  event["sha256"] = std::string(64, 'a');
  // The note is the one text here outside ASCII, so the writers and the sanitizer also meet
  // multi-byte characters.
  event["details"] = {{"bytes", 123456}, {"attempt", 1}, {"note", "Перевірено"}};
  return event;
}

void PeResourceWalk(benchmark::State& state) {
  const std::string& dll = language_dll();
  // DoNotOptimize keeps the compiler from dropping a call whose result is not used.
  for (auto _ : state) benchmark::DoNotOptimize(olva::pe::resource_leaves(dll));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * dll.size()));
}
BENCHMARK(PeResourceWalk);

void DllCatalogOfStringTables(benchmark::State& state) {
  const std::string& dll = language_dll();
  for (auto _ : state) {
    benchmark::DoNotOptimize(olva::prepare_catalogs::dll_catalog_of("sldresu.dll", dll));
  }
  state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(DllCatalogOfStringTables);

void PlaceholderScan(benchmark::State& state) {
  const std::string text =
      "Cannot open %1!s! because %-5.2f of {0} in $(ProductName) is %% used; see %2 and %1$s.";
  for (auto _ : state) benchmark::DoNotOptimize(olva::prepare_catalogs::placeholders(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(PlaceholderScan);

void JsonWriters(benchmark::State& state) {
  Json records = Json::array();
  for (int i = 0; i < 100; ++i) records.push_back(log_event());
  for (auto _ : state) {
    benchmark::DoNotOptimize(olva::json::pretty(records));
    benchmark::DoNotOptimize(olva::json::line(records));
    benchmark::DoNotOptimize(olva::json::ascii_line(records));
  }
  // Three writers each take the 100 events, so one iteration counts as 300 items.
  state.SetItemsProcessed(state.iterations() * 300);
}
BENCHMARK(JsonWriters);

void SanitizeLogEvent(benchmark::State& state) {
  // Sanitizer and event are made before the loop, so that only value() is timed.
  const olva::desktop_diagnostics::Sanitizer sanitizer("/home/engineer");
  const Json event = log_event();
  for (auto _ : state) benchmark::DoNotOptimize(sanitizer.value(event));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SanitizeLogEvent);

}  // namespace

BENCHMARK_MAIN();
