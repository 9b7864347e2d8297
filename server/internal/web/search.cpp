/*
 * Turns the search box's text into a store filter in one pass, then checks its size separately.
 * ParseQuery cannot fail, so a caller runs QueryRefusal on its result before searching.
 */
#include "server/internal/web/search.h"

#include <algorithm>

#include "common/text/text.h"
#include "server/internal/fault/fault.h"

namespace qhd::web {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

Query ParseQuery(std::string_view q) {
  Query out;
  // These pointers reach into out, so it must stay in place until the loop ends.
  const std::pair<std::string_view, std::string*> terms[] = {
      {"state:", &out.filter.State},
      {"author:", &out.filter.Author},
      {"stack:", &out.filter.StackID},
  };
  std::size_t i = 0;
  while (i < q.size()) {
    while (i < q.size() && isSpace(q[i])) ++i;
    std::size_t start = i;
    while (i < q.size() && !isSpace(q[i])) ++i;
    std::string_view word = q.substr(start, i - start);
    // Happens only when white space ends the query.
    if (word.empty()) break;
    bool term = false;
    // "state:open fix author:al" sets State to "open" and Author to "al", and leaves "fix" in
    // Words.
    for (auto [prefix, field] : terms)
      if (word.size() > prefix.size() && qh::text::HasPrefixFold(word, prefix)) {
        *field = std::string(word.substr(prefix.size()));
        term = true;
      }
    if (!term) out.filter.Words.emplace_back(word);
  }
  return out;
}

std::optional<qh::Err> QueryRefusal(const Query& query) {
  const auto& words = query.filter.Words;
  if (words.size() > kMaxWords || std::any_of(words.begin(), words.end(), [](const std::string& w) {
        return w.size() > kMaxWordBytes;
      }))
    return fault::Makef(fault::Kind::BadRequest,
                        "A search takes at most {} words of at most {} bytes each.", kMaxWords,
                        kMaxWordBytes);
  return std::nullopt;
}

}  // namespace qhd::web
