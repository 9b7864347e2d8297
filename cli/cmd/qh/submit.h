#pragma once

#include <vector>

#include "cli/cmd/qh/main.h"
#include "cli/internal/api/calls.h"
#include "cli/internal/gitutil/git.h"
#include "common/errs/errs.h"

namespace qh {

// qh submit [--dry-run | -n]: creates a change for every commit without a
// Change-Id: trailer, writes the trailers, and pushes every commit's files as
// a revision of its change.
void runSubmit(const Args& args);

}  // namespace qh
