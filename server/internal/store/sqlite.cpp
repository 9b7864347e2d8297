#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "server/internal/store/schema.h"
#include "server/internal/store/store.h"

namespace qhd::store {
namespace {

using qh::Result;
using qh::Status;

constexpr int kBusyTimeoutMs = 5000;

qh::Err dbError(const std::exception& e) { return qh::Errorf("database: {}", e.what()); }

// Runs `f`, turning the SQLite wrapper's exceptions into errors.
template <class F>
auto guard(F f) -> Result<decltype(f())> {
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (const std::exception& e) {
    return qh::Unexpected(dbError(e));
  }
}

// Binds the arguments to ?1, ?2, ... in order.
void bindAll(SQLite::Statement&, int) {}
template <class A, class... Rest>
void bindAll(SQLite::Statement& st, int i, const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<A, std::string_view> || std::is_same_v<A, std::string>)
    st.bind(i, std::string(a));
  else if constexpr (std::is_same_v<A, bool>)
    st.bind(i, a ? 1 : 0);
  else
    st.bind(i, std::int64_t(a));
  bindAll(st, i + 1, rest...);
}

std::string text(SQLite::Statement& st, int col) { return st.getColumn(col).getString(); }
std::int64_t integer(SQLite::Statement& st, int col) { return st.getColumn(col).getInt64(); }

constexpr const char* kStackColumns =
    "id, name, repo, base, description, owner, promoted, created_at";
constexpr const char* kChangeColumns =
    "id, stack_id, position, parent_id, title, summary, state, author, created_at";

Stack readStack(SQLite::Statement& st) {
  return {text(st, 0), text(st, 1), text(st, 2),         text(st, 3),
          text(st, 4), text(st, 5), integer(st, 6) != 0, text(st, 7)};
}

Change readChange(SQLite::Statement& st) {
  return {text(st, 0), text(st, 1), integer(st, 2), text(st, 3), text(st, 4),
          text(st, 5), text(st, 6), text(st, 7),    text(st, 8)};
}

class SQLiteStore;

class SQLiteTx final : public Tx {
 public:
  explicit SQLiteTx(SQLiteStore& s) : store_(s) {}

  Status AddToken(std::string_view digest, std::string_view handle,
                  std::string_view createdAt) override;
  Result<std::optional<std::string>> TokenHandle(std::string_view digest) override;
  Status AddDeviceCode(const DeviceCode& code) override;
  Result<std::optional<DeviceCode>> DeviceCodeByDigest(std::string_view digest) override;
  Result<std::optional<DeviceCode>> DeviceCodeByUserCode(std::string_view userCode) override;
  Status ApproveDeviceCode(std::string_view digest, std::string_view handle) override;
  Status DeleteDeviceCode(std::string_view digest) override;
  Status DeleteExpiredDeviceCodes(std::int64_t now) override;
  Status AddStack(const Stack& s) override;
  Result<std::optional<Stack>> StackByID(std::string_view id) override;
  Result<std::vector<Stack>> Stacks() override;
  Result<std::int64_t> AddChange(const Change& c) override;
  Result<std::optional<Change>> ChangeByID(std::string_view id) override;
  Result<std::vector<Change>> StackChanges(std::string_view stackID) override;
  Result<std::vector<OpenChange>> OpenChanges(std::string_view reviewer) override;
  Status SetChangeState(std::string_view id, std::string_view state) override;
  Result<std::vector<Change>> FindChanges(const ChangeFilter& filter) override;
  Result<std::int64_t> AddRevision(const Revision& r, const std::vector<File>& files) override;
  Result<std::vector<Revision>> Revisions(std::string_view changeID) override;
  Result<std::vector<File>> RevisionFiles(std::string_view revisionID) override;
  Result<std::vector<std::string>> ChangePaths(std::string_view changeID) override;
  Result<std::optional<std::string>> EarlierContent(std::string_view stackID, std::int64_t position,
                                                    std::string_view path) override;
  Status AddReview(const Review& r) override;
  Result<std::vector<Review>> Reviews(std::string_view changeID) override;
  Result<std::optional<std::int64_t>> LastReviewed(std::string_view changeID,
                                                   std::string_view reviewer) override;
  Status AddSession(const Session& s) override;
  Result<std::optional<Session>> SessionByDigest(std::string_view digest) override;
  Status DeleteSession(std::string_view digest) override;
  Status DeleteExpiredSessions(std::int64_t now) override;

 private:
  // The prepared statement for `sql`, reset, with `args` bound.
  template <class... A>
  SQLite::Statement& query(const char* sql, const A&... args);
  // Runs a statement that returns no rows.
  template <class... A>
  void exec(const char* sql, const A&... args) {
    query(sql, args...).exec();
  }
  // The first column of the first row as an integer; 0 when it is NULL.
  template <class... A>
  std::int64_t single(const char* sql, const A&... args) {
    auto& st = query(sql, args...);
    if (!st.executeStep() || st.getColumn(0).isNull()) return 0;
    return integer(st, 0);
  }

  SQLiteStore& store_;
};

class SQLiteStore final : public Store {
 public:
  explicit SQLiteStore(const SQLiteOptions& o)
      : db_(o.memory ? ":memory:" : o.path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
            kBusyTimeoutMs) {
    db_.exec("PRAGMA foreign_keys = ON");
    // WAL keeps readers off the writer's back; with synchronous NORMAL a
    // committed transaction survives the process being killed.
    db_.exec("PRAGMA journal_mode = WAL");
    db_.exec("PRAGMA synchronous = NORMAL");
  }

  Status migrate(int target);

  Status Transact(const std::function<Status(Tx&)>& work) override {
    std::lock_guard lock(mu_);
    auto done = guard([&]() -> Status {
      db_.exec("BEGIN IMMEDIATE");
      SQLiteTx tx(*this);
      Status s = work(tx);
      finishStatements();
      db_.exec(s ? "COMMIT" : "ROLLBACK");
      return s;
    });
    if (done) return *done;
    // The database failed: whatever the transaction wrote is undone.
    finishStatements();
    if (sqlite3_get_autocommit(db_.getHandle()) == 0) (void)guard([&] { db_.exec("ROLLBACK"); });
    return qh::Unexpected(done.error());
  }

 private:
  friend class SQLiteTx;

  SQLite::Statement& prepared(const char* sql) {
    auto it = statements_.find(sql);
    if (it == statements_.end())
      it = statements_.emplace(sql, std::make_unique<SQLite::Statement>(db_, sql)).first;
    it->second->reset();
    it->second->clearBindings();
    used_.push_back(it->second.get());
    return *it->second;
  }

  // Resets the statements this transaction stepped, so none holds a read open past its end.
  void finishStatements() {
    for (auto* st : used_) st->tryReset();
    used_.clear();
  }

  std::mutex mu_;
  SQLite::Database db_;
  // Prepared once, keyed by the SQL text's address: every query is a literal.
  std::map<const char*, std::unique_ptr<SQLite::Statement>> statements_;
  std::vector<SQLite::Statement*> used_;
};

template <class... A>
SQLite::Statement& SQLiteTx::query(const char* sql, const A&... args) {
  auto& st = store_.prepared(sql);
  bindAll(st, 1, args...);
  return st;
}

Status SQLiteTx::AddToken(std::string_view digest, std::string_view handle,
                          std::string_view createdAt) {
  return guard([&] {
    if (single("SELECT COUNT(*) FROM users WHERE handle = ?1", handle) == 0)
      exec("INSERT INTO users (handle, created_at) VALUES (?1, ?2)", handle, createdAt);
    exec("INSERT INTO tokens (digest, handle, created_at) VALUES (?1, ?2, ?3)", digest, handle,
         createdAt);
  });
}

Result<std::optional<std::string>> SQLiteTx::TokenHandle(std::string_view digest) {
  return guard([&]() -> std::optional<std::string> {
    auto& st = query("SELECT handle FROM tokens WHERE digest = ?1", digest);
    if (!st.executeStep()) return std::nullopt;
    return text(st, 0);
  });
}

Status SQLiteTx::AddDeviceCode(const DeviceCode& c) {
  return guard([&] {
    exec("INSERT INTO device_codes (digest, user_code, expires_at, handle) VALUES (?1, ?2, ?3, ?4)",
         c.Digest, c.UserCode, c.ExpiresAt, c.Handle);
  });
}

namespace {
constexpr const char* kDeviceByDigest =
    "SELECT digest, user_code, expires_at, handle FROM device_codes WHERE digest = ?1";
constexpr const char* kDeviceByUserCode =
    "SELECT digest, user_code, expires_at, handle FROM device_codes WHERE user_code = ?1";
}  // namespace

Result<std::optional<DeviceCode>> SQLiteTx::DeviceCodeByDigest(std::string_view digest) {
  return guard([&]() -> std::optional<DeviceCode> {
    auto& st = query(kDeviceByDigest, digest);
    if (!st.executeStep()) return std::nullopt;
    return DeviceCode{text(st, 0), text(st, 1), integer(st, 2), text(st, 3)};
  });
}

Result<std::optional<DeviceCode>> SQLiteTx::DeviceCodeByUserCode(std::string_view userCode) {
  return guard([&]() -> std::optional<DeviceCode> {
    auto& st = query(kDeviceByUserCode, userCode);
    if (!st.executeStep()) return std::nullopt;
    return DeviceCode{text(st, 0), text(st, 1), integer(st, 2), text(st, 3)};
  });
}

Status SQLiteTx::ApproveDeviceCode(std::string_view digest, std::string_view handle) {
  return guard(
      [&] { exec("UPDATE device_codes SET handle = ?2 WHERE digest = ?1", digest, handle); });
}

Status SQLiteTx::DeleteDeviceCode(std::string_view digest) {
  return guard([&] { exec("DELETE FROM device_codes WHERE digest = ?1", digest); });
}

Status SQLiteTx::DeleteExpiredDeviceCodes(std::int64_t now) {
  return guard([&] { exec("DELETE FROM device_codes WHERE expires_at < ?1", now); });
}

Status SQLiteTx::AddStack(const Stack& s) {
  return guard([&] {
    exec(
        "INSERT INTO stacks (id, seq, name, repo, base, description, owner, promoted, created_at) "
        "VALUES (?1, (SELECT COALESCE(MAX(seq), 0) + 1 FROM stacks), ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        s.ID, s.Name, s.Repo, s.Base, s.Description, s.Owner, s.Promoted, s.CreatedAt);
  });
}

namespace {
const std::string kStackByID = fmt::format("SELECT {} FROM stacks WHERE id = ?1", kStackColumns);
const std::string kStacks = fmt::format("SELECT {} FROM stacks ORDER BY seq DESC", kStackColumns);
const std::string kChangeByID = fmt::format("SELECT {} FROM changes WHERE id = ?1", kChangeColumns);
const std::string kStackChanges =
    fmt::format("SELECT {} FROM changes WHERE stack_id = ?1 ORDER BY position", kChangeColumns);
const std::string kOpenChanges = fmt::format(
    "SELECT {}, "
    "(SELECT MAX(idx) FROM revisions r WHERE r.change_id = c.id), "
    "(SELECT MAX(revision_idx) FROM reviews v WHERE v.change_id = c.id AND v.reviewer = ?1) "
    "FROM changes c WHERE state = 'open' ORDER BY seq",
    kChangeColumns);
}  // namespace

Result<std::optional<Stack>> SQLiteTx::StackByID(std::string_view id) {
  return guard([&]() -> std::optional<Stack> {
    auto& st = query(kStackByID.c_str(), id);
    if (!st.executeStep()) return std::nullopt;
    return readStack(st);
  });
}

Result<std::vector<Stack>> SQLiteTx::Stacks() {
  return guard([&] {
    std::vector<Stack> out;
    auto& st = query(kStacks.c_str());
    while (st.executeStep()) out.push_back(readStack(st));
    return out;
  });
}

Result<std::int64_t> SQLiteTx::AddChange(const Change& c) {
  return guard([&] {
    std::int64_t position =
        single("SELECT MAX(position) FROM changes WHERE stack_id = ?1", c.StackID) + 1;
    auto& st = query(
        "INSERT INTO changes (id, seq, stack_id, position, parent_id, title, summary, state, "
        "author, created_at) VALUES (?1, (SELECT COALESCE(MAX(seq), 0) + 1 FROM changes), ?2, ?3, "
        "?4, ?5, ?6, ?7, ?8, ?9)",
        c.ID, c.StackID, position, c.ParentID, c.Title, c.Summary, c.State, c.Author, c.CreatedAt);
    if (c.ParentID.empty()) st.bind(4);  // NULL: no parent
    st.exec();
    return position;
  });
}

Result<std::optional<Change>> SQLiteTx::ChangeByID(std::string_view id) {
  return guard([&]() -> std::optional<Change> {
    auto& st = query(kChangeByID.c_str(), id);
    if (!st.executeStep()) return std::nullopt;
    return readChange(st);
  });
}

Result<std::vector<Change>> SQLiteTx::StackChanges(std::string_view stackID) {
  return guard([&] {
    std::vector<Change> out;
    auto& st = query(kStackChanges.c_str(), stackID);
    while (st.executeStep()) out.push_back(readChange(st));
    return out;
  });
}

Result<std::vector<OpenChange>> SQLiteTx::OpenChanges(std::string_view reviewer) {
  return guard([&] {
    std::vector<OpenChange> out;
    auto& st = query(kOpenChanges.c_str(), reviewer);
    while (st.executeStep()) {
      OpenChange o{readChange(st), integer(st, 9), std::nullopt};
      if (!st.getColumn(10).isNull()) o.ReviewedIndex = integer(st, 10);
      out.push_back(std::move(o));
    }
    return out;
  });
}

Status SQLiteTx::SetChangeState(std::string_view id, std::string_view state) {
  return guard([&] { exec("UPDATE changes SET state = ?2 WHERE id = ?1", id, state); });
}

Result<std::int64_t> SQLiteTx::AddRevision(const Revision& r, const std::vector<File>& files) {
  return guard([&] {
    std::int64_t index =
        single("SELECT MAX(idx) FROM revisions WHERE change_id = ?1", r.ChangeID) + 1;
    exec(
        "INSERT INTO revisions (id, change_id, idx, message, pushed_at, pushed_by) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        r.ID, r.ChangeID, index, r.Message, r.PushedAt, r.PushedBy);
    std::int64_t seq = 0;
    for (const auto& f : files)
      exec("INSERT INTO revision_files (revision_id, seq, path, content) VALUES (?1, ?2, ?3, ?4)",
           r.ID, ++seq, f.Path, f.Content);
    return index;
  });
}

Result<std::vector<Revision>> SQLiteTx::Revisions(std::string_view changeID) {
  return guard([&] {
    std::vector<Revision> out;
    auto& st = query(
        "SELECT id, change_id, idx, message, pushed_at, pushed_by FROM revisions "
        "WHERE change_id = ?1 ORDER BY idx",
        changeID);
    while (st.executeStep())
      out.push_back(
          {text(st, 0), text(st, 1), integer(st, 2), text(st, 3), text(st, 4), text(st, 5)});
    return out;
  });
}

Result<std::vector<File>> SQLiteTx::RevisionFiles(std::string_view revisionID) {
  return guard([&] {
    std::vector<File> out;
    auto& st = query("SELECT path, content FROM revision_files WHERE revision_id = ?1 ORDER BY seq",
                     revisionID);
    while (st.executeStep()) out.push_back({text(st, 0), text(st, 1)});
    return out;
  });
}

Result<std::vector<std::string>> SQLiteTx::ChangePaths(std::string_view changeID) {
  return guard([&] {
    std::vector<std::string> out;
    std::set<std::string> seen;
    auto& st = query(
        "SELECT f.path FROM revision_files f JOIN revisions r ON r.id = f.revision_id "
        "WHERE r.change_id = ?1 ORDER BY r.idx, f.seq",
        changeID);
    while (st.executeStep())
      if (auto path = text(st, 0); seen.insert(path).second) out.push_back(std::move(path));
    return out;
  });
}

Result<std::optional<std::string>> SQLiteTx::EarlierContent(std::string_view stackID,
                                                            std::int64_t position,
                                                            std::string_view path) {
  return guard([&]() -> std::optional<std::string> {
    auto& st = query(
        "SELECT f.content FROM changes c "
        "JOIN revisions r ON r.change_id = c.id "
        "JOIN revision_files f ON f.revision_id = r.id "
        "WHERE c.stack_id = ?1 AND c.position < ?2 AND c.state <> 'abandoned' AND f.path = ?3 "
        "AND r.idx = (SELECT MAX(idx) FROM revisions h WHERE h.change_id = c.id) "
        "ORDER BY c.position DESC LIMIT 1",
        stackID, position, path);
    if (!st.executeStep()) return std::nullopt;
    return text(st, 0);
  });
}

Status SQLiteTx::AddReview(const Review& r) {
  return guard([&] {
    exec(
        "INSERT INTO reviews (id, seq, change_id, revision_idx, reviewer, verdict, body, "
        "submitted_at) VALUES (?1, (SELECT COALESCE(MAX(seq), 0) + 1 FROM reviews), ?2, ?3, ?4, "
        "?5, ?6, ?7)",
        r.ID, r.ChangeID, r.RevisionIndex, r.Reviewer, r.Verdict, r.Body, r.SubmittedAt);
    std::int64_t seq = 0;
    for (const auto& n : r.Notes)
      exec(
          "INSERT INTO notes (review_id, seq, path, line, side, body, resolved) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
          r.ID, ++seq, n.Path, n.Line, n.Side, n.Body, n.Resolved);
  });
}

Result<std::vector<Review>> SQLiteTx::Reviews(std::string_view changeID) {
  return guard([&] {
    std::vector<Review> out;
    auto& st = query(
        "SELECT id, change_id, revision_idx, reviewer, verdict, body, submitted_at FROM reviews "
        "WHERE change_id = ?1 ORDER BY seq",
        changeID);
    while (st.executeStep())
      out.push_back({text(st, 0),
                     text(st, 1),
                     integer(st, 2),
                     text(st, 3),
                     text(st, 4),
                     text(st, 5),
                     text(st, 6),
                     {}});
    for (auto& r : out) {
      auto& notes = query(
          "SELECT path, line, side, body, resolved FROM notes WHERE review_id = ?1 ORDER BY seq",
          r.ID);
      while (notes.executeStep())
        r.Notes.push_back({text(notes, 0), integer(notes, 1), text(notes, 2), text(notes, 3),
                           integer(notes, 4) != 0});
    }
    return out;
  });
}

Result<std::optional<std::int64_t>> SQLiteTx::LastReviewed(std::string_view changeID,
                                                           std::string_view reviewer) {
  return guard([&]() -> std::optional<std::int64_t> {
    auto& st = query("SELECT MAX(revision_idx) FROM reviews WHERE change_id = ?1 AND reviewer = ?2",
                     changeID, reviewer);
    if (!st.executeStep() || st.getColumn(0).isNull()) return std::nullopt;
    return integer(st, 0);
  });
}

namespace {
const std::string kFindChanges = fmt::format(
    "SELECT {} FROM changes WHERE (?1 = '' OR state = ?1) AND (?2 = '' OR author = ?2) "
    "AND (?3 = '' OR stack_id = ?3) ORDER BY seq DESC",
    kChangeColumns);
}  // namespace

Result<std::vector<Change>> SQLiteTx::FindChanges(const ChangeFilter& filter) {
  return guard([&] {
    std::vector<Change> out;
    auto& st = query(kFindChanges.c_str(), filter.State, filter.Author, filter.StackID);
    while (st.executeStep()) out.push_back(readChange(st));
    return out;
  });
}

Status SQLiteTx::AddSession(const Session& s) {
  return guard([&] {
    if (!s.Handle.empty() && single("SELECT COUNT(*) FROM users WHERE handle = ?1", s.Handle) == 0)
      exec("INSERT INTO users (handle, created_at) VALUES (?1, ?2)", s.Handle, s.CreatedAt);
    exec(
        "INSERT INTO sessions (digest, handle, csrf, expires_at, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5)",
        s.Digest, s.Handle, s.CSRF, s.ExpiresAt, s.CreatedAt);
  });
}

Result<std::optional<Session>> SQLiteTx::SessionByDigest(std::string_view digest) {
  return guard([&]() -> std::optional<Session> {
    auto& st =
        query("SELECT digest, handle, csrf, expires_at, created_at FROM sessions WHERE digest = ?1",
              digest);
    if (!st.executeStep()) return std::nullopt;
    return Session{text(st, 0), text(st, 1), text(st, 2), integer(st, 3), text(st, 4)};
  });
}

Status SQLiteTx::DeleteSession(std::string_view digest) {
  return guard([&] { exec("DELETE FROM sessions WHERE digest = ?1", digest); });
}

Status SQLiteTx::DeleteExpiredSessions(std::int64_t now) {
  return guard([&] { exec("DELETE FROM sessions WHERE expires_at < ?1", now); });
}

Status SQLiteStore::migrate(int target) {
  auto done = guard([&]() -> Status {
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
  auto store = guard([&] { return std::make_unique<SQLiteStore>(options); });
  if (!store)
    return qh::Unexpected(qh::Errorf("could not open the database {}: {}",
                                     options.memory ? "in memory" : options.path,
                                     store.error().message));
  int target = options.schemaVersion > 0 ? options.schemaVersion : SchemaVersion();
  if (auto ok = (*store)->migrate(target); !ok) return qh::Unexpected(ok.error());
  return std::unique_ptr<Store>(std::move(*store));
}

}  // namespace qhd::store
