#include "server/internal/web/search.h"

#include <algorithm>

#include "common/text/text.h"

namespace qhd::web {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

Query ParseQuery(std::string_view q) {
  Query out;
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
    if (word.empty()) break;
    bool term = false;
    for (auto [prefix, field] : terms)
      if (word.size() > prefix.size() && qh::text::HasPrefixFold(word, prefix)) {
        *field = std::string(word.substr(prefix.size()));
        term = true;
      }
    if (!term) out.words.emplace_back(word);
  }
  return out;
}

bool TitleMatches(std::string_view title, const std::vector<std::string>& words) {
  auto same = [](char a, char b) { return lower(a) == lower(b); };
  return std::all_of(words.begin(), words.end(), [&](const std::string& w) {
    return std::search(title.begin(), title.end(), w.begin(), w.end(), same) != title.end();
  });
}

}  // namespace qhd::web
