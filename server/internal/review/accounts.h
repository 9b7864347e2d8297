#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errs/errs.h"
#include "server/internal/review/operations.h"
#include "server/internal/review/review.h"

// Who may sign in, by the service's sign-in mode, and what a signed-in user
// may do to their tokens, their sessions and (an administrator) the accounts:
// the rules that the API and the pages share. Errors carry fault kinds.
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

// Who acts on the accounts: the signed-in handle and the client's address,
// as the audit trail records them.
struct Actor {
  std::string handle;
  std::string address;
};

// The user's tokens that still work (neither revoked nor expired), newest first.
qh::Result<std::vector<store::Token>> LiveTokens(Service& s, std::string_view handle);

// Revokes the token `id`: the caller's own, or anyone's for an administrator.
// NotFound for an unknown or spent token, and for another's token when the
// caller is no administrator (whose tokens exist is not told).
qh::Status RevokeToken(Service& s, const Actor& by, std::string_view id);

// The user's signed-in browser sessions, newest first.
qh::Result<std::vector<store::BrowserSession>> SessionsOf(Service& s, std::string_view handle);

// Ends the caller's session `id`; NotFound when they have none by it.
qh::Status EndSessionOf(Service& s, const Actor& by, std::string_view id);

// Revokes every token and ends every session of the caller.
qh::Status SignOutEverywhere(Service& s, const Actor& by);

// Whether the handle is an administrator's.
qh::Result<bool> IsAdmin(Service& s, std::string_view handle);

// Every account, for an administrator; Forbidden for anyone else.
qh::Result<std::vector<store::User>> AllUsers(Service& s, const Actor& by);

// Disables or enables the account `handle`, for an administrator (Forbidden
// otherwise), never their own (Forbidden); NotFound for an unknown handle.
qh::Status SetUserDisabled(Service& s, const Actor& by, std::string_view handle, bool disabled);

// A page of the audit trail, newest first (store::Tx::AuditEvents), for an
// administrator; Forbidden for anyone else.
qh::Result<store::Page<store::AuditEvent>> AuditTrail(Service& s, const Actor& by,
                                                      std::int64_t before, std::size_t limit);

}  // namespace qhd::review
