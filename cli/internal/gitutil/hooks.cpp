/*
 * Passes git's answer through, and words a failure as run() does.
 */
#include "cli/internal/gitutil/hooks.h"

#include "cli/internal/gitutil/run.h"

namespace qh::gitutil {

Result<std::string> HooksDir() { return run({"rev-parse", "--git-path", "hooks"}); }

}  // namespace qh::gitutil
