#pragma once

#include <libpq-fe.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/store/sql.h"

// The PostgreSQL driver of the transaction operations: one connection, its
// statements prepared once each, their results read as rows.
namespace qhd::store::postgres {

// `sql` with each ?N outside quotes written as $N, as PostgreSQL numbers parameters.
std::string Numbered(std::string_view sql);

// Whether a failure with this SQLSTATE comes of a race with another
// transaction, so that the whole transaction may run again: a serialization
// failure, a deadlock, or a unique key taken meanwhile.
bool Retryable(std::string_view sqlstate);

class Conn final : public sql::Conn {
 public:
  // Connects; a failure is a sql::Failure of the kind Unavailable.
  explicit Conn(const std::string& conninfo);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sql::Rows& query(const std::string& sql, const std::vector<sql::Value>& args) override;
  std::int64_t exec(const std::string& sql, const std::vector<sql::Value>& args) override;
  void finish() override;
  std::string lowerASCII(std::string_view column) const override;

  // Runs `sql`, which takes no parameters and may be several statements.
  void run(const std::string& sql);
  // The SQLSTATE of the first failure since `clear()`; empty for none.
  const std::string& failed() const { return failed_; }
  void clear() { failed_.clear(); }
  // Whether the connection was lost; `reconnect` tries once to mend it.
  bool lost() const { return PQstatus(pg_) != CONNECTION_OK; }
  bool reconnect();
  // Forgets the prepared statements (after the schema changed under them).
  void forget();

 private:
  class Statement final : public sql::Rows {
   public:
    ~Statement() override { drop(); }
    bool next() override { return ++row < PQntuples(result); }
    bool isNull(int col) override { return PQgetisnull(result, row, col) != 0; }
    std::string text(int col) override;
    std::int64_t integer(int col) override;
    std::string bytes(int col) override;
    void drop() {
      if (result) PQclear(result);
      result = nullptr;
      row = -1;
    }
    std::string name;
    int params = 0;
    PGresult* result = nullptr;
    int row = -1;
  };
  Statement& execute(const std::string& sql, const std::vector<sql::Value>& args);
  // Throws the failure of `r` (none: of the connection), in the service's words.
  [[noreturn]] void fail(const PGresult* r);

  std::string conninfo_;
  PGconn* pg_ = nullptr;
  std::map<std::string, std::unique_ptr<Statement>, std::less<>> prepared_;
  std::vector<Statement*> used_;
  int named_ = 0;
  std::string failed_;
};

}  // namespace qhd::store::postgres
