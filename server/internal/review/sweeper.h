#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "common/errs/errs.h"
#include "server/internal/review/review.h"

// The background sweep of expired device codes and browser sessions.
namespace qhd::review {

// Runs Sweep (operations.h) every `every` on a thread of its own, from one
// interval after it is made until it is destroyed, which stops the thread at
// once and waits for a sweep under way. `failed` hears of each sweep that
// failed; the next one tries again.
class Sweeper {
 public:
  static constexpr std::chrono::seconds kEvery{60};

  Sweeper(const Service& s, std::function<void(const qh::Err&)> failed,
          std::chrono::milliseconds every = kEvery);
  ~Sweeper();
  Sweeper(const Sweeper&) = delete;
  Sweeper& operator=(const Sweeper&) = delete;

 private:
  void run(const std::stop_token& stop);

  const Service& s_;
  std::function<void(const qh::Err&)> failed_;
  std::chrono::milliseconds every_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: it starts once the members above exist
};

}  // namespace qhd::review
