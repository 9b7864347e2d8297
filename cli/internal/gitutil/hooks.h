#pragma once

#include <string>

#include "cli/internal/errs/errs.h"

namespace qh::gitutil {

// The directory git runs hooks from, as `rev-parse --git-path hooks` names it:
// relative to the current directory unless absolute, and honouring
// core.hooksPath. ".git/hooks" at the top of an ordinary working tree.
Result<std::string> HooksDir();

}  // namespace qh::gitutil
