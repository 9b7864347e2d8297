#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "server/internal/clock/clock.h"

// Answers kept by what they were made from, so that a repeated read costs a
// look-up rather than the queries, the diff and the encoding again. An
// answer is made from the store as it stood at one generation (the store
// counts its committed writes) and is given out only while the store is
// still at that generation; one that also read something outside the store
// (a repository's base branch) carries an expiry as well. The least recently
// used answers go first once the cache holds more than its size.
namespace qhd::cache {

using Value = std::shared_ptr<const std::string>;

class Cache {
 public:
  explicit Cache(std::size_t maxBytes) : maxBytes_(maxBytes) {}
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The answer kept under `key` if it was made at `generation` and has not
  // expired at `now`; nothing otherwise.
  Value Find(const std::string& key, std::uint64_t generation, clock::Time now);

  // Keeps `value` under `key`, made at `generation`, until `expires` when given.
  void Keep(const std::string& key, std::uint64_t generation, Value value,
            std::optional<clock::Time> expires = std::nullopt);

  // The bytes of the answers held.
  std::size_t Bytes() const;

 private:
  struct Entry {
    std::string key;
    std::uint64_t generation;
    Value value;
    std::optional<clock::Time> expires;
  };
  using Order = std::list<Entry>;  // most recently used first

  void drop(Order::iterator it);

  const std::size_t maxBytes_;
  mutable std::mutex mu_;
  Order order_;
  std::unordered_map<std::string, Order::iterator> byKey_;
  std::size_t bytes_ = 0;
};

}  // namespace qhd::cache
