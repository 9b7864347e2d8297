#pragma once

#include <string_view>
#include <vector>

#include "common/errs/errs.h"

// The database schema as a list of forward migrations. A database records the
// version it reached; opening it runs the migrations after that version in
// order. Only SQL that SQLite and PostgreSQL both accept: no rowid, no
// SQLite-only types or functions; ordering comes from explicit sequence columns.
namespace qhd::store {

// What a migration fills in after its SQL, in each store's own code: values
// that no SQL computes alike on every database.
enum class Fill {
  None,
  TitleTrigrams,  // the trigrams of every change's title, as `AddChange` indexes them
  TokenEnds,      // an end of life for the tokens issued before they had one
};

struct Migration {
  int version;
  std::string_view sql;
  Fill fill = Fill::None;
};

// Every migration, oldest first; versions count up from 1.
const std::vector<Migration>& Migrations();

// The refusal of a database that a newer qhd migrated.
qh::Err NewerSchema(int version);

}  // namespace qhd::store
