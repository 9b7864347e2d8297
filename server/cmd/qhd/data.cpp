/*
 * Turns a data directory setting into a database path, a held lock or an open store. An empty
 * setting resolves to the default directory in each function, so all of them agree on where things
 * live. The lock sits on qhd.lock beside the database and lasts as long as the descriptor the
 * caller keeps. OpenStore does not take that lock, so a caller that needs it holds it separately.
 */
#include "server/cmd/qhd/data.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>

#include "common/fsys/fsys.h"
#include "server/cmd/qhd/flags.h"

namespace qhd::cmd {
namespace {

qh::Result<std::string> directory(const std::string& dataDir) {
  if (!dataDir.empty()) return dataDir;
  return DefaultDataDir();
}

}  // namespace

qh::Result<std::string> DatabasePath(const std::string& dataDir) {
  auto dir = directory(dataDir);
  if (!dir) return qh::Unexpected(dir.error());
  return qh::fsys::Join(*dir, "qhd.db");
}

qh::Result<qh::fsys::Fd> HoldDataDir(const std::string& dataDir, bool alone) {
  auto dir = directory(dataDir);
  if (!dir) return qh::Unexpected(dir.error());
  if (auto ok = qh::fsys::MakeDirs(*dir, 0700); !ok)
    return qh::Unexpected(
        qh::Errorf("could not make the data directory {}: {}", *dir, ok.error().message));
  const std::string path = qh::fsys::Join(*dir, "qhd.lock");
  qh::fsys::Fd f(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!f.ok()) return qh::Unexpected(qh::Errorf("open {}: {}", path, std::strerror(errno)));
  // LOCK_NB turns a conflict into EWOULDBLOCK at once instead of a wait, and another errno is
  // reported as a failed lock.
  if (::flock(f.get(), (alone ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK)
      return qh::Unexpected(qh::Errorf("lock {}: {}", path, std::strerror(errno)));
    return qh::Unexpected(alone ? qh::Errorf("qhd is serving {}: stop it first", *dir)
                                : qh::Errorf("a restore is under way in {}", *dir));
  }
  return f;
}

qh::Result<std::unique_ptr<store::Store>> OpenStore(const std::string& dataDir, bool memory,
                                                    std::string& created,
                                                    const std::string& database, int connections) {
  // A connection string wins over `memory` and `dataDir`: no directory is made and `created` keeps
  // the caller's value.
  if (!database.empty()) return store::OpenPostgres({database, connections});
  store::SQLiteOptions so;
  so.memory = memory;
  if (!memory) {
    auto dir = directory(dataDir);
    if (!dir) return qh::Unexpected(dir.error());
    if (auto ok = qh::fsys::MakeDirs(*dir, 0700); !ok)
      return qh::Unexpected(
          qh::Errorf("could not make the data directory {}: {}", *dir, ok.error().message));
    // The existence check below must run before OpenSQLite, which makes a missing file.
    so.path = qh::fsys::Join(*dir, "qhd.db");
    // A database deleted behind the service's back is noticed.
    if (!qh::fsys::Exists(so.path)) created = so.path;
  }
  return store::OpenSQLite(so);
}

}  // namespace qhd::cmd
