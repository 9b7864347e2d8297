#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/cmd/qh/args.h"
#include "common/errs/errs.h"

namespace qh {

using Handler = std::function<void(const Args&)>;

// One row of the command table; a row without a handler is listed in the help
// screen but cannot be run.
struct Command {
  std::string name;
  std::string summary;
  Handler handler;
};

// The whole program: dispatches `args` (the words after the program name).
// Returns the exit status when the command returns; fatal errors exit directly.
int Main(const Args& args);

// Runs the handler that `args[0]` names in `table`, with the remaining words;
// ends the run with `usage` when there is no word, or the word is unknown.
void subcommand(const Args& args, const std::map<std::string, Handler>& table,
                std::string_view usage);

// "1 file", "0 files", "-1 files".
std::string plural(std::int64_t n, std::string_view word);

// `s` cut to `limit` bytes, the last three being "..." when cut and `limit`
// is more than 3; never longer than `limit`.
std::string truncate(std::string_view s, size_t limit);

// The words after the command or sub-command word.
Args rest(const Args& args);

void runVersion(const Args& args);

// Ends the run with the error's text, control characters made visible and any
// further lines indented (the text may hold the service's or git's own words),
// after `context` and ": " when a context is given; the context is printed as it is.
[[noreturn]] void failWith(const Err& e, std::string_view context = "");

// The value of `r`, or the end of the run through failWith.
template <class T>
T must(Result<T> r, std::string_view context = "") {
  if (!r) failWith(r.error(), context);
  return std::move(*r);
}
inline void must(const Status& s, std::string_view context = "") {
  if (!s) failWith(s.error(), context);
}

// Ends the run unless git is on the search path and this is a repository.
void requireGit();

}  // namespace qh
