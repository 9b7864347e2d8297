/*
 * Takes a sign-in from code pair to bearer token and then checks that token on later calls. Start
 * stores a row with the device code's digest and the user code; Approve finds the row by user code
 * and sets its handle; Poll finds it by digest and, once a handle is there, replaces the row with
 * a token; Authenticate looks the token up by its digest. An empty handle on the row means
 * pending. State passes between these calls through the store alone, and the steps that change it
 * run in transactions.
 */
#include "server/internal/device/device.h"

#include <fmt/format.h>

#include "server/internal/fault/fault.h"
#include "server/internal/secret/secret.h"

namespace qhd::device {
namespace {

using fault::Kind;
using qh::Result;
using qh::Status;

constexpr std::size_t kUserCodeLetters = 8;

bool isLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

Result<std::string> NewDeviceCode() { return secret::NewSecret(); }
Result<std::string> NewToken() { return secret::NewSecret(); }

Result<std::string> NewUserCode() {
  // Bytes at or above the largest multiple of the alphabet's size are
  // dropped, so every letter is equally likely.
  const std::size_t n = kUserCodeAlphabet.size();
  // With 20 letters the limit is 240. Without it the 16 bytes from 240 to 255 would wrap onto the
  // first 16 letters and give each of them 13 chances in 256 instead of 12.
  const unsigned limit = unsigned(256 / n * n);
  std::string letters;
  // A round that drops bytes leaves the code short, so another 8 are drawn; the size check below
  // ignores any left over.
  while (letters.size() < kUserCodeLetters) {
    auto bytes = secret::RandomBytes(kUserCodeLetters);
    if (!bytes) return qh::Unexpected(bytes.error());
    for (unsigned char b : *bytes)
      if (b < limit && letters.size() < kUserCodeLetters) letters += kUserCodeAlphabet[b % n];
  }
  return letters.substr(0, 4) + "-" + letters.substr(4);
}

std::optional<std::string> CanonicalUserCode(std::string_view typed) {
  std::string letters;
  for (char c : typed) {
    // Separators are skipped wherever they stand, so only the letters and their number decide; the
    // hyphen is put back after the fourth.
    if (c == '-' || c == ' ') continue;
    char upper = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    if (kUserCodeAlphabet.find(upper) == std::string_view::npos) return std::nullopt;
    letters += upper;
  }
  if (letters.size() != kUserCodeLetters) return std::nullopt;
  return letters.substr(0, 4) + "-" + letters.substr(4);
}

bool ValidHandle(std::string_view h) {
  if (h.empty() || h.size() > 39 || h.front() == '-' || h.back() == '-') return false;
  for (std::size_t i = 0; i < h.size(); ++i) {
    // Reading h[i + 1] stays in bounds because the last character is known not to be a hyphen.
    if (h[i] == '-' ? h[i + 1] == '-' : !isLetterOrDigit(h[i])) return false;
  }
  return true;
}

SignIn::SignIn(store::Store& store, clock::Clock clock, Options options)
    : store_(store), clock_(std::move(clock)), options_(std::move(options)) {}

Result<Started> SignIn::Start() {
  auto deviceCode = NewDeviceCode();
  if (!deviceCode) return qh::Unexpected(deviceCode.error());
  Started out{*deviceCode, "", kLifetimeSeconds};
  const std::int64_t t = now();
  // Looking for a free user code and adding the row share one transaction, so the answer still
  // holds when the row is written.
  auto ok = store_.Transact([&](store::Tx& tx) -> Status {
    // User codes are few enough to collide now and then among live sign-ins.
    for (;;) {
      auto code = NewUserCode();
      if (!code) return qh::Unexpected(code.error());
      auto taken = tx.DeviceCodeByUserCode(*code);
      if (!taken) return qh::Unexpected(taken.error());
      if (*taken) continue;
      out.UserCode = *code;
      break;
    }
    // The last field is the row's handle: when autoApprove is set the row is born approved and the
    // first Poll yields a token; when empty it waits for Approve.
    return tx.AddDeviceCode(
        {secret::Digest(out.DeviceCode), out.UserCode, t + kLifetimeSeconds, options_.autoApprove});
  });
  if (!ok) return qh::Unexpected(ok.error());
  return out;
}

Result<Polled> SignIn::Poll(std::string_view deviceCode, std::string_view userAgent,
                            std::string_view address) {
  Polled out;
  const std::int64_t t = now();
  auto ok = store_.Transact([&](store::Tx& tx) -> Status {
    const std::string digest = secret::Digest(deviceCode);
    auto code = tx.DeviceCodeByDigest(digest);
    if (!code) return qh::Unexpected(code.error());
    if (!*code)
      return qh::Unexpected(fault::Make(
          Kind::BadRequest, "unknown device code: it was never issued or was already used"));
    // Expiry is tested before approval, so a code approved at second 599 but polled at 600 is
    // still refused.
    if (t >= (*code)->ExpiresAt)
      return qh::Unexpected(fault::Make(
          Kind::Expired, "that code expired before it was approved; start signing in again"));
    // Not approved yet: `out` keeps its defaults, which say pending, and the row stays for the
    // next poll.
    if ((*code)->Handle.empty()) return {};
    auto token = NewToken();
    if (!token) return qh::Unexpected(token.error());
    auto id = secret::NewID("tok_");
    if (!id) return qh::Unexpected(id.error());
    out = {false, *token, (*code)->Handle};
    const std::string at = clock::Format(clock_());
    const std::string description = Describe(userAgent, address);
    // Only the digest is stored, so the plain token in `out` cannot be read back later. The 0 is
    // the last use, which makes the first Authenticate write one.
    if (auto added = tx.AddToken({*id, secret::Digest(*token), out.Handle, description, at,
                                  t + options_.tokenSeconds, 0, false});
        !added)
      return added;
    if (auto noted = tx.AddAuditEvent(
            {0, at, out.Handle, std::string(address), std::string(store::kEventTokenIssued), *id});
        !noted)
      return noted;
    // Deleting the row in the transaction that adds the token is what makes the code good for one
    // token; a second poll finds no row.
    return tx.DeleteDeviceCode(digest);
  });
  if (!ok) return qh::Unexpected(ok.error());
  return out;
}

Status SignIn::Approve(std::string_view userCode, std::string_view handle, std::string_view address,
                       const std::function<Status(store::Tx&)>& also) {
  if (!ValidHandle(handle))
    return qh::Unexpected(fault::Make(
        Kind::BadRequest,
        "a handle is 1 to 39 letters, digits and single hyphens, not starting or ending with one"));
  auto canonical = CanonicalUserCode(userCode);
  if (!canonical)
    return qh::Unexpected(
        fault::Make(Kind::BadRequest, "a user code is 8 letters written like BCDF-GHJK"));
  const std::int64_t t = now();
  return store_.Transact([&](store::Tx& tx) -> Status {
    auto code = tx.DeviceCodeByUserCode(*canonical);
    if (!code) return qh::Unexpected(code.error());
    if (!*code)
      return qh::Unexpected(
          fault::Makef(Kind::NotFound, "no sign-in is waiting on the code {}", *canonical));
    if (t >= (*code)->ExpiresAt)
      return qh::Unexpected(fault::Make(Kind::Expired, "that code expired before it was approved"));
    // A handle already set is never replaced, so a second approval cannot move the sign-in to
    // another account. Auto-approved codes end here too.
    if (!(*code)->Handle.empty())
      return qh::Unexpected(fault::Make(Kind::Conflict, "that code was approved already"));
    if (auto ok = tx.ApproveDeviceCode((*code)->Digest, handle); !ok) return ok;
    const std::string at = clock::Format(clock_());
    auto user = tx.UserByHandle(handle);
    if (!user) return qh::Unexpected(user.error());
    if (!*user)
      if (auto added = tx.AddUser({std::string(handle), std::nullopt, false, false, at, at});
          !added)
        return added;
    if (auto noted = tx.SetLastSignIn(handle, at); !noted) return noted;
    if (auto noted = tx.AddAuditEvent({0, at, std::string(handle), std::string(address),
                                       std::string(store::kEventSignIn), ""});
        !noted)
      return noted;
    // Runs last, when the account and audit row are already written in `tx`; its status becomes
    // the result of the whole transaction.
    return also ? also(tx) : Status{};
  });
}

Result<Caller> SignIn::Authenticate(std::string_view token, std::string_view address) {
  if (token.empty())
    return qh::Unexpected(fault::Make(
        Kind::Unauthorized, "this call needs a bearer token; sign in with qh auth login"));
  std::optional<store::Token> found;
  bool disabled = false;
  // The lookup only reads; a write transaction is opened later, just for a refusal's audit row or
  // a last use that is due.
  auto ok = store_.Read([&](store::Tx& tx) -> Status {
    auto t = tx.TokenByDigest(secret::Digest(token));
    if (!t) return qh::Unexpected(t.error());
    found = std::move(*t);
    if (!found) return {};
    auto user = tx.UserByHandle(found->Handle);
    if (!user) return qh::Unexpected(user.error());
    // A token whose account is missing is treated like one whose account is disabled.
    disabled = !*user || (*user)->Disabled;
    return {};
  });
  if (!ok) return qh::Unexpected(ok.error());
  if (!found)
    return qh::Unexpected(fault::Make(
        Kind::Unauthorized, "the token is not valid here; sign in again with qh auth login"));
  const clock::Time now = clock_();
  const std::int64_t t = clock::Seconds(now);
  // A known token refused leaves a row in the trail: someone still holds it.
  auto refuse = [&](std::string_view event, std::string message) -> Result<Caller> {
    auto noted = store_.Transact([&](store::Tx& tx) {
      return tx.AddAuditEvent({0, clock::Format(now), found->Handle, std::string(address),
                               std::string(event), found->ID});
    });
    // If the audit row cannot be written, the caller gets that error instead of Unauthorized.
    if (!noted) return qh::Unexpected(noted.error());
    return qh::Unexpected(fault::Make(Kind::Unauthorized, std::move(message)));
  };
  // The first reason that applies wins, so a token both revoked and expired is recorded as
  // revoked, with one audit row per refusal.
  if (found->Revoked)
    return refuse(store::kEventTokenRevokedUsed,
                  "the token was revoked; sign in again with qh auth login");
  if (disabled)
    return refuse(store::kEventDisabledTokenUsed,
                  fmt::format("the account {} is disabled", found->Handle));
  if (t >= found->ExpiresAt)
    return refuse(store::kEventTokenExpired, "the token expired; sign in again with qh auth login");
  // Refused tokens never get this far, so they leave the last use alone. After a write at second
  // 0, a call at 59 writes nothing and one at 60 does.
  if (t - found->LastUsed >= kLastUseSeconds) {
    auto touched = store_.Transact([&](store::Tx& tx) { return tx.TouchToken(found->ID, t); });
    if (!touched) return qh::Unexpected(touched.error());
  }
  return Caller{found->Handle, found->ID};
}

std::string Describe(std::string_view userAgent, std::string_view address) {
  // Only printable ASCII of a bounded length: the description is shown on
  // pages and written to the audit trail, and it comes from the client.
  std::string agent;
  for (char c : userAgent.substr(0, 200)) agent += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (agent.empty()) agent = "unknown client";
  if (address.empty()) return agent;
  return fmt::format("{} from {}", agent, address);
}

}  // namespace qhd::device
