/*
 * Asks git itself for the top directory, returning run's result unchanged.
 */
#include "cli/internal/gitutil/toplevel.h"

#include "cli/internal/gitutil/run.h"

namespace qh::gitutil {

Result<std::string> TopLevel() { return run({"rev-parse", "--show-toplevel"}); }

}  // namespace qh::gitutil
