// A web site for tests: one HTTP and one HTTPS server on 127.0.0.1, both
// answering from the same routes. The HTTPS certificate is signed by a CA
// made for this site alone; ca_file() holds it, for SSL_CERT_FILE. Routes
// may be added while the servers run; every request is recorded.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_folder.h"

namespace olva::test {

struct ReceivedRequest {
  std::string scheme;  // "http" or "https"
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name, compared without regard to case; "" when absent.
  std::string header(std::string_view name) const;
};

class FakeSite {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeSite();
  ~FakeSite();
  FakeSite(const FakeSite&) = delete;
  FakeSite& operator=(const FakeSite&) = delete;

  std::string http_url(std::string_view path = "") const;
  std::string https_url(std::string_view path = "") const;
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // Answers `method` requests for exactly `path` (no query) on both servers;
  // a later registration replaces an earlier one. Unknown paths get 404.
  void handle(const std::string& method, const std::string& path, Handler handler);
  // GET `path` answers `status` with these bytes.
  void serve(const std::string& path, std::string body, int status = 200,
             std::string content_type = "application/octet-stream");
  void redirect(const std::string& path, const std::string& location, int status = 302);
  // GET `path` sends `head` at once, then nothing for `pause` (or until the
  // site stops), then `tail`.
  void slow(const std::string& path, std::string head, std::string tail,
            std::chrono::milliseconds pause);

  std::vector<ReceivedRequest> requests() const;

 private:
  void dispatch(const std::string& scheme, const httplib::Request& request,
                httplib::Response& response);
  void start(httplib::Server& server, int& port, std::thread& thread, const std::string& scheme);

  TempFolder folder_;
  std::filesystem::path ca_file_;
  std::unique_ptr<httplib::Server> http_;
  std::unique_ptr<httplib::SSLServer> https_;
  int http_port_ = 0;
  int https_port_ = 0;
  std::thread http_thread_;
  std::thread https_thread_;

  mutable std::mutex lock_;
  std::condition_variable stopping_signal_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<ReceivedRequest> requests_;
};

}  // namespace olva::test
