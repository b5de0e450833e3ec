// A bare HTTP server on 127.0.0.1 for the report upload: it keeps every
// request exactly as it came over the wire (request line, headers, body),
// which the fake site cannot do for multipart bodies since its server parses
// them into parts, and answers each with the same raw bytes, which may be
// anything, broken HTTP included. One connection at a time; each is closed
// after the answer.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace olva::test {

class RawSite {
 public:
  explicit RawSite(std::string answer);
  ~RawSite();
  RawSite(const RawSite&) = delete;
  RawSite& operator=(const RawSite&) = delete;

  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "") const;
  // Every request received so far, head and body, byte for byte.
  std::vector<std::string> requests() const;

 private:
  void serve();
  void answer(int connection);

  std::string answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
  mutable std::mutex lock_;
  std::vector<std::string> requests_;
};

// An HTTP answer with this status line tail ("201 Created"), a JSON content
// type, the body's length and "Connection: close".
std::string http_answer(std::string_view status, std::string_view body);

}  // namespace olva::test
