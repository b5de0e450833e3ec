/*
 * Hands the platform's form of the program arguments to the command-line tool and turns an
 * escaping standard exception into an error line and exit status 1.
 */
#include <exception>
#include <iostream>

#include "platform/platform.h"
#include "tools/olva-catalog/catalog_cli.h"

int main(int argc, char** argv) {
  try {
    const auto arguments = olva::platform::program_arguments(argc, argv);
    return olva::catalog_cli::run(arguments->argc(), arguments->argv(), std::cout, std::cerr);
  } catch (const std::exception& error) {
    std::cerr << "olva-catalog: " << error.what() << "\n";
    return 1;
  }
}
