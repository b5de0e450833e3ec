// Prints the SHA-256 of a file the way the product computes it
// (olva::sha256_file), for scripts/compare to time against openssl.
//
// Usage: olva_sha256 <file>
#include <exception>
#include <iostream>

#include "base/hashing.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <file>\n";
    return 2;
  }
  try {
    std::cout << olva::sha256_file(argv[1]) << "  " << argv[1] << "\n";
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "error: " << error.what() << "\n";
    return 1;
  }
}
