#include "server/internal/cache/cache.h"

namespace qhd::cache {
namespace {

// What an entry costs besides its answer: the key twice, and the bookkeeping.
std::size_t cost(const std::string& key, const Value& value) {
  return 2 * key.size() + value->size() + 128;
}

}  // namespace

Value Cache::Find(const std::string& key, std::uint64_t generation, clock::Time now) {
  std::lock_guard lock(mu_);
  auto found = byKey_.find(key);
  if (found == byKey_.end()) return nullptr;
  auto it = found->second;
  const std::optional<clock::Time>& expires = it->expires;
  if (it->generation != generation || (expires && now >= *expires)) {
    drop(it);
    return nullptr;
  }
  order_.splice(order_.begin(), order_, it);
  return it->value;
}

void Cache::Keep(const std::string& key, std::uint64_t generation, Value value,
                 std::optional<clock::Time> expires) {
  if (!value || cost(key, value) > maxBytes_) return;
  std::lock_guard lock(mu_);
  if (auto found = byKey_.find(key); found != byKey_.end()) {
    // A request that read an older generation must not replace a newer answer.
    if (found->second->generation > generation) return;
    drop(found->second);
  }
  bytes_ += cost(key, value);
  order_.push_front({key, generation, std::move(value), expires});
  byKey_.emplace(key, order_.begin());
  while (bytes_ > maxBytes_) drop(std::prev(order_.end()));
}

std::size_t Cache::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

void Cache::drop(Order::iterator it) {
  bytes_ -= cost(it->key, it->value);
  byKey_.erase(it->key);
  order_.erase(it);
}

}  // namespace qhd::cache
