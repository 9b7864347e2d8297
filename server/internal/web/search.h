#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errs/errs.h"
#include "server/internal/store/store.h"

// The search page's query language: "state:", "author:" and "stack:" terms
// and free words that the title must hold.
namespace qhd::web {

// The filter of a query: its terms (a repeated term's last value wins), and
// every other word, as typed, in its Words.
struct Query {
  store::ChangeFilter filter;
};

// The most free words a search takes, and the most bytes of each: a bound on
// the work of one search.
inline constexpr std::size_t kMaxWords = 8;
inline constexpr std::size_t kMaxWordBytes = 64;

// Splits `q` at white space into terms and words. A word with another
// prefix, or a term with an empty value, is a free word.
Query ParseQuery(std::string_view q);

// Why the store cannot be searched for `query`, or nothing when it can: it
// has too many free words or one too long (BadRequest).
std::optional<qh::Err> QueryRefusal(const Query& query);

}  // namespace qhd::web
