#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/errs/errs.h"
#include "server/internal/review/operations.h"
#include "server/internal/review/review.h"

// Who may sign in, by the service's sign-in mode: the rules that the API's
// approval call and the device page share. Errors carry fault kinds.
namespace qhd::review {

// How many failed sign-ins a handle, and a client address, may have in a
// minute before the next attempt is refused with 429.
inline constexpr int kFailuresPerMinute = 5;

// What a person approving a device sign-in gives.
struct Approval {
  std::string userCode;
  std::string handle;
  std::string password;  // password mode only
  std::string address;   // the client's address
  // The handle someone already vouched for: a trusted proxy's (header mode)
  // or the browser's signed-in session; empty for none.
  std::string vouched = "";
};

// Approves the sign-in waiting on the user code: for the vouched handle when
// there is one (its account made on first sight in header mode), else by the
// mode's rule:
// - open: any valid handle whose account is not disabled;
// - password: the handle's password. A wrong password, an unknown handle and
//   a handle without a password are refused alike, Unauthorized "wrong handle
//   or password"; a disabled account likewise. Each failure counts against
//   the handle and the address, and either over kFailuresPerMinute is
//   refused (TooMany, with the seconds to wait) before any check;
// - header: none (Unauthorized): only the proxy names the user.
// A success notes the sign-in (last sign-in, an audit row; a hash made with
// older limits is made again); a failure leaves a "failed sign-in" row.
std::optional<Refusal> ApproveSignIn(Service& s, const Approval& a);

// The account a trusted proxy vouched for, made on first sight (with an
// audit row); Unauthorized when it is disabled, BadRequest when the handle
// cannot be one.
qh::Status AdmitProxied(Service& s, std::string_view handle, std::string_view address);

// Whether the password mode has no account to sign in with yet.
qh::Result<bool> NoAccounts(Service& s);

// Writes one audit row in a transaction of its own, for events whose
// request fails (and so commits nothing else).
qh::Status Audit(Service& s, std::string_view handle, std::string_view address,
                 std::string_view event, std::string_view detail = "");

}  // namespace qhd::review
