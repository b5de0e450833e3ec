/*
 * Hands the arguments and the standard streams to the startup code.
 */
#include <iostream>

#include "platform/platform.h"
#include "tools/olva-zud/startup.h"

int main(int argc, char** argv) {
  return olva::startup::run_program(argc, argv, std::cout, std::cerr);
}
