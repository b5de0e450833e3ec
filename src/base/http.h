// The HTTP client, over libcurl. Certificate and host-name checks are always
// on. Redirects are never followed by libcurl itself: each one is put to the
// request's redirect policy first. Failures are OsErrors without codes whose
// text names the HTTP status or the network failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/system_proxy.h"

namespace olva::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// An answer outside 200-299 (after redirects), or a redirect that the policy
// does not follow.
class HttpStatusError : public OsError {
 public:
  HttpStatusError(long status, const std::string& reason,
                  std::source_location where = std::source_location::current());
  const char* kind_name() const noexcept override { return "HTTPError"; }
  long status() const { return status_; }

 private:
  long status_;
};

// Decides whether a redirect is followed.
class RedirectPolicy {
 public:
  virtual ~RedirectPolicy() = default;
  // False: every 3xx answer is an HTTP error status.
  virtual bool follows() const = 0;
  // Throws (an OsError) when the redirect to `target` must not be followed.
  virtual void check(const std::string& target) const = 0;
};

class NoRedirect : public RedirectPolicy {
 public:
  bool follows() const override { return false; }
  void check(const std::string&) const override {}
};

// Follows a redirect only when its target passes `secure`; otherwise the
// request fails with the network error "Redirect to an insecure address".
class SecureRedirects : public RedirectPolicy {
 public:
  explicit SecureRedirects(std::function<bool(const std::string&)> secure)
      : secure_(std::move(secure)) {}
  bool follows() const override { return true; }
  void check(const std::string& target) const override;

 private:
  std::function<bool(const std::string&)> secure_;
};

inline constexpr int MAX_REDIRECTS = 10;

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  Headers headers = {};
  std::string body = {};  // sent with Content-Length by POST
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  // The transfer fails when less than one byte arrives within this time.
  std::chrono::seconds read_timeout = std::chrono::seconds(10);
  // Body bytes beyond this are refused: the transfer stops there and the
  // response is marked truncated.
  std::optional<std::uint64_t> read_limit = std::nullopt;
  std::shared_ptr<const RedirectPolicy> redirects = std::make_shared<NoRedirect>();
};

// The final answer's status line and headers.
struct ResponseHead {
  long status = 0;
  std::string url;  // after redirects
  Headers headers;
  // The first header of that name (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

struct Transfer {
  std::uint64_t received = 0;  // body bytes handed over
  bool truncated = false;      // the read limit stopped the body
};

// Performs the request. `on_open` runs once the final answer is known to be a
// success, before any body byte is handed over; `on_chunk` then receives the
// body piece by piece. An error thrown by either callback stops the transfer
// and leaves `perform` unchanged.
Transfer perform(const Request& request, const std::function<void(const ResponseHead&)>& on_open,
                 const std::function<void(std::string_view)>& on_chunk);

struct Response {
  ResponseHead head;
  std::string body;
  bool truncated = false;
};

// The whole body (up to the request's read limit) in memory.
Response fetch(const Request& request);

// The scheme of a URL in lowercase, or nothing when the text cannot be parsed
// as a URL.
std::optional<std::string> url_scheme(const std::string& url);

// The proxy, as curl takes it ("http://host:port"), that the system's
// `settings` give for `url`; nothing for a direct connection: no entry for
// the URL's scheme, a bypassed host, a loopback address, a URL that cannot be
// parsed.
std::optional<std::string> proxy_for(const ProxySettings& settings, const std::string& url);

}  // namespace olva::http
