/*
 * Looks up flags and switches in a command's words by linear scans that start at the caller's
 * index and treat every word on its own.
 */
#include "cli/cmd/qh/args.h"

#include <algorithm>

namespace qh {

void scanFlags(const Args& args, size_t first,
               const std::map<std::string_view, std::string*>& flags) {
  for (size_t i = first; i + 1 < args.size(); ++i) {
    if (auto it = flags.find(args[i]); it != flags.end()) *it->second = args[i + 1];
  }
}

std::vector<std::string> flagValues(const Args& args, size_t first, std::string_view name) {
  std::vector<std::string> values;
  for (size_t i = first; i + 1 < args.size(); ++i)
    if (args[i] == name) values.push_back(args[i + 1]);
  return values;
}

bool hasSwitch(const Args& args, size_t first, std::string_view word) {
  // Checked first because moving an iterator beyond end() is undefined: one word with `first` 5
  // gives false here.
  return first < args.size() &&
         std::find(args.begin() + long(first), args.end(), word) != args.end();
}

}  // namespace qh
