#pragma once

#include "cli/cmd/qh/main.h"

// `qh stack land`: pushes the stack's changes that may land onto the base
// branch of origin and records them on the service as landed.
namespace qh {

// Lands the changes of the linked stack from the bottom up to the change the
// first word names, else as high as every change may land; with --dry-run
// or -n only says, for each change, whether it may land and why not.
void stackLand(const Args& args);

}  // namespace qh
