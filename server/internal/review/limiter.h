#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "server/internal/clock/clock.h"

// How often one client address may do what anyone may do without signing in.
namespace qhd::review {

// Counts requests per client address in fixed windows: each address's window
// starts with its first request and admits `perWindow` requests until it
// ends. It lives in the process's memory, so each qhd process counts alone,
// and it keeps at most `maxAddresses` addresses: when full, windows that have
// ended go first, then the oldest ones, so it never grows without bound.
class Limiter {
 public:
  struct Options {
    int perWindow = 30;
    std::chrono::seconds window{60};
    std::size_t maxAddresses = 10000;
  };

  Limiter() : Limiter(Options{}) {}
  explicit Limiter(Options o) : o_(o) {}
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Counts one request from `address` at `now`: 0 when it may go on, else
  // the whole seconds (at least 1) until its window ends and it may again.
  std::int64_t Take(std::string_view address, clock::Time now);
  // What Take would answer, without counting.
  std::int64_t Wait(std::string_view address, clock::Time now) const;

  // How many addresses it keeps now.
  std::size_t Tracked() const;

 private:
  struct Window {
    clock::Time start;
    int count = 0;
  };
  void makeRoom(clock::Time now);

  const Options o_;
  mutable std::mutex mu_;
  std::map<std::string, Window, std::less<>> windows_;
};

}  // namespace qhd::review
