/*
 * Runs the HTTP client against a FakeSite and looks at both ends of the exchange, the result or
 * error on the client's side and the requests that the site recorded. perform hands over the
 * response head and then the body in chunks through callbacks, while fetch returns the whole
 * response. The fixture makes the site's certificate authority the trusted one before a request is
 * sent. The tests of url_scheme and proxy_for work on tables of plain values and need no server.
 */
#include "base/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/errors.h"
#include "support/expect_error.h"
#include "support/fake_site.h"
#include "support/scoped_environment.h"

namespace olva::http {
namespace {

using test::FakeSite;

// GoogleTest builds a new fixture object for each test, so routes and recorded requests do not
// carry over from one to the next.
class HttpTest : public ::testing::Test {
 protected:
  // Must stay declared before environment. Members are initialised in the order of declaration,
  // and the initialiser of environment already asks the site for its certificate file.
  FakeSite site;
  // Points SSL_CERT_FILE at the site's own authority and gives CURL_CA_BUNDLE no value, so
  // certificates configured on the machine do not decide the outcome.
  test::ScopedEnvironment environment{
      {{"SSL_CERT_FILE", site.ca_file().string()}, {"CURL_CA_BUNDLE", std::nullopt}}};

  Request get(const std::string& url) {
    Request request;
    request.url = url;
    return request;
  }

  // The paths the site was asked for, in order.
  std::vector<std::string> asked() const {
    std::vector<std::string> paths;
    for (const auto& request : site.requests())
      paths.push_back(request.scheme + " " + request.path);
    return paths;
  }
};

// A port of 127.0.0.1 that nothing listens on.
int closed_port() {
  // The port is left at zero, so bind lets the system choose a free one and getsockname reports
  // which. Closing the socket frees it again, and connections are refused as long as no other
  // program takes the port.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  // The socket address holds the port in network byte order, so it is converted before it goes
  // into a URL.
  return ntohs(address.sin_port);
}

bool https_only(const std::string& url) {
  // For a URL that cannot be parsed there is no scheme, and an empty optional never equals
  // "https", so such a URL is refused as well.
  return url_scheme(url) == "https";
}

TEST_F(HttpTest, GetOverHttpsSendsCallerHeadersAndOpensBeforeTheBody) {
  site.handle("GET", "/a", [](const httplib::Request&, httplib::Response& response) {
    response.set_header("X-Answer", "yes");
    response.set_content("hello", "text/plain");
  });
  Request request = get(site.https_url("/a"));
  request.headers = {{"User-Agent", "probe"}, {"Cache-Control", "no-cache"}};

  // Both callbacks write into one list, so the comparison below proves their order as well as
  // their content.
  std::vector<std::string> steps;
  const Transfer transfer = perform(
      request,
      [&](const ResponseHead& head) {
        // The site sets "X-Answer" and the lookup uses "x-answer", which checks that header names
        // are matched without regard to case.
        steps.push_back("open " + std::to_string(head.status) + " " +
                        head.header("x-answer").value_or("-"));
      },
      [&](std::string_view chunk) { steps.push_back("chunk " + std::string(chunk)); });

  EXPECT_EQ(steps, (std::vector<std::string>{"open 200 yes", "chunk hello"}));
  EXPECT_EQ(transfer.received, 5u);
  EXPECT_FALSE(transfer.truncated);
  const auto received = site.requests().at(0);
  EXPECT_EQ(received.scheme, "https");
  EXPECT_EQ(received.header("User-Agent"), "probe");
  EXPECT_EQ(received.header("Cache-Control"), "no-cache");
}

TEST_F(HttpTest, PostSendsItsBodyWithContentLength) {
  site.handle("POST", "/p", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content("got " + request.body, "text/plain");
  });
  Request request = get(site.https_url("/p"));
  request.method = "POST";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::string(5000, 'x');

  EXPECT_EQ(fetch(request).body, "got " + request.body);
  const auto received = site.requests().at(0);
  EXPECT_EQ(received.header("Content-Length"), "5000");
  // The body's size is known in advance, so it must be announced as 5000 bytes and not be sent
  // with chunked encoding.
  EXPECT_EQ(received.header("Transfer-Encoding"), "");
  EXPECT_EQ(received.header("Content-Type"), "application/json");
}

TEST_F(HttpTest, ErrorStatusesAreOsErrorsWithoutCodesThatNameTheStatus) {
  site.serve("/gone", "missing", 404, "text/plain");
  site.serve("/broken", "oops", 500, "text/plain");
  // The requests in this test set no redirect policy, so the 302 must come out as an error and not
  // be followed to "/gone".
  site.redirect("/moved", site.https_url("/gone"));
  struct Case {
    std::string path;
    long status;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{{"/gone", 404, "HTTP Error 404: Not Found"},
                                         {"/broken", 500, "HTTP Error 500: Internal Server Error"},
                                         {"/moved", 302, "HTTP Error 302: Found"}}) {
    bool opened = false;
    try {
      perform(
          get(site.https_url(c.path)), [&](const ResponseHead&) { opened = true; },
          [](std::string_view) {});
      ADD_FAILURE() << c.path << " did not fail";
    } catch (const HttpStatusError& error) {
      EXPECT_EQ(error.status(), c.status);
      EXPECT_EQ(error.message(), c.message);
      // The HTTP status belongs in status() alone. If it were also set as a system error code, a
      // caller testing errno_value could mistake it for an operating system failure.
      EXPECT_FALSE(error.errno_value() || error.winerror()) << c.path;
    }
    // The open callback must not run for an error status, so a caller that creates its output
    // there creates nothing for a 404.
    EXPECT_FALSE(opened) << c.path;
  }
}

TEST_F(HttpTest, ReadLimitStopsTheBodyAtTheLimit) {
  site.serve("/big", std::string(300000, 'b'));
  // These limits are all below the 300000 bytes of the body, so each transfer counts as truncated.
  // With a limit of zero nothing is handed over, yet the response is still opened and succeeds.
  for (std::uint64_t limit : {0ull, 1000ull, 299999ull}) {
    Request request = get(site.https_url("/big"));
    request.read_limit = limit;
    std::uint64_t handed_over = 0;
    const Transfer transfer = perform(
        request, [](const ResponseHead&) {},
        [&](std::string_view chunk) { handed_over += chunk.size(); });
    EXPECT_EQ(handed_over, limit);
    EXPECT_EQ(transfer.received, limit);
    EXPECT_TRUE(transfer.truncated) << limit;
  }
  Request exact = get(site.https_url("/big"));
  // A limit equal to the size of the body cuts nothing off and must not be reported as truncation.
  exact.read_limit = 300000;
  const Response whole = fetch(exact);
  EXPECT_EQ(whole.body.size(), 300000u);
  EXPECT_FALSE(whole.truncated);
}

TEST_F(HttpTest, AnErrorOfTheCallerStopsTheTransferUnchanged) {
  site.serve("/big", std::string(300000, 'b'));
  std::uint64_t handed_over = 0;
  EXPECT_TRUE(test::fails_with<ValidationError>(
      [&] {
        perform(
            get(site.https_url("/big")), [](const ResponseHead&) {},
            [&](std::string_view chunk) {
              handed_over += chunk.size();
              throw ValidationError("enough");
            });
      },
      "enough"));
  // The callback throws on its first chunk, so the sum holds only that chunk. A value below the
  // full size shows that the body was not collected before being handed over.
  EXPECT_LT(handed_over, 300000u);
}

TEST_F(HttpTest, SecureRedirectsFollowOnlyTargetsThatPassTheCheck) {
  site.serve("/target", "arrived");
  site.redirect("/to-https", site.https_url("/target"));
  site.redirect("/to-http", site.http_url("/target"), 301);
  site.redirect("/relative", "/target", 307);

  // The first address is plain http and still allowed, because the check applies to the targets of
  // redirects and not to the address the caller chose.
  Request request = get(site.http_url("/to-https"));
  request.redirects = std::make_shared<SecureRedirects>(https_only);
  const Response followed = fetch(request);
  EXPECT_EQ(followed.body, "arrived");
  // The head reports the address that finally answered, not the one first asked for.
  EXPECT_EQ(followed.head.url, site.https_url("/target"));

  // The relative target "/target" has to be resolved against the https address that sent it before
  // the check sees it, or it would have no scheme and be refused.
  request.url = site.https_url("/relative");
  EXPECT_EQ(fetch(request).body, "arrived");

  const auto before = site.requests().size();
  request.url = site.https_url("/to-http");
  EXPECT_TRUE(
      test::fails_with<OsError>([&] { fetch(request); }, "Redirect to an insecure address"));
  const auto after = site.requests();
  // Just one request was added, the one for "/to-http" itself. The refusal therefore came before
  // the insecure target was contacted.
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back().path, "/to-http");
}

TEST_F(HttpTest, EndlessRedirectsFail) {
  site.redirect("/loop", "/loop");
  Request request = get(site.https_url("/loop"));
  request.redirects = std::make_shared<SecureRedirects>(https_only);
  EXPECT_TRUE(test::fails_with<OsError>([&] { fetch(request); }, "Too many redirects"));
  // The first request is not a redirect, so MAX_REDIRECTS followed ones make one more request in
  // total. The redirect after that fails without being requested.
  EXPECT_EQ(site.requests().size(), static_cast<std::size_t>(MAX_REDIRECTS + 1));
}

TEST_F(HttpTest, NetworkFailuresAreOsErrorsWithoutCodes) {
  FakeSite stranger;  // its CA is not the one trusted here
  stranger.serve("/a", "secret");
  site.slow("/slow", "x", "y", std::chrono::seconds(20));
  Request slow = get(site.https_url("/slow"));
  // One second of silence is far shorter than the 20 seconds given to the slow route, so the
  // transfer breaks off after "x" has arrived and before "y".
  slow.read_timeout = std::chrono::seconds(1);
  const std::string refused_url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";

  // The three requests fail at different stages: while the certificate is checked, in the middle
  // of the body, and while connecting.
  for (const Request& request : {get(stranger.https_url("/a")), slow, get(refused_url)}) {
    bool opened = false;
    std::string body;
    try {
      perform(
          request, [&](const ResponseHead&) { opened = true; },
          [&](std::string_view chunk) { body.append(chunk); });
      ADD_FAILURE() << request.url << " did not fail";
    } catch (const HttpStatusError&) {
      // This handler has to come before the one for OsError. Status errors are OsErrors too, and
      // the first matching handler is taken.
      ADD_FAILURE() << request.url << " failed with a status";
    } catch (const OsError& error) {
      EXPECT_FALSE(error.errno_value() || error.winerror()) << request.url;
      EXPECT_FALSE(error.message().empty());
    }
    EXPECT_NE(body, "secret");

    if (request.url == slow.url) {
      // Bytes that arrived before the timeout have already been handed over, so a caller must be
      // ready for a partial body when an error follows.
      EXPECT_EQ(body, "x");
    }
  }
  // The certificate is refused during the handshake, before the request is sent, so the other site
  // must not have seen one.
  EXPECT_TRUE(stranger.requests().empty());
}

TEST(UrlScheme, ParsesOrRefuses) {
  struct Case {
    std::string url;
    std::optional<std::string> scheme;
  };
  // The scheme comes back in lowercase. An unclosed bracket, a missing scheme and empty text give
  // no value, while ftp is returned like the others, since deciding which schemes are allowed is
  // left to callers such as https_only.
  for (const Case& c : std::vector<Case>{{"HTTPS://example.org/x", "https"},
                                         {"http://127.0.0.1:8/", "http"},
                                         {"ftp://example.org/pack.zip", "ftp"},
                                         {"https://[::1/x", std::nullopt},
                                         {"example.org/x", std::nullopt},
                                         {"", std::nullopt}}) {
    EXPECT_EQ(url_scheme(c.url), c.scheme) << c.url;
  }
}

TEST(ProxyFor, ChoosesTheEntryOfTheSchemeAndHonoursTheBypassList) {
  struct Case {
    ProxySettings settings;
    std::string url;
    std::optional<std::string> proxy;
  };
  // One entry per scheme, with the scheme name in mixed case to show that its case does not
  // matter.
  const ProxySettings split{"http=plain.example:80; HTTPS=secure.example:8443", ""};
  // The bypass list mixes semicolons, a comma and a space as separators. Its entries cover hosts
  // without a dot, a domain suffix, an address prefix, a host tied to one scheme and a host tied
  // to one port.
  const ProxySettings bypassing{"proxy.example:3128",
                                "<local>;*.corp.example, 10.*;https://pinned.example;"
                                "files.example:8443"};
  for (const Case& c : std::vector<Case>{
           {{"proxy.example:3128", ""}, "https://a.example/x", "http://proxy.example:3128"},
           {{"http://proxy.example:3128", ""}, "https://a.example/", "http://proxy.example:3128"},
           // A script's list: the first is taken, the rest are fall-backs.
           {{"first.example:1;second.example:2", ""}, "https://a.example/", "http://first.example:1"},
           {split, "https://a.example/", "http://secure.example:8443"},
           {split, "http://a.example/", "http://plain.example:80"},
           {{"http=plain.example:80", ""}, "https://a.example/", std::nullopt},
           {{"ftp=f.example:21 generic.example:8080", ""}, "https://a.example/",
            "http://generic.example:8080"},
           {{"", ""}, "https://a.example/", std::nullopt},
           {bypassing, "https://intranet/", std::nullopt},
           {bypassing, "https://Files.Corp.Example/pack.zip", std::nullopt},
           {bypassing, "https://corp.example.org/", "http://proxy.example:3128"},
           {bypassing, "http://10.1.2.3/", std::nullopt},
           {bypassing, "https://pinned.example/", std::nullopt},
           {bypassing, "http://pinned.example/", "http://proxy.example:3128"},
           {bypassing, "https://files.example:8443/", std::nullopt},
           {bypassing, "https://files.example/", "http://proxy.example:3128"},
           {bypassing, "https://localhost:8443/", std::nullopt},
           {bypassing, "http://127.0.0.1:5000/", std::nullopt},
           {bypassing, "http://[::1]:5000/", std::nullopt},
           {bypassing, "not a url", std::nullopt}}) {
    EXPECT_EQ(proxy_for(c.settings, c.url), c.proxy) << c.settings.proxies << " | " << c.url;
  }
}

}  // namespace
}  // namespace olva::http
