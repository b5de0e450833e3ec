#include "base/system_proxy.h"

namespace olva::http {

// Elsewhere curl's own reading of the proxy environment variables is the
// system's setting.
std::optional<ProxySettings> system_proxy_settings(const std::string&) noexcept {
  return std::nullopt;
}

}  // namespace olva::http
