// The tool's command code run in-process, as the tests call it.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "tools/olva-catalog/catalog_cli.h"

namespace olva::catalog_cli {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// olva-catalog with these arguments: its exit status and what it wrote.
inline Outcome olva_catalog(std::vector<std::string> args) {
  args.insert(args.begin(), "olva-catalog");
  std::vector<const char*> argv;
  for (const auto& arg : args) argv.push_back(arg.c_str());
  std::ostringstream out, err;
  const int status = run(static_cast<int>(argv.size()), argv.data(), out, err);
  return {status, out.str(), err.str()};
}

}  // namespace olva::catalog_cli
