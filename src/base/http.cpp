/*
 * Sends a GET or POST over libcurl, follows redirects one request at a time and hands the answer
 * to callbacks; it also picks a proxy for a URL. perform() builds a fresh Exchange for each hop,
 * and run_exchange() sets up a curl handle whose callbacks feed header lines and body bytes into
 * it. The Exchange settles its outcome when the headers end, so redirects and error statuses stop
 * before their bodies are passed on. The caller's callbacks therefore see only a 2xx answer. The
 * hops share one Transfer, which carries the byte count and the truncation flag.
 */
#include "base/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/hashing.h"

namespace olva::http {
namespace {

// Once per process, and never cleaned up: a detached thread (the statistics
// sender) may be in an exchange while the process exits.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Has to come before curl_global_init, which can initialise OpenSSL itself and would then
    // settle its exit behaviour first.
    keep_openssl_for_the_process();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

// These deleters tie curl's C handles to unique_ptr, so every early return or throw below releases
// them. unique_ptr skips the call for a null pointer.
struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;

std::string lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 may have.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Line ends are stripped only from the back, which is enough to turn a bare "\r\n" into an empty
// view. The result points into the argument's memory, so callers copy it before keeping it.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Nothing when the URL lacks that part. curl allocates the value, so it is copied into a string
// and then given back with curl_free.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK) return std::nullopt;
  std::string result(value);
  curl_free(value);
  return result;
}

// `location` resolved against `base`; nothing when either cannot be parsed.
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
  Url url(curl_url());
  if (!url) return std::nullopt;
  // Setting a whole URL on a handle that already holds one resolves the second against the first:
  // base path /a/b with location "c" gives /a/c. Schemes curl cannot transfer still parse here, so
  // the redirect policy gets to judge them; the transfer itself is limited to http and https.
  if (curl_url_set(url.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK) {
    return std::nullopt;
  }
  return url_part(url.get(), CURLUPART_URL);
}

// The CA bundle named by the standard variables, when one is set; libcurl's
// built-in store otherwise.
std::optional<std::string> ca_bundle() {
  // The first variable with a non-empty value wins; an empty one counts as unset.
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    const char* value = std::getenv(name);
    if (value && *value) return std::string(value);
  }
  return std::nullopt;
}

// curl reads these itself, and they come before the system's settings.
bool proxy_in_environment() {
  // Upper-case HTTP_PROXY is absent because curl ignores that spelling, so it must not switch off
  // the system's settings.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

// Entries of a Windows proxy or bypass list: split by ';', ',' or white
// space.
std::vector<std::string> list_entries(const std::string& list) {
  std::vector<std::string> entries;
  std::string entry;
  // The added ';' flushes the last entry, so no separate step is needed after the loop. Runs of
  // separators yield no empty entries: "a; b" gives "a" and "b".
  for (const char c : list + ";") {
    if (c == ';' || c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!entry.empty()) entries.push_back(entry);
      entry.clear();
    } else {
      entry += c;
    }
  }
  return entries;
}

// `pattern` with '*' standing for any run of characters.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  const std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == text;
  if (text.substr(0, star) != pattern.substr(0, star)) return false;
  const std::string_view rest = pattern.substr(star + 1);
  // Tries each possible length for the star, starting with none, and matches the rest recursively.
  // For "*.corp" and "pc.corp" the rest is ".corp", which fits once the star has taken "pc". A
  // later star in the rest is handled by the same recursion.
  for (std::size_t from = star; from <= text.size(); ++from) {
    if (wildcard_match(rest, text.substr(from))) return true;
  }
  return false;
}

// Entries are lowered here, while `scheme` and `host` must arrive in lower case and an IPv6 host
// without its brackets. Whichever entry fits first decides.
bool bypassed(const std::string& bypass, const std::string& scheme, const std::string& host,
              const std::string& port) {
  for (std::string entry : list_entries(bypass)) {
    entry = lower(entry);
    if (entry == "<local>") {
      // Local means a plain name: a dot rules out domains and IPv4 addresses, a colon rules out
      // IPv6 ones.
      if (host.find('.') == std::string::npos && host.find(':') == std::string::npos) return true;
      continue;
    }
    if (const std::size_t separator = entry.find("://"); separator != std::string::npos) {
      if (entry.substr(0, separator) != scheme) continue;
      entry.erase(0, separator + 3);
    }
    // The second form lets an entry name a port: "intranet:8080" matches that port alone, while
    // "intranet" matches every port.
    if (wildcard_match(entry, host) || wildcard_match(entry, host + ":" + port)) return true;
  }
  return false;
}

// What the headers decided. `body` is also the starting value, so run_exchange() checks `opened`
// as well to learn whether an answer was really seen.
enum class Outcome { body, redirect, error_status };

// One request and one answer, without following anything.
struct Exchange {
  // The references must outlive the exchange, and the object must stay in place during the
  // transfer because curl holds its address for the callbacks.
  const Request& request;
  const std::function<void(const ResponseHead&)>& on_open;
  const std::function<void(std::string_view)>& on_chunk;
  std::string url;
  // Owned by perform() and shared between hops.
  Transfer& transfer;

  ResponseHead head = {};
  std::string reason = {};
  bool headers_done = false;
  bool opened = false;
  bool stopped = false;  // we ended the transfer on purpose
  Outcome outcome = Outcome::body;
  std::optional<std::string> location = {};
  // An exception must not unwind through curl's C code, so the callbacks store it here and
  // run_exchange() throws it again once curl has returned.
  std::exception_ptr failure = {};

  // curl calls this once per header line. Returning the line's size continues the transfer;
  // returning 0 makes curl stop with CURLE_WRITE_ERROR.
  std::size_t on_header(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      // One transfer can deliver several header blocks, for instance a 100 before the final 200.
      // Each status line drops what the previous block left, but keeps head.url, which perform()
      // has set.
      head.headers.clear();
      headers_done = false;
      const std::size_t space = line.find(' ');
      head.status = 0;
      reason.clear();
      if (space != std::string_view::npos) {
        std::string_view rest = line.substr(space + 1);
        // For "HTTP/1.1 404 Not Found" the rest starts at "404": three characters give the status,
        // and the text from index 4 gives the reason. HTTP/2 sends no reason, so it stays empty.
        head.status = std::strtol(std::string(rest.substr(0, 3)).c_str(), nullptr, 10);
        if (rest.size() > 4) reason = std::string(trim(rest.substr(4)));
      }
      return line.size();
    }
    if (trim(line).empty()) {
      // The end of an interim 1xx block decides nothing; the final answer is still to come.
      if (head.status >= 100 && head.status < 200) return line.size();
      headers_done = true;
      return finish_headers() ? line.size() : 0;
    }
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      head.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                std::string(trim(line.substr(colon + 1))));
    }
    return line.size();
  }

  // Decides on the answer before its body: false stops the transfer.
  bool finish_headers() {
    // The policy is asked only for a 3xx status. A 3xx that is not followed, or has no Location,
    // falls through to the error case below.
    if (head.status >= 300 && head.status < 400 && request.redirects->follows()) {
      location = head.header("Location");
      if (location) {
        outcome = Outcome::redirect;
        stopped = true;
        return false;
      }
    }
    if (head.status < 200 || head.status > 299) {
      outcome = Outcome::error_status;
      stopped = true;
      return false;
    }
    return open();
  }

  // Calls on_open at most once per exchange. The flag is set before the call, so a callback that
  // throws is not called again.
  bool open() {
    if (opened) return true;
    opened = true;
    try {
      on_open(head);
      return true;
    } catch (...) {
      failure = std::current_exception();
      stopped = true;
      return false;
    }
  }

  std::size_t on_body(std::string_view bytes) {
    // Body bytes may arrive without a header block before them; the caller must still get the head
    // first.
    if (!opened && !open()) return 0;
    std::size_t take = bytes.size();
    bool over = false;
    if (request.read_limit) {
      // Cannot wrap below zero, because `received` never grows past the limit. With a limit of 10
      // and two chunks of 6, the second has room for 4: those are passed on and the transfer ends
      // as truncated. A body of exactly 10 is not truncated, since only a further byte sets
      // `over`.
      const std::uint64_t room = *request.read_limit - transfer.received;
      if (take > room) {
        take = static_cast<std::size_t>(room);
        over = true;
      }
    }
    try {
      if (take > 0) {
        transfer.received += take;
        on_chunk(bytes.substr(0, take));
      }
    } catch (...) {
      failure = std::current_exception();
      stopped = true;
      return 0;
    }
    if (over) {
      transfer.truncated = true;
      stopped = true;
      return 0;
    }
    return bytes.size();
  }

  // curl needs plain functions, so these static ones recover the object from the pointer set as
  // HEADERDATA and WRITEDATA. The data has no terminating zero, hence the explicit length.
  static std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Exchange*>(self)->on_header(std::string_view(data, size * count));
  }
  static std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Exchange*>(self)->on_body(std::string_view(data, size * count));
  }
};

// curl_easy_setopt is variadic and reads the value by the option's expected type. `auto` passes
// the argument's type on unchanged, so callers must write 0L or cast to curl_off_t where curl
// expects those.
void set(CURL* handle, CURLoption option, auto value) {
  if (curl_easy_setopt(handle, option, value) != CURLE_OK) {
    throw OsError("HTTP client option " + std::to_string(option) + " refused");
  }
}

// Returns normally for all three outcomes and leaves the Exchange to tell them apart; it throws
// for transport errors and for exceptions out of the callbacks.
void run_exchange(Exchange& exchange, const std::string& method, bool with_body) {
  Easy easy(curl_easy_init());
  if (!easy) throw OsError("HTTP client cannot start");
  CURL* handle = easy.get();
  char error_text[CURL_ERROR_SIZE] = {};

  set(handle, CURLOPT_URL, exchange.url.c_str());
  if (!proxy_in_environment()) {
    // Without system settings the option stays untouched and curl keeps its default. With them,
    // the proxy is chosen anew for each hop's URL.
    if (const std::optional<ProxySettings> settings = system_proxy_settings(exchange.url)) {
      // An empty proxy is curl's explicit "direct".
      set(handle, CURLOPT_PROXY, proxy_for(*settings, exchange.url).value_or("").c_str());
    }
  }
  set(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  set(handle, CURLOPT_FOLLOWLOCATION, 0L);
  set(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  set(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // A proxy's own "200 Connection established" must not pass for the answer.
  set(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  const std::optional<std::string> bundle = ca_bundle();
  if (bundle) set(handle, CURLOPT_CAINFO, bundle->c_str());
  set(handle, CURLOPT_NOSIGNAL, 1L);
  set(handle, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(std::max<std::int64_t>(1, exchange.request.connect_timeout.count())));
  set(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(handle, CURLOPT_LOW_SPEED_TIME,
      static_cast<long>(std::max<std::int64_t>(1, exchange.request.read_timeout.count())));
  set(handle, CURLOPT_ERRORBUFFER, error_text);
  set(handle, CURLOPT_HEADERFUNCTION, &Exchange::header_callback);
  set(handle, CURLOPT_HEADERDATA, &exchange);
  set(handle, CURLOPT_WRITEFUNCTION, &Exchange::write_callback);
  set(handle, CURLOPT_WRITEDATA, &exchange);

  curl_slist* raw = nullptr;
  List headers;
  // curl_slist_append returns the head of the list, usually the same pointer as before. Releasing
  // before the reset keeps the unique_ptr from freeing a list still in use. If the append fails,
  // `headers` still owns the old list.
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(raw, line.c_str());
    if (!next) throw OsError("HTTP client out of memory");
    raw = next;
    headers.release();
    headers.reset(raw);
  };
  for (const auto& [name, value] : exchange.request.headers) add(name + ": " + value);
  if (method == "POST") {
    // A body goes out whole with its Content-Length, without waiting for
    // "100 Continue".
    add("Expect:");
    set(handle, CURLOPT_POST, 1L);
    // curl does not copy POSTFIELDS, so the request's body must stay alive until the transfer has
    // ended. The explicit size lets it contain zero bytes.
    const std::string_view body = with_body ? std::string_view(exchange.request.body) : "";
    set(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(handle, CURLOPT_POSTFIELDS, body.data());
  } else if (method != "GET") {
    throw OsError("Unsupported HTTP method " + method);
  }
  if (raw) set(handle, CURLOPT_HTTPHEADER, raw);

  const CURLcode code = curl_easy_perform(handle);
  // Comes before the check of `code`: a callback that threw also shows up as a write error, and
  // the caller should get the original exception.
  if (exchange.failure) std::rethrow_exception(exchange.failure);
  // A write error after a deliberate stop is the expected end of a redirect, an error status or a
  // truncated body. Any other failure is real, even if `stopped` is set.
  if (code != CURLE_OK && !(exchange.stopped && code == CURLE_WRITE_ERROR)) {
    std::string text = curl_easy_strerror(code);
    if (error_text[0]) text += std::string(": ") + error_text;
    throw OsError(text);
  }
  if (exchange.outcome == Outcome::body && !exchange.opened) {
    // An answer without a header block (nothing for the callbacks to see).
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    exchange.head.status = status;
    if (status < 200 || status > 299) {
      exchange.outcome = Outcome::error_status;
    } else if (!exchange.open()) {
      std::rethrow_exception(exchange.failure);
    }
  }
}

}  // namespace

// Reads "HTTP Error 404: Not Found", or just "HTTP Error 404" when the server gave no reason.
HttpStatusError::HttpStatusError(long status, const std::string& reason, std::source_location where)
    : OsError("HTTP Error " + std::to_string(status) + (reason.empty() ? "" : ": " + reason), {},
              where),
      status_(status) {}

// Judges one redirect target by the stored predicate; perform() calls it before sending anything
// to that target.
void SecureRedirects::check(const std::string& target) const {
  if (!secure_(target)) throw OsError("Redirect to an insecure address");
}

// Names match in any case. When a header is repeated, the first one received is returned.
std::optional<std::string> ResponseHead::header(std::string_view name) const {
  const std::string wanted = lower(std::string(name));
  for (const auto& [key, value] : headers) {
    if (lower(key) == wanted) return value;
  }
  return std::nullopt;
}

// Throws HttpStatusError for a final status outside 2xx. Reaching read_limit is no error: it
// returns normally with `truncated` set.
Transfer perform(const Request& request, const std::function<void(const ResponseHead&)>& on_open,
                 const std::function<void(std::string_view)>& on_chunk) {
  global_init();
  Transfer transfer;
  std::string url = request.url;
  std::string method = request.method;
  bool with_body = true;
  for (int redirects = 0;; ++redirects) {
    Exchange exchange{request, on_open, on_chunk, url, transfer};
    // The head reports the address that answered, which after redirects differs from request.url.
    exchange.head.url = url;
    run_exchange(exchange, method, with_body);
    if (exchange.outcome == Outcome::body) return transfer;
    if (exchange.outcome == Outcome::error_status) {
      throw HttpStatusError(exchange.head.status, exchange.reason);
    }
    const std::optional<std::string> target = resolve(url, *exchange.location);
    // An unresolvable target is still shown to the policy in its raw form, so a refusal there
    // takes precedence over the parsing error.
    request.redirects->check(target.value_or(*exchange.location));
    if (!target) throw OsError("Redirect to an address that cannot be parsed");
    // `redirects` counts the hops already followed, so exactly MAX_REDIRECTS are allowed and the
    // next one throws.
    if (redirects + 1 > MAX_REDIRECTS) throw OsError("Too many redirects");
    const long status = exchange.head.status;
    // A 303, or a 301 or 302 after a POST, continues as a GET without the body. Others, such as
    // 307 and 308, repeat the method and body unchanged.
    if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
      method = "GET";
      with_body = false;
    }
    url = *target;
  }
}

// Collects the whole body in memory, bounded only by the request's read_limit. If perform()
// throws, the part already received is lost.
Response fetch(const Request& request) {
  Response response;
  const Transfer transfer = perform(
      request, [&](const ResponseHead& head) { response.head = head; },
      [&](std::string_view chunk) { response.body.append(chunk); });
  response.truncated = transfer.truncated;
  return response;
}

std::optional<std::string> url_scheme(const std::string& url) {
  Url parsed(curl_url());
  if (!parsed) return std::nullopt;
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  const std::optional<std::string> scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  return lower(*scheme);
}

// Nothing means a direct connection, which is also the answer for a URL that cannot be parsed or
// whose scheme curl does not support.
std::optional<std::string> proxy_for(const ProxySettings& settings, const std::string& url) {
  Url parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  const std::optional<std::string> scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  std::optional<std::string> host = url_part(parsed.get(), CURLUPART_HOST);
  char* port_text = nullptr;
  if (!scheme || !host ||
      curl_url_get(parsed.get(), CURLUPART_PORT, &port_text, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    return std::nullopt;
  }
  const std::string port(port_text);
  curl_free(port_text);
  host = lower(*host);
  // curl returns an IPv6 host in brackets; "[::1]" becomes "::1" for the comparisons below.
  if (host->size() > 2 && host->front() == '[') *host = host->substr(1, host->size() - 2);
  // Windows never sends the machine's own addresses to a proxy.
  if (*host == "localhost" || host->starts_with("127.") || *host == "::1") return std::nullopt;
  if (bypassed(settings.bypass, lower(*scheme), *host, port)) return std::nullopt;

  // "scheme=host:port" serves its scheme; a bare "host:port" every scheme.
  // Of several, the first that fits is taken (a script's list gives the
  // fall-backs after the first).
  std::optional<std::string> generic;
  std::optional<std::string> specific;
  // With "http=p1:80;p2:81;p3:82" an http URL gets p1:80 and an https URL p2:81. A specific entry
  // wins over a bare one wherever it stands in the list.
  for (const std::string& entry : list_entries(settings.proxies)) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos) {
      if (!generic) generic = entry;
    } else if (lower(entry.substr(0, equals)) == lower(*scheme) && !specific) {
      specific = entry.substr(equals + 1);
    }
  }
  std::optional<std::string> proxy = specific ? specific : generic;
  // An entry such as "http=" names no proxy, so that scheme goes direct and does not fall back to
  // a bare entry.
  if (!proxy || proxy->empty()) return std::nullopt;
  if (proxy->find("://") == std::string::npos) *proxy = "http://" + *proxy;
  return proxy;
}

}  // namespace olva::http
