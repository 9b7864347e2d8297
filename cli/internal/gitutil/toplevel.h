#pragma once

#include <string>

#include "cli/internal/errs/errs.h"

namespace qh::gitutil {

// The absolute path of the top directory of the working tree that holds the
// current directory.
Result<std::string> TopLevel();

}  // namespace qh::gitutil
