// What the two backends share; not for use outside src/platform.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace olva::platform::detail {

// The backend's own process list, bypassing the test seam.
std::vector<std::string> system_process_names();

// The compiler and standard library the program was built with, e.g.
// "GCC 12.2.0 libstdc++ 20220819".
std::string compiler_description();

#ifdef _WIN32
// What CreateMutexW's outcome means for the named lock: `mutex` is the
// handle it returned (owned from here on), `error` GetLastError() right
// after it. Nothing when another process holds the name.
std::unique_ptr<NamedLock> lock_of_created_mutex(void* mutex, unsigned long error);
#endif

}  // namespace olva::platform::detail
