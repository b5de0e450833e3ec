// Times the DLL catalog over every PE file of a folder (string tables,
// dialog and menu templates, the rich tooltip resource, the inventory with
// the SHA-256 of every leaf) and prints one JSON line: the files read,
// those cataloged and refused, the entries by resource type and the
// seconds in all (reading the files included).
//
// With --records each catalog is also turned into its CatalogEntry
// records, as the translation project does before writing them, and that
// is timed too: the difference between the two runs is the cost of the
// JSON records.
//
// The files are cataloged on both cores, as prepare catalogs them.
//
// Usage: olva_catalog_bench <folder> [--records]
#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/two_lanes.h"
#include "catalogs/dll_catalog.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const bool records = argc == 3 && std::string_view(argv[2]) == "--records";
  if (argc != 2 && !records) {
    std::cerr << "usage: " << argv[0] << " <folder> [--records]\n";
    return 2;
  }
  std::vector<fs::path> paths;
  for (const auto& item : fs::recursive_directory_iterator(argv[1])) {
    const std::string extension = item.path().extension().string();
    if (item.is_regular_file() && (extension == ".dll" || extension == ".exe")) {
      paths.push_back(item.path());
    }
  }
  std::sort(paths.begin(), paths.end());

  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  std::size_t cataloged = 0;
  std::size_t refused = 0;
  using Counts = std::map<std::string, std::size_t, std::less<>>;
  Counts by_type;
  // As prepare does: the files are cataloged on both cores and taken in
  // their order. Each catalog is counted and let go on the thread that made
  // it, as its memory is that thread's.
  olva::in_two_lanes(
      paths.size(),
      [&](std::size_t index) -> std::optional<Counts> {
        try {
          const auto catalog = olva::prepare_catalogs::dll_catalog(paths[index]);
          if (records) {
            const olva::Json made = catalog.entries;
            if (made.size() != catalog.entries.size()) throw std::logic_error("records lost");
          }
          Counts counts;
          for (const auto& entry : catalog.entries.items()) {
            const std::string_view kind = std::string_view(entry.id).substr(0, entry.id.find('/'));
            auto counted = counts.find(kind);
            if (counted == counts.end()) counted = counts.emplace(kind, 0).first;
            ++counted->second;
          }
          return counts;
        } catch (const std::exception&) {
          return std::nullopt;
        }
      },
      [&](std::size_t, const std::optional<Counts>& counts) {
        if (!counts) {
          ++refused;
          return;
        }
        ++cataloged;
        for (const auto& [kind, count] : *counts) by_type[kind] += count;
      });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  olva::Json report = olva::Json::object();
  report["files"] = paths.size();
  report["cataloged"] = cataloged;
  report["refused"] = refused;
  report["entries"] = by_type;
  report["seconds"] = seconds;
  std::cout << olva::json::line(report) << "\n";
  return 0;
}
