/*
 * Checks the exact cookie text, then follows one browser from visitor to signed-in user against an
 * in-memory store. Because StartSession and FindSession take the time as an argument, the test
 * moves through a week by passing later times instead of waiting.
 */
#include "server/internal/web/session.h"

#include <gtest/gtest.h>

namespace qhd::web {
namespace {

TEST(BrowserSession, TheCookieIsHttpOnlyLaxAndSecureOnlyOverTLS) {
  EXPECT_EQ(SessionCookie("s3cret", 60, false),
            "qhd_session=s3cret; Path=/; Max-Age=60; HttpOnly; SameSite=Lax");
  EXPECT_EQ(SessionCookie("s3cret", 60, true),
            "qhd_session=s3cret; Path=/; Max-Age=60; HttpOnly; SameSite=Lax; Secure");
  // An empty secret with a Max-Age of 0 is the form that makes the browser drop the cookie.
  EXPECT_EQ(SessionCookie("", 0, true),
            "qhd_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax; Secure");
}

TEST(BrowserSession, ASessionIsFoundByItsSecretUntilItsLifeEndsOrItIsReplaced) {
  store::SQLiteOptions o;
  o.memory = true;
  auto store = std::move(*store::OpenSQLite(o));
  const clock::Time t0{std::chrono::seconds(1'800'000'000)};
  auto cookie = [](const Started& s) { return std::string(kCookieName) + "=" + s.secret; };

  auto visitor = StartSession(*store, t0, "");
  ASSERT_TRUE(visitor) << visitor.error().message;
  EXPECT_EQ(visitor->session.ExpiresAt, 1'800'000'000 + kVisitorSeconds);
  EXPECT_NE(visitor->session.Digest, visitor->secret) << "only the digest is stored";
  // Another cookie comes first in the header, so the session's has to be picked out by name.
  auto found = FindSession(*store, t0, "theme=dark; " + cookie(*visitor));
  ASSERT_TRUE(found && found->has_value());
  const store::BrowserSession session = found->value_or(store::BrowserSession{});
  EXPECT_EQ(session.Handle, "");
  EXPECT_TRUE(ValidToken(session, visitor->session.CSRF));
  EXPECT_FALSE(ValidToken(session, ""));

  // Signing in passes the visitor's digest as the session to replace; the first case below relies
  // on it being gone.
  auto alice = StartSession(*store, t0, "alice", "", visitor->session.Digest);
  ASSERT_TRUE(alice) << alice.error().message;
  EXPECT_NE(alice->session.CSRF, visitor->session.CSRF);
  struct Case {
    std::string name, header;
    clock::Time at;
    std::optional<std::string> handle;
  };
  // The two cases around the end fix the boundary: 604,799 seconds after the start the session
  // lives, at 604,800 it does not. Offering the stored digest as the secret finds nothing, since
  // it is digested again before the lookup.
  const std::vector<Case> cases = {
      {"the replaced visitor", cookie(*visitor), t0, std::nullopt},
      {"alice", cookie(*alice), t0, "alice"},
      {"alice a second before the end", cookie(*alice),
       t0 + std::chrono::seconds(kSignedInSeconds - 1), "alice"},
      {"alice at the end", cookie(*alice), t0 + std::chrono::seconds(kSignedInSeconds),
       std::nullopt},
      {"no cookie", "", t0, std::nullopt},
      {"a made-up secret", std::string(kCookieName) + "=guess", t0, std::nullopt},
      {"the digest as the secret", std::string(kCookieName) + "=" + alice->session.Digest, t0,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = FindSession(*store, c.at, c.header);
    ASSERT_TRUE(s) << s.error().message;
    std::optional<std::string> handle;
    // No session stays nullopt, which differs from a visitor's live session with its empty handle.
    if (const auto& live = s.value()) handle = live->Handle;
    EXPECT_EQ(handle, c.handle);
  }
}

}  // namespace
}  // namespace qhd::web
