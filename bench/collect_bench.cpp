// Times one source collection of an installation (collect_for_translation)
// and prints one JSON line: the seconds in all, up to the last file added and
// after it, the number of files and the size of the archive.
//
// Usage: olva_collect_bench <installation or lang/english folder> <archive>
// The archive must not exist; it is left for the caller to inspect.
#include <chrono>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string_view>

#include "base/json.h"
#include "catalogs/source_receipt.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " <installation folder> <archive>\n";
    return 2;
  }
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](Clock::duration span) {
    return std::chrono::duration<double>(span).count();
  };
  try {
    const Clock::time_point start = Clock::now();
    Clock::time_point collected = start;
    const olva::source_receipt::Progress progress = [&](std::string_view phase, std::size_t current,
                                                        std::size_t total) {
      if (phase == "collect" && current == total) collected = Clock::now();
    };
    const olva::Json result =
        olva::source_receipt::collect_for_translation(argv[1], argv[2], progress);
    const Clock::time_point end = Clock::now();
    olva::Json report = olva::Json::object();
    report["seconds"] = seconds(end - start);
    // Up to the last file added (the checks of the originals included), then
    // the read-back, the rename and the archive's digest.
    report["collect_seconds"] = seconds(collected - start);
    report["verify_seconds"] = seconds(end - collected);
    report["files"] = result["files"];
    report["archive_bytes"] = std::filesystem::file_size(argv[2]);
    std::cout << olva::json::line(report) << "\n";
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "error: " << error.what() << "\n";
    return 1;
  }
}
