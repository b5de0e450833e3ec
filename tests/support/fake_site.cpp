#include "support/fake_site.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace olva::test {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// EVP_EC_gen returns null on failure; the pointer may hold that, and the check then throws.
Key new_key() {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "key generation");
  return key;
}

// `value` is in OpenSSL's configuration syntax. The context supplies the certificates from which
// "hash" and "keyid" are worked out, so the subject's public key must be set before this is
// called.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, "extension");
  // X509_add_ext stores a copy, so the extension is freed here in either case, before the check
  // can throw.
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  check(added, "extension");
}

// A certificate for `key` named `common_name`, signed by `issuer_key`
// (`issuer` nothing: self-signed).
Cert new_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                     long serial, bool authority) {
  Cert cert(X509_new(), X509_free);
  check(cert != nullptr, "allocation");
  // The version field counts from zero: 2 means X.509 version 3, which extensions require.
  check(X509_set_version(cert.get(), 2) == 1, "version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) == 1, "serial");
  // Valid from an hour ago until seven days ahead, in seconds from now, so a new certificate is
  // accepted at once even if clocks differ slightly.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "validity");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 86400) != nullptr, "validity");
  check(X509_set_pubkey(cert.get(), key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                   0) == 1,
        "name");
  // A self-signed certificate is its own issuer, so its subject name must be filled in before it
  // is copied as the issuer name.
  X509* signer = issuer ? issuer : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer");
  // The authority needs this identifier too: "keyid" below copies it from the issuer into the
  // server's certificate.
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (authority) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients compare the host in the URL with these names. https_url() uses the address, so the
    // IP entry is the one it relies on.
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Signing comes last because the signature covers every field and extension; a later change
  // would make it invalid. X509_sign returns the signature's size, or 0 on failure.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signature");
  return cert;
}

void write_pem(const std::filesystem::path& path, X509* cert) {
  FILE* file = std::fopen(path.c_str(), "wb");
  check(file != nullptr, "CA file");
  const bool written = PEM_write_X509(file, cert) == 1;
  // fclose comes first in the condition, so the file is closed even when writing failed, and an
  // error while flushing counts as a failure too.
  check(std::fclose(file) == 0 && written, "CA file");
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

// Names match in any letter case and the first match wins. A missing header and an empty one both
// give an empty string.
std::string ReceivedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(name)) return value;
  }
  return {};
}

FakeSite::FakeSite() {
  const Key ca_key = new_key();
  // The authority signs itself with serial 1; the server's certificate, from the same issuer,
  // takes serial 2, as serials must differ within one issuer.
  const Cert ca = new_certificate(ca_key.get(), "OLVA test CA", nullptr, ca_key.get(), 1, true);
  const Key server_key = new_key();
  const Cert server =
      new_certificate(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2, false);
  ca_file_ = folder_.path() / "ca.pem";
  write_pem(ca_file_, ca.get());

  http_ = std::make_unique<httplib::Server>();
  https_ = std::make_unique<httplib::SSLServer>(server.get(), server_key.get());
  check(https_->is_valid(), "TLS server");
  start(*http_, http_port_, http_thread_, "http");
  start(*https_, https_port_, https_thread_, "https");
}

FakeSite::~FakeSite() {
  {
    // Set under the lock so that a slow() answer cannot test the flag, miss the signal and then
    // sleep. Waking those answers before the joins keeps the destructor from waiting out their
    // pauses.
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  stopping_signal_.notify_all();
  http_->stop();
  https_->stop();
  http_thread_.join();
  https_thread_.join();
}

void FakeSite::start(httplib::Server& server, int& port, std::thread& thread,
                     const std::string& scheme) {
  // Holds its own copy of `scheme`, because the server keeps the route long after start() has
  // returned.
  auto route = [this, scheme](const httplib::Request& request, httplib::Response& response) {
    dispatch(scheme, request, response);
  };
  // One pattern matches every path, so the choice of handler is left to dispatch() and its table.
  // A method not registered here never gets there.
  server.Get(".*", route);
  server.Post(".*", route);
  server.Put(".*", route);
  server.Delete(".*", route);
  // Binding before the thread starts makes the port known, and a failure visible, in the
  // constructor's own thread.
  port = server.bind_to_any_port("127.0.0.1");
  check(port > 0, "bind");
  // The thread refers to the server, which must therefore outlive it; the destructor joins both
  // threads before the members are destroyed.
  thread = std::thread([&server] { server.listen_after_bind(); });
  // stop() does nothing to a server that is not listening yet, and the
  // destructor's join would then wait for ever: a site built and dropped
  // before its thread got going would hang the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server.is_running()) {
    check(std::chrono::steady_clock::now() < deadline, "listen");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string FakeSite::http_url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + std::string(path);
}

std::string FakeSite::https_url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(https_port_) + std::string(path);
}

void FakeSite::dispatch(const std::string& scheme, const httplib::Request& request,
                        httplib::Response& response) {
  // Copied out under the lock and run without it, so a handler may itself call handle() or
  // requests(), and a route replaced meanwhile does not disturb a running one.
  Handler handler;
  {
    std::lock_guard guard(lock_);
    // Recorded before the lookup, so requests answered with 404 are listed too. httplib keeps the
    // query out of request.path, so a route for "/a" also answers "/a?x=1".
    ReceivedRequest received{scheme, request.method, request.path, {}, request.body};
    for (const auto& [name, value] : request.headers) received.headers.emplace_back(name, value);
    requests_.push_back(std::move(received));
    const auto found = routes_.find({request.method, request.path});
    if (found != routes_.end()) handler = found->second;
  }
  if (!handler) {
    response.status = 404;
    response.set_content("not found", "text/plain");
    return;
  }
  handler(request, response);
}

// A second call for the same method and path replaces the first handler.
void FakeSite::handle(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard guard(lock_);
  routes_[{method, path}] = std::move(handler);
}

void FakeSite::serve(const std::string& path, std::string body, int status,
                     std::string content_type) {
  // The handler owns the body and content type, so the caller's strings need not last, and each
  // request gets the same answer again.
  handle("GET", path,
         [body = std::move(body), status, content_type = std::move(content_type)](
             const httplib::Request&, httplib::Response& response) {
           response.status = status;
           response.set_content(body, content_type.c_str());
         });
}

// The location is sent as given, and its target needs a route of its own if the client is to find
// anything there.
void FakeSite::redirect(const std::string& path, const std::string& location, int status) {
  handle("GET", path, [location, status](const httplib::Request&, httplib::Response& response) {
    response.status = status;
    response.set_header("Location", location);
  });
}

void FakeSite::slow(const std::string& path, std::string head, std::string tail,
                    std::chrono::milliseconds pause) {
  handle("GET", path,
         [this, head = std::move(head), tail = std::move(tail), pause](
             const httplib::Request&, httplib::Response& response) {
           // The full length is announced at once, and httplib calls the provider with the offset
           // reached so far. With a head of 3 bytes and a tail of 4, the call at offset 0 sends 3
           // and the call at 3 pauses, then sends 4. The provider runs after the handler has
           // returned, so it carries its own copies of both strings.
           response.set_content_provider(
               head.size() + tail.size(), "application/octet-stream",
               [this, head, tail, pause](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                 if (offset < head.size())
                   return sink.write(head.data() + offset, head.size() - offset);
                 {
                   std::unique_lock guard(lock_);
                   // Waiting releases lock_, so other requests are still served during the pause.
                   // The wait ends early only when the site is being destroyed, and the lock is
                   // dropped before the tail is written.
                   stopping_signal_.wait_for(guard, pause, [this] { return stopping_; });
                 }
                 const std::size_t at = offset - head.size();
                 return sink.write(tail.data() + at, tail.size() - at);
               });
         });
}

// Returns a copy made under the lock, since the server threads may add requests at the same time.
std::vector<ReceivedRequest> FakeSite::requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

}  // namespace olva::test
