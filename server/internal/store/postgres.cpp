#include "server/internal/store/postgres.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "server/internal/fault/fault.h"
#include "server/internal/metrics/metrics.h"
#include "server/internal/store/schema.h"
#include "server/internal/store/sql_tx.h"
#include "server/internal/store/store.h"

namespace qhd::store {
namespace postgres {
namespace {

// The types of parameters, as PostgreSQL's catalogue numbers them.
constexpr Oid kBytea = 17;
constexpr Oid kInt8 = 20;
constexpr Oid kText = 25;

qh::Err Unavailable() {
  return fault::Make(fault::Kind::Unavailable, "the database is unavailable");
}

// The server's message without the line ends libpq adds.
std::string trimmed(const char* message) {
  std::string out = message ? message : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace

std::string Numbered(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  char quote = 0;  // inside '...' or "..." (a doubled quote closes and reopens)
  for (char c : sql) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '?') {
      c = '$';
    }
    out += c;
  }
  return out;
}

bool Retryable(std::string_view sqlstate) {
  return sqlstate == "40001" || sqlstate == "40P01" || sqlstate == "23505";
}

Conn::Conn(const std::string& conninfo) : conninfo_(conninfo) {
  pg_ = PQconnectdb(conninfo_.c_str());
  // The server's notices ("already exists, skipping") are no one's to read.
  PQsetNoticeProcessor(pg_, [](void*, const char*) {}, nullptr);
  if (PQstatus(pg_) != CONNECTION_OK) {
    const std::string why = trimmed(PQerrorMessage(pg_));
    PQfinish(pg_);
    throw sql::Failure(
        fault::Makef(fault::Kind::Unavailable, "the database is unavailable: {}", why));
  }
}

Conn::~Conn() {
  prepared_.clear();
  PQfinish(pg_);
}

bool Conn::reconnect() {
  // The server forgot the statements with the old session.
  prepared_.clear();
  used_.clear();
  PQreset(pg_);
  return !lost();
}

void Conn::forget() {
  prepared_.clear();
  used_.clear();
  run("DEALLOCATE ALL");
}

void Conn::fail(const PGresult* r) {
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  const std::string sqlstate = state ? state : "";
  if (failed_.empty()) failed_ = sqlstate.empty() ? "?" : sqlstate;
  // A connection lost, or closed by the server, fails this request; the next
  // one that takes the connection makes it anew.
  if (lost() || sqlstate.starts_with("08") || sqlstate.starts_with("57P"))
    throw sql::Failure(Unavailable());
  // A value the database cannot hold (text that is not UTF-8, say) is the
  // request's fault, not the service's.
  if (sqlstate.starts_with("22"))
    throw sql::Failure(fault::Makef(fault::Kind::BadRequest, "this database cannot keep it: {}",
                                    trimmed(PQresultErrorMessage(r))));
  throw std::runtime_error(trimmed(r ? PQresultErrorMessage(r) : PQerrorMessage(pg_)));
}

void Conn::run(const std::string& sql) {
  PGresult* r = PQexec(pg_, sql.c_str());
  const auto status = PQresultStatus(r);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    // Kept for `fail`, which throws.
    std::unique_ptr<PGresult, decltype(&PQclear)> held(r, PQclear);
    fail(r);
  }
  PQclear(r);
}

Conn::Statement& Conn::execute(const std::string& sql, const std::vector<sql::Value>& args) {
  auto it = prepared_.find(sql);
  if (it == prepared_.end()) {
    auto st = std::make_unique<Statement>();
    st->name = fmt::format("q{}", ++named_);
    st->params = int(args.size());
    // A NULL's type comes from where it goes; every other from its value.
    std::vector<Oid> types;
    types.reserve(args.size());
    for (const auto& a : args)
      types.push_back(std::holds_alternative<std::int64_t>(a)  ? kInt8
                      : std::holds_alternative<std::string>(a) ? kText
                      : std::holds_alternative<sql::Bytes>(a)  ? kBytea
                                                               : 0);
    PGresult* r =
        PQprepare(pg_, st->name.c_str(), Numbered(sql).c_str(), int(types.size()), types.data());
    std::unique_ptr<PGresult, decltype(&PQclear)> held(r, PQclear);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) fail(r);
    it = prepared_.emplace(sql, std::move(st)).first;
  }
  Statement& st = *it->second;
  st.drop();
  std::vector<std::string> texts(args.size());
  std::vector<const char*> values(args.size(), nullptr);
  std::vector<int> lengths(args.size(), 0), formats(args.size(), 0);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (const auto* n = std::get_if<std::int64_t>(&args[i])) {
      texts[i] = std::to_string(*n);
      values[i] = texts[i].c_str();
    } else if (const auto* t = std::get_if<std::string>(&args[i])) {
      // Text goes as a C string: a NUL would cut it short without a word.
      if (t->find('\0') != std::string::npos)
        throw sql::Failure(
            fault::Make(fault::Kind::BadRequest, "this database keeps no text with a NUL byte"));
      values[i] = t->c_str();
    } else if (const auto* b = std::get_if<sql::Bytes>(&args[i])) {
      values[i] = b->data.data();
      lengths[i] = int(b->data.size());
      formats[i] = 1;  // binary: every byte as it is
    }
  }
  st.result = PQexecPrepared(pg_, st.name.c_str(), int(args.size()), values.data(), lengths.data(),
                             formats.data(), 0);
  used_.push_back(&st);
  const auto status = PQresultStatus(st.result);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(st.result);
  return st;
}

sql::Rows& Conn::query(const std::string& sql, const std::vector<sql::Value>& args) {
  return execute(sql, args);
}

std::int64_t Conn::exec(const std::string& sql, const std::vector<sql::Value>& args) {
  auto& st = execute(sql, args);
  std::int64_t n = 0;
  const std::string_view count = PQcmdTuples(st.result);
  std::from_chars(count.data(), count.data() + count.size(), n);
  return n;
}

void Conn::finish() {
  for (auto* st : used_) st->drop();
  used_.clear();
}

std::string Conn::lowerASCII(std::string_view column) const {
  // Under the C collation lower() changes ASCII letters only, as SQLite's does.
  return fmt::format("lower({} COLLATE \"C\")", column);
}

std::string Conn::Statement::text(int col) {
  return {PQgetvalue(result, row, col), std::size_t(PQgetlength(result, row, col))};
}

std::int64_t Conn::Statement::integer(int col) {
  const char* v = PQgetvalue(result, row, col);
  std::int64_t n = 0;
  std::from_chars(v, v + PQgetlength(result, row, col), n);
  return n;
}

std::string Conn::Statement::bytes(int col) {
  std::size_t n = 0;
  unsigned char* raw =
      PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(result, row, col)), &n);
  if (!raw) throw std::runtime_error("could not read a file's content");
  std::string out(reinterpret_cast<const char*>(raw), n);
  PQfreemem(raw);
  return out;
}

}  // namespace postgres

namespace {

using postgres::Conn;
using qh::Status;

// Held by every process that migrates, so that two starting together migrate once.
constexpr std::int64_t kMigrationLock = 0x71686473746f7265;  // "qhdstore"
// Held by every writing transaction: shared by those that run side by side,
// alone by one that lost its race twice, so that it runs with no writer
// beside it and cannot lose again.
constexpr std::int64_t kWritersLock = 0x71686477726974;  // "qhdwrit"
const std::string kBeside = fmt::format("SELECT pg_advisory_xact_lock_shared({})", kWritersLock);
// How often a transaction that lost a race runs, from which try it runs
// alone, and the longest wait between tries.
constexpr int kTries = 5;
constexpr int kAloneFrom = 3;
constexpr int kMaxBackOffMs = 50;

template <class F>
auto Guard(F f) -> qh::Result<decltype(f())> {
  return sql::Guard(f);
}

// Runs `f` for its effect alone: a rollback, an unlock or a move of the
// generation that fails leaves the caller nothing to mend (a lost
// connection drops its locks and its transaction itself).
template <class F>
void Quietly(F f) {
  const qh::Status done = Guard(f);
  static_cast<void>(done);
}

// Connections to one database, each serving one transaction at a time. Writes
// run at SERIALIZABLE: the database lets commit only what a one-at-a-time
// order of the same transactions would have made, and a transaction that
// lost a race runs again; so what SQLite's single writer holds holds here
// across processes. The generation is a sequence every process reads.
class PostgresStore final : public Store {
 public:
  PostgresStore(const PostgresOptions& o) {
    const int n = std::max(1, o.connections);
    for (int i = 0; i < n; ++i) {
      conns_.push_back(std::make_unique<Conn>(o.conninfo));
      idle_.push_back(conns_.back().get());
    }
    generation_ = std::make_unique<Conn>(o.conninfo);
  }

  Status migrate();

  Status Transact(const std::function<Status(Tx&)>& work) override {
    const metrics::TransactionTimer timed(false);
    Taken c(*this);
    Status s;
    for (int attempt = 1;; ++attempt) {
      bool changed = false;
      if (attempt < kAloneFrom) {
        s = run(*c, "BEGIN ISOLATION LEVEL SERIALIZABLE", false, work, &changed, kBeside.c_str());
      } else {
        // Taken before the transaction's snapshot, so that it sees every
        // write committed before it, and none begins beside it.
        if (auto ok =
                Guard([&] { c->run(fmt::format("SELECT pg_advisory_lock({})", kWritersLock)); });
            !ok)
          return ok;
        s = run(*c, "BEGIN ISOLATION LEVEL SERIALIZABLE", false, work, &changed);
        if (!c->lost()) {
          auto unlocked =
              Guard([&] { c->run(fmt::format("SELECT pg_advisory_unlock({})", kWritersLock)); });
          // A lock kept would hold every writer off; a new session holds none.
          if (!unlocked) c->reconnect();
        }
      }
      if (s) {
        if (changed) bump(*c);
        return s;
      }
      if (!postgres::Retryable(c->failed()) || attempt == kTries) return s;
      metrics::Retry();
      backOff(attempt);
    }
  }

  Status Read(const std::function<Status(Tx&)>& work) override {
    const metrics::TransactionTimer timed(true);
    Taken c(*this);
    return run(*c, "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY", true, work);
  }

  std::uint64_t Generation() const override {
    std::lock_guard lock(generationMu_);
    auto n = Guard([&] {
      if (generation_->lost() && !generation_->reconnect()) throw sql::Failure(qh::Error("lost"));
      auto& rows = generation_->query(
          "SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM qhd_generation", {});
      rows.next();
      const auto v = std::uint64_t(rows.integer(0));
      generation_->finish();
      return v;
    });
    // Unknown: a number never given before, so that nothing kept is given out.
    if (!n) return (std::uint64_t(1) << 63) | ++unknown_;
    return *n;
  }

 private:
  // A connection of the pool, held for one transaction.
  class Taken {
   public:
    explicit Taken(PostgresStore& s) : s_(s) {
      std::unique_lock lock(s_.mu_);
      s_.free_.wait(lock, [&] { return !s_.idle_.empty(); });
      c_ = s_.idle_.back();
      s_.idle_.pop_back();
    }
    ~Taken() {
      {
        std::lock_guard lock(s_.mu_);
        s_.idle_.push_back(c_);
      }
      s_.free_.notify_one();
    }
    Conn& operator*() { return *c_; }
    Conn* operator->() { return c_; }

   private:
    PostgresStore& s_;
    Conn* c_;
  };

  // Runs `work` in a transaction begun with `begin`; `changed`, when given,
  // tells whether it wrote what answers show.
  // `first`, when given, runs first in it.
  static Status run(Conn& c, const char* begin, bool reading,
                    const std::function<Status(Tx&)>& work, bool* changed = nullptr,
                    const char* first = nullptr) {
    c.clear();
    // A connection lost before is made anew; one lost now fails this request.
    if (c.lost() && !c.reconnect())
      return qh::Unexpected(fault::Make(fault::Kind::Unavailable, "the database is unavailable"));
    auto done = Guard([&]() -> Status {
      c.run(begin);
      if (first) c.run(first);
      sql::SqlTx tx(c, reading);
      Status s = work(tx);
      c.finish();
      if (!s) {
        c.run("ROLLBACK");
        return s;
      }
      c.run("COMMIT");
      if (changed) *changed = tx.changed();
      return s;
    });
    if (done) return *done;
    c.finish();
    if (!c.lost()) Quietly([&] { c.run("ROLLBACK"); });
    return qh::Unexpected(done.error());
  }

  // After a commit that changed what answers show: answers made before it
  // are no longer given out, in this process or any other.
  static void bump(Conn& c) {
    Quietly([&] { c.run("SELECT nextval('qhd_generation')"); });
  }

  static void backOff(int attempt) {
    thread_local std::mt19937 random{std::random_device{}()};
    const int most = std::min(kMaxBackOffMs, 2 << attempt);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(1, most)(random)));
  }

  std::mutex mu_;
  std::condition_variable free_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<Conn*> idle_;
  mutable std::mutex generationMu_;
  std::unique_ptr<Conn> generation_;
  mutable std::uint64_t unknown_ = 0;
};

Status PostgresStore::migrate() {
  Conn& c = *conns_.front();
  auto done = Guard([&]() -> Status {
    c.run(fmt::format("SELECT pg_advisory_lock({})", kMigrationLock));
    auto migrated = Guard([&]() -> Status {
      // What only PostgreSQL needs: a name for any bytes that the shared
      // schema can use (SQLite keeps such a column as it is given), and the
      // generation that every process reads.
      c.run(
          "DO $$ BEGIN IF to_regtype('blob') IS NULL THEN CREATE DOMAIN blob AS bytea; END IF; "
          "END $$");
      c.run("CREATE SEQUENCE IF NOT EXISTS qhd_generation");
      c.run("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
      auto& read = c.query("SELECT version FROM schema_version", {});
      int current = read.next() ? int(read.integer(0)) : -1;
      c.finish();
      if (current < 0) {
        c.run("INSERT INTO schema_version (version) VALUES (0)");
        current = 0;
      }
      if (current > SchemaVersion()) return qh::Unexpected(NewerSchema(current));
      for (const auto& m : Migrations()) {
        if (m.version <= current) continue;
        c.run("BEGIN");
        auto step = Guard([&]() -> Status {
          c.run(std::string(m.sql));
          c.schema = m.version;
          if (m.fill != Fill::None) {
            sql::SqlTx fill(c, false);
            auto filled = m.fill == Fill::TitleTrigrams ? fill.IndexTitles() : fill.EndTokens();
            c.finish();
            if (!filled) return filled;
          }
          c.exec("UPDATE schema_version SET version = ?1", sql::Values(m.version));
          c.run("COMMIT");
          return {};
        });
        if (!step || !*step) {
          c.finish();
          if (!c.lost()) Quietly([&] { c.run("ROLLBACK"); });
          return step ? *step : qh::Unexpected(step.error());
        }
        current = m.version;
      }
      return {};
    });
    if (!c.lost()) c.run(fmt::format("SELECT pg_advisory_unlock({})", kMigrationLock));
    if (!migrated) return qh::Unexpected(migrated.error());
    return *migrated;
  });
  if (!done) return qh::Unexpected(done.error());
  if (!*done) return *done;
  // Plans made before the schema moved are dropped, and every connection knows the version.
  if (auto ok = Guard([&] { c.forget(); }); !ok) return ok;
  for (auto& conn : conns_) conn->schema = SchemaVersion();
  return {};
}

}  // namespace

std::string PostgresLocation(std::string_view conninfo) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(std::string(conninfo).c_str(), &error);
  if (error) PQfreemem(error);
  if (!options) return "(a connection string that could not be read)";
  std::string out;
  for (auto* o = options; o->keyword; ++o)
    if (o->val && *o->val && std::string_view(o->keyword) != "password")
      out += fmt::format("{}{}={}", out.empty() ? "" : " ", o->keyword, o->val);
  PQconninfoFree(options);
  return out.empty() ? "(the PG environment's defaults)" : out;
}

qh::Result<std::unique_ptr<Store>> OpenPostgres(const PostgresOptions& options) {
  auto store = Guard([&] { return std::make_unique<PostgresStore>(options); });
  if (!store)
    return qh::Unexpected(qh::Errorf("could not open the database {}: {}",
                                     PostgresLocation(options.conninfo), store.error().message));
  if (auto ok = (*store)->migrate(); !ok)
    return qh::Unexpected(qh::Wrapf(ok.error(), "could not open the database {}",
                                    PostgresLocation(options.conninfo)));
  return std::unique_ptr<Store>(std::move(*store));
}

}  // namespace qhd::store
