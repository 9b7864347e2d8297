#pragma once

#include <cstdio>

#include "server/cmd/qhd/flags.h"

// `qhd backup` and `qhd restore`: a copy of a data directory's database,
// taken while the service runs, and put back while it does not.
namespace qhd::cmd {

// Copies the database, or puts a copy in place; gives the exit status: 0
// after one line on `out` naming what was written, or 1 after one
// "qhd: ..." line on `err`.
int RunBackup(const BackupCommand& c, std::FILE* out, std::FILE* err);

}  // namespace qhd::cmd
