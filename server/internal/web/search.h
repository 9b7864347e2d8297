#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/internal/store/store.h"

// The search page's query language: "state:", "author:" and "stack:" terms
// and free words that the title must hold.
namespace qhd::web {

struct Query {
  store::ChangeFilter filter;      // from the terms; a repeated term's last value wins
  std::vector<std::string> words;  // every other word, as typed
};

// Splits `q` at white space into terms and words. A word with another
// prefix, or a term with an empty value, is a free word.
Query ParseQuery(std::string_view q);

// Whether `title` holds every word, ignoring ASCII letter case.
bool TitleMatches(std::string_view title, const std::vector<std::string>& words);

}  // namespace qhd::web
