#pragma once

#include <fmt/format.h>

#include <string>
#include <utility>

#include "common/errs/errs.h"

// What went wrong with a request, in the words the API turns into statuses.
// Lower layers mark their errors with a kind; the table here says what
// answer a kind becomes. An unmarked error is an internal one.
namespace qhd::fault {

enum class Kind {
  Internal,      // the service's own failure
  BadRequest,    // malformed or invalid input
  Unauthorized,  // no valid token
  Forbidden,     // signed in, but not allowed
  NotFound,      // an unknown identifier or code
  Conflict,      // the thing is not in a state that allows it
  Expired,       // a device code whose lifetime ran out
  DiskFull,      // the database could not grow: reads still work, writes wait for room
  TooMany,       // one client asked too often; it may ask again later
  Unavailable,   // the database cannot be reached; a later request may find it again
};

// An error of `kind` whose message is `detail`, one sentence for the caller.
qh::Err Make(Kind kind, std::string detail);

template <class... A>
qh::Err Makef(Kind kind, fmt::format_string<A...> f, A&&... args) {
  return Make(kind, fmt::format(f, std::forward<A>(args)...));
}

// The kind `Make` gave the error; Internal for any other error.
Kind KindOf(const qh::Err& e);

// The HTTP status the error's kind becomes (404 for NotFound, 500 for an
// unmarked error), and the short word the API's error records carry with it
// ("not_found", "internal").
int StatusOf(const qh::Err& e);
const char* WordOf(const qh::Err& e);

}  // namespace qhd::fault
