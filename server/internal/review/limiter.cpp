/*
 * Admits requests by counting them per address in a map guarded by one mutex. Take opens or
 * restarts an address's window and spends one count from it, while Wait answers from the same map
 * without changing it. The time is passed in, so the caller chooses the clock.
 */
#include "server/internal/review/limiter.h"

#include <algorithm>

namespace qhd::review {

std::int64_t Limiter::Take(std::string_view address, clock::Time now) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(address);
  // A window that ends exactly now is over: started at second 0 with a length of 60, it restarts
  // at second 60.
  if (it != windows_.end() && now >= it->second.start + o_.window) {
    it->second = Window{now, 0};
  } else if (it == windows_.end()) {
    if (windows_.size() >= o_.maxAddresses) makeRoom(now);
    it = windows_.emplace(std::string(address), Window{now, 0}).first;
  }
  Window& w = it->second;
  if (w.count < o_.perWindow) {
    ++w.count;
    return 0;
  }
  // Rounded up, so that a client that waits as told is admitted.
  const auto left = w.start + o_.window - now;
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
  return std::max<std::int64_t>(seconds, 1);
}

std::int64_t Limiter::Wait(std::string_view address, clock::Time now) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(address);
  if (it == windows_.end() || now >= it->second.start + o_.window ||
      it->second.count < o_.perWindow)
    return 0;
  const auto left = it->second.start + o_.window - now;
  return std::max<std::int64_t>(std::chrono::ceil<std::chrono::seconds>(left).count(), 1);
}

std::size_t Limiter::Tracked() const {
  std::lock_guard lock(mu_);
  return windows_.size();
}

// Take calls this with mu_ held, so it must not lock it again: std::mutex is not recursive.
void Limiter::makeRoom(clock::Time now) {
  std::erase_if(windows_, [&](const auto& e) { return now >= e.second.start + o_.window; });
  if (windows_.size() < o_.maxAddresses) return;
  // Every window is live: the oldest gives way, which only forgives its address.
  auto oldest = std::min_element(
      windows_.begin(), windows_.end(),
      [](const auto& a, const auto& b) { return a.second.start < b.second.start; });
  windows_.erase(oldest);
}

}  // namespace qhd::review
