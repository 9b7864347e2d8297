#pragma once

// libgit2 for the modules that read through it (repos, diff), set up once.
namespace qhd::gitlib {

// Initialises libgit2 on the first call, for the life of the process, and
// gives libgit2's result (negative on failure) to every call. Every libgit2
// call fails until this ran.
int Init();

}  // namespace qhd::gitlib
