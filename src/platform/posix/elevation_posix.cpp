// There is no elevation prompt outside Windows: actions run in place, and a
// start that is asked for anyway fails with ERROR_NOT_SUPPORTED.
#include "platform/platform.h"

namespace olva::platform {

ElevatedStart run_elevated(const std::vector<std::string>&) noexcept {
  return {.success = false, .winerror = 50};
}

}  // namespace olva::platform
