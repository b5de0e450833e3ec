#include <iostream>

#include "tools/olva-ukr/engine_cli.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  return olva::engine_cli::run(argc, argv, std::cout, std::cerr,
                               olva::platform::stderr_is_terminal());
}
