/*
 * Tests the service's HTTP API from the outside: a service runs inside the test process, requests
 * go to it over loopback, and the answers' status, JSON and error texts are compared, often with
 * what the store then holds. The fixture owns the service and builds up state in the order the API
 * demands: a sign-in yields a token, the token makes a stack, the stack a change, and the change
 * takes revisions and reviews. Tests pass time by adding to the service's own clock instead of
 * waiting. Further fixtures add the calls for landing a change and a database with a page limit.
 */
#include "server/internal/routes/routes.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <tuple>

#include "common/codec/codec.h"
#include "common/testutil/gitrepo.h"
#include "common/wire/wire.h"
#include "server/internal/diff/diff.h"
#include "server/internal/http/http.h"
#include "server/internal/review/operations.h"
#include "server/internal/review/sweeper.h"
#include "server/internal/secret/secret.h"
#include "server/internal/store/store.h"
#include "server/testutil/inprocess.h"

namespace qhd::routes {
namespace {

using namespace std::chrono_literals;
using testutil::Answer;
namespace wire = qh::wire;
namespace codec = qh::codec;

// Turns a successful answer into the record T. It uses EXPECT and not ASSERT because a failing
// ASSERT returns without a value, which a function returning T cannot do. So after a failure the
// test goes on with whatever was decoded, and later checks may fail as a consequence; the body
// printed here is the first thing to read.
template <class T>
T decoded(const Answer& r) {
  T record{};
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(codec::DecodeText(r.body, record)) << r.body;
  return record;
}

// Builds the "files" member of a revision as JSON text. Going through codec::Value escapes quotes,
// line ends and NUL bytes, so contents may be arbitrary ASCII text. The list starts as an array,
// so no files gives [] and not null.
std::string files(const std::vector<std::pair<std::string, std::string>>& fs) {
  codec::Value list = codec::Value::array();
  for (const auto& [path, content] : fs) list.push_back({{"path", path}, {"content", content}});
  return codec::Compact(list);
}

// The routes, with the pages beside them as in qhd, in this process.
class Api : public testing::Test {
 protected:
  // `maxPages`, when not 0, is where the database's disk is full.
  explicit Api(int maxPages = 0) : qhd_({3, maxPages}) {}

  // An empty token stands for a caller who is not signed in: for such a call to /api/v1/stacks the
  // tests expect 401 "needs a bearer token".
  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& token = "") const {
    return qhd_.call(method, path, body, token);
  }
  // Each call is a sign-in of its own: calling it twice for one handle gives two separate tokens,
  // which the token listing test relies on.
  std::string signedIn(const std::string& handle) const { return qhd_.signIn(handle); }
  // Every stack made here has the same name, repo and base, so two of them differ by ID alone. The
  // repo alice/demo matters where a test puts a real repository behind it.
  std::string newStack(const std::string& token) const {
    return decoded<wire::StackChanges>(
               call("POST", "/api/v1/stacks",
                    R"({"name":"S","repo":"alice/demo","base":"main","description":"d"})", token))
        .Stack.ID;
  }
  // Makes a change called "T" and returns its ID. An empty `parent` is sent as an empty parent_id,
  // which the service takes as having no parent. The title and summary are the same each time, so
  // repeated calls also show that equal requests without a key make separate changes.
  std::string newChange(const std::string& token, const std::string& stack,
                        const std::string& parent = "") const {
    auto r = call("POST", "/api/v1/changes",
                  codec::Compact(codec::Sorted{
                      {"stack_id", stack}, {"parent_id", parent}, {"title", "T"}, {"summary", ""}}),
                  token);
    EXPECT_EQ(r.status, 200) << r.body;
    // An ID is "chg_" and 12 more characters, 16 in all. The first one in the answer is taken, so
    // the new change's own ID must come before its parent's. If there is none, find gives npos and
    // substr throws std::out_of_range, which fails the test here.
    return r.body.substr(r.body.find("chg_"), 16);
  }
  // Returns the raw answer, so that it serves refused pushes as well as accepted ones. `message`
  // is put between the quotes as it is and must not hold a quote, a backslash or a line end; paths
  // and contents are escaped by files().
  Answer push(const std::string& token, const std::string& change, const std::string& message,
              const std::vector<std::pair<std::string, std::string>>& fs) const {
    return call("POST", "/api/v1/changes/" + change + "/revisions",
                R"({"message":")" + message + R"(","files":)" + files(fs) + "}", token);
  }
  // Without a scope the query is left out altogether, which tests the service's default, the full
  // diff. A scope is appended unescaped, so it must be a plain word.
  wire::ChangeDetail view(const std::string& token, const std::string& change,
                          const std::string& scope = "") const {
    return decoded<wire::ChangeDetail>(call(
        "GET", "/api/v1/changes/" + change + (scope.empty() ? "" : "?scope=" + scope), "", token));
  }

 private:
  // Must stay above the references below: members are initialised in the order they are declared,
  // and those references and url_ are taken from this object. For the same reason it is destroyed
  // after them.
  testutil::InProcess qhd_;

 protected:
  // These refer to the running service's own parts and are not copies: adding to now_ moves the
  // time the service sees, and assigning to repos_ changes where it finds repositories.
  store::Store& store_ = qhd_.service().store;
  clock::Time& now_ = qhd_.now;
  repos::Repos& repos_ = qhd_.repos;
  const review::Service& service_ = qhd_.service();
  const std::string url_ = qhd_.url();
};

// Walks through one sign-in: the device polls with its device code and gets 202 until someone
// approves the matching user code, then 200 with the token, and 400 from then on, since the token
// is handed out a single time.
TEST_F(Api, DeviceSignInAnswersPendingThenTheTokenOnce) {
  auto start =
      decoded<wire::DeviceStart>(call("POST", "/api/v1/auth/device/start", R"({"client":"qh"})"));
  EXPECT_EQ(start.VerificationURI, url_ + "/device?code=" + start.UserCode);
  EXPECT_EQ(start.ExpiresIn, 600);
  EXPECT_EQ(start.Interval, 3);
  const std::string poll = R"({"device_code":")" + start.DeviceCode + R"("})";

  EXPECT_EQ(call("POST", "/api/v1/auth/device/token", poll).status, 202);
  auto approved = call("POST", "/api/v1/auth/device/approve",
                       R"({"user_code":")" + start.UserCode + R"(","handle":"alice"})");
  EXPECT_EQ(approved.status, 200) << approved.body;
  auto token = decoded<wire::DeviceToken>(call("POST", "/api/v1/auth/device/token", poll));
  EXPECT_EQ(token.Status, "approved");
  EXPECT_EQ(token.Handle, "alice");
  auto spent = call("POST", "/api/v1/auth/device/token", poll);
  EXPECT_EQ(spent.status, 400);
  EXPECT_EQ(decoded<wire::User>(call("GET", "/api/v1/me", "", token.Token)).Handle, "alice");

  // A code that outlived its ten minutes.
  auto late = decoded<wire::DeviceStart>(call("POST", "/api/v1/auth/device/start", "{}"));
  // One second past the 600 that ExpiresIn gives. The code is still in the store, as requests
  // delete nothing, so the answer is "expired_token"; a code the store does not know gets
  // "bad_request" instead.
  now_ += 601s;
  auto expired =
      call("POST", "/api/v1/auth/device/token", R"({"device_code":")" + late.DeviceCode + R"("})");
  EXPECT_EQ(expired.status, 400);
  wire::Error e;
  ASSERT_TRUE(codec::DecodeText(expired.body, e)) << expired.body;
  EXPECT_EQ(e.Code, "expired_token");
}

// Device sign-ins and visitors' sessions, which anyone may start, are
// limited per address together, the API's and the pages' alike.
TEST_F(Api, AnAddressStartsAtMost30SignInsAndVisitsAMinute) {
  // httplib is used directly, and not call(), because the test has to read the headers Retry-After
  // and Set-Cookie.
  httplib::Client client(url_);
  auto start = [&] { return client.Post("/api/v1/auth/device/start", "{}", "application/json"); };
  for (int i = 0; i < 29; ++i) ASSERT_EQ(start()->status, 200) << "start " << i;
  now_ += 10s;
  ASSERT_EQ(client.Get("/device")->status, 200);  // the 30th: a visitor's session
  now_ += 5s;

  auto refused = start();
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->get_header_value("Retry-After"), "45");
  wire::Error e;
  ASSERT_TRUE(codec::DecodeText(refused->body, e)) << refused->body;
  EXPECT_EQ(e.Code, "too_many_requests");
  EXPECT_EQ(e.Detail, "too many sign-ins and visits from this address: try again in 45 seconds");
  // The page shares the count with the API, so it is refused with the same wait. No cookie may
  // come with the refusal: a cookie would mean that a session had been started after all.
  auto page = client.Get("/device");
  EXPECT_EQ(page->status, 429);
  EXPECT_EQ(page->get_header_value("Retry-After"), "45");
  EXPECT_TRUE(page->get_header_value("Set-Cookie").empty());
  EXPECT_NE(page->body.find("try again in 45 seconds"), std::string::npos) << page->body;
  // What needs no new row is not counted.
  EXPECT_EQ(client.Get("/")->status, 200);

  now_ += 45s;  // the window that began with the first start has ended
  EXPECT_EQ(start()->status, 200);
}

// The times, counted from the start: the first code and session are made at 0, the second code at
// 601, the second session and last code at 3601. A code lives 600 seconds and a session 3600, so
// the sweep at 601 removes the first code alone, and the one at 3601 removes the second code, then
// 3000 seconds old, and the first session.
TEST_F(Api, TheSweepDeletesExpiredCodesAndSessionsAndKeepsLiveOnes) {
  auto code = [&] {
    return decoded<wire::DeviceStart>(call("POST", "/api/v1/auth/device/start", "{}")).UserCode;
  };
  // Begins a visitor's session and returns the digest the store finds it by. A new Client carries
  // no cookie, so each call starts a new session. The cookie's value is what stands between the
  // first '=' and the first ';' of Set-Cookie.
  auto visitor = [&] {
    auto r = httplib::Client(url_).Get("/device");
    const std::string cookie = r->get_header_value("Set-Cookie");
    const auto at = cookie.find('=') + 1;
    return secret::Digest(cookie.substr(at, cookie.find(';') - at));
  };
  // What the store holds: each code and session kept or not.
  auto held = [&](const std::vector<std::string>& codes, const std::vector<std::string>& sessions) {
    // The answers come in argument order, codes before sessions, so {true, false} for one of each
    // means that the code is kept and the session gone. value() throws if the store itself fails,
    // which keeps an error from passing for a missing row.
    std::vector<bool> out;
    EXPECT_TRUE(store_.Transact([&](store::Tx& tx) -> qh::Status {
      for (const auto& c : codes) out.push_back(tx.DeviceCodeByUserCode(c).value().has_value());
      for (const auto& d : sessions) out.push_back(tx.SessionByDigest(d).value().has_value());
      return {};
    }));
    return out;
  };
  const std::string oldCode = code(), oldSession = visitor();
  now_ += 601s;
  const std::string newCode = code();
  // Requests delete nothing: the expired code stays until a sweep.
  EXPECT_EQ(held({oldCode, newCode}, {oldSession}), (std::vector<bool>{true, true, true}));
  ASSERT_TRUE(review::Sweep(service_));
  EXPECT_EQ(held({oldCode, newCode}, {oldSession}), (std::vector<bool>{false, true, true}));

  now_ += 3000s;  // the visitor's hour is over, and the second code's ten minutes
  const std::string newSession = visitor();
  ASSERT_TRUE(review::Sweep(service_));
  EXPECT_EQ(held({newCode}, {oldSession, newSession}), (std::vector<bool>{false, false, true}));

  // The sweeper does the same on its own thread, and stops when it goes.
  const std::string lastCode = code();
  now_ += 601s;
  {
    // The sweeper runs every 10 ms here and reports errors through the callback, which turns them
    // into test failures. The block ends its life before the last check, so that check also
    // follows its stopping.
    review::Sweeper sweeper(service_, [](const qh::Err& e) { ADD_FAILURE() << e.message; }, 10ms);
    // Waits for the effect and not for a fixed time: it stops as soon as the code is gone and
    // gives up after 300 rounds of 10 ms, about three seconds, leaving the check below to fail.
    for (int i = 0; i < 300 && held({lastCode}, {}) == std::vector<bool>{true}; ++i)
      std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(held({lastCode}, {newSession}), (std::vector<bool>{false, true}));
}

// A file too large or binary to diff still comes whole, so that checkout can
// write it from the lines; only the diff is not worked out.
// A caller lists their own live tokens and revokes them; another's token is
// revoked only by an administrator, and to anyone else it does not exist.
TEST_F(Api, TokensAreListedToTheirOwnerAndRevokedByThemOrAnAdministrator) {
  // Alice signs in twice so that she has one token to call with and one to revoke. The spare has
  // to come second, since the list is newest first and the test reads it at index 0.
  const std::string alice = signedIn("alice"), spare = signedIn("alice"), bob = signedIn("bob");
  auto mine = call("GET", "/api/v1/auth/tokens", "", alice);
  auto list = decoded<wire::TokenList>(mine);
  ASSERT_EQ(list.Tokens.size(), 2u) << mine.body;
  // Newest first: the spare, never used, has no last use.
  const wire::TokenInfo &spareInfo = list.Tokens[0], &used = list.Tokens[1];
  EXPECT_FALSE(spareInfo.Current);
  // Current marks the token that made the request. Asking for the list is itself a use of it,
  // which is why its last use is already set to the clock's time.
  EXPECT_TRUE(used.Current);
  EXPECT_EQ(used.CreatedAt, "2027-01-15T08:00:00Z");
  // Ninety days after its creation: 16 left in January, 28 in February, 31 in March and 15 in
  // April.
  EXPECT_EQ(used.ExpiresAt, "2027-04-15T08:00:00Z");
  EXPECT_EQ(used.LastUsedAt, "2027-01-15T08:00:00Z");
  auto json = codec::Value::parse(mine.body);
  // Looks at the raw JSON, because the decoded record alone would not show whether the member was
  // left out or sent empty. It must be left out.
  EXPECT_FALSE(json["tokens"][0].contains("last_used_at")) << mine.body;
  const std::string bobs =
      decoded<wire::TokenList>(call("GET", "/api/v1/auth/tokens", "", bob)).Tokens.at(0).ID;
  EXPECT_NE(bobs, spareInfo.ID);
  EXPECT_NE(bobs, used.ID);

  // Bob's real token, an unknown ID and an empty one all get 404, so the answer does not tell
  // alice that bob's ID exists. His token must still work afterwards.
  for (const std::string& id : {bobs, std::string("tok_none"), std::string("")}) {
    SCOPED_TRACE(id);
    auto refused = call("DELETE", "/api/v1/auth/tokens/" + id, "", alice);
    EXPECT_EQ(refused.status, 404) << refused.body;
  }
  EXPECT_EQ(call("GET", "/api/v1/me", "", bob).status, 200);
  // Another site's page may not revoke one, as it may not post.
  httplib::Client client(url_);
  // The bearer token is valid and the ID is alice's own, so the Origin header alone accounts for
  // the 403. The spare token is then used once more to show that nothing was revoked.
  auto forged =
      client.Delete("/api/v1/auth/tokens/" + spareInfo.ID,
                    {{"Authorization", "Bearer " + alice}, {"Origin", "http://elsewhere.example"}});
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 403) << forged->body;
  EXPECT_EQ(call("GET", "/api/v1/me", "", spare).status, 200);

  auto revoked = call("DELETE", "/api/v1/auth/tokens/" + spareInfo.ID, "", alice);
  EXPECT_EQ(revoked.status, 200);
  EXPECT_EQ(revoked.body, R"({"id":")" + spareInfo.ID + R"(","revoked":true})");
  EXPECT_EQ(call("GET", "/api/v1/me", "", spare).status, 401);
  // A revoked token is gone for its owner too: a second revocation finds nothing and answers 404,
  // not a repeated success.
  EXPECT_EQ(call("DELETE", "/api/v1/auth/tokens/" + spareInfo.ID, "", alice).status, 404);
  EXPECT_EQ(decoded<wire::TokenList>(call("GET", "/api/v1/auth/tokens", "", alice)).Tokens.size(),
            1u);

  // The right is given in the store directly. Alice keeps using the token she had before, so being
  // an administrator is looked up when a request comes and is not fixed at sign-in.
  ASSERT_TRUE(store_.Transact([](store::Tx& tx) -> qh::Status {
    auto found = tx.SetAdmin("alice", true);
    if (!found) return qh::Unexpected(found.error());
    EXPECT_TRUE(*found);
    return {};
  }));
  EXPECT_EQ(call("DELETE", "/api/v1/auth/tokens/" + bobs, "", alice).status, 200);
  EXPECT_EQ(call("GET", "/api/v1/me", "", bob).status, 401);

  // The log is read newest first, so bob's token, revoked last, leads. The handle is that of the
  // person who revoked, not of the token's owner. The refused attempts must not appear, which
  // comparing the whole list makes sure of.
  std::vector<std::tuple<std::string, std::string, std::string>> trail;
  ASSERT_TRUE(store_.Read([&](store::Tx& tx) -> qh::Status {
    auto events = tx.AuditEvents("", 0, 100);
    if (!events) return qh::Unexpected(events.error());
    for (const auto& e : events->Items)
      if (e.Event == store::kEventTokenRevoked) trail.emplace_back(e.Handle, e.Address, e.Detail);
    return {};
  }));
  EXPECT_EQ(trail, (std::vector<std::tuple<std::string, std::string, std::string>>{
                       {"alice", "127.0.0.1", bobs}, {"alice", "127.0.0.1", spareInfo.ID}}));
}

TEST_F(Api, FilesTooLargeToDiffComeAsRemovedThenAddedLines) {
  const std::string alice = signedIn("alice"), bob = signedIn("bob");
  const std::string change = newChange(alice, newStack(alice));
  std::string many;
  // The loop includes its bound, so the text has kMaxDiffLines + 1 lines, one more than is
  // compared. Six of seven lines are empty, which shows that blank lines also come back.
  for (std::int64_t i = 0; i <= diff::kMaxDiffLines; ++i) many += i % 7 == 0 ? "x\n" : "\n";
  // The length is given because the text holds a NUL byte, at which the constructor from a plain C
  // string would stop after "a".
  const std::string binary("a\0b\nc", 5);
  ASSERT_EQ(push(alice, change, "one", {{"many.txt", "keep\n"}, {"bin", "a\n"}}).status, 200);
  // Bob's comment records that he has seen revision 1. Without it his incremental view would fall
  // back to the whole change and have no old side to compare.
  ASSERT_EQ(call("POST", "/api/v1/changes/" + change + "/reviews", R"({"verdict":"comment"})", bob)
                .status,
            200);
  ASSERT_EQ(push(alice, change, "two", {{"many.txt", many}, {"bin", binary}}).status, 200);
  const auto d = view(bob, change, wire::kScopeIncremental);
  EXPECT_EQ(d.Scope.BaseRevision, 1);
  ASSERT_EQ(d.Files.size(), 2u);
  for (const auto& [path, oldText, newText] :
       {std::tuple{"many.txt", "keep", many}, {"bin", "a", binary}}) {
    SCOPED_TRACE(path);
    auto it =
        std::find_if(d.Files.begin(), d.Files.end(), [&](const auto& f) { return f.Path == path; });
    ASSERT_NE(it, d.Files.end());
    const wire::DiffFile& f = *it;
    // Sorts the lines back into two texts: removed ones make the old file, the others the new one.
    // Line texts carry no line end, so one is added to each; the expected text gets a final one
    // too when the file had none, as with the binary "a\0b\nc".
    std::string rebuilt, before;
    for (const auto& l : f.Lines)
      (l.Kind == wire::kLineRemoved ? before : rebuilt) += l.Text + "\n";
    EXPECT_EQ(before, std::string(oldText) + "\n");
    EXPECT_EQ(rebuilt, newText + (newText.ends_with('\n') ? "" : "\n"));
    EXPECT_EQ(f.Removed, 1);
    // Had the diff been worked out, lines found on both sides would lower this number. All lines
    // of the new file count as added, and the single old line as removed.
    EXPECT_EQ(f.Added, diff::LineCount(newText));
  }
}

// The change's answer is written a file and a line at a time; it must be
// the very bytes the record's field table writes, whatever the text holds.
TEST_F(Api, TheChangeAnswerIsTheRecordAsItsTableWritesIt) {
  const std::string alice = signedIn("alice"), bob = signedIn("bob");
  const std::string change = newChange(alice, newStack(alice));
  // Text chosen to look like the answer's own structure: it holds a quote, a backslash and the
  // very member names "files" and "lines", besides HTML signs and a letter outside ASCII. An
  // answer put together by searching for those names would break on it.
  const std::string odd = R"(quote " back \ "files":[] "lines":[] <&> é)";
  ASSERT_EQ(push(alice, change, "one", {{"a.txt", "x\n"}, {"b\"files\":[]", "1\n2\n"}}).status,
            200);
  ASSERT_EQ(push(alice, change, "two", {{"a.txt", "x\n" + odd + "\n"}, {"c", ""}}).status, 200);
  ASSERT_EQ(call("POST", "/api/v1/changes/" + change + "/reviews",
                 codec::Compact(codec::Sorted{{"verdict", "comment"}, {"body", odd}}), bob)
                .status,
            200);
  // A change without revisions has an empty file list, the other shape that a piecewise writer
  // must get right.
  const std::string noRevision = newChange(alice, newStack(alice));
  for (const std::string& id : {change, noRevision}) {
    const Answer got = call("GET", "/api/v1/changes/" + id, "", alice);
    const auto d = decoded<wire::ChangeDetail>(got);
    // Revision 2 holds a.txt and the empty file c. The oddly named file of revision 1 is no longer
    // in the head and was not in anything below, so the full view leaves it out.
    EXPECT_EQ(d.Files.size(), id == change ? 2u : 0u);
    // Decoding and encoding again must give back the same bytes. That also catches a member the
    // record does not know, which would be lost on the way, and a different member order or
    // escaping.
    EXPECT_EQ(got.body, codec::Compact(codec::Encode(d)));
  }
}

// Each case is one request that must be refused. They run one after another against the same data,
// which is possible because none of them may change it.
TEST_F(Api, BadInputGetsAJsonErrorAndChangesNothing) {
  const std::string alice = signedIn("alice"), bob = signedIn("bob");
  const std::string stack = newStack(alice), other = newStack(alice);
  // `change` has a revision and `bare` has none, for the review that must meet 409. `foreign` lies
  // in the other stack, for a parent that exists but does not belong.
  const std::string change = newChange(alice, stack), bare = newChange(alice, stack);
  const std::string foreign = newChange(alice, other);
  ASSERT_EQ(push(alice, change, "m", {{"a.txt", "1\n"}}).status, 200);
  // Joins what alice and bob can see: the stacks, the stack's changes, the change with its
  // revisions and reviews, and bob's queue. Comparing the text before and after finds a row left
  // behind by any refused call that shows in these answers.
  auto snapshot = [&] {
    return call("GET", "/api/v1/stacks", "", alice).body +
           call("GET", "/api/v1/stacks/" + stack + "/changes", "", alice).body +
           call("GET", "/api/v1/changes/" + change, "", alice).body +
           call("GET", "/api/v1/reviews/pending", "", bob).body;
  };
  const std::string before = snapshot();

  struct Case {
    std::string method, path, body, token;
    int status;
    std::string error, detail;  // `detail` is a part of the detail
  };
  const std::string revisions = "/api/v1/changes/" + change + "/revisions";
  const std::string reviews = "/api/v1/changes/" + change + "/reviews";
  // Some cases sit just past a limit, as the title of 1025 bytes where 1024 are allowed. Others
  // fix the order of checks: the unknown user code gets 404 with the handle "x" but 400 with "-x",
  // so the handle is checked before the code is looked up. In the revision with "ok.txt" and
  // "../x", one bad path refuses the whole push.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/stacks", "", "", 401, "unauthorized", "needs a bearer token"},
      {"GET", "/api/v1/me", "", alice + "x", 401, "unauthorized", "not valid"},
      {"POST", "/api/v1/stacks", "{", alice, 400, "bad_request", "unexpected end of input"},
      {"POST", "/api/v1/stacks", "", alice, 400, "bad_request", "not what this call takes"},
      {"POST", "/api/v1/stacks", "[]", alice, 400, "bad_request", "expected an object"},
      {"POST", "/api/v1/stacks", R"({"name":1})", alice, 400, "bad_request",
       "member \"name\": expected a string, found a number"},
      {"POST", "/api/v1/stacks", R"({"name":"S","repo":" ","base":"main"})", alice, 400,
       "bad_request", "a stack needs a repo"},
      {"GET", "/api/v1/stacks/stk_000000000000/changes", "", alice, 404, "not_found",
       "no stack stk_000000000000"},
      {"POST", "/api/v1/changes", R"({"title":"T"})", alice, 400, "bad_request", "stack_id"},
      {"POST", "/api/v1/changes",
       fmt::format(R"({{"stack_id":"{}","title":"{}"}})", stack, std::string(1025, 't')), alice,
       400, "bad_request", "a change's title takes at most 1024 bytes"},
      {"POST", "/api/v1/changes", R"({"stack_id":"stk_000000000000"})", alice, 404, "not_found",
       "no stack"},
      {"POST", "/api/v1/changes",
       R"({"stack_id":")" + stack + R"(","parent_id":")" + foreign + R"("})", alice, 400,
       "bad_request", "is not a change of"},
      {"POST", "/api/v1/changes/chg_000000000000/revisions", R"({"message":"m","files":[]})", alice,
       404, "not_found", "no change chg_000000000000"},
      {"POST", revisions, R"({"message":"m","files":{}})", alice, 400, "bad_request",
       "member \"files\": expected an array"},
      {"POST", revisions, R"({"message":"m","files":[{"path":"ok.txt"},{"path":"../x"}]})", alice,
       400, "bad_request", "the file path \"../x\" has a"},
      {"POST", revisions, R"({"message":"m","files":[{"path":"a\u0000b"}]})", alice, 400,
       "bad_request", "holds a control character"},
      {"POST", revisions, R"({"message":"m","files":[{"path":"x"},{"path":"x"}]})", alice, 400,
       "bad_request", "appears twice"},
      {"GET", "/api/v1/changes/" + change + "?scope=latest", "", alice, 400, "bad_request",
       "unknown scope latest"},
      {"GET", "/api/v1/changes/chg_000000000000", "", alice, 404, "not_found", "no change"},
      {"POST", reviews, R"({"verdict":"approve"})", alice, 403, "forbidden", "your own change"},
      {"POST", reviews, R"({"verdict":"lgtm"})", bob, 400, "bad_request", "unknown verdict"},
      {"POST", reviews, R"({"verdict":"comment","notes":[{"path":"a.txt","line":1,"side":"up"}]})",
       bob, 400, "bad_request", "a note needs"},
      {"POST", reviews, R"({"verdict":"comment","notes":[{"path":"a.txt","line":0,"side":"new"}]})",
       bob, 400, "bad_request", "a note needs"},
      {"POST", "/api/v1/changes/" + bare + "/reviews", R"({"verdict":"approve"})", bob, 409,
       "conflict", "no revision"},
      {"POST", "/api/v1/auth/device/token", R"({"device_code":"nope"})", "", 400, "bad_request",
       "unknown device code"},
      {"POST", "/api/v1/auth/device/approve", R"({"user_code":"BCDF-GHJK","handle":"x"})", "", 404,
       "not_found", "no sign-in"},
      {"POST", "/api/v1/auth/device/approve", R"({"user_code":"BCDF-GHJK","handle":"-x"})", "", 400,
       "bad_request", "a handle is"},
      {"GET", "/api/v1/nowhere", "", alice, 404, "not_found",
       "there is no call GET /api/v1/nowhere"},
      {"POST", "/api/v1/me", "{}", alice, 404, "not_found", "there is no call POST /api/v1/me"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto r = call(c.method, c.path, c.body, c.token);
    EXPECT_EQ(r.status, c.status);
    wire::Error e;
    ASSERT_TRUE(codec::DecodeText(r.body, e)) << r.body;
    EXPECT_EQ(e.Code, c.error);
    EXPECT_NE(e.Detail.find(c.detail), std::string::npos) << e.Detail;
  }
  EXPECT_EQ(snapshot(), before);
}

// A creation with an Idempotency-Key is made once per caller and key: the
// same request again, however its body is laid out, gets the same change; a
// different request with the key is refused; another caller's key is theirs.
TEST_F(Api, AnIdempotencyKeyGivesBackTheChangeItMadeToItsCallerOnly) {
  const std::string alice = signedIn("alice"), bob = signedIn("bob");
  const std::string stack = newStack(alice);
  // Sends the extra header, which call() has no parameter for. If the connection fails, the empty
  // Answer lets the comparisons fail instead of dereferencing a missing result.
  auto create = [&](const std::string& token, const std::string& key, const std::string& body) {
    httplib::Client c(url_);
    auto r =
        c.Post("/api/v1/changes", {{"Authorization", "Bearer " + token}, {"Idempotency-Key", key}},
               body, "application/json");
    return r ? Answer{r->status, r->body} : Answer{};
  };
  const std::string body = R"({"stack_id":")" + stack + R"(","title":"T","summary":"S"})";
  // Differs from `body` in spacing, in the order of members and in naming an empty parent_id where
  // `body` has none. All three must count as the same request.
  const std::string sameRequest =
      R"({ "summary" : "S", "title":"T", "stack_id":")" + stack + R"(", "parent_id":"" })";
  const std::string otherTitle = R"({"stack_id":")" + stack + R"(","title":"U","summary":"S"})";

  Answer first = create(alice, "k-1", body);
  ASSERT_EQ(first.status, 200) << first.body;
  // Keys stored by earlier versions hold the digest of this form of the
  // request; it may not drift, or their retries would meet 409.
  ASSERT_TRUE(store_.Transact([&](store::Tx& tx) -> qh::Status {
    auto kept = tx.ChangeKeyOf("alice", "k-1");
    EXPECT_TRUE(kept && *kept);
    if (kept && *kept) {
      // The digest is of a fixed form: stack_id, parent_id, title, summary, without spaces.
      // parent_id is there as "" although the request left it out, which is what makes the two
      // layouts above equal.
      EXPECT_EQ((*kept)->Request,
                secret::Digest(fmt::format(
                    R"({{"stack_id":"{}","parent_id":"","title":"T","summary":"S"}})", stack)));
    }
    return {};
  }));
  EXPECT_EQ(create(alice, "k-1", sameRequest).body, first.body);

  Answer refused = create(alice, "k-1", otherTitle);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body,
            R"({"error":"conflict","detail":"the Idempotency-Key \"k-1\" was used for a )"
            R"(different request"})");

  Answer bobs = create(bob, "k-1", body);
  ASSERT_EQ(bobs.status, 200) << bobs.body;
  EXPECT_NE(bobs.body, first.body);
  EXPECT_EQ(create(bob, "k-1", body).body, bobs.body);

  // One key is a byte longer than the 255 allowed; the other holds a space, which is not a visible
  // character. Both are refused outright and not treated as if no key had been sent.
  for (const std::string& bad : {std::string(256, 'k'), std::string("two words")}) {
    SCOPED_TRACE(bad);
    Answer r = create(alice, bad, body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body,
              R"({"error":"bad_request","detail":"the Idempotency-Key header takes 1 to 255 )"
              R"(visible ASCII characters"})");
  }
  // Without a key every creation is a new change.
  newChange(alice, stack);
  newChange(alice, stack);

  auto held =
      decoded<wire::StackChanges>(call("GET", "/api/v1/stacks/" + stack + "/changes", "", alice));
  // Four changes remain: alice's and bob's with the key, and the two without one. The repeated
  // requests, the title "U" and the bad keys have added nothing, since each would show as a
  // further entry.
  std::vector<std::string> titles;
  for (const auto& c : held.Changes) titles.push_back(c.Title + " by " + c.Author);
  EXPECT_EQ(titles,
            (std::vector<std::string>{"T by alice", "T by bob", "T by alice", "T by alice"}));
  EXPECT_NE(first.body.find(held.Changes[0].ID), std::string::npos) << first.body;
  EXPECT_NE(bobs.body.find(held.Changes[1].ID), std::string::npos) << bobs.body;
}

TEST_F(Api, ABodyOverTheLimitIsRefusedWith413InJson) {
  // Sent whole: the service reads past it before it answers, so the client
  // is never cut off while still sending.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A plain socket is used so that the test decides how the request is sent and how its answer is
  // read. The port is what follows the last colon of url_, which therefore must not have a path
  // behind it.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(std::uint16_t(std::stoi(url_.substr(url_.rfind(':') + 1))));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The length is one byte over the limit, the smallest body that has to be refused.
  const std::string request =
      "POST /api/v1/stacks HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
      std::to_string(http::kMaxBodyBytes + 1) + "\r\nConnection: close\r\n\r\n" +
      std::string(http::kMaxBodyBytes + 1, 'x');
  for (std::size_t sent = 0; sent < request.size();) {
    // send may take fewer bytes than offered, so the loop goes on from where it stopped.
    // MSG_NOSIGNAL makes a closed connection an error here; otherwise SIGPIPE would end the whole
    // test program.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    sent += std::size_t(n);
  }
  // The answer is read as far as its length says: the service keeps the connection open.
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    answer.append(buf, std::size_t(n));
    auto end = answer.find("\r\n\r\n");
    auto length = answer.find("Content-Length: ");
    // The answer is complete once the header's end is there and as many bytes follow it as
    // Content-Length says. The 4 skips the blank line's "\r\n\r\n", and 16 is the length of
    // "Content-Length: ". Waiting for the header's end first ensures that the number is not read
    // while half of it is still to come.
    if (end != std::string::npos && length != std::string::npos &&
        answer.size() >= end + 4 + std::stoul(answer.substr(length + 16)))
      break;
  }
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
  EXPECT_NE(answer.find("Content-Type: application/json"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with(
      R"({"error":"too_large","detail":"the request body is larger than 64 MiB"})"))
      << answer;
}

TEST_F(Api, BodiesAreReadWhateverTheirContentTypeSays) {
  const std::string alice = signedIn("alice");
  // cpp-httplib has a separate limit for bodies of the form type, 8192 bytes by default. With 9000
  // bytes the body goes past it, so the first content type below shows that JSON sent under that
  // name is not held to it.
  const std::string description(9000, 'd');
  httplib::Client c(url_);
  for (const char* type : {"application/x-www-form-urlencoded", "text/plain", ""}) {
    SCOPED_TRACE(type);
    auto r = c.Post(
        "/api/v1/stacks", {{"Authorization", "Bearer " + alice}},
        R"({"name":"S","repo":"a/b","base":"main","description":")" + description + R"("})", type);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  }
}

TEST_F(Api, ChangesGetPositionsAndRevisionsEqualToTheHeadAreUnchanged) {
  const std::string alice = signedIn("alice");
  const std::string stack = newStack(alice);
  const std::string first = newChange(alice, stack), second = newChange(alice, stack, first);

  // A push and what it should do: whether the answer says "unchanged", and how many revisions the
  // change has afterwards.
  struct Case {
    std::string name, message;
    std::vector<std::pair<std::string, std::string>> files;
    bool unchanged;
    std::int64_t revisions;
  };
  // The cases build on each other and must keep their order. A push is compared with the head
  // alone: the last one equals revision 3, but the head is revision 4 by then, so it becomes
  // revision 5. The order of files does not matter; a different message is enough for a new
  // revision.
  const std::vector<Case> cases = {
      {"first push", "m", {{"a", "1\n"}, {"b/c", "2"}}, false, 1},
      {"same files in another order", "m", {{"b/c", "2"}, {"a", "1\n"}}, true, 1},
      {"another message", "m2", {{"a", "1\n"}, {"b/c", "2"}}, false, 2},
      {"one content changed", "m2", {{"a", "1\n"}, {"b/c", "3"}}, false, 3},
      {"one file fewer", "m2", {{"a", "1\n"}}, false, 4},
      {"the earlier revision again", "m2", {{"a", "1\n"}, {"b/c", "3"}}, false, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = push(alice, second, c.message, c.files);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, c.unchanged ? R"({"unchanged":true})" : R"({"unchanged":false})");
    EXPECT_EQ(view(alice, second).Revisions.size(), std::size_t(c.revisions));
  }
  auto listing =
      decoded<wire::StackChanges>(call("GET", "/api/v1/stacks/" + stack + "/changes", "", alice));
  EXPECT_EQ(listing.Stack.Owner, "alice");
  ASSERT_EQ(listing.Changes.size(), 2u);
  EXPECT_EQ(listing.Changes[0].ID, first);
  EXPECT_EQ(listing.Changes[0].Position, 1);
  EXPECT_EQ(listing.Changes[0].Revisions, 0);
  // A change without revisions has an empty HeadRevision and not "0". With revisions it is the
  // number as text, "5" below.
  EXPECT_EQ(listing.Changes[0].HeadRevision, "");
  EXPECT_EQ(listing.Changes[1].Position, 2);
  EXPECT_EQ(listing.Changes[1].ParentID, first);
  EXPECT_EQ(listing.Changes[1].Revisions, 5);
  EXPECT_EQ(listing.Changes[1].HeadRevision, "5");
  // The files are those of the head, revision 5, not all that the change ever held.
  EXPECT_EQ(listing.Changes[1].Files, (std::vector<std::string>{"a", "b/c"}));
  auto revisions = view(alice, second).Revisions;
  EXPECT_EQ(revisions[0].PushedAt, "2027-01-15T08:00:00Z");
  EXPECT_EQ(revisions[0].PushedBy, "alice");
}

TEST_F(Api, FullAndIncrementalDiffs) {
  // The base branch of alice/demo holds README.md.
  qh::testutil::GitRepo source;
  source.commit("base\n", {{"README.md", "hello\nworld\n"}});
  qh::testutil::TempDir dir;
  // The bare clone lies at alice/demo.git below the directory, which is where the service looks
  // for the repo "alice/demo" that newStack names.
  source.git({"clone", "-q", "--bare", source.path(), dir / "alice/demo.git"});
  // Replaces the running service's repositories. It is done before the first request, so no call
  // is in progress that might be reading them.
  repos_ = repos::Repos(dir.path());

  const std::string alice = signedIn("alice"), bob = signedIn("bob"), carol = signedIn("carol");
  const std::string stack = newStack(alice);
  const std::string first = newChange(alice, stack), second = newChange(alice, stack, first);
  ASSERT_EQ(push(alice, first, "one", {{"a.txt", "1\n2\n"}}).status, 200);
  ASSERT_EQ(
      push(alice, second, "two", {{"a.txt", "1\n2\n3\n"}, {"b.txt", "b\n"}, {"same", "s"}}).status,
      200);
  ASSERT_EQ(call("POST", "/api/v1/changes/" + second + "/reviews", R"({"verdict":"comment"})", bob)
                .status,
            200);
  // Revision 2 differs from revision 1 in four ways: a.txt gains a line, "same" gains just a final
  // line end, README.md is new to the change, and b.txt is dropped.
  ASSERT_EQ(push(alice, second, "two",
                 {{"a.txt", "1\n2\n3\n4"}, {"same", "s\n"}, {"README.md", "hello\nthere\n"}})
                .status,
            200);

  // Writes a file's lines as "kind:old:new:text " so that one comparison covers them all. A dash
  // stands for the side on which the line has no number.
  auto lines = [](const wire::DiffFile& f) {
    std::string out;
    for (const auto& l : f.Lines)
      out += fmt::format("{}:{}:{}:{} ", l.Kind, l.OldLine ? std::to_string(*l.OldLine) : "-",
                         l.NewLine ? std::to_string(*l.NewLine) : "-", l.Text);
    return out;
  };

  // The whole change against what came before it: the first change's a.txt,
  // the base branch's README.md.
  auto full = view(bob, second);
  EXPECT_EQ(full.Scope.Mode, "full");
  EXPECT_FALSE(full.Scope.BaseRevision);
  EXPECT_EQ(full.Scope.HeadRevision, 2);
  // b.txt is not among them: it came and went within this change, so against what lies below there
  // is nothing to show. The files are in the order they were pushed.
  ASSERT_EQ(full.Files.size(), 3u);
  EXPECT_EQ(full.Files[0].Path, "a.txt");
  EXPECT_EQ(lines(full.Files[0]), "context:1:1:1 context:2:2:2 added:-:3:3 added:-:4:4 ");
  EXPECT_EQ(full.Files[1].Path, "same");
  EXPECT_EQ(full.Files[2].Path, "README.md");
  EXPECT_EQ(lines(full.Files[2]), "context:1:1:hello removed:2:-:world added:-:2:there ");

  // Bob reviewed r1: only what changed since, and what r2 dropped as removed.
  auto since = view(bob, second, "incremental");
  EXPECT_EQ(since.Scope.Mode, "incremental");
  EXPECT_EQ(since.Scope.BaseRevision, 1);
  EXPECT_EQ(since.Scope.HeadRevision, 2);
  // "same" is missing because "s" and "s\n" have the same lines; a final line end alone is not a
  // difference here. The dropped b.txt comes after the files the head still has.
  ASSERT_EQ(since.Files.size(), 3u);
  EXPECT_EQ(since.Files[0].Path, "a.txt");
  EXPECT_EQ(lines(since.Files[0]), "context:1:1:1 context:2:2:2 context:3:3:3 added:-:4:4 ");
  EXPECT_EQ(since.Files[1].Path, "README.md");
  EXPECT_EQ(since.Files[2].Path, "b.txt");
  EXPECT_EQ(lines(since.Files[2]), "removed:1:-:b ");
  EXPECT_EQ(since.Files[2].Removed, 1);

  // Carol never reviewed it: the whole change.
  auto never = view(carol, second, "incremental");
  EXPECT_EQ(never.Scope.Mode, "full");
  EXPECT_FALSE(never.Scope.BaseRevision);
  EXPECT_EQ(never.Files.size(), 3u);

  // Once Bob reviewed the head, nothing is new.
  ASSERT_EQ(call("POST", "/api/v1/changes/" + second + "/reviews", R"({"verdict":"approve"})", bob)
                .status,
            200);
  auto seen = view(bob, second, "incremental");
  // The mode stays incremental with base and head both at 2, and the file list is empty. That
  // differs from carol's case, where having no review at all gives the full change.
  EXPECT_EQ(seen.Scope.Mode, "incremental");
  EXPECT_EQ(seen.Scope.BaseRevision, 2);
  EXPECT_TRUE(seen.Files.empty());
  ASSERT_EQ(seen.Reviews.size(), 2u);
  EXPECT_EQ(seen.Reviews[1].Verdict, "approve");

  // A change without revisions has no diff and no head.
  auto empty = view(alice, newChange(alice, stack));
  EXPECT_EQ(empty.Scope.Mode, "full");
  // Absent, not 0: there is no revision for the number to name.
  EXPECT_FALSE(empty.Scope.HeadRevision);
  EXPECT_TRUE(empty.Files.empty());
}

TEST_F(Api, AReviewIsOfTheRevisionItNamesAndItsNotesSitOnThatRevisionsLines) {
  const std::string alice = signedIn("alice"), bob = signedIn("bob");
  const std::string change = newChange(alice, newStack(alice));
  ASSERT_EQ(push(alice, change, "one", {{"a.txt", "1\n2\n3\n4\n5\n"}}).status, 200);
  ASSERT_EQ(push(alice, change, "two", {{"a.txt", "1\n2"}, {"b.txt", "b\n"}}).status, 200);
  const std::string reviews = "/api/v1/changes/" + change + "/reviews";
  auto note = [](std::string path, int line, std::string side) {
    return codec::Value{{"path", path}, {"line", line}, {"side", side}, {"body", "n"}};
  };
  // The revision is a codec::Value and not a number, so that a case can send the text "1". With
  // nullopt the member is left out, which means the head.
  auto review = [](std::optional<codec::Value> revision, std::vector<codec::Value> notes) {
    codec::Value body{{"verdict", "comment"}, {"notes", notes}};
    if (revision) body["revision"] = *revision;
    return codec::Compact(body);
  };
  const std::string before = call("GET", "/api/v1/changes/" + change, "", bob).body;

  // Refused, and nothing kept: revisions the change lacks, and lines the
  // named revision does not show (a.txt had 5 lines at revision 1, has 2 now;
  // b.txt came with revision 2).
  struct Refusal {
    std::string name, body, detail;
  };
  const std::vector<Refusal> refusals = {
      {"revision 3", review(3, {}), "the change " + change + " has no revision 3"},
      {"revision 0", review(0, {}), "has no revision 0"},
      {"revision -1", review(-1, {}), "has no revision -1"},
      {"revision as text", review("1", {}), "member \"revision\": expected an integer"},
      {"line 5 of the head", review(std::nullopt, {note("a.txt", 5, "new")}),
       "revision 2 has no line 5 on the new side of \"a.txt\" for a note"},
      {"line 3 of revision 2", review(2, {note("a.txt", 1, "new"), note("a.txt", 3, "new")}),
       "revision 2 has no line 3 on the new side"},
      {"a file revision 1 lacks", review(1, {note("b.txt", 1, "new")}),
       "revision 1 has no line 1 on the new side of \"b.txt\""},
      {"a file no revision has", review(2, {note("c.txt", 1, "old")}),
       "revision 2 has no line 1 on the old side of \"c.txt\""},
      {"past every old side", review(2, {note("a.txt", 6, "old")}),
       "revision 2 has no line 6 on the old side"},
      {"an old side before the first revision", review(1, {note("a.txt", 1, "old")}),
       "revision 1 has no line 1 on the old side"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto r = call("POST", reviews, c.body, bob);
    EXPECT_EQ(r.status, 400) << r.body;
    wire::Error e;
    ASSERT_TRUE(codec::DecodeText(r.body, e)) << r.body;
    EXPECT_NE(e.Detail.find(c.detail), std::string::npos) << e.Detail;
  }
  // Comparing the whole body shows that no review was kept, nor the good note that came with a bad
  // one.
  EXPECT_EQ(call("GET", "/api/v1/changes/" + change, "", bob).body, before);

  // Bob read revision 1 while alice pushed revision 2: his note on its line 5
  // is kept, and the head still waits on him.
  ASSERT_EQ(call("POST", reviews, review(1, {note("a.txt", 5, "new")}), bob).status, 200);
  // A review of revision 1 does not count as having seen revision 2, so the change stays in bob's
  // queue and his incremental view starts from revision 1.
  auto queue = decoded<wire::PendingList>(call("GET", "/api/v1/reviews/pending", "", bob)).Changes;
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].ReviewedRevision, 1);
  EXPECT_EQ(queue[0].Revisions, 2);
  EXPECT_EQ(view(bob, change, "incremental").Scope.BaseRevision, 1);

  // At the head, named or not, the old side reaches as far as revision 1 did.
  ASSERT_EQ(
      call("POST", reviews,
           review(2, {note("a.txt", 2, "new"), note("b.txt", 1, "new"), note("a.txt", 5, "old")}),
           bob)
          .status,
      200);
  // A revision of null is read like one left out, so this approves the head, and the change leaves
  // the queue.
  ASSERT_EQ(call("POST", reviews, R"({"verdict":"approve","revision":null})", bob).status, 200);
  EXPECT_TRUE(
      decoded<wire::PendingList>(call("GET", "/api/v1/reviews/pending", "", bob)).Changes.empty());
  auto kept = view(bob, change).Reviews;
  // Just the three accepted reviews are there, and the second has its notes in the order they were
  // sent.
  ASSERT_EQ(kept.size(), 3u);
  ASSERT_EQ(kept[1].Notes.size(), 3u);
  EXPECT_EQ(kept[1].Notes[2].Side, "old");
  EXPECT_EQ(kept[1].Notes[2].Line, 5);
}

TEST_F(Api, TheReviewQueueIsOldestFirstAndLeavesOutTheNeverReviewedMark) {
  const std::string alice = signedIn("alice"), bob = signedIn("bob");
  const std::string stack = newStack(alice);
  // The three changes end up in different states for bob: the first was reviewed and then pushed
  // again, so it waits once more; the second is approved at its head and drops out; the third he
  // has not reviewed.
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(newChange(alice, stack));
    ASSERT_EQ(push(alice, ids.back(), "m", {{"f", std::to_string(i)}}).status, 200);
  }
  ASSERT_EQ(call("POST", "/api/v1/changes/" + ids[0] + "/reviews", R"({"verdict":"comment"})", bob)
                .status,
            200);
  ASSERT_EQ(push(alice, ids[0], "m", {{"f", "again"}}).status, 200);
  ASSERT_EQ(call("POST", "/api/v1/changes/" + ids[1] + "/reviews", R"({"verdict":"approve"})", bob)
                .status,
            200);

  auto raw = call("GET", "/api/v1/reviews/pending", "", bob);
  // Searches the raw text, because an absent member and a null could decode alike. It works as
  // long as nothing in the test's own data contains "null".
  EXPECT_EQ(raw.body.find("null"), std::string::npos) << raw.body;
  auto queue = decoded<wire::PendingList>(raw).Changes;
  ASSERT_EQ(queue.size(), 2u);
  // The first change leads although its newest revision was pushed after the third change's, so a
  // new push does not send a change to the back of the queue.
  EXPECT_EQ(queue[0].ID, ids[0]);
  EXPECT_EQ(queue[0].Revisions, 2);
  EXPECT_EQ(queue[0].ReviewedRevision, 1);
  EXPECT_EQ(queue[1].ID, ids[2]);
  EXPECT_FALSE(queue[1].ReviewedRevision);
  // Alice wrote all three changes, and one's own changes do not wait in one's queue.
  EXPECT_TRUE(decoded<wire::PendingList>(call("GET", "/api/v1/reviews/pending", "", alice))
                  .Changes.empty());
}

// Paths that checkout could not write together are refused with both named,
// and nothing is stored; paths that only share directories are taken.
TEST_F(Api, ARevisionWhosePathsCheckoutCannotWriteIsRefused) {
  const std::string alice = signedIn("alice");
  const std::string change = newChange(alice, newStack(alice));
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string detail;
  };
  // The message names the two paths in byte order, whatever order they were pushed in: "A.txt"
  // comes before "a.txt" as capitals sort first. The last case joins both rules: "Docs" and
  // "docs/x" collide because letter case is ignored when a file is compared with a directory.
  const std::vector<Case> cases = {
      {{{"a", "1"}, {"a/b", "2"}},
       "the file paths \"a\" and \"a/b\" make \"a\" both a file and a directory"},
      {{{"a/b/c", "1"}, {"a-b", ""}, {"a.b", ""}, {"a/b", "2"}},
       "the file paths \"a/b\" and \"a/b/c\" make \"a/b\" both a file and a directory"},
      {{{"a.txt", "1"}, {"A.txt", "2"}},
       "the file paths \"A.txt\" and \"a.txt\" differ only in letter case"},
      {{{"docs/x", "1"}, {"Docs", "2"}},
       "the file paths \"Docs\" and \"docs/x\" make \"Docs\" both a file and a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    auto r = push(alice, change, "m", c.files);
    EXPECT_EQ(r.status, 400);
    wire::Error e;
    ASSERT_TRUE(codec::DecodeText(r.body, e)) << r.body;
    EXPECT_EQ(e.Code, "bad_request");
    EXPECT_EQ(e.Detail, c.detail);
  }
  EXPECT_TRUE(view(alice, change).Revisions.empty());
  // "a" and "A" differ only in case but are both directories here, with different files inside, so
  // they can be written together.
  ASSERT_EQ(push(alice, change, "m", {{"a/b", "1"}, {"A/c", "2"}, {"a.b", "3"}}).status, 200);
  EXPECT_EQ(view(alice, change).Files.size(), 3u);
}

// The error an answer carries, as "status word: detail".
std::string refusal(const Answer& r) {
  wire::Error e;
  EXPECT_TRUE(codec::DecodeText(r.body, e)) << r.body;
  return fmt::format("{} {}: {}", r.status, e.Code, e.Detail);
}

// Changes that land: the API's calls over one stack of alice's.
class Landing : public Api {
 protected:
  Answer review(const std::string& token, const std::string& change, const std::string& verdict,
                std::int64_t revision, const std::string& note = "") const {
    codec::Sorted body{{"verdict", verdict}, {"revision", revision}};
    if (!note.empty())
      body["notes"] =
          codec::Sorted::array({{{"path", "a.txt"}, {"line", 1}, {"side", "new"}, {"body", note}}});
    return call("POST", "/api/v1/changes/" + change + "/reviews", codec::Compact(body), token);
  }
  wire::Landable landable(const std::string& token, const std::string& change) const {
    return decoded<wire::Landable>(
        call("GET", "/api/v1/changes/" + change + "/landable", "", token));
  }
  Answer land(const std::string& token, const std::string& change,
              const std::string& commit) const {
    return call("POST", "/api/v1/changes/" + change + "/land",
                codec::Compact(codec::Sorted{{"commit", commit}}), token);
  }
  // `resolved` works both ways: true resolves the note, false opens it again.
  Answer resolve(const std::string& token, const std::string& change, const std::string& note,
                 bool resolved) const {
    return call("POST", "/api/v1/changes/" + change + "/notes/" + note,
                codec::Compact(codec::Sorted{{"resolved", resolved}}), token);
  }
  // Writes the state to the store directly and so passes by the rules for landing. A failing
  // ASSERT leaves just this helper, not the test that called it.
  void setState(const std::string& change, const std::string& state) {
    ASSERT_TRUE(store_.Transact([&](store::Tx& tx) { return tx.SetChangeState(change, state); }));
  }

  // Built anew for each test, in this order: the tokens must exist before the stack, which alice's
  // token creates and which makes her its owner.
  const std::string alice = signedIn("alice"), bob = signedIn("bob"), carol = signedIn("carol");
  const std::string stack = newStack(alice);
};

TEST_F(Landing, ALandableChangeWaitsOnApprovalsOfItsFilesOpenNotesAndTheChangesBelow) {
  // A chain with c1 at the bottom and c3 on top, each the parent of the next.
  const std::string c1 = newChange(alice, stack), c2 = newChange(alice, stack, c1),
                    c3 = newChange(alice, stack, c2);
  for (const auto& c : {c1, c2, c3})
    ASSERT_EQ(push(alice, c, "m", {{"a.txt", "one\n"}}).status, 200);
  const std::string below1 = "change " + c1 + " below it cannot land yet";
  const std::string below2 = "change " + c2 + " below it cannot land yet";
  auto reasons = [&](const std::string& c) { return landable(bob, c).Reasons; };
  using Reasons = std::vector<std::string>;
  EXPECT_EQ(reasons(c1), Reasons{"waits for an approval"});
  // A change's own reason comes first, then those of the changes below it, from the bottom up.
  EXPECT_EQ(reasons(c3), (Reasons{"waits for an approval", below1, below2}));

  ASSERT_EQ(review(bob, c1, "approve", 1).status, 200);
  ASSERT_EQ(review(bob, c2, "approve", 1).status, 200);
  // c2 can land although c1 is merely approved and not merged yet: a change below has to be able
  // to land, not to have landed.
  auto now = landable(carol, c2);
  EXPECT_TRUE(now.Landable);
  EXPECT_EQ(now.Reasons, Reasons{});
  // A new message over the same files keeps the approval; other files drop it.
  ASSERT_EQ(push(alice, c1, "reworded", {{"a.txt", "one\n"}}).status, 200);
  EXPECT_TRUE(landable(bob, c1).Landable);
  // This is revision 3 of c1. Its approval was given on revision 1 and lasted through revision 2,
  // which had the same files, but not through changed contents. c2 keeps its own approval and
  // waits on c1 alone.
  ASSERT_EQ(push(alice, c1, "reworked", {{"a.txt", "two\n"}}).status, 200);
  EXPECT_EQ(reasons(c1), Reasons{"waits for an approval"});
  EXPECT_EQ(reasons(c2), Reasons{below1});

  // An approval with a note waits on the note; resolving it clears the way.
  auto withNote = decoded<wire::ReviewAnswer>(review(carol, c1, "approve", 3, "why two?"));
  ASSERT_EQ(withNote.Review.Notes.size(), 1u);
  const std::string note = withNote.Review.Notes[0].ID;
  // The approval counts at once, as "waits for an approval" is gone; the open note still holds the
  // change back, and with it what lies above.
  EXPECT_EQ(reasons(c1), Reasons{"1 open note"});
  ASSERT_EQ(resolve(carol, c1, note, true).status, 200);
  EXPECT_TRUE(landable(bob, c1).Landable);
  EXPECT_TRUE(landable(bob, c2).Landable);
  // c3 waits only on its approval: an abandoned change below is passed over,
  // a merged one counts as landed.
  EXPECT_EQ(reasons(c3), Reasons{"waits for an approval"});
  // c2 is closed first and then c1, so that c3 meets both kinds below it. A closed change gives
  // its state as its single reason, whatever else might hold it back.
  setState(c2, "abandoned");
  setState(c1, "merged");
  ASSERT_EQ(review(bob, c3, "approve", 1).status, 200);
  EXPECT_TRUE(landable(bob, c3).Landable);
  EXPECT_EQ(reasons(c2), Reasons{"it is abandoned"});
  EXPECT_EQ(reasons(c1), Reasons{"it is merged"});
  EXPECT_EQ(refusal(call("GET", "/api/v1/changes/chg_000000000000/landable", "", bob)),
            "404 not_found: there is no change chg_000000000000");
}

TEST_F(Landing, TheAuthorOrTheStacksOwnerLandsAChangeOnceAsOneCommit) {
  // Carol's change sits in alice's stack on top of alice's own. This tells the two rights apart:
  // alice lands the first as its author and the second as the stack's owner.
  const std::string mine = newChange(alice, stack), carols = newChange(carol, stack, mine);
  ASSERT_EQ(push(alice, mine, "m", {{"a.txt", "one\n"}}).status, 200);
  ASSERT_EQ(push(carol, carols, "m", {{"b.txt", "b\n"}}).status, 200);
  // Both are 40 lowercase hexadecimal digits and differ in the last one, so they are well-formed
  // names of two commits.
  const std::string sha(40, 'a'), other = std::string(39, 'a') + "b";
  // Not landable yet: the rules are checked again, nothing changes.
  EXPECT_EQ(refusal(land(alice, mine, sha)), "409 conflict: waits for an approval");
  // The open request, its note and the missing approval show up together, joined by "; ".
  ASSERT_EQ(review(bob, mine, "request_changes", 1, "no").status, 200);
  EXPECT_EQ(refusal(land(alice, mine, sha)),
            "409 conflict: waits for an approval; bob asked for changes on revision 1; 1 open "
            "note");
  ASSERT_EQ(review(carol, mine, "approve", 1).status, 200);
  // Bob's approval takes the place of his earlier request for changes. His note is separate and
  // stays open until it is resolved below.
  ASSERT_EQ(review(bob, mine, "approve", 1).status, 200);
  const std::string note = view(bob, mine).Reviews[0].Notes[0].ID;
  ASSERT_EQ(resolve(alice, mine, note, true).status, 200);
  struct Case {
    std::string name, token, change, commit, refusal;
  };
  // By now the change can land, so each refusal is due to the one thing its case gets wrong: the
  // caller, the commit's form or the change's ID.
  const std::vector<Case> refused = {
      {"a reviewer", bob, mine, sha,
       "403 forbidden: only the change's author and the stack's owner may land it"},
      {"a short commit", alice, mine, sha.substr(1),
       "400 bad_request: a commit is named by 40 lowercase hexadecimal digits, not \"" +
           sha.substr(1) + "\""},
      {"a commit in capitals", alice, mine, std::string(40, 'A'),
       "400 bad_request: a commit is named by 40 lowercase hexadecimal digits, not \"" +
           std::string(40, 'A') + "\""},
      {"no such change", alice, "chg_000000000000", sha,
       "404 not_found: there is no change chg_000000000000"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(land(c.token, c.change, c.commit)), c.refusal);
  }
  EXPECT_EQ(view(bob, mine).Change.State, "open");

  auto landed = decoded<wire::ChangeInfo>(land(alice, mine, sha));
  EXPECT_EQ(landed.State, "merged");
  EXPECT_EQ(landed.LandedCommit, sha);
  EXPECT_EQ(view(bob, mine).Change.LandedCommit, sha);
  // Again with the same commit: the same answer, nothing written.
  EXPECT_EQ(decoded<wire::ChangeInfo>(land(alice, mine, sha)).LandedCommit, sha);
  // Repeating the landing with the same commit is accepted, but a different one is a conflict, and
  // the message names the commit already recorded.
  EXPECT_EQ(refusal(land(alice, mine, other)),
            fmt::format("409 conflict: the change {} landed as {} already", mine, sha));
  EXPECT_EQ(refusal(push(alice, mine, "m2", {{"a.txt", "three\n"}})),
            "409 conflict: the change has landed; it takes no new revisions");
  EXPECT_EQ(view(bob, mine).Revisions.size(), 1u);
  // The stack's owner lands carol's change, once it is approved.
  ASSERT_EQ(review(bob, carols, "approve", 1).status, 200);
  EXPECT_EQ(decoded<wire::ChangeInfo>(land(alice, carols, other)).State, "merged");

  // One event per change, newest first. The refused attempts and the repeated landing of the first
  // change must not have added any, or the lists would differ in length.
  std::vector<std::tuple<std::string, std::string>> trail;
  ASSERT_TRUE(store_.Read([&](store::Tx& tx) -> qh::Status {
    auto events = tx.AuditEvents("", 0, 100);
    if (!events) return qh::Unexpected(events.error());
    for (const auto& e : events->Items)
      if (e.Event == store::kEventChangeMerged) trail.emplace_back(e.Handle, e.Detail);
    return {};
  }));
  EXPECT_EQ(trail, (std::vector<std::tuple<std::string, std::string>>{
                       {"alice", carols + " as " + other}, {"alice", mine + " as " + sha}}));
}

TEST_F(Landing, TheNotesWriterOrTheChangesAuthorResolvesIt) {
  // The second change gives the note a wrong place to be looked for.
  const std::string c1 = newChange(alice, stack), c2 = newChange(alice, stack, c1);
  for (const auto& c : {c1, c2}) ASSERT_EQ(push(alice, c, "m", {{"a.txt", "one\n"}}).status, 200);
  const std::string note =
      decoded<wire::ReviewAnswer>(review(bob, c1, "comment", 1, "hm")).Review.Notes.at(0).ID;
  EXPECT_TRUE(note.starts_with("nte_") && note.size() == 16) << note;
  auto resolved = decoded<wire::Note>(resolve(bob, c1, note, true));
  EXPECT_EQ(resolved.ID, note);
  EXPECT_EQ(resolved.Body, "hm");
  EXPECT_TRUE(resolved.Resolved);
  // Bob wrote the note and alice the change, so either may set it. She opens it again here, and
  // the calls after this one ask for true, which makes an unwanted effect visible at the end.
  EXPECT_FALSE(decoded<wire::Note>(resolve(alice, c1, note, false)).Resolved);
  EXPECT_EQ(refusal(resolve(carol, c1, note, true)),
            "403 forbidden: only the note's writer and the change's author may resolve or "
            "reopen it");
  // The note exists, but under c1. It is looked up within the change that the path names, so c2
  // has no such note.
  EXPECT_EQ(refusal(resolve(bob, c2, note, true)),
            fmt::format("404 not_found: the change {} has no note {}", c2, note));
  EXPECT_EQ(refusal(resolve(bob, c1, "nte_000000000000", true)),
            fmt::format("404 not_found: the change {} has no note nte_000000000000", c1));
  // A number is not taken for a boolean. The first 16 characters, "400 bad_request:", are compared
  // and the rest of the message is left open.
  EXPECT_EQ(
      refusal(call("POST", "/api/v1/changes/" + c1 + "/notes/" + note, R"({"resolved":1})", bob))
          .substr(0, 16),
      "400 bad_request:");
  // Still open, as alice left it: neither carol's attempt nor the misdirected and malformed ones
  // reached it.
  EXPECT_FALSE(view(bob, c1).Reviews[0].Notes[0].Resolved);
}

TEST_F(Landing, OnlyTheAuthorAndTheStacksOwnerPushRevisions) {
  const std::string carols = newChange(carol, stack);
  EXPECT_EQ(refusal(push(bob, carols, "m", {{"a.txt", "x\n"}})),
            "403 forbidden: only the change's author and the stack's owner may push revisions");
  EXPECT_EQ(view(carol, carols).Revisions.size(), 0u);
  ASSERT_EQ(push(alice, carols, "by the owner", {{"a.txt", "x\n"}}).status, 200);
  ASSERT_EQ(push(carol, carols, "by the author", {{"a.txt", "y\n"}}).status, 200);
  auto pushed = view(bob, carols).Revisions;
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(pushed[0].PushedBy, "alice");
  EXPECT_EQ(pushed[1].PushedBy, "carol");
  // Pushers approve nothing of their own: carol's change waits on bob.
  ASSERT_EQ(review(alice, carols, "approve", 2).status, 200);
  // Alice pushed revision 1, so her approval of revision 2 is accepted as a review but does not
  // count towards landing, even though carol pushed the head.
  EXPECT_EQ(landable(carol, carols).Reasons, std::vector<std::string>{"waits for an approval"});
}

TEST_F(Landing, TheStacksOwnerNamesItsReviewersAndTheQueueFollowsThem) {
  const std::string dave = signedIn("dave");
  const std::string change = newChange(alice, stack);
  ASSERT_EQ(push(alice, change, "m", {{"a.txt", "x\n"}}).status, 200);
  // The IDs in a person's queue, in the order the service gives them.
  auto pending = [&](const std::string& token) {
    std::vector<std::string> out;
    for (const auto& p :
         decoded<wire::PendingList>(call("GET", "/api/v1/reviews/pending", "", token)).Changes)
      out.push_back(p.ID);
    return out;
  };
  const std::string path = "/api/v1/stacks/" + stack + "/reviewers";
  auto set = [&](const std::string& token, const std::string& body) {
    return call("POST", path, body, token);
  };
  EXPECT_EQ(decoded<wire::StackReviewers>(call("GET", path, "", bob)).Reviewers,
            std::vector<std::string>{});
  // With no reviewers named, the change waits on bob and dave alike.
  EXPECT_EQ(pending(bob), std::vector<std::string>{change});
  EXPECT_EQ(pending(dave), std::vector<std::string>{change});

  EXPECT_EQ(refusal(set(bob, R"({"add":["bob"]})")),
            "403 forbidden: only the stack's owner may name its reviewers");
  // One bad handle refuses the whole request: "ok" is valid, yet it does not appear among the
  // reviewers named next.
  EXPECT_EQ(refusal(set(alice, R"({"add":["ok","-bad"]})")),
            "400 bad_request: \"-bad\" is not a handle: a handle is 1 to 39 letters, digits and "
            "single hyphens inside");
  EXPECT_EQ(refusal(call("GET", "/api/v1/stacks/stk_000000000000/reviewers", "", bob)),
            "404 not_found: there is no stack stk_000000000000");
  auto named = decoded<wire::StackReviewers>(set(alice, R"({"add":["dave","carol","dave"]})"));
  // Dave was given twice and is kept once, and the answer is sorted by handle and not in the order
  // sent.
  EXPECT_EQ(named.Reviewers, (std::vector<std::string>{"carol", "dave"}));
  EXPECT_EQ(
      decoded<wire::StackChanges>(call("GET", "/api/v1/stacks/" + stack + "/changes", "", bob))
          .Stack.Reviewers,
      (std::vector<std::string>{"carol", "dave"}));
  // Naming reviewers narrows the queue: the change leaves bob's and stays in dave's, without a new
  // push.
  EXPECT_EQ(pending(bob), std::vector<std::string>{});
  EXPECT_EQ(pending(dave), std::vector<std::string>{change});

  EXPECT_EQ(
      decoded<wire::StackReviewers>(set(alice, R"({"add":["bob"],"remove":["carol","dave"]})"))
          .Reviewers,
      std::vector<std::string>{"bob"});
  EXPECT_EQ(pending(dave), std::vector<std::string>{});
  EXPECT_EQ(decoded<wire::StackReviewers>(set(alice, R"({"remove":["bob"]})")).Reviewers,
            std::vector<std::string>{});
  // With the last reviewer removed the stack is back to its first state, and the change waits on
  // dave again although he is not named.
  EXPECT_EQ(pending(dave), std::vector<std::string>{change});
}

// A database whose disk is full refuses writes with 507 and keeps reading.
class FullDisk : public Api {
 protected:
  // The limit is in database pages. It must leave room for the sign-in, the stack, the change and
  // at least one push, and yet be reached within the test's 100 pushes.
  FullDisk() : Api(150) {}
};

TEST_F(FullDisk, WritesAnswer507AndReadsGoOn) {
  const std::string alice = signedIn("alice");
  const std::string change = newChange(alice, newStack(alice));
  Answer r;
  int pushed = 0;
  // Each push brings 64 KiB under a new message, so none is taken as unchanged and each needs
  // space. The bound keeps the loop finite if the limit has no effect; the last status is then 200
  // and the check for 507 fails.
  for (; pushed < 100; ++pushed) {
    r = push(alice, change, fmt::format("m{}", pushed),
             {{"f.txt", std::string(64 << 10, char('a' + pushed % 26))}});
    if (r.status != 200) break;
  }
  // At least one push must have gone through, or the 507 would say nothing about a database that
  // filled up while in use.
  ASSERT_GT(pushed, 0);
  EXPECT_EQ(r.status, 507);
  EXPECT_EQ(r.body, R"({"error":"insufficient_storage","detail":"the service's disk is full"})");
  auto detail = view(alice, change);
  EXPECT_EQ(detail.Revisions.size(), std::size_t(pushed));  // the refused one left nothing
  EXPECT_EQ(call("GET", "/api/v1/me", "", alice).status, 200);
  EXPECT_EQ(call("GET", "/api/v1/stacks", "", alice).status, 200);
}

}  // namespace
}  // namespace qhd::routes
