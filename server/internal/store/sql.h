#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/errs/errs.h"

// What the transaction operations need of a database connection: statements
// by their text, with ?1, ?2, ... parameters, prepared once per connection,
// and their rows. SQLite and PostgreSQL each implement it; the operations'
// SQL and the mapping of their rows are written once, over it.
namespace qhd::store::sql {

// A parameter that holds any bytes, NUL and non-UTF-8 among them (a file's
// content), where a text parameter may hold only text.
struct Bytes {
  std::string_view data;
};

// One parameter's value; monostate is NULL.
using Value = std::variant<std::monostate, std::int64_t, std::string, Bytes>;

// A failure the driver has already put in the service's words (a full disk,
// a lost database), carried through the operations to their Guard.
class Failure : public std::runtime_error {
 public:
  explicit Failure(qh::Err e) : std::runtime_error(e.message), err(std::move(e)) {}
  qh::Err err;
};

// The rows of the statement last run, one at a time.
class Rows {
 public:
  virtual ~Rows() = default;
  // Moves to the next row; false past the last.
  virtual bool next() = 0;
  virtual bool isNull(int col) = 0;
  virtual std::string text(int col) = 0;
  virtual std::int64_t integer(int col) = 0;
  // A column of Bytes.
  virtual std::string bytes(int col) = 0;
};

class Conn {
 public:
  virtual ~Conn() = default;

  // The schema version the database has: a store opened at an older one, to
  // test upgrades, writes only the columns that version has.
  int schema = 0;

  // Runs `sql` with `args` bound to ?1, ?2, ... and gives its rows, valid
  // until the same text runs again or the transaction ends. A search builds
  // its text from the filters it has, a bounded set, so each text is
  // prepared once.
  virtual Rows& query(const std::string& sql, const std::vector<Value>& args) = 0;
  // Runs a statement that returns no rows; gives how many rows it changed.
  virtual std::int64_t exec(const std::string& sql, const std::vector<Value>& args) = 0;
  // Ends the statements a transaction ran, so none holds a read open past its end.
  virtual void finish() = 0;
  // `column` lowered in ASCII letters only, whatever the database's locale.
  virtual std::string lowerASCII(std::string_view column) const = 0;
};

// Turns one argument of an operation into a Value.
inline Value ToValue(std::string_view s) { return std::string(s); }
inline Value ToValue(const std::string& s) { return s; }
inline Value ToValue(const char* s) { return std::string(s); }
inline Value ToValue(Bytes b) { return b; }
inline Value ToValue(bool b) { return std::int64_t(b ? 1 : 0); }
inline Value ToValue(const std::optional<std::string>& s) {
  if (!s) return std::monostate{};
  return *s;
}
template <class I>
  requires std::is_integral_v<I>
Value ToValue(I i) {
  return std::int64_t(i);
}

template <class... A>
std::vector<Value> Values(const A&... args) {
  std::vector<Value> out;
  out.reserve(sizeof...(args));
  (out.push_back(ToValue(args)), ...);
  return out;
}

// Runs `f`, turning the drivers' exceptions into errors: a Failure keeps its
// kind; anything else is the database's ("database: ...").
template <class F>
auto Guard(F f) -> qh::Result<decltype(f())> {
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (const Failure& e) {
    return qh::Unexpected(e.err);
  } catch (const std::exception& e) {
    return qh::Unexpected(qh::Errorf("database: {}", e.what()));
  }
}

}  // namespace qhd::store::sql
