#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/proc/proc.h"
#include "common/errs/errs.h"
#include "common/text/text.h"

// The git runner, shared by the operations of this module only.
namespace qh::gitutil {

// Runs git with `args`. Gives standard output less every trailing line feed,
// or the error "git ARGS: STDERR" (standard error trimmed, or the failure
// text such as "exit status 1" when git printed nothing there).
Result<std::string> run(const std::vector<std::string>& args);

// Runs git with `args` and `options` (standard input, added environment) and
// gives the raw outcome, for callers that word their own errors.
proc::Output runWith(const std::vector<std::string>& args, const proc::Options& options);

}  // namespace qh::gitutil
