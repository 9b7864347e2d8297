#include "server/internal/store/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/text/text.h"
#include "server/internal/fault/fault.h"
#include "server/internal/store/schema.h"

namespace qhd::store {
namespace sqlite {

qh::Err DatabaseError(const std::exception& e) {
  // A full disk is the operator's to mend, not a fault in the request or the
  // service; the transaction was rolled back and reads still work.
  if (const auto* db = dynamic_cast<const SQLite::Exception*>(&e);
      db && (db->getErrorCode() & 0xff) == SQLITE_FULL)
    return fault::Make(fault::Kind::DiskFull, "the service's disk is full");
  return qh::Errorf("database: {}", e.what());
}

}  // namespace sqlite

namespace {

using qh::Result;
using qh::Status;
using sqlite::Guard;

constexpr int kBusyTimeoutMs = 5000;

// One connection, used by one transaction at a time: an in-memory database
// exists only on its connection, and SQLite writes one transaction at a time anyway.
class SQLiteStore final : public Store {
 public:
  explicit SQLiteStore(const SQLiteOptions& o)
      : db_(o.memory ? ":memory:" : o.path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
            kBusyTimeoutMs),
        statements_(db_) {
    db_.exec("PRAGMA foreign_keys = ON");
    // WAL keeps readers off the writer's back; with synchronous NORMAL a
    // committed transaction survives the process being killed.
    db_.exec("PRAGMA journal_mode = WAL");
    db_.exec("PRAGMA synchronous = NORMAL");
    if (o.maxPages > 0) db_.exec(fmt::format("PRAGMA max_page_count = {}", o.maxPages));
  }

  Status check();
  Status migrate(int target);

  Status Transact(const std::function<Status(Tx&)>& work) override {
    std::lock_guard lock(mu_);
    auto done = Guard([&]() -> Status {
      db_.exec("BEGIN IMMEDIATE");
      sqlite::SQLiteTx tx(statements_);
      Status s = work(tx);
      statements_.finish();
      // SQLite ends the transaction itself after some failures (a full disk
      // among them): then there is nothing to roll back, and the error stands.
      if (!s && sqlite3_get_autocommit(db_.getHandle()) != 0) return s;
      db_.exec(s ? "COMMIT" : "ROLLBACK");
      return s;
    });
    if (done) return *done;
    // The database failed: whatever the transaction wrote is undone.
    statements_.finish();
    // A failed rollback leaves nothing more to undo: the error returned is the first one.
    if (sqlite3_get_autocommit(db_.getHandle()) == 0)
      if (auto rolled = Guard([&] { db_.exec("ROLLBACK"); }); !rolled)
        return qh::Unexpected(done.error());
    return qh::Unexpected(done.error());
  }

 private:
  std::mutex mu_;
  SQLite::Database db_;
  sqlite::Statements statements_;
};

// A damaged file answers some requests and fails others: better refused at
// the start, with SQLite's own account of what is wrong.
Status SQLiteStore::check() {
  auto problems = Guard([&] {
    std::vector<std::string> rows;
    SQLite::Statement st(db_, "PRAGMA quick_check(3)");
    while (st.executeStep()) rows.push_back(st.getColumn(0).getString());
    return rows;
  });
  if (!problems) return qh::Unexpected(problems.error());
  if (problems->size() == 1 && problems->front() == "ok") return {};
  // One line for the log: a row may hold several, under a heading of its own.
  std::string why;
  for (const auto& row : *problems)
    for (auto line : qh::text::Split(row, '\n'))
      if (!line.empty() && !line.starts_with("*** "))
        why += fmt::format("{}{}", why.empty() ? "" : "; ", line);
  return qh::Unexpected(qh::Error(why));
}

Status SQLiteStore::migrate(int target) {
  auto done = Guard([&]() -> Status {
    db_.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    SQLite::Statement read(db_, "SELECT version FROM schema_version");
    int current = read.executeStep() ? read.getColumn(0).getInt() : -1;
    if (current < 0) {
      db_.exec("INSERT INTO schema_version (version) VALUES (0)");
      current = 0;
    }
    if (current > SchemaVersion())
      return qh::Unexpected(qh::Errorf(
          "the database has schema version {}, newer than the {} this qhd knows; run a newer qhd",
          current, SchemaVersion()));
    for (const auto& m : Migrations()) {
      if (m.version <= current || m.version > target) continue;
      SQLite::Transaction tx(db_);
      db_.exec(std::string(m.sql));
      SQLite::Statement bump(db_, "UPDATE schema_version SET version = ?1");
      bump.bind(1, m.version);
      bump.exec();
      tx.commit();
    }
    return {};
  });
  return done ? *done : qh::Unexpected(done.error());
}

}  // namespace

int SchemaVersion() { return Migrations().back().version; }

Result<std::unique_ptr<Store>> OpenSQLite(const SQLiteOptions& options) {
  // Made private before SQLite first writes to it; the journal files copy its mode.
  if (!options.memory) {
    int fd = ::open(options.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
      return qh::Unexpected(
          qh::Errorf("could not open the database {}: {}", options.path, std::strerror(errno)));
    ::close(fd);
  }
  auto store = Guard([&] { return std::make_unique<SQLiteStore>(options); });
  if (!store)
    return qh::Unexpected(qh::Errorf("could not open the database {}: {}",
                                     options.memory ? "in memory" : options.path,
                                     store.error().message));
  const std::string name = options.memory ? "in memory" : options.path;
  if (auto ok = (*store)->check(); !ok)
    return qh::Unexpected(qh::Errorf(
        "the database {} is damaged ({}); restore it from a backup, or move it aside to start "
        "with an empty one",
        name, ok.error().message));
  int target = options.schemaVersion > 0 ? options.schemaVersion : SchemaVersion();
  if (auto ok = (*store)->migrate(target); !ok) return qh::Unexpected(ok.error());
  return std::unique_ptr<Store>(std::move(*store));
}

}  // namespace qhd::store
