#pragma once

#include <string_view>
#include <vector>

// The database schema as a list of forward migrations. A database records the
// version it reached; opening it runs the migrations after that version in
// order. Only SQL that SQLite and PostgreSQL both accept: no rowid, no
// SQLite-only types or functions; ordering comes from explicit sequence columns.
namespace qhd::store {

struct Migration {
  int version;
  std::string_view sql;
};

// Every migration, oldest first; versions count up from 1.
const std::vector<Migration>& Migrations();

}  // namespace qhd::store
