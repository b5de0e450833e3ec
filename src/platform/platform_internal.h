// What the two backends share; not for use outside src/platform.
#pragma once

#include <string>
#include <vector>

namespace olva::platform::detail {

// The backend's own process list, bypassing the test seam.
std::vector<std::string> system_process_names();

// The compiler and standard library the program was built with, e.g.
// "GCC 12.2.0 libstdc++ 20220819".
std::string compiler_description();

}  // namespace olva::platform::detail
