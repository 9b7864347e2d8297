#pragma once

#include "cli/cmd/qh/main.h"

namespace qh {

// qh sync [--no-fetch]: fetches, rebases the branch onto the stack's base, and
// submits the result.
void runSync(const Args& args);

}  // namespace qh
