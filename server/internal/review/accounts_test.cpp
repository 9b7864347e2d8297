/*
 * Checks password, open and proxy-vouched sign-in approval against a real store and a clock the
 * tests move by hand. The fixture seeds three accounts. Its approve helper starts a new sign-in
 * for its code and flattens the result into one string, so a test can compare status, message and
 * retry time at once. What the caller is told and what the audit trail records are read
 * separately, because the two differ on purpose in several cases. Members are built in declaration
 * order, and the later ones hold references to the store.
 */
#include "server/internal/review/accounts.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <memory>
#include <string>
#include <vector>

#include "server/internal/fault/fault.h"
#include "server/internal/password/password.h"

namespace qhd::review {
namespace {

using namespace std::chrono_literals;

// Kept as a char array so that sizeof gives its length: 22 bytes with the terminating NUL, 21
// without.
constexpr char kPassword[] = "correct horse battery";

// A service over an in-memory store whose clock the test moves, with alice
// (a password), dora (a password, disabled) and olga (no password).
struct Accounts : testing::Test {
  // Runs again for each test, so accounts, audit rows and clock changes do not carry over from one
  // test to the next.
  Accounts() {
    service.auth.mode = AuthMode::Password;
    const std::string hash = *password::Hash(kPassword);
    EXPECT_TRUE(store->Transact([&](store::Tx& tx) -> qh::Status {
      // One hash serves both accounts, so dora's password is right as well and only the disabled
      // flag can explain her refusal.
      for (auto [handle, disabled] : {std::pair{"alice", false}, {"dora", true}})
        if (auto ok = tx.AddUser({handle, hash, false, disabled, "t0", std::nullopt}); !ok)
          return ok;
      return tx.AddUser({"olga", std::nullopt, false, false, "t0", std::nullopt});
    }));
  }

  // A fresh user code waiting for approval.
  std::string code() {
    auto started = signIn.Start();
    EXPECT_TRUE(started);
    return started ? started->UserCode : "";
  }
  // "ok", or the refusal's status, with its Retry-After when it has one.
  std::string approve(const std::string& handle, const std::string& pw,
                      const std::string& address = "192.0.2.1", const std::string& vouched = "") {
    // The code is made anew on each call, so a refusal here comes from the credentials or the
    // limits and not from a code used before.
    auto refused = ApproveSignIn(service, {code(), handle, pw, address, vouched});
    if (!refused) return "ok";
    std::string out =
        std::to_string(fault::StatusOf(refused->error)) + " " + refused->error.message;
    if (refused->retryAfter > 0) out += " retry " + std::to_string(refused->retryAfter);
    return out;
  }
  // The audit rows as "event handle: detail", oldest first. The store's page is walked backwards,
  // so back() is the latest row. One page of 100 is read, which bounds how many rows a test can
  // look at.
  std::vector<std::string> trail() {
    std::vector<std::string> out;
    EXPECT_TRUE(store->Read([&](store::Tx& tx) -> qh::Status {
      auto page = tx.AuditEvents("", 0, 100);
      if (!page) return qh::Unexpected(page.error());
      for (auto it = page->Items.rbegin(); it != page->Items.rend(); ++it)
        out.push_back(it->Event + " " + it->Handle + (it->Detail.empty() ? "" : ": " + it->Detail));
      return {};
    }));
    return out;
  }
  // An unknown handle gives a blank User, so a test that needs the account to exist must check a
  // field such as Handle.
  store::User user(const std::string& handle) {
    std::optional<store::User> out;
    EXPECT_TRUE(store->Read([&](store::Tx& tx) -> qh::Status {
      auto u = tx.UserByHandle(handle);
      if (u) out = *u;
      return {};
    }));
    return out.value_or(store::User{});
  }

  // The lambdas given to signIn and service read this member through `this` on each call, so
  // moving it takes effect at once in both.
  clock::Time now{std::chrono::seconds(1'800'000'000)};
  // Must stay above signIn and service, which are initialised from *store and would otherwise bind
  // to a pointer not yet set.
  std::unique_ptr<store::Store> store = [] {
    store::SQLiteOptions o;
    o.memory = true;
    return std::move(*store::OpenSQLite(o));
  }();
  device::SignIn signIn{*store, [this] { return now; }};
  repos::Repos repos{""};
  Service service{*store, signIn, repos, [this] { return now; }, 5, "http://127.0.0.1:8420", {}};
};

TEST_F(Accounts, APasswordSignInIsRefusedAlikeForEveryWrongReason) {
  const std::string refused = "401 wrong handle or password";
  struct Case {
    std::string name, handle, password, answer, trail;
  };
  // Where the answer is the shared refusal, the trail still names the real reason. The handle that
  // cannot be one, 300 letters and a newline, is left out of its row, which is why that row has
  // nothing before the colon.
  const std::vector<Case> cases = {
      {"the right password", "alice", kPassword, "ok", "sign-in alice"},
      {"a wrong password", "alice", "not the password", refused,
       "failed sign-in alice: wrong password"},
      {"an unknown handle", "zed", kPassword, refused,
       "failed sign-in zed: no account with a password"},
      {"an account without a password", "olga", kPassword, refused,
       "failed sign-in olga: no account with a password"},
      {"a disabled account", "dora", kPassword, refused, "failed sign-in dora: account disabled"},
      {"no password", "alice", "", "401 a password is needed to sign in",
       "failed sign-in alice: no password given"},
      {"a handle that cannot be one", std::string(300, 'z') + "\n", kPassword, refused,
       "failed sign-in : no account with a password"},
      {"a password no account can have", "alice", std::string(2000, 'x'), refused,
       "failed sign-in alice: not a password this service sets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(approve(c.handle, c.password), c.answer);
    EXPECT_EQ(trail().back(), c.trail);
    now += 61s;  // past the failures' window, so the cases stay apart
  }
  // Set by the first case alone; olga's refused attempt must leave hers empty.
  EXPECT_NE(user("alice").LastSignIn, std::nullopt);
  EXPECT_EQ(user("olga").LastSignIn, std::nullopt);
}

TEST_F(Accounts, RepeatedFailuresAreRefusedPerHandleAndPerAddress) {
  // The address changes with each guess, so no address collects more than one failure and it is
  // the handle's count that fills up. The clock stands still, so the failures share one start
  // time.
  for (int i = 0; i < kFailuresPerMinute; ++i)
    EXPECT_EQ(approve("alice", "guess " + std::to_string(i), "192.0.2." + std::to_string(i)),
              "401 wrong handle or password");
  // The handle is held, even with its password and from a new address...
  now += 20s;
  // 20 of the 60 seconds have passed, which leaves 40.
  EXPECT_EQ(approve("alice", kPassword, "192.0.2.99"),
            "429 too many failed sign-ins: try again in 40 seconds retry 40");
  // ...which costs no attempt of its own; it may sign in once the minute is over.
  now += 40s;
  // 20 + 40 seconds is exactly the end of the window, so this also pins that the last instant
  // counts as over.
  EXPECT_EQ(approve("alice", kPassword, "192.0.2.99"), "ok");

  // One address trying many handles is held as well.
  for (int i = 0; i < kFailuresPerMinute; ++i)
    EXPECT_EQ(approve("user" + std::to_string(i), "guess", "198.51.100.1"),
              "401 wrong handle or password");
  // The clock has not moved since the failures, so the full 60 seconds remain.
  EXPECT_EQ(approve("alice", kPassword, "198.51.100.1"),
            "429 too many failed sign-ins: try again in 60 seconds retry 60");
  // Alice's handle is not held by what happened at the other address.
  EXPECT_EQ(approve("alice", kPassword, "198.51.100.2"), "ok");
}

TEST_F(Accounts, AHashMadeWithOlderLimitsIsMadeAgainAtSignIn) {
  char old[crypto_pwhash_STRBYTES];
  // The length leaves out the terminating NUL; with it, the hash would belong to a different
  // password and the sign-in below would fail.
  ASSERT_EQ(crypto_pwhash_str(old, kPassword, sizeof kPassword - 1,
                              crypto_pwhash_OPSLIMIT_INTERACTIVE + 1, crypto_pwhash_MEMLIMIT_MIN),
            0);
  ASSERT_TRUE(store->Transact([&](store::Tx& tx) -> qh::Status {
    auto set = tx.SetPasswordHash("alice", old);
    return set ? qh::Status{} : qh::Unexpected(set.error());
  }));
  // Guards the premise: if these limits counted as current, the rest of the test would prove
  // nothing.
  ASSERT_TRUE(password::NeedsRehash(old));
  EXPECT_EQ(approve("alice", kPassword), "ok");
  // This local hides the fixture's clock of the same name until the end of the test.
  const std::string now = user("alice").PasswordHash.value_or("");
  EXPECT_NE(now, old);
  EXPECT_FALSE(password::NeedsRehash(now));
  EXPECT_TRUE(password::Verify(now, kPassword));
}

TEST_F(Accounts, OtherModesTakeTheHandleTheyAreGiven) {
  // Open: any handle but a disabled one, no password asked.
  service.auth.mode = AuthMode::Open;
  EXPECT_EQ(approve("newcomer", ""), "ok");
  EXPECT_EQ(approve("dora", ""), "401 the account dora is disabled");
  // A signed-in browser vouches for its own handle in any mode.
  service.auth.mode = AuthMode::Password;
  EXPECT_EQ(approve("", "", "192.0.2.1", "alice"), "ok");
  // Header: only the handle the proxy vouched for, made an account on first sight.
  service.auth.mode = AuthMode::Header;
  // The right password does not help here, since no handle was vouched for.
  EXPECT_EQ(approve("alice", kPassword),
            "401 sign-ins are approved only through the signing-in proxy");
  // The typed handle gives way to the vouched one, so the account made is pat.
  EXPECT_EQ(approve("ignored", "", "10.0.0.1", "pat"), "ok");
  EXPECT_EQ(user("pat").Handle, "pat");
  EXPECT_EQ(approve("", "", "10.0.0.1", "dora"), "401 the account dora is disabled");
  const auto t = trail();
  // Searched for anywhere in the trail, as the approvals after pat's may add rows of their own.
  EXPECT_NE(std::find(t.begin(), t.end(), "user added pat: named by the proxy"), t.end());
}

}  // namespace
}  // namespace qhd::review
