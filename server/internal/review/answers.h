#pragma once

#include <cstdint>
#include <string>

#include "server/internal/cache/cache.h"
#include "server/internal/review/review.h"

// Answers kept for repeated reads (the change view, the change page): an
// answer is kept under a key that names everything the request chose (the
// call, the change, the scope, the viewer where the answer depends on who
// asks) and given out again while the store's generation is the one it was
// made at. One that read a repository's base branch, which changes outside
// the store, is kept only for a moment.
namespace qhd::review {

// A look-up: the key, the generation read before anything else was, and
// the kept answer when there is one.
struct Slot {
  std::string key;
  std::uint64_t generation = 0;
  cache::Value found;
};

// Looks for the answer under `key`; read the slot's generation before the
// store, so that an answer kept under it is never newer than the data.
Slot LookUp(const Service& s, std::string key);

// Keeps `answer` in `slot`; `readRepository` when it holds content from
// outside the store, `showsAge` when it says how long ago something was.
void Keep(const Service& s, const Slot& slot, std::string answer, bool readRepository,
          bool showsAge = false);

}  // namespace qhd::review
