/*
 * Decides sign-ins by the service's mode and carries out what users and administrators do to
 * tokens, sessions and accounts. A sign-in goes through ApproveSignIn, which picks the path for
 * the mode and counts the outcome; password sign-ins are throttled, checked and only then
 * approved. The other operations run in one store transaction each, with any administrator check
 * inside it, so the permission and the change rest on the same state. Results leave a transaction
 * through captured locals, and errors are passed on with their fault kind.
 */
#include "server/internal/review/accounts.h"

#include <fmt/format.h>

#include "server/internal/fault/fault.h"
#include "server/internal/metrics/metrics.h"
#include "server/internal/password/password.h"

namespace qhd::review {
namespace {

using fault::Kind;
using qh::Result;
using qh::Status;

// One answer shared by an unknown handle, a wrong password and a disabled account, so that the
// reply does not tell them apart.
qh::Err wrong() { return fault::Make(Kind::Unauthorized, "wrong handle or password"); }

// The refusal when the handle or the address failed too often of late.
std::optional<Refusal> throttled(const Service& s, const Approval& a) {
  const clock::Time now = s.clock();
  // The prefixes keep a handle and an address with the same text from sharing a count. The longer
  // wait wins: 12 seconds for the handle and 30 for the address give 30, since a retry after 12
  // would still be refused.
  const std::int64_t wait =
      std::max(s.failures->Wait("h:" + a.handle, now), s.failures->Wait("a:" + a.address, now));
  if (wait == 0) return std::nullopt;
  return Refusal{fault::Makef(Kind::TooMany, "too many failed sign-ins: try again in {} second{}",
                              wait, wait == 1 ? "" : "s"),
                 wait};
}

// Counts and records a failure. The reason stays in the trail: the answer
// is the same for each, so it does not tell which handles exist.
Refusal failed(Service& s, const Approval& a, std::string_view reason,
               const qh::Err& answer = wrong()) {
  // Both keys are charged: guesses at one handle from many addresses add up on the handle, and
  // guesses at many handles from one address add up on the address.
  s.failures->Take("h:" + a.handle, s.clock());
  s.failures->Take("a:" + a.address, s.clock());
  // When the row cannot be written, the store's error is returned in place of the refusal. The
  // failure has been counted by then either way.
  if (auto noted = Audit(s, a.handle, a.address, store::kEventFailedSignIn, reason); !noted)
    return {noted.error()};
  return {answer};
}

// A hash that every unknown handle is checked against, so that an unknown
// handle takes as long to refuse as a wrong password.
const std::string& decoy() {
  // Made once, on first use, and kept for the life of the process. Hashing on every call would
  // cost an unknown handle a hash as well as a check, and the difference in time would show.
  static const std::string hash = password::Hash("a password no account has").value_or("");
  return hash;
}

// The account's password checked, then the code approved, the sign-in noted
// and an old hash made again, in one transaction.
std::optional<Refusal> withPassword(Service& s, const Approval& typed) {
  // What cannot be a handle is kept out of the trail and the failure counts
  // (it could be megabytes of anything): it fails as no one, counted together.
  Approval a = typed;
  // From here on the failure key is just "h:" and the trail gets an empty handle. The address is
  // kept, so its own count still grows.
  if (!device::ValidHandle(a.handle)) a.handle.clear();
  // Comes before the lookup and any hashing, so a throttled attempt costs little. It returns
  // without going through failed, so it adds no audit row and no further count.
  if (auto refused = throttled(s, a)) return refused;
  // Counted like any failure but answered in its own words. That gives nothing away, because the
  // account has not been looked up yet.
  if (a.password.empty())
    return failed(s, a, "no password given",
                  fault::Make(Kind::Unauthorized, "a password is needed to sign in"));
  // No stored password breaks the rule every password was set under, so one
  // that does is wrong without a 64 MiB hash of whatever a client sent.
  if (!password::Acceptable(a.password)) return failed(s, a, "not a password this service sets");
  std::optional<store::User> user;
  // The user is moved out and the read ends here, so the slow hash checks below do not run inside
  // a transaction.
  auto read = s.store.Read([&](store::Tx& tx) -> Status {
    auto u = tx.UserByHandle(a.handle);
    if (!u) return qh::Unexpected(u.error());
    user = std::move(*u);
    return {};
  });
  if (!read) return Refusal{read.error()};
  if (!user || !user->PasswordHash) {
    // The result is dropped: the call is made only for the time it takes.
    password::Verify(decoy(), a.password);
    return failed(s, a, "no account with a password");
  }
  if (!password::Verify(*user->PasswordHash, a.password)) return failed(s, a, "wrong password");
  // Tested only after the password has matched, and answered like a wrong one. Just the audit row
  // tells that the account is disabled.
  if (user->Disabled) return failed(s, a, "account disabled");
  // The new hash is made before Approve is called, to keep that work out of the transaction. If
  // hashing fails, this stays empty and the sign-in goes on with the old hash.
  std::optional<std::string> rehashed;
  if (password::NeedsRehash(*user->PasswordHash))
    if (auto h = password::Hash(a.password)) rehashed = std::move(*h);
  // An error from here on, such as one about the user code, is returned as it is and not counted
  // as a failed password.
  if (auto ok = s.signIn.Approve(a.userCode, a.handle, a.address,
                                 [&](store::Tx& tx) -> Status {
                                   if (rehashed)
                                     if (auto set = tx.SetPasswordHash(a.handle, *rehashed); !set)
                                       return qh::Unexpected(set.error());
                                   return {};
                                 });
      !ok)
    return Refusal{ok.error()};
  return std::nullopt;
}

}  // namespace

// Opens a transaction of its own, so it suits callers that are not inside one. A change that
// already has a transaction records itself through audited, which writes to the one it is given.
Status Audit(Service& s, std::string_view handle, std::string_view address, std::string_view event,
             std::string_view detail) {
  return s.store.Transact([&](store::Tx& tx) {
    return tx.AddAuditEvent({0, Now(s), std::string(handle), std::string(address),
                             std::string(event), std::string(detail)});
  });
}

namespace {

// A vouched handle is taken without a password, even in password mode, and replaces the typed one.
// Without it, header mode refuses and password mode goes to withPassword. What reaches the lookup
// below is therefore a vouched handle in any mode, or a typed one in open mode.
std::optional<Refusal> approve(Service& s, const Approval& a) {
  std::string handle = a.handle;
  if (!a.vouched.empty()) {
    handle = a.vouched;
    // In header mode the account may not exist yet, so it is admitted first, which also refuses a
    // disabled one.
    if (s.auth.mode == AuthMode::Header)
      if (auto ok = AdmitProxied(s, handle, a.address); !ok) return Refusal{ok.error()};
  } else if (s.auth.mode == AuthMode::Header) {
    return Refusal{
        fault::Make(Kind::Unauthorized, "sign-ins are approved only through the signing-in proxy")};
  } else if (s.auth.mode == AuthMode::Password) {
    return withPassword(s, a);
  }
  // Only a valid handle is looked up. Any other goes on to Approve without a read of the store.
  if (device::ValidHandle(handle)) {
    std::optional<store::User> user;
    auto read = s.store.Read([&](store::Tx& tx) -> Status {
      auto u = tx.UserByHandle(handle);
      if (!u) return qh::Unexpected(u.error());
      user = std::move(*u);
      return {};
    });
    if (!read) return Refusal{read.error()};
    // Having no account is no reason to refuse here, only having a disabled one.
    if (user && user->Disabled)
      return Refusal{fault::Makef(Kind::Unauthorized, "the account {} is disabled", handle)};
  }
  if (auto ok = s.signIn.Approve(a.userCode, handle, a.address); !ok) return Refusal{ok.error()};
  return std::nullopt;
}

}  // namespace

// Wraps approve so that each attempt is counted once, whichever of its many returns ended it.
std::optional<Refusal> ApproveSignIn(Service& s, const Approval& a) {
  std::optional<Refusal> refused = approve(s, a);
  metrics::SignIn(!refused.has_value());
  return refused;
}

Status AdmitProxied(Service& s, std::string_view handle, std::string_view address) {
  if (!device::ValidHandle(handle))
    return qh::Unexpected(fault::Makef(
        Kind::BadRequest, "the proxy named the user {:?}, which cannot be a handle here", handle));
  auto disabled = [&] {
    return qh::Unexpected(fault::Makef(Kind::Unauthorized, "the account {} is disabled", handle));
  };
  // Read first: every request of a proxied user passes here, and only the
  // first may write.
  std::optional<store::User> user;
  auto read = s.store.Read([&](store::Tx& tx) -> Status {
    auto u = tx.UserByHandle(handle);
    if (!u) return qh::Unexpected(u.error());
    user = std::move(*u);
    return {};
  });
  if (!read) return read;
  // The usual end for a proxied request: the account is known and nothing is written.
  if (user) return user->Disabled ? Status(disabled()) : Status{};
  return s.store.Transact([&](store::Tx& tx) -> Status {
    // Looked up again because two first requests for the same handle can both have found no user
    // in the read above. The later one finds the account here and returns, instead of adding it
    // and its audit row twice.
    auto again = tx.UserByHandle(handle);
    if (!again) return qh::Unexpected(again.error());
    if (*again) return (*again)->Disabled ? Status(disabled()) : Status{};
    // Taken once, so the account and its audit row carry the same time.
    const std::string at = Now(s);
    if (auto added = tx.AddUser({std::string(handle), std::nullopt, false, false, at, at}); !added)
      return added;
    return tx.AddAuditEvent({0, at, std::string(handle), std::string(address),
                             std::string(store::kEventUserAdded), "named by the proxy"});
  });
}

// An account counts only if it has a password and is not disabled. With one disabled user who has
// a password and one enabled user who has none, the answer is still true, as neither could sign
// in.
qh::Result<bool> NoAccounts(Service& s) {
  bool none = true;
  auto ok = s.store.Read([&](store::Tx& tx) -> Status {
    auto users = tx.Users();
    if (!users) return qh::Unexpected(users.error());
    for (const auto& u : *users)
      if (u.PasswordHash && !u.Disabled) none = false;
    return {};
  });
  if (!ok) return qh::Unexpected(ok.error());
  return none;
}

namespace {

// The audit row of a change the caller made, written in the change's transaction.
Status audited(store::Tx& tx, const Service& s, const Actor& by, std::string_view event,
               std::string_view detail) {
  return tx.AddAuditEvent(
      {0, Now(s), by.handle, by.address, std::string(event), std::string(detail)});
}

// Works in the caller's transaction, so the answer holds for the change it guards. An unknown
// handle and a disabled administrator both give false; an error means the store failed.
Result<bool> adminIn(store::Tx& tx, std::string_view handle) {
  auto u = tx.UserByHandle(handle);
  if (!u) return qh::Unexpected(u.error());
  const std::optional<store::User>& user = *u;
  return user.has_value() && user->Admin && !user->Disabled;
}

// Forbidden unless the caller is an administrator.
Status mustBeAdmin(store::Tx& tx, const Actor& by) {
  auto admin = adminIn(tx, by.handle);
  if (!admin) return qh::Unexpected(admin.error());
  if (!*admin)
    return qh::Unexpected(fault::Make(Kind::Forbidden, "only an administrator may do this"));
  return {};
}

}  // namespace

qh::Result<std::vector<store::Token>> LiveTokens(Service& s, std::string_view handle) {
  std::vector<store::Token> live;
  // Read once, so every token is held against the same moment. The bound is strict: at 1000, a
  // token that expires at 1000 is left out and one that expires at 1001 is kept.
  const std::int64_t now = clock::Seconds(s.clock());
  auto ok = s.store.Read([&](store::Tx& tx) -> Status {
    auto tokens = tx.TokensOf(handle);
    if (!tokens) return qh::Unexpected(tokens.error());
    for (auto& t : *tokens)
      if (t.ExpiresAt > now) live.push_back(std::move(t));
    return {};
  });
  if (!ok) return qh::Unexpected(ok.error());
  return live;
}

Status RevokeToken(Service& s, const Actor& by, std::string_view id) {
  return s.store.Transact([&](store::Tx& tx) -> Status {
    // The same words serve a token that does not exist, one that belongs to somebody else and one
    // that can no longer be revoked, so a caller without the right learns nothing about it.
    auto unknown = [&] {
      return qh::Unexpected(fault::Makef(Kind::NotFound, "you have no token {}", id));
    };
    auto token = tx.TokenByID(id);
    if (!token) return qh::Unexpected(token.error());
    if (!*token) return unknown();
    // The owner needs no further right, so the administrator lookup is made only for another's
    // token.
    if ((*token)->Handle != by.handle) {
      auto admin = adminIn(tx, by.handle);
      if (!admin) return qh::Unexpected(admin.error());
      if (!*admin) return unknown();
    }
    auto revoked = tx.RevokeToken(id);
    if (!revoked) return qh::Unexpected(revoked.error());
    // Returns before the audit row, so the trail records only revocations that took place.
    if (!*revoked) return unknown();
    return audited(tx, s, by, store::kEventTokenRevoked, id);
  });
}

qh::Result<std::vector<store::BrowserSession>> SessionsOf(Service& s, std::string_view handle) {
  std::vector<store::BrowserSession> sessions;
  // Same strict bound as for tokens: a session that ends at this very second is no longer listed.
  const std::int64_t now = clock::Seconds(s.clock());
  auto ok = s.store.Read([&](store::Tx& tx) -> Status {
    auto all = tx.SessionsOf(handle);
    if (!all) return qh::Unexpected(all.error());
    for (auto& session : *all)
      if (session.ExpiresAt > now) sessions.push_back(std::move(session));
    return {};
  });
  if (!ok) return qh::Unexpected(ok.error());
  return sessions;
}

Status EndSessionOf(Service& s, const Actor& by, std::string_view id) {
  return s.store.Transact([&](store::Tx& tx) -> Status {
    // Deletes by handle and id together, so another user's session id reads as not found, for an
    // administrator too.
    auto ended = tx.DeleteSessionOf(by.handle, id);
    if (!ended) return qh::Unexpected(ended.error());
    if (!*ended) return qh::Unexpected(fault::Makef(Kind::NotFound, "you have no session {}", id));
    return {};
  });
}

Status SignOutEverywhere(Service& s, const Actor& by) {
  // Tokens and sessions go in one transaction with the row that counts them. One token and no
  // sessions are noted as "1 token, 0 sessions"; a caller who had neither still leaves a row.
  return s.store.Transact([&](store::Tx& tx) -> Status {
    auto tokens = tx.RevokeTokensOf(by.handle);
    if (!tokens) return qh::Unexpected(tokens.error());
    auto sessions = tx.DeleteSessionsOf(by.handle);
    if (!sessions) return qh::Unexpected(sessions.error());
    return audited(tx, s, by, store::kEventSignedOutEverywhere,
                   fmt::format("{} token{}, {} session{}", *tokens, *tokens == 1 ? "" : "s",
                               *sessions, *sessions == 1 ? "" : "s"));
  });
}

// Opens a read of its own, for callers outside a transaction. Code that already holds one uses
// adminIn or mustBeAdmin, so that the check and the work are not split.
qh::Result<bool> IsAdmin(Service& s, std::string_view handle) {
  bool admin = false;
  auto ok = s.store.Read([&](store::Tx& tx) -> Status {
    auto is = adminIn(tx, handle);
    if (!is) return qh::Unexpected(is.error());
    admin = *is;
    return {};
  });
  if (!ok) return qh::Unexpected(ok.error());
  return admin;
}

qh::Result<std::vector<store::User>> AllUsers(Service& s, const Actor& by) {
  std::vector<store::User> users;
  auto ok = s.store.Read([&](store::Tx& tx) -> Status {
    // Checked before the list is read, and in the same transaction, so a refused caller costs one
    // lookup and gets no accounts.
    if (auto allowed = mustBeAdmin(tx, by); !allowed) return allowed;
    auto all = tx.Users();
    if (!all) return qh::Unexpected(all.error());
    users = std::move(*all);
    return {};
  });
  if (!ok) return qh::Unexpected(ok.error());
  return users;
}

Status SetUserDisabled(Service& s, const Actor& by, std::string_view handle, bool disabled) {
  return s.store.Transact([&](store::Tx& tx) -> Status {
    // Comes before the handle is looked at, so anyone else gets Forbidden whether or not the
    // account exists.
    if (auto allowed = mustBeAdmin(tx, by); !allowed) return allowed;
    // Locking oneself out, or back in, is for the command line.
    if (handle == by.handle)
      return qh::Unexpected(fault::Makef(Kind::Forbidden, "you cannot {} your own account",
                                         disabled ? "disable" : "enable"));
    // False means that no such user was found. The return below then skips the audit row, which is
    // written only for a change to a real account.
    auto found = tx.SetDisabled(handle, disabled);
    if (!found) return qh::Unexpected(found.error());
    if (!*found) return qh::Unexpected(fault::Makef(Kind::NotFound, "there is no user {}", handle));
    return audited(tx, s, by, disabled ? store::kEventUserDisabled : store::kEventUserEnabled,
                   handle);
  });
}

qh::Result<store::Page<store::AuditEvent>> AuditTrail(Service& s, const Actor& by,
                                                      std::int64_t before, std::size_t limit) {
  store::Page<store::AuditEvent> page;
  auto ok = s.store.Read([&](store::Tx& tx) -> Status {
    // Refuses before any event is fetched; the page stays empty and the error is returned in its
    // place.
    if (auto allowed = mustBeAdmin(tx, by); !allowed) return allowed;
    auto events = tx.AuditEvents("", before, limit);
    if (!events) return qh::Unexpected(events.error());
    page = std::move(*events);
    return {};
  });
  if (!ok) return qh::Unexpected(ok.error());
  return page;
}

}  // namespace qhd::review
