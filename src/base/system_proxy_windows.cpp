#include <windows.h>
#include <winhttp.h>

#include <atomic>

#include "base/system_proxy.h"

namespace olva::http {
namespace {

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string narrow(const wchar_t* text) {
  if (!text || !*text) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(size) - 1);
  return out;
}

// WinHTTP hands its strings over to be freed with GlobalFree.
struct GlobalText {
  wchar_t* text;
  explicit GlobalText(wchar_t* owned) : text(owned) {}
  GlobalText(const GlobalText&) = delete;
  GlobalText& operator=(const GlobalText&) = delete;
  ~GlobalText() {
    if (text) GlobalFree(text);
  }
};

struct Session {
  HINTERNET handle;
  explicit Session(HINTERNET owned) : handle(owned) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (handle) WinHttpCloseHandle(handle);
  }
};

// Most networks publish no configuration script, and looking for one takes
// a DHCP query and DNS look-ups: once it came up empty, this process does
// not look again.
std::atomic<bool> no_script_on_network{false};

// The configuration script's answer for `url`; nothing when there is no
// script or it cannot be run, and the manual settings apply.
std::optional<ProxySettings> scripted_settings(const std::string& url, bool detect,
                                               const wchar_t* script_url) {
  if (detect && !script_url && no_script_on_network) return std::nullopt;
  Session session{WinHttpOpen(L"OLVA-ZUD", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0)};
  if (!session.handle) return std::nullopt;
  // Finding and fetching the script must not hold a request up for long.
  WinHttpSetTimeouts(session.handle, 5000, 5000, 5000, 5000);
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (script_url) {
    options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = script_url;
  }
  if (detect) {
    options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetProxyForUrl(session.handle, widen(url).c_str(), &options, &info)) {
    if (detect && !script_url && GetLastError() == ERROR_WINHTTP_AUTODETECTION_FAILED) {
      no_script_on_network = true;
    }
    return std::nullopt;
  }
  const GlobalText proxies{info.lpszProxy};
  const GlobalText bypass{info.lpszProxyBypass};
  // The script's "DIRECT" is an answer too: no proxy for this URL.
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) return ProxySettings{};
  return ProxySettings{narrow(proxies.text), narrow(bypass.text)};
}

}  // namespace

std::optional<ProxySettings> system_proxy_settings(const std::string& url) noexcept {
  try {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
    const GlobalText script_url{config.lpszAutoConfigUrl};
    const GlobalText proxies{config.lpszProxy};
    const GlobalText bypass{config.lpszProxyBypass};
    if (config.fAutoDetect || script_url.text) {
      if (auto answer = scripted_settings(url, config.fAutoDetect, script_url.text)) return answer;
    }
    if (!proxies.text || !*proxies.text) return std::nullopt;
    return ProxySettings{narrow(proxies.text), narrow(bypass.text)};
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace olva::http
