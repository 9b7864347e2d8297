#pragma once

#include <atomic>
#include <string>

namespace qhd::testutil {

// Where the tests expect Debian's PostgreSQL server (scripts/deps installs it).
inline constexpr char kPostgresBin[] = "/usr/lib/postgresql/15/bin";

// A throwaway PostgreSQL cluster: its own directory under /tmp, a Unix
// socket there and no TCP at all, no fsync, trust for its one user; nothing
// of the system's cluster is read or written. Made from a copy of a cluster
// that initdb made once per build (the first test program that wanted one
// made it), so a test program pays only for the start. Run as the user
// `postgres` when the tests run as root, since the server refuses root.
// Construction returns once it takes connections, throwing with its log
// otherwise; it is stopped and removed when it goes away.
class Postgres {
 public:
  Postgres();
  ~Postgres();
  Postgres(const Postgres&) = delete;
  Postgres& operator=(const Postgres&) = delete;

  // The cluster of this test program, started at its first use and stopped
  // as the program ends.
  static Postgres& Shared();

  // A new empty database of its own (each call another name); gives its
  // connection string, and its name in `name` when given.
  std::string NewDatabase(std::string* name = nullptr);
  // The connection string of the database `name`.
  std::string conninfo(const std::string& name) const;
  // Runs `sql` as the cluster's user on the database `database`; gives
  // psql's output (unaligned, tuples only), and throws when it fails.
  std::string Psql(const std::string& sql, const std::string& database = "postgres") const;

 private:
  std::string dir_;
  std::atomic<int> databases_ = 0;
};

}  // namespace qhd::testutil
