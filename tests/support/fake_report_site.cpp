/*
 * Answers loopback connections with fixed bytes from one background thread. The constructor
 * listens before it starts that thread, so url() is usable at once. Each request is stored under
 * lock_ before its answer goes out, so a client that has its answer will find its request in
 * requests().
 */
#include "support/fake_report_site.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace olva::test {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The Content-Length of a request head; 0 when it has none.
std::size_t content_length(std::string_view head) {
  // The leading line break keeps "X-Content-Length:" from matching. strtoull skips the space and
  // stops at the line's end: "content-length: 12" gives 12.
  const std::string text = lower(head);
  const std::size_t at = text.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return static_cast<std::size_t>(std::strtoull(
      text.c_str() + at + std::string_view("\r\ncontent-length:").size(), nullptr, 10));
}

}  // namespace

std::string http_answer(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

RawSite::RawSite(std::string answer) : answer_(std::move(answer)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0) throw std::runtime_error("raw site: socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname reads back.
  address.sin_port = 0;
  socklen_t size = sizeof address;
  // A throwing constructor runs no destructor, so the socket is closed here.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 8) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(listener_);
    throw std::runtime_error("raw site: bind");
  }
  port_ = ntohs(address.sin_port);
  // Started in the body because lock_ and requests_ are declared after thread_ and must exist
  // before serve() uses them.
  thread_ = std::thread([this] { serve(); });
}

RawSite::~RawSite() {
  // serve() sees the flag within 50 ms when idle; the listener is closed after the join, so it is
  // never polled once closed.
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

std::string RawSite::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> RawSite::requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

void RawSite::serve() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int connection = ::accept(listener_, nullptr, nullptr);
    if (connection < 0) continue;
    answer(connection);
    ::close(connection);
  }
}

void RawSite::answer(int connection) {
  // A client that stalls for five seconds ends the reading; what arrived is still stored and
  // answered.
  timeval limit{5, 0};
  ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string received;
  char buffer[65536];
  std::size_t wanted = std::string::npos;  // total bytes, once the head is complete
  while (wanted == std::string::npos || received.size() < wanted) {
    const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
    const std::size_t head_end = received.find("\r\n\r\n");
    if (wanted == std::string::npos && head_end != std::string::npos) {
      // For "POST / HTTP/1.1" and "Content-Length: 5" the head ends at 34, so 34 + 4 + 5 = 43
      // bytes are wanted.
      wanted = head_end + 4 + content_length(std::string_view(received).substr(0, head_end + 2));
    }
  }
  {
    std::lock_guard guard(lock_);
    requests_.push_back(received);
  }
  std::string_view rest = answer_;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE that would end the
    // test program.
    const ssize_t sent = ::send(connection, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
  ::shutdown(connection, SHUT_WR);
}

}  // namespace olva::test
