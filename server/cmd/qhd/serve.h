#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "server/cmd/qhd/flags.h"

// Running the service: the store, the routes and the HTTP server, until a
// signal to stop.
namespace qhd::cmd {

// Serves until SIGINT or SIGTERM: opens the database, listens, prints
// "qhd listening on URL" on `out` once ready, logs each request on `err`.
// In-flight requests finish and the database is closed before it returns
// the exit status (1 when it could not start).
int Serve(const Options& o, std::FILE* out, std::FILE* err);

// The whole program: flags, then Serve or an account command.
int Main(const std::vector<std::string>& args);

}  // namespace qhd::cmd
