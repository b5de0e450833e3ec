#include <iostream>

#include "tools/olva-zud/startup.h"

int main(int argc, char** argv) {
  return olva::startup::run(argc, argv, std::cout, std::cerr);
}
