/*
 * Exercises the sign-in flow against an in-memory store and a clock the tests set by hand. The
 * fixture owns both; each SignIn it makes reads the fixture's time on every call, so a test moves
 * time by assigning now_ between calls. Results are reduced to short words by outcome, which lets
 * tables of cases compare them as strings. The flow tests look into the store directly to check
 * digests, last uses and the audit trail, while the last two tests cover the code and handle rules
 * without a store.
 */
#include "server/internal/device/device.h"

#include <gtest/gtest.h>

#include <map>

#include "server/internal/fault/fault.h"
#include "server/internal/secret/secret.h"

namespace qhd::device {
namespace {

using fault::Kind;
using namespace std::chrono_literals;

// The fault kind of a failed result, or "ok".
template <class R>
std::string outcome(const R& r) {
  if (r) return "ok";
  switch (fault::KindOf(r.error())) {
    case Kind::BadRequest:
      return "bad request";
    case Kind::Unauthorized:
      return "unauthorized";
    case Kind::NotFound:
      return "not found";
    case Kind::Conflict:
      return "conflict";
    case Kind::Expired:
      return "expired";
    // Carries the error's message, so a failed comparison shows what went wrong.
    default:
      return "internal: " + r.error().message;
  }
}

class SignInTest : public testing::Test {
 protected:
  SignInTest() {
    store::SQLiteOptions o;
    o.memory = true;
    store_ = std::move(*store::OpenSQLite(o));
  }
  // Tokens live 3600 seconds here rather than the default 90 days, so a test can step past their
  // end. The clock captures the fixture, not a copy of the time, so later changes to now_ reach a
  // SignIn already made.
  SignIn make(std::string autoApprove = "") {
    return SignIn(*store_, [this] { return now_; }, {std::move(autoApprove), 3600});
  }
  std::unique_ptr<store::Store> store_;
  clock::Time now_{std::chrono::seconds(1'800'000'000)};
};

TEST_F(SignInTest, ApprovedCodeGivesATokenOnceAndOnlyItsDigestIsKept) {
  auto s = make();
  auto started = s.Start();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->ExpiresIn, 600);

  ASSERT_TRUE(store_->Transact([&](store::Tx& tx) -> qh::Status {
    auto row = tx.DeviceCodeByUserCode(started->UserCode);
    // ASSERT_ macros return void and cannot be used in a lambda that returns a Status, so this
    // expects and then guards the dereference itself.
    EXPECT_TRUE(row && *row);
    if (row && *row) {
      EXPECT_NE((*row)->Digest, started->DeviceCode);
      EXPECT_EQ((*row)->Digest.size(), 64u);
    }
    return {};
  }));

  auto pending = s.Poll(started->DeviceCode);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->Pending);
  EXPECT_EQ(outcome(s.Approve(started->UserCode, "alice")), "ok");
  auto approved = s.Poll(started->DeviceCode);
  ASSERT_TRUE(approved);
  EXPECT_FALSE(approved->Pending);
  EXPECT_EQ(approved->Handle, "alice");
  // 32 bytes are 256 bits, which take 43 base64 characters of 6 bits without padding.
  EXPECT_EQ(approved->Token.size(), 43u);
  // The code is spent.
  EXPECT_EQ(outcome(s.Poll(started->DeviceCode)), "bad request");

  auto who = s.Authenticate(approved->Token);
  ASSERT_TRUE(who) << who.error().message;
  EXPECT_EQ(who->Handle, "alice");
  EXPECT_EQ(outcome(s.Authenticate("")), "unauthorized");
  EXPECT_EQ(outcome(s.Authenticate(approved->Token + "x")), "unauthorized");
  // Neither the token nor the device code is stored as it is.
  ASSERT_TRUE(store_->Transact([&](store::Tx& tx) -> qh::Status {
    // Searching by the plain token must find nothing. If the lookup itself fails, value_or
    // supplies a Token, which is not nullopt, so the check fails instead of passing by accident.
    EXPECT_EQ(tx.TokenByDigest(approved->Token).value_or(store::Token{}), std::nullopt);
    return {};
  }));
}

// The events of the audit trail, oldest first, as "event handle detail?".
std::vector<std::string> events(store::Store& st) {
  std::vector<std::string> out;
  EXPECT_TRUE(st.Read([&](store::Tx& tx) -> qh::Status {
    auto page = tx.AuditEvents("", 0, 100);
    if (!page) return qh::Unexpected(page.error());
    // Walks the page backwards to put the oldest event first.
    for (auto it = page->Items.rbegin(); it != page->Items.rend(); ++it)
      out.push_back(it->Event + " " + it->Handle);
    return {};
  }));
  return out;
}

TEST_F(SignInTest, TokensEndWhenTheyExpireAreRevokedOrTheirUserIsDisabled) {
  auto s = make();
  // Runs a whole sign-in for `handle` and returns its token, or an empty string if the poll
  // failed.
  auto token = [&](const std::string& handle) {
    auto started = s.Start();
    EXPECT_TRUE(started && s.Approve(started->UserCode, handle, "192.0.2.7"));
    // The escape byte in the user agent is there to show that Describe replaces it before it is
    // stored.
    auto polled = s.Poll(started->DeviceCode, "qh/1.0 (linux)\x1b[31m", "192.0.2.7");
    EXPECT_TRUE(polled && !polled->Pending);
    return polled ? polled->Token : "";
  };
  const auto t0 = now_;
  // Declarators are initialised from left to right, so the audit rows come in the order alice,
  // bob, carol that the list at the end expects.
  const std::string alice = token("alice"), bob = token("bob"), carol = token("carol");
  auto row = [&](const std::string& t) {
    std::optional<store::Token> out;
    EXPECT_TRUE(store_->Read([&](store::Tx& tx) -> qh::Status {
      auto found = tx.TokenByDigest(secret::Digest(t));
      if (found) out = *found;
      return {};
    }));
    return out.value_or(store::Token{});
  };
  // Issued with an end, a description made safe to show, and no use yet.
  EXPECT_EQ(row(alice).ExpiresAt, clock::Seconds(t0) + 3600);
  // Only the escape byte turns into "?"; the "[31m" after it is printable and stays.
  EXPECT_EQ(row(alice).Description, "qh/1.0 (linux)?[31m from 192.0.2.7");
  EXPECT_EQ(row(alice).LastUsed, 0);

  // The last use is written at most once a minute.
  ASSERT_TRUE(s.Authenticate(alice));
  EXPECT_EQ(row(alice).LastUsed, clock::Seconds(t0));
  // 59 seconds after the last write is under the 60-second step, so the call succeeds but the row
  // keeps the old time.
  now_ = t0 + 59s;
  ASSERT_TRUE(s.Authenticate(alice));
  EXPECT_EQ(row(alice).LastUsed, clock::Seconds(t0));
  now_ = t0 + 60s;
  ASSERT_TRUE(s.Authenticate(alice));
  EXPECT_EQ(row(alice).LastUsed, clock::Seconds(t0 + 60s));

  const std::string bobs = row(bob).ID;
  ASSERT_TRUE(store_->Transact([&](store::Tx& tx) -> qh::Status {
    // The inner bool is checked too, so a revocation that matched no token fails the setup here
    // rather than confusing the checks below.
    if (auto r = tx.RevokeToken(bobs); !r || !*r) return qh::Unexpected(qh::Error("revoke"));
    if (auto d = tx.SetDisabled("carol", true); !d) return qh::Unexpected(d.error());
    return {};
  }));
  EXPECT_EQ(outcome(s.Authenticate(bob)), "unauthorized");
  EXPECT_EQ(outcome(s.Authenticate(carol)), "unauthorized");
  // The token was issued at t0 for 3600 seconds: second 3599 is its last good one, and at 3600 it
  // is refused.
  now_ = t0 + 3599s;
  EXPECT_EQ(outcome(s.Authenticate(alice)), "ok");
  now_ = t0 + 3600s;
  EXPECT_EQ(outcome(s.Authenticate(alice, "192.0.2.8")), "unauthorized");

  // Approve writes the sign-in row before Poll writes the token row. Successful Authenticate calls
  // add nothing, so only the three refusals follow, in the order they were made.
  const std::vector<std::string> want = {"sign-in alice",
                                         "token issued alice",
                                         "sign-in bob",
                                         "token issued bob",
                                         "sign-in carol",
                                         "token issued carol",
                                         "revoked token used bob",
                                         "disabled account's token used carol",
                                         "expired token used alice"};
  EXPECT_EQ(events(*store_), want);
}

TEST_F(SignInTest, CodesExpireAfterTheirLifetime) {
  struct Case {
    std::string name;
    std::chrono::seconds approveAfter, pollAfter;
    std::string approval, poll;
  };
  // The lifetime is 600 seconds and its end is exclusive. The middle case shows that approval does
  // not extend it: the poll is judged by the same expiry.
  const std::vector<Case> cases = {
      {"approved and redeemed in the last second", 599s, 599s, "ok", "ok"},
      {"approved in time, redeemed too late", 599s, 600s, "ok", "expired"},
      {"approved too late", 600s, 600s, "expired", "expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = make();
    const auto t0 = now_;
    auto started = s.Start();
    ASSERT_TRUE(started);
    now_ = t0 + c.approveAfter;
    EXPECT_EQ(outcome(s.Approve(started->UserCode, "alice")), c.approval);
    now_ = t0 + c.pollAfter;
    EXPECT_EQ(outcome(s.Poll(started->DeviceCode)), c.poll);
    // Puts the clock back so that the next case counts from the same start.
    now_ = t0;
  }
  // A later start leaves the codes that ran out to the service's sweep; until
  // then they still answer as expired.
  auto s = make();
  const auto t0 = now_;
  auto old = s.Start();
  ASSERT_TRUE(old);
  // 700 seconds is past the first code's end. The second Start must not remove that row, or the
  // poll would answer "bad request" instead of "expired".
  now_ = t0 + 700s;
  ASSERT_TRUE(s.Start());
  EXPECT_EQ(outcome(s.Poll(old->DeviceCode)), "expired");
}

TEST_F(SignInTest, ApprovalRefusesBadInputAndSecondApprovals) {
  auto s = make();
  auto started = s.Start();
  ASSERT_TRUE(started);
  std::string typed = started->UserCode;
  // tolower needs a value that fits unsigned char, hence the cast. Dropping index 4 then removes
  // the hyphen, leaving eight lower-case letters.
  for (auto& ch : typed) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  typed.erase(4, 1);

  struct Case {
    std::string code, handle, want;
  };
  // The order matters, as all cases share one sign-in: the refusals before the good one must leave
  // it unapproved, and the conflict needs the approval just before it.
  const std::vector<Case> cases = {
      {started->UserCode, "bad--handle", "bad request"},
      {"AAAA-AAAA", "alice", "bad request"},  // vowels are never in a code
      {"BCDF-GHJK", "alice", "not found"},
      {typed, "alice", "ok"},  // as a person may type it
      {started->UserCode, "bob", "conflict"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + " " + c.handle);
    EXPECT_EQ(outcome(s.Approve(c.code, c.handle)), c.want);
  }
  // The refused second approval must not have replaced alice with bob.
  auto polled = s.Poll(started->DeviceCode);
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->Handle, "alice");
}

TEST_F(SignInTest, AutoApprovalSignsInAtTheFirstPoll) {
  auto s = make("carol");
  auto started = s.Start();
  ASSERT_TRUE(started);
  auto polled = s.Poll(started->DeviceCode);
  ASSERT_TRUE(polled);
  EXPECT_FALSE(polled->Pending);
  EXPECT_EQ(polled->Handle, "carol");
}

TEST(Codes, UserCodesUseEveryLetterOfTheAlphabetAndNothingElse) {
  std::map<char, int> seen;
  // 500 codes hold 4000 letters, about 200 for each of the 20, so a letter missing by chance is
  // practically impossible.
  for (int i = 0; i < 500; ++i) {
    auto code = NewUserCode();
    ASSERT_TRUE(code);
    ASSERT_EQ(code->size(), 9u) << *code;
    ASSERT_EQ((*code)[4], '-') << *code;
    for (std::size_t k = 0; k < code->size(); ++k)
      if (k != 4) ++seen[(*code)[k]];
    // A code as issued is already in canonical form and must come back unchanged.
    EXPECT_EQ(CanonicalUserCode(*code), *code);
  }
  EXPECT_EQ(seen.size(), kUserCodeAlphabet.size());
  for (auto [letter, count] : seen)
    EXPECT_NE(kUserCodeAlphabet.find(letter), std::string_view::npos) << letter;

  auto device = NewDeviceCode();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->size(), 43u);
  EXPECT_EQ(
      device->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos)
      << *device;
}

TEST(Codes, TypedUserCodesAndHandles) {
  struct CodeCase {
    std::string typed;
    std::optional<std::string> want;
  };
  // The refused codes have seven letters, nine letters, a character outside the alphabet, and
  // nothing at all.
  const std::vector<CodeCase> codes = {
      {"bcdf-ghjk", "BCDF-GHJK"}, {"BCDFGHJK", "BCDF-GHJK"},    {"bcdf ghjk", "BCDF-GHJK"},
      {"BCDF-GHJ", std::nullopt}, {"BCDF-GHJKL", std::nullopt}, {"BCDF-GHJ1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : codes) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(CanonicalUserCode(c.typed), c.want);
  }
  struct HandleCase {
    std::string handle;
    bool valid;
  };
  // Lengths 39 and 40 sit on either side of the limit. "élise" fails because its first letter is
  // made of bytes outside the ASCII ranges that ValidHandle accepts.
  const std::vector<HandleCase> handles = {
      {"a", true},
      {"alice-b-2", true},
      {std::string(39, 'x'), true},
      {"", false},
      {std::string(40, 'x'), false},
      {"-alice", false},
      {"alice-", false},
      {"al--ice", false},
      {"al_ice", false},
      {"al ice", false},
      {"élise", false},
  };
  for (const auto& c : handles) {
    SCOPED_TRACE(c.handle);
    EXPECT_EQ(ValidHandle(c.handle), c.valid);
  }
}

}  // namespace
}  // namespace qhd::device
