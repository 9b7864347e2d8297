#pragma once

#include <atomic>
#include <string>
#include <thread>

// A listener on 127.0.0.1 that answers every connection with the same bytes,
// written as they are, and then closes it: for answers no HTTP server library
// would send, such as one cut off inside its headers.
namespace qh::testutil {

class RawService {
 public:
  explicit RawService(std::string reply);
  ~RawService();
  RawService(const RawService&) = delete;
  RawService& operator=(const RawService&) = delete;

  // "http://127.0.0.1:<port>".
  std::string url() const;
  // How many connections have been answered.
  int served() const { return served_; }

 private:
  void serve();

  std::string reply_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> served_{0};
  std::thread thread_;
};

}  // namespace qh::testutil
