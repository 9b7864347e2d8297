/*
 * Answers each connection on a loopback port with fixed bytes, from one thread that handles
 * connections one after another. The constructor binds and listens before starting the thread, so
 * clients can connect as soon as it returns. The destructor raises a flag that the thread polls,
 * then joins it before closing the listener.
 */
#include "cli/testutil/raw_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace qh::testutil {

RawService::RawService(std::string reply) : reply_(std::move(reply)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is left 0 for bind, so the system picks one, and getsockname reads it back.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("raw service: cannot listen");
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

RawService::~RawService() {
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

std::string RawService::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void RawService::serve() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // The 50 ms limit is what lets the loop notice stopping_ when nobody connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // Read the request's headers (the tests send no body), then answer.
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd c{conn, POLLIN, 0};
      // A client silent for 2 seconds is answered anyway.
      if (::poll(&c, 1, 2000) <= 0) break;
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, size_t(n));
    }
    for (size_t sent = 0; sent < reply_.size();) {
      ssize_t n = ::send(conn, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += size_t(n);
    }
    // Counted before the close, which is what the client waits for.
    ++served_;
    ::close(conn);
  }
}

}  // namespace qh::testutil
