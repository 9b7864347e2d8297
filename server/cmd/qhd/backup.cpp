/*
 * Copies a data directory's SQLite database to a file, or puts such a copy back. A restore copies
 * to a side file first, then removes the old journal files and finally renames the copy over the
 * database, so a failed copy leaves the current database as it was.
 */
#include "server/cmd/qhd/backup.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fsys/fsys.h"
#include "server/cmd/qhd/data.h"
#include "server/internal/store/store.h"

namespace qhd::cmd {

int RunBackup(const BackupCommand& c, std::FILE* out, std::FILE* err) {
  auto fail = [err](const std::string& message) {
    fmt::print(err, "qhd: {}\n", message);
    return 1;
  };
  if (!c.database.empty())
    return fail(
        "qhd backup and qhd restore copy a data directory's database: back PostgreSQL up with "
        "pg_dump and restore it with pg_restore");
  auto path = DatabasePath(c.dataDir);
  if (!path) return fail(path.error().message);
  if (!c.restore) {
    if (!qh::fsys::Exists(*path)) return fail(fmt::format("there is no database at {}", *path));
    if (auto ok = store::CopySQLite(*path, c.file); !ok) return fail(ok.error().message);
    fmt::print(out, "copied {} to {}\n", *path, c.file);
    return 0;
  }
  // Held until the copy is in place, so that no qhd starts on the directory meanwhile.
  auto held = HoldDataDir(c.dataDir, true);
  if (!held) return fail(held.error().message);
  // Lying beside the database keeps it on the same file system, which rename needs to replace the
  // target in one step.
  const std::string incoming = *path + ".restoring";
  if (auto ok = store::CopySQLite(c.file, incoming); !ok) return fail(ok.error().message);
  // The journal of the database being replaced would be read into the copy.
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string journal = *path + suffix;
    // A missing journal is fine, as a database may have none.
    if (::unlink(journal.c_str()) != 0 && errno != ENOENT) {
      ::unlink(incoming.c_str());
      return fail(fmt::format("could not remove {}: {}", journal, std::strerror(errno)));
    }
  }
  if (::rename(incoming.c_str(), path->c_str()) != 0) {
    // Saved first, because the unlink that follows can overwrite errno.
    const std::string why = std::strerror(errno);
    ::unlink(incoming.c_str());
    return fail(fmt::format("could not put the copy in place at {}: {}", *path, why));
  }
  fmt::print(out, "restored {} from {}\n", *path, c.file);
  return 0;
}

}  // namespace qhd::cmd
