/*
 * Creates, finds and ends browser sessions. StartSession returns the cookie's secret beside the
 * stored record, and that is the one time the secret is at hand: later requests bring it back in
 * the Cookie header, and FindSession looks it up by its digest. Times come in from the caller as
 * now, so expiry does not depend on a clock read here.
 */
#include "server/internal/web/session.h"

#include <fmt/format.h>

#include "server/internal/secret/secret.h"
#include "server/internal/web/forms.h"

namespace qhd::web {
qh::Result<Started> StartSession(store::Store& store, clock::Time now, std::string_view handle,
                                 std::string_view description, std::string_view replaces) {
  auto cookie = secret::NewSecret();
  if (!cookie) return qh::Unexpected(cookie.error());
  auto csrf = secret::NewSecret();
  if (!csrf) return qh::Unexpected(csrf.error());
  auto id = secret::NewID("ses_");
  if (!id) return qh::Unexpected(id.error());
  const std::int64_t t = clock::Seconds(now);
  Started out{*cookie,
              {secret::Digest(*cookie), std::string(handle), *csrf,
               t + (handle.empty() ? kVisitorSeconds : kSignedInSeconds), clock::Format(now), *id,
               std::string(description)}};
  auto ok = store.Transact([&](store::Tx& tx) -> qh::Status {
    // Removing the old session and adding the new one share a transaction: if either fails, the
    // browser keeps the session it had.
    if (!replaces.empty())
      if (auto gone = tx.DeleteSession(replaces); !gone) return gone;
    return tx.AddSession(out.session);
  });
  if (!ok) return qh::Unexpected(ok.error());
  return out;
}

qh::Result<std::optional<store::BrowserSession>> FindSession(store::Store& store, clock::Time now,
                                                             std::string_view cookieHeader) {
  const std::string cookie = CookieValue(cookieHeader, kCookieName);
  std::optional<store::BrowserSession> out;
  if (cookie.empty()) return out;
  auto ok = store.Read([&](store::Tx& tx) -> qh::Status {
    auto found = tx.SessionByDigest(secret::Digest(cookie));
    if (!found) return qh::Unexpected(found.error());
    out = std::move(*found);
    // A visitor's session has no handle, so there is no user to look up; its expiry is still
    // checked after the read.
    if (!out || out->Handle.empty()) return {};
    // A disabled user's sessions stop at once, not when they expire.
    auto user = tx.UserByHandle(out->Handle);
    if (!user) return qh::Unexpected(user.error());
    if (!*user || (*user)->Disabled) out.reset();
    return {};
  });
  if (!ok) return qh::Unexpected(ok.error());
  // The life ends at ExpiresAt itself, so a session is already gone in that very second.
  if (out && out->ExpiresAt <= clock::Seconds(now)) out.reset();
  return out;
}

qh::Status EndSession(store::Store& store, const store::BrowserSession& session) {
  return store.Transact([&](store::Tx& tx) { return tx.DeleteSession(session.Digest); });
}

std::string SessionCookie(std::string_view secret, std::int64_t maxAge, bool tls) {
  return fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Lax{}", kCookieName, secret,
                     maxAge, tls ? "; Secure" : "");
}

bool ValidToken(const store::BrowserSession& session, std::string_view given) {
  // An empty token is refused before comparing, so it cannot match even a session whose own token
  // is empty.
  return !given.empty() && secret::SameSecret(session.CSRF, given);
}

}  // namespace qhd::web
