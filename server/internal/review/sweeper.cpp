/*
 * Drives Sweep from a background thread: construction starts run, which alternates an
 * interruptible wait with one sweep, and destruction stops and joins it.
 */
#include "server/internal/review/sweeper.h"

#include <utility>

#include "server/internal/review/operations.h"

namespace qhd::review {

Sweeper::Sweeper(const Service& s, std::function<void(const qh::Err&)> failed,
                 std::chrono::milliseconds every)
    : s_(s),
      failed_(std::move(failed)),
      every_(every),
      thread_([this](const std::stop_token& stop) { run(stop); }) {}

Sweeper::~Sweeper() {
  thread_.request_stop();  // wakes the wait below
  thread_.join();
}

void Sweeper::run(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Nothing wakes it early but a stop.
    wake_.wait_for(lock, stop, every_, [] { return false; });
    if (stop.stop_requested()) return;
    // The sweep and the failure callback run unlocked; the mutex serves only the wait.
    lock.unlock();
    if (auto ok = Sweep(s_); !ok && failed_) failed_(ok.error());
    lock.lock();
  }
}

}  // namespace qhd::review
