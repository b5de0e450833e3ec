// Time of one install into an installation that was never installed: every
// file backed up and verified, the journal, the replacements, the state, the
// journal's removal and the pruning, each forced to disk where the engine
// makes it durable. Between iterations (untimed) the pack is restored and
// the store removed, so that every install starts from the shipped files
// and creates the store afresh.
//
// The installation is written below OLVA_BENCH_FOLDER when it is set, else
// below the temporary folder. Disk syncs dominate: run it on the disk that
// matters (a tmpfs makes every sync free).
//
// Arguments: the number of files (spread over eight folders) and the size
// of each file in KiB.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/hashing.h"
#include "installer/operations.h"
#include "installer/store.h"
#include "support/installation_builder.h"

namespace {

namespace fs = std::filesystem;
namespace pi = olva::package_install;

fs::path bench_root() {
  const char* given = std::getenv("OLVA_BENCH_FOLDER");
  const fs::path parent = given && *given ? fs::path(given) : fs::temp_directory_path();
  return parent / ("olva-install-bench-" + olva::Uuid::v4().hex());
}

// Reproducible bytes that differ per file and per version.
std::string content(std::size_t size, std::size_t seed) {
  std::string bytes(size, '\0');
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state);
  }
  return bytes;
}

void BM_Install(benchmark::State& state) {
  const auto file_count = static_cast<std::size_t>(state.range(0));
  const auto file_size = static_cast<std::size_t>(state.range(1)) << 10;
  const fs::path root = bench_root();

  std::map<std::string, std::string> shipped;
  std::vector<std::pair<std::string, std::string>> translated;
  for (std::size_t i = 0; i < file_count; ++i) {
    const std::string path =
        "folder" + std::to_string(i % 8) + "/file" + std::to_string(i) + ".dll";
    shipped[path] = content(file_size, 2 * i);
    translated.emplace_back(path, content(file_size, 2 * i + 1));
  }
  const olva::test::Installation sw = olva::test::make_installation(root, "32.5.0.48", shipped);
  const olva::Json manifest = olva::test::manifest_for(sw, std::string(20, 'a'), translated);
  pi::FileMap payload;
  for (const auto& [path, bytes] : translated) payload[path] = bytes;

  for (auto _ : state) {
    const olva::Json result = pi::install(sw.target, manifest, payload);
    if (result["status"] != "installed") {
      state.SkipWithError("the pack was not installed");
      break;
    }
    state.PauseTiming();
    pi::restore(sw.target);
    fs::remove_all(sw.target / pi::STORE);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * file_count));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_count * file_size));
  fs::remove_all(root);
}

BENCHMARK(BM_Install)
    ->ArgNames({"files", "KiB"})
    ->Args({8, 1024})
    ->Args({64, 64})
    ->Args({512, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
