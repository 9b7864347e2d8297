#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/errs/errs.h"
#include "server/internal/clock/clock.h"
#include "server/internal/store/store.h"

// Browser sessions of the web pages. The cookie holds a random secret; the
// store keeps only its digest, with the handle, the form token and the end of
// its life.
namespace qhd::web {

inline constexpr std::string_view kCookieName = "qhd_session";
// How long a signed-in browser stays signed in.
inline constexpr std::int64_t kSignedInSeconds = 7 * 24 * 3600;
// How long a session lives before its browser signs in: long enough to
// approve a code, which lives ten minutes.
inline constexpr std::int64_t kVisitorSeconds = 3600;

// A session as the browser holds it: the cookie's secret and what the store keeps.
struct Started {
  std::string secret;
  store::BrowserSession session;
};

// Stores a new session for `handle` (empty for a visitor who has not signed
// in), with a fresh secret and form token. Expired sessions are left to the
// background sweep (review::Sweep).
// `description` names the browser (device::Describe); `replaces`, when not
// empty, is the digest of a session it takes the place of.
qh::Result<Started> StartSession(store::Store& store, clock::Time now, std::string_view handle,
                                 std::string_view description = "", std::string_view replaces = "");

// The live session whose secret the Cookie header carries; none when the
// header has none, or the session is unknown or past its life, or its user
// is disabled.
qh::Result<std::optional<store::BrowserSession>> FindSession(store::Store& store, clock::Time now,
                                                             std::string_view cookieHeader);

// Forgets the session.
qh::Status EndSession(store::Store& store, const store::BrowserSession& session);

// The Set-Cookie value that hands the browser `secret` for `maxAge` seconds
// (0 makes it forget the cookie): HttpOnly, SameSite=Lax, Secure over TLS.
std::string SessionCookie(std::string_view secret, std::int64_t maxAge, bool tls);

// Whether `given` is the session's form token.
bool ValidToken(const store::BrowserSession& session, std::string_view given);

}  // namespace qhd::web
