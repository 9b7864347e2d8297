#include "server/internal/store/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "common/fsys/fsys.h"
#include "common/text/text.h"
#include "server/internal/fault/fault.h"
#include "server/internal/metrics/metrics.h"
#include "server/internal/store/schema.h"
#include "server/internal/store/sql_tx.h"

namespace qhd::store {
namespace sqlite {
namespace {

qh::Err DatabaseError(const SQLite::Exception& e) {
  // A full disk is the operator's to mend, not a fault in the request or the
  // service; the transaction was rolled back and reads still work.
  if ((e.getErrorCode() & 0xff) == SQLITE_FULL)
    return fault::Make(fault::Kind::DiskFull, "the service's disk is full");
  return qh::Errorf("database: {}", e.what());
}

// Runs `f`, putting SQLite's failures in the service's words.
template <class F>
auto Translated(F f) -> decltype(f()) {
  try {
    return f();
  } catch (const SQLite::Exception& e) {
    throw sql::Failure(DatabaseError(e));
  }
}

}  // namespace

bool Conn::Statement::next() {
  return Translated([&] { return st.executeStep(); });
}
bool Conn::Statement::isNull(int col) { return st.getColumn(col).isNull(); }
std::string Conn::Statement::text(int col) { return st.getColumn(col).getString(); }
std::int64_t Conn::Statement::integer(int col) { return st.getColumn(col).getInt64(); }
// Content was always bound as text of any bytes; getString keeps them all.
std::string Conn::Statement::bytes(int col) { return st.getColumn(col).getString(); }

Conn::Statement& Conn::prepare(const std::string& sql, const std::vector<sql::Value>& args) {
  return Translated([&]() -> Statement& {
    auto it = prepared_.find(sql);
    if (it == prepared_.end())
      it = prepared_.emplace(sql, std::make_unique<Statement>(db_, sql)).first;
    SQLite::Statement& st = it->second->st;
    st.reset();
    st.clearBindings();
    used_.push_back(it->second.get());
    for (int i = 1; const auto& a : args) {
      if (const auto* n = std::get_if<std::int64_t>(&a))
        st.bind(i, *n);
      else if (const auto* t = std::get_if<std::string>(&a))
        st.bind(i, *t);
      else if (const auto* b = std::get_if<sql::Bytes>(&a))
        // As text of any bytes, as files were always kept.
        st.bind(i, std::string(b->data));
      else
        st.bind(i);  // NULL
      ++i;
    }
    return *it->second;
  });
}

sql::Rows& Conn::query(const std::string& sql, const std::vector<sql::Value>& args) {
  return prepare(sql, args);
}

std::int64_t Conn::exec(const std::string& sql, const std::vector<sql::Value>& args) {
  auto& st = prepare(sql, args);
  return Translated([&] { return std::int64_t(st.st.exec()); });
}

void Conn::finish() {
  for (auto* st : used_) st->st.tryReset();
  used_.clear();
}

std::string Conn::lowerASCII(std::string_view column) const {
  // SQLite's lower() changes only ASCII letters.
  return fmt::format("lower({})", column);
}

}  // namespace sqlite

namespace {

using qh::Result;
using qh::Status;

// Runs `f`, turning SQLite's exceptions and the drivers' into errors.
template <class F>
auto Guard(F f) -> qh::Result<decltype(f())> {
  return sql::Guard([&] { return sqlite::Translated(f); });
}

constexpr int kBusyTimeoutMs = 5000;
// Read-only connections beside the writer: enough for a small machine's
// threads, each with its own prepared statements.
constexpr int kReaders = 4;

// A read-only connection with its statements, used by one read at a time.
struct Reader {
  explicit Reader(const std::string& path)
      : db(path, SQLite::OPEN_READONLY, kBusyTimeoutMs), statements(db) {}
  SQLite::Database db;
  sqlite::Conn statements;
};

// One connection writes, one transaction at a time, as SQLite writes anyway.
// Reads of a file use read-only connections of their own, which WAL lets go
// on beside the writer, each seeing what was committed when it began. An
// in-memory database exists only on its one connection, so there reads take
// the writer's turn.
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
  // Opens the read-only connections, once the schema is in place.
  void openReaders(const std::string& path) {
    for (int i = 0; i < kReaders; ++i) {
      readers_.push_back(std::make_unique<Reader>(path));
      readers_.back()->statements.schema = statements_.schema;
      idle_.push_back(readers_.back().get());
    }
  }

  Status Transact(const std::function<Status(Tx&)>& work) override {
    const metrics::TransactionTimer timed(false);
    std::lock_guard lock(mu_);
    bool changed = false;
    Status s = run(db_, statements_, "BEGIN IMMEDIATE", false, work, &changed);
    // After the commit: an answer made from a read that began before it is
    // kept under the older generation, and never given out again.
    if (s && changed) ++generation_;
    return s;
  }

  std::uint64_t Generation() const override { return generation_; }

  Status Read(const std::function<Status(Tx&)>& work) override {
    const metrics::TransactionTimer timed(true);
    if (readers_.empty()) {
      std::lock_guard lock(mu_);
      // The writer's connection refuses writes for the while, as a reader's would.
      auto on = Guard([&] { db_.exec("PRAGMA query_only = 1"); });
      if (!on) return qh::Unexpected(on.error());
      Status s = run(db_, statements_, "BEGIN DEFERRED", true, work);
      auto off = Guard([&] { db_.exec("PRAGMA query_only = 0"); });
      if (s && !off) return qh::Unexpected(off.error());
      return s;
    }
    Reader* r = nullptr;
    {
      std::unique_lock lock(readersMu_);
      readerFree_.wait(lock, [&] { return !idle_.empty(); });
      r = idle_.back();
      idle_.pop_back();
    }
    Status s = run(r->db, r->statements, "BEGIN DEFERRED", true, work);
    {
      std::lock_guard lock(readersMu_);
      idle_.push_back(r);
    }
    readerFree_.notify_one();
    return s;
  }

 private:
  // Runs `work` in a transaction begun with `begin` on `db`.
  // `changed`, when given, tells whether it wrote what answers show.
  static Status run(SQLite::Database& db, sqlite::Conn& statements, const char* begin, bool reading,
                    const std::function<Status(Tx&)>& work, bool* changed = nullptr) {
    auto done = Guard([&]() -> Status {
      db.exec(begin);
      sql::SqlTx tx(statements, reading);
      Status s = work(tx);
      if (changed) *changed = tx.changed();
      statements.finish();
      // SQLite ends the transaction itself after some failures (a full disk
      // among them): then there is nothing to roll back, and the error stands.
      if (!s && sqlite3_get_autocommit(db.getHandle()) != 0) return s;
      db.exec(s ? "COMMIT" : "ROLLBACK");
      return s;
    });
    if (done) return *done;
    // The database failed: whatever the transaction wrote is undone.
    statements.finish();
    // A failed rollback leaves nothing more to undo: the error returned is the first one.
    if (sqlite3_get_autocommit(db.getHandle()) == 0)
      if (auto rolled = Guard([&] { db.exec("ROLLBACK"); }); !rolled)
        return qh::Unexpected(done.error());
    return qh::Unexpected(done.error());
  }

  std::mutex mu_;
  std::atomic<std::uint64_t> generation_ = 0;
  SQLite::Database db_;
  sqlite::Conn statements_;
  std::mutex readersMu_;
  std::condition_variable readerFree_;
  std::vector<std::unique_ptr<Reader>> readers_;
  std::vector<Reader*> idle_;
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
    // Finished before any migration: a schema change fails beside a statement still reading.
    read.reset();
    if (current < 0) {
      db_.exec("INSERT INTO schema_version (version) VALUES (0)");
      current = 0;
    }
    if (current > SchemaVersion()) return qh::Unexpected(NewerSchema(current));
    for (const auto& m : Migrations()) {
      if (m.version <= current || m.version > target) continue;
      SQLite::Transaction tx(db_);
      db_.exec(std::string(m.sql));
      if (m.fill != Fill::None) {
        sql::SqlTx fill(statements_, false);
        auto filled = m.fill == Fill::TitleTrigrams ? fill.IndexTitles() : fill.EndTokens();
        statements_.finish();
        if (!filled) return qh::Unexpected(filled.error());
      }
      SQLite::Statement bump(db_, "UPDATE schema_version SET version = ?1");
      bump.bind(1, m.version);
      bump.exec();
      tx.commit();
      current = m.version;
    }
    statements_.schema = current;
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
  if (!options.memory)
    if (auto ok = Guard([&] { (*store)->openReaders(options.path); }); !ok)
      return qh::Unexpected(
          qh::Errorf("could not open the database {}: {}", name, ok.error().message));
  return std::unique_ptr<Store>(std::move(*store));
}

Status CopySQLite(const std::string& from, const std::string& to) {
  if (::access(from.c_str(), R_OK) != 0)
    return qh::Unexpected(
        qh::Errorf("there is no database to copy at {}: {}", from, std::strerror(errno)));
  const std::string partial = fmt::format("{}.partial-{}", to, ::getpid());
  ::unlink(partial.c_str());
  auto copied = Guard([&]() -> Status {
    SQLite::Database source(from, SQLite::OPEN_READONLY, kBusyTimeoutMs);
    SQLite::Database copy(partial, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    sqlite3_backup* b = sqlite3_backup_init(copy.getHandle(), "main", source.getHandle(), "main");
    if (!b) return qh::Unexpected(qh::Errorf("could not begin the copy: {}", copy.getErrorMsg()));
    // All pages in one step, under one read transaction: a consistent copy,
    // which in WAL mode holds no writer up. A writer of another journal mode
    // may hold it off for a while.
    int rc = SQLITE_OK;
    for (int tries = 0; tries < 50; ++tries) {
      rc = sqlite3_backup_step(b, -1);
      if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
      ::usleep(100 * 1000);
    }
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE)
      return qh::Unexpected(qh::Errorf("the copy failed: {}", sqlite3_errstr(rc)));
    // One file that needs no journal beside it; the service turns WAL on again.
    copy.exec("PRAGMA journal_mode = DELETE");
    {
      SQLite::Statement ours(copy,
                             "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                             "('users', 'stacks', 'changes', 'revisions')");
      if (!ours.executeStep() || ours.getColumn(0).getInt() != 4)
        return qh::Unexpected(qh::Errorf("{} is not a database of qhd", from));
    }
    SQLite::Statement check(copy, "PRAGMA quick_check(1)");
    if (!check.executeStep() || check.getColumn(0).getString() != "ok")
      return qh::Unexpected(qh::Errorf("the copy of {} is damaged", from));
    return {};
  });
  Status done = copied ? *copied : Status(qh::Unexpected(copied.error()));
  if (done) {
    qh::fsys::Fd f(::open(partial.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f.ok() || ::fsync(f.get()) != 0 || ::rename(partial.c_str(), to.c_str()) != 0)
      done = qh::Unexpected(
          qh::Errorf("could not put the copy in place at {}: {}", to, std::strerror(errno)));
  }
  if (!done) {
    ::unlink(partial.c_str());
    ::unlink((partial + "-journal").c_str());
    return done;
  }
  // The new name lasts once the directory is on disk.
  const auto slash = to.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : to.substr(0, slash);
  qh::fsys::Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.ok()) ::fsync(d.get());
  return {};
}

}  // namespace qhd::store
