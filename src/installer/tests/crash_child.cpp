// Runs one engine operation in its own process and kills itself with
// SIGKILL just before the Nth step that changes the file system, so that a
// test can recover from exactly what a crash at that point leaves on disk.
//
//   olva_crash_child KILL_AT install|update|restore|recover TARGET [PACK]
//
// KILL_AT 0 never kills; the number of steps seen is then printed.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "base/json.h"
#include "installer/operations.h"
#include "installer/package.h"
#include "installer/transaction.h"

namespace pi = olva::package_install;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: olva_crash_child KILL_AT OPERATION TARGET [PACK]\n";
    return 2;
  }
  const long kill_at = std::strtol(argv[1], nullptr, 10);
  const std::string operation = argv[2];
  const std::filesystem::path target = argv[3];
  long steps = 0;
  pi::set_step_hook_for_tests([&](const std::string& step, const std::filesystem::path&) {
    // A sync changes nothing a process could see after a kill.
    if (step == "folder.sync") return;
    if (++steps == kill_at) std::raise(SIGKILL);
  });
  try {
    olva::Json result;
    if (operation == "install" || operation == "update") {
      const auto pack = pi::load_package(argv[4]);
      result = operation == "install" ? pi::install(target, pack.manifest, pack.payload)
                                      : pi::update(target, pack.manifest, pack.payload);
    } else if (operation == "restore") {
      result = pi::restore(target);
    } else {
      result = pi::recover(target);
    }
    std::cout << steps << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
