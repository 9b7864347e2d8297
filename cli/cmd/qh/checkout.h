#pragma once

#include "cli/cmd/qh/main.h"

// `qh checkout`: another author's change written into a new local branch as an
// uncommitted snapshot of its head revision.
namespace qh {

void runCheckout(const Args& args);

}  // namespace qh
