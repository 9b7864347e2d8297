#include "server/internal/review/answers.h"

#include <chrono>

namespace qhd::review {
namespace {

// How long an answer holding a repository's content is kept: a branch moved
// in the repository shows after at most this long.
constexpr auto kRepositoryAnswerLife = std::chrono::seconds(2);
// How long an answer that words ages is kept: they are worded to the minute.
constexpr auto kAgeAnswerLife = std::chrono::seconds(30);

}  // namespace

Slot LookUp(const Service& s, std::string key) {
  Slot slot{std::move(key), s.store.Generation(), nullptr};
  // Expiry is real time: what it waits for happens outside the service.
  slot.found = s.answers->Find(slot.key, slot.generation, std::chrono::system_clock::now());
  return slot;
}

void Keep(const Service& s, const Slot& slot, std::string answer, bool readRepository,
          bool showsAge) {
  std::optional<clock::Time> expires;
  const auto now = std::chrono::system_clock::now();
  if (showsAge) expires = now + kAgeAnswerLife;
  if (readRepository) expires = now + kRepositoryAnswerLife;
  s.answers->Keep(slot.key, slot.generation, std::make_shared<const std::string>(std::move(answer)),
                  expires);
}

}  // namespace qhd::review
