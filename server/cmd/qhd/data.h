#pragma once

#include <memory>
#include <string>

#include "common/errs/errs.h"
#include "common/fsys/fsys.h"
#include "server/internal/store/store.h"

// The data directory that the service and the account commands share.
namespace qhd::cmd {

// The database file under `dataDir`, or under DefaultDataDir() when it is empty.
qh::Result<std::string> DatabasePath(const std::string& dataDir);

// Marks the data directory `dataDir` (DefaultDataDir() when empty) as in
// use, made when missing, for as long as the descriptor given back is open:
// a serving qhd holds it shared, so that several may serve one directory; a
// restore holds it alone. Refused at once when the other kind holds it.
qh::Result<qh::fsys::Fd> HoldDataDir(const std::string& dataDir, bool alone);

// Opens the store of `dataDir` (in memory for `memory`), making the directory
// (0700) and the database when missing; `created` becomes the database's path
// when it was made now. A `database` connection string opens that PostgreSQL
// database instead, with `connections` connections.
qh::Result<std::unique_ptr<store::Store>> OpenStore(const std::string& dataDir, bool memory,
                                                    std::string& created,
                                                    const std::string& database = "",
                                                    int connections = 1);

}  // namespace qhd::cmd
