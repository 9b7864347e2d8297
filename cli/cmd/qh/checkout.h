#pragma once

#include <string>
#include <string_view>

#include "cli/cmd/qh/main.h"
#include "cli/internal/errs/errs.h"

// `qh checkout`: another author's change written into a new local branch as an
// uncommitted snapshot of its head revision.
namespace qh {

void runCheckout(const Args& args);

// Internal to checkout; declared here for its tests.

// The message that refuses `path`, a repository path, beneath the directory
// `top`: an absolute path, one that climbs out with "..", one with a ".git"
// element in any letter case, or one any existing component of which (the file
// itself included) is a symbolic link. Empty when the path may be written.
std::string refusal(const std::string& top, std::string_view path);

// Writes `content` to `path` beneath the open directory `topFd`, making missing
// directories with mode 0755 and a new file with mode 0644, and never following
// a symbolic link on the way, so one slipped in after `refusal` cannot redirect
// the write. Fails with "could not create the directory for PATH: ..." or
// "could not write PATH: ...".
Status writeBeneath(int topFd, std::string_view path, std::string_view content);

}  // namespace qh
