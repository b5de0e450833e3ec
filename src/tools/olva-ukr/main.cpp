#include <iostream>

#include "desktop/engine_cli.h"

int main(int argc, char** argv) { return olva::engine_cli::run(argc, argv, std::cout, std::cerr); }
