#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

// The command line's words after the command, read the one way every command
// reads them: flags take the next word as their value (separate form only),
// the scan moves one word at a time so a value is itself looked at as a flag,
// the last occurrence wins, and a flag in last place without a value is ignored.
namespace qh {

using Args = std::vector<std::string>;

// Fills flag values from `args`, looking at every word from index `first` on.
void scanFlags(const Args& args, size_t first,
               const std::map<std::string_view, std::string*>& flags);

// Every value of the flag `name` from index `first` on, in order: a flag
// that may be given more than once. Read by the same rules as `scanFlags`.
std::vector<std::string> flagValues(const Args& args, size_t first, std::string_view name);

// Whether the switch `word` stands anywhere from index `first` on.
bool hasSwitch(const Args& args, size_t first, std::string_view word);

}  // namespace qh
