// The proxy the operating system's own settings name for a URL. On Windows
// company networks set it for every program (by hand, by a configuration
// script, or found on the network); curl reads only the environment's
// HTTPS_PROXY and NO_PROXY, which Windows users do not have.
#pragma once

#include <optional>
#include <string>

namespace olva::http {

// In Windows' own forms: `proxies` a list of "host:port" and
// "scheme=host:port" entries split by ';' or spaces, `bypass` a list of host
// patterns with '*' and the word "<local>" (host names without a dot).
struct ProxySettings {
  std::string proxies;
  std::string bypass;
  bool operator==(const ProxySettings&) const = default;
};

// What the system's settings give for `url`: the user's manual settings, or
// the answer of the configuration script (a given one, or one found on the
// network) for that very URL. Nothing when no proxy is configured, and on
// systems without such settings. Never throws: a setting that cannot be read
// means a direct connection, as for every other program of that user.
std::optional<ProxySettings> system_proxy_settings(const std::string& url) noexcept;

}  // namespace olva::http
