#include <iostream>

#include "tools/olva-catalog/catalog_cli.h"

int main(int argc, char** argv) {
  return olva::catalog_cli::run(argc, argv, std::cout, std::cerr);
}
