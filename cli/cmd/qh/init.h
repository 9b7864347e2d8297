#pragma once

#include "cli/cmd/qh/main.h"

namespace qh {

// qh init: installs the commit-msg hook that gives every new commit a
// Change-Id: trailer, in the directory git runs hooks from.
void runInit(const Args& args);

}  // namespace qh
