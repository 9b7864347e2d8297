#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/internal/store/sql.h"

// The SQLite driver of the transaction operations: one connection's
// statements, each prepared once.
namespace qhd::store::sqlite {

class Conn final : public sql::Conn {
 public:
  explicit Conn(SQLite::Database& db) : db_(db) {}

  sql::Rows& query(const std::string& sql, const std::vector<sql::Value>& args) override;
  std::int64_t exec(const std::string& sql, const std::vector<sql::Value>& args) override;
  void finish() override;
  std::string lowerASCII(std::string_view column) const override;

 private:
  // A prepared statement read as Rows.
  class Statement final : public sql::Rows {
   public:
    Statement(SQLite::Database& db, const std::string& sql) : st(db, sql) {}
    bool next() override;
    bool isNull(int col) override;
    std::string text(int col) override;
    std::int64_t integer(int col) override;
    std::string bytes(int col) override;
    SQLite::Statement st;
  };
  // The statement for `sql`, reset, with `args` bound.
  Statement& prepare(const std::string& sql, const std::vector<sql::Value>& args);

  SQLite::Database& db_;
  std::map<std::string, std::unique_ptr<Statement>, std::less<>> prepared_;
  std::vector<Statement*> used_;
};

}  // namespace qhd::store::sqlite
