// Throughput of the file hash that identifies a build. The hashed file is
// named by OLVA_BENCH_SHA256_FILE (bench/sha256_vs_sha256sum.sh sets it, so
// that sha256sum reads the very same file); without it a 1 GiB file of
// pseudo-random bytes is written to the temporary folder and removed after.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/hashing.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kGeneratedSize = std::uintmax_t{1} << 30;

class BenchFile {
 public:
  BenchFile() {
    if (const char* given = std::getenv("OLVA_BENCH_SHA256_FILE"); given && *given) {
      path_ = given;
      return;
    }
    path_ = fs::temp_directory_path() / ("olva-bench-" + olva::Uuid::v4().hex() + ".bin");
    owned_ = true;
    std::ofstream out(path_, std::ios::binary);
    std::mt19937_64 random(1);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    for (std::uintmax_t written = 0; written < kGeneratedSize; written += block.size() * 8) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(block.size() * 8));
    }
    if (!out.flush()) throw std::runtime_error("Cannot write " + path_.string());
  }
  ~BenchFile() {
    std::error_code ignored;
    if (owned_) fs::remove(path_, ignored);
  }
  BenchFile(const BenchFile&) = delete;
  BenchFile& operator=(const BenchFile&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  bool owned_ = false;
};

const BenchFile& bench_file() {
  static const BenchFile file;
  return file;
}

void BM_sha256_file(benchmark::State& state) {
  const fs::path& path = bench_file().path();
  const auto size = static_cast<std::int64_t>(fs::file_size(path));
  for (auto _ : state) {
    benchmark::DoNotOptimize(olva::sha256_file(path));
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.SetLabel(path.filename().string());
}
BENCHMARK(BM_sha256_file)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
