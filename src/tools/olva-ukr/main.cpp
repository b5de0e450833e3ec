/*
 * Runs the engine's command line on the platform's argument list and turns an exception that
 * escapes it into one error line and status 1.
 */
#include <exception>
#include <iostream>

#include "platform/platform.h"
#include "tools/olva-ukr/engine_cli.h"

int main(int argc, char** argv) {
  try {
    const auto arguments = olva::platform::program_arguments(argc, argv);
    return olva::engine_cli::run(arguments->argc(), arguments->argv(), std::cout, std::cerr,
                                 olva::platform::stderr_is_terminal());
  } catch (const std::exception& error) {
    std::cerr << "olva-ukr: " << error.what() << "\n";
    return 1;
  }
}
