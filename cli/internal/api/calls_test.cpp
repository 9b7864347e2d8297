/*
 * Checks the client's operations against a fake HTTP service: the exact request they send and what
 * they make of the answer. A test registers an answer under a method and a raw target, makes the
 * call, then looks at the result or at the recorded requests; because the target is compared still
 * escaped, a wrong encoding shows up as a failed call. One large table covers successful calls,
 * and smaller tests take escaping, missing and mistyped members, pending and error statuses, and
 * the idempotency header. The creation key and the web addresses are plain functions and are
 * tested without a service.
 */
#include "cli/internal/api/calls.h"

#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <tuple>

#include "cli/testutil/fake_service.h"
#include "cli/testutil/service_fixture.h"

namespace qh::api {
namespace {

using namespace wire;
using ::testing::IsEmpty;
using testutil::FakeService;
using testutil::Json;

// The client is built from the fake service's address. That works because the service belongs to
// the base class, which is constructed before this class's members.
class CallsTest : public testutil::ServiceTest {
 protected:
  Client c = New(svc.url(), "tok");
};

// Keeps a present zero ("0") apart from no value ("absent"), which printing a default of 0 would
// blur.
std::string opt(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "absent"; }

// Each operation's request (method, target, body bytes) and what it hands back,
// shown as a line of text.
TEST_F(CallsTest, EachOperationSendsItsRequestAndReturnsItsPart) {
  // The operations return different types, so a case holds a function that makes the call and
  // renders the result as text; one loop can then compare them all. The answer is what the fake
  // service replies, and want is the line expected from it.
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string body;  // "" for none
    std::string answer;
    std::function<Result<std::string>(Client&)> call;
    std::string want;
  };
  // Passes an error through untouched and otherwise renders the value with f, so a failed call
  // reaches the loop with its message intact.
  auto show = [](auto r, auto f) -> Result<std::string> {
    if (!r) return Unexpected(r.error());
    return f(*r);
  };
  // Bodies are compared byte for byte, so the order of members in these strings matters as much as
  // their values. Answers are merely decoded, which is why they may be spread over several lines.
  std::vector<Case> cases = {
      {"StartDevice", "POST", "/api/v1/auth/device/start", R"({"client":"qh"})",
       R"({"device_code":"dc1","user_code":"ABCD-1234","verification_uri":"https://q.dev/device",
           "expires_in":900,"interval":5})",
       [&](Client& c) {
         // The two numbers are rendered along with the strings, so a swap of lifetime and interval
         // would show.
         return show(c.StartDevice("qh"), [](const DeviceStart& d) {
           return fmt::format("{} {} {} {} {}", d.DeviceCode, d.UserCode, d.VerificationURI,
                              d.ExpiresIn, d.Interval);
         });
       },
       "dc1 ABCD-1234 https://q.dev/device 900 5"},
      {"PollDevice", "POST", "/api/v1/auth/device/token", R"({"device_code":"dc1"})",
       R"({"status":"approved","token":"t0k","handle":"ana"})",
       [&](Client& c) {
         // This is the approved answer with status 200; the wait before it has a test of its own
         // further down.
         return show(c.PollDevice("dc1"), [](const DeviceToken& t) {
           return fmt::format("{} {} {}", t.Status, t.Token, t.Handle);
         });
       },
       "approved t0k ana"},
      {"Me", "GET", "/api/v1/me", "",
       R"({"handle":"ana","display_name":"Ana B","email":"ana@q.dev"})",
       [&](Client& c) {
         // Separated by bars because the display name contains a space.
         return show(c.Me(), [](const User& m) {
           return fmt::format("{}|{}|{}", m.Handle, m.DisplayName, m.Email);
         });
       },
       "ana|Ana B|ana@q.dev"},
      {"Stacks", "GET", "/api/v1/stacks", "",
       R"({"stacks":[{"id":"st_1","name":"Auth","repo":"o/p","base":"main","owner":"ana","promoted":true},
                     {"id":"st_2","name":"UI"}]})",
       [&](Client& c) {
         // The second stack has just an id and a name. Its repo, base and owner come out empty,
         // leaving four spaces in a row before the false that stands for the missing promoted
         // member.
         return show(c.Stacks(), [](const std::vector<Stack>& ss) {
           std::string out;
           for (const auto& s : ss)
             out += fmt::format("[{} {} {} {} {} {}]", s.ID, s.Name, s.Repo, s.Base, s.Owner,
                                s.Promoted);
           return out;
         });
       },
       "[st_1 Auth o/p main ana true][st_2 UI    false]"},
      {"CreateStack", "POST", "/api/v1/stacks",
       R"({"base":"main","description":"","name":"Auth","repo":"o/p"})",
       R"({"stack":{"id":"st_9","name":"Auth"}})",
       [&](Client& c) {
         // The empty description is still sent as "", unlike an empty parent in CreateChange,
         // which is left out of the body.
         return show(c.CreateStack("Auth", "o/p", "main", ""),
                     [](const Stack& s) { return s.ID + " " + s.Name; });
       },
       "st_9 Auth"},
      {"StackChanges", "GET", "/api/v1/stacks/st_1/changes", "",
       R"({"stack":{"id":"st_1","base":"main"},"changes":[
           {"id":"chg_000000000001","position":1,"title":"One","summary":"s","state":"open","author":"ana",
            "parent_id":"","revisions":2,"head_revision":"rev_2","files":["a.txt","b/c.txt"]},
           {"id":"chg_000000000002","position":2,"parent_id":"chg_000000000001","files":null}]})",
       [&](Client& c) {
         // The second change lacks most members and has null for its files, so it shows empty
         // strings, 0 revisions and an empty list. The parent is put in angle brackets to make an
         // empty one visible as <>.
         return show(c.StackChanges("st_1"), [](const std::pair<Stack, std::vector<Change>>& p) {
           std::string out = p.first.ID + " " + p.first.Base;
           for (const auto& ch : p.second)
             out += fmt::format(" [{} {} {} {} {} {} <{}> {} {} {}]", ch.ID, ch.Position, ch.Title,
                                ch.Summary, ch.State, ch.Author, ch.ParentID, ch.Revisions,
                                ch.HeadRevision, fmt::join(ch.Files, ","));
           return out;
         });
       },
       "st_1 main [chg_000000000001 1 One s open ana <> 2 rev_2 a.txt,b/c.txt]"
       " [chg_000000000002 2     <chg_000000000001> 0  ]"},
      {"CreateChange with parent", "POST", "/api/v1/changes",
       R"({"parent_id":"chg_000000000001","stack_id":"st_1","summary":"","title":"Two"})",
       R"({"change":{"id":"chg_000000000002","title":"Two"}})",
       [&](Client& c) { return c.CreateChange("st_1", "chg_000000000001", "Two", ""); },
       "chg_000000000002"},
      {"CreateChange without parent", "POST", "/api/v1/changes",
       R"({"stack_id":"st_1","summary":"Body\nline","title":"One"})",
       R"({"change":{"id":"chg_000000000001"}})",
       [&](Client& c) { return c.CreateChange("st_1", "", "One", "Body\nline"); },
       "chg_000000000001"},
      {"PushRevision", "POST", "/api/v1/changes/chg_000000000001/revisions",
       R"({"files":[{"path":"a\u003cb\u003e\u0026.txt","content":"x\n"},{"path":"gone.txt","content":""}],)"
       R"("message":"One\n\nChange-Id: chg_000000000001"})",
       R"({"unchanged":true})",
       [&](Client& c) {
         return show(c.PushRevision("chg_000000000001", "One\n\nChange-Id: chg_000000000001",
                                    {{"a<b>&.txt", "x\n"}, {"gone.txt", ""}}),
                     [](bool unchanged) { return fmt::format("{}", unchanged); });
       },
       "true"},
      {"PushRevision without files", "POST", "/api/v1/changes/chg_000000000001/revisions",
       R"({"files":[],"message":""})", "{}",
       [&](Client& c) {
         // No files must go out as [], not as null or a missing member. The answer {} has no
         // unchanged member, which reads as false.
         return show(c.PushRevision("chg_000000000001", "", {}),
                     [](bool unchanged) { return fmt::format("{}", unchanged); });
       },
       "false"},
      {"PendingReviews", "GET", "/api/v1/reviews/pending", "",
       R"({"changes":[{"id":"chg_000000000003","title":"T","author":"bo","stack":"st_2","revisions":3,
                       "reviewed_revision":1},{"id":"chg_000000000004","reviewed_revision":null}]})",
       [&](Client& c) {
         // The first change was reviewed at revision 1 and the second has null there, so the
         // output ends in 1 and in absent. The 0 before absent is the second change's missing
         // revisions count, a plain number with no absent state.
         return show(c.PendingReviews(), [](const std::vector<PendingReview>& ps) {
           std::string out;
           for (const auto& p : ps)
             out += fmt::format("[{} {} {} {} {} {}]", p.ID, p.Title, p.Author, p.Stack,
                                p.Revisions, opt(p.ReviewedRevision));
           return out;
         });
       },
       "[chg_000000000003 T bo st_2 3 1][chg_000000000004    0 absent]"},
      {"SubmitReview", "POST", "/api/v1/changes/chg_000000000001/reviews",
       R"({"body":"ok","notes":[{"body":"why?","line":3,"path":"a.txt","side":"old"}],"revision":2,)"
       R"("verdict":"approve"})",
       R"({"review":{"id":"rvw_1","reviewer":"bo","verdict":"approve",
                     "notes":[{"id":"nte_000000000001","path":"a.txt","line":3}]}})",
       [&](Client& c) {
         // The record is filled in the order verdict, body, notes, revision, while the expected
         // JSON has body, notes, revision, verdict. The same holds within the note: its path comes
         // first here but third in the JSON. The order sent is thus not that of the struct's
         // members.
         ReviewRequest r{"approve", "ok", {{"a.txt", 3, "old", "why?"}}, 2};
         return show(c.SubmitReview("chg_000000000001", r), [](const Review& r) {
           // at() throws if the answer's notes were lost, where an index would read past the end
           // of the list.
           return fmt::format("{} {} {}", r.ID, r.Verdict, r.Notes.at(0).ID);
         });
       },
       "rvw_1 approve nte_000000000001"},
      {"ResolveNote", "POST", "/api/v1/changes/chg_000000000001/notes/nte_000000000001",
       R"({"resolved":false})", R"({"id":"nte_000000000001","path":"a.txt","resolved":false})",
       [&](Client& c) {
         // Passing false checks that the member is written out even at its default value; dropping
         // it would leave the service without the wish to reopen the note.
         return show(
             c.ResolveNote("chg_000000000001", "nte_000000000001", false),
             [](const Note& n) { return fmt::format("{} {} {}", n.ID, n.Path, n.Resolved); });
       },
       "nte_000000000001 a.txt false"},
      {"LandCheck", "GET", "/api/v1/changes/chg_000000000001/landable", "",
       R"({"landable":false,"reasons":["waits for an approval","1 open note"]})",
       [&](Client& c) {
         // The service's refusal arrives as a value with its reasons, so the call must still count
         // as a success.
         return show(c.LandCheck("chg_000000000001"), [](const Landable& l) {
           return fmt::format("{} {}", l.Landable, fmt::join(l.Reasons, "|"));
         });
       },
       "false waits for an approval|1 open note"},
      {"Land", "POST", "/api/v1/changes/chg_000000000001/land",
       R"({"commit":"0123456789abcdef0123456789abcdef01234567"})",
       R"({"id":"chg_000000000001","state":"merged",
           "landed_commit":"0123456789abcdef0123456789abcdef01234567"})",
       [&](Client& c) {
         // The commit travels in the body, and the answer is the change itself, with no member
         // wrapped around it as in CreateChange.
         return show(
             c.Land("chg_000000000001", "0123456789abcdef0123456789abcdef01234567"),
             [](const ChangeInfo& i) { return fmt::format("{} {}", i.State, i.LandedCommit); });
       },
       "merged 0123456789abcdef0123456789abcdef01234567"},
      {"Reviewers", "GET", "/api/v1/stacks/stk_1/reviewers", "", R"({"reviewers":["ana","bo"]})",
       [&](Client& c) {
         // A GET without a body; its twin below posts to the same path.
         return show(c.Reviewers("stk_1"), [](const std::vector<std::string>& v) {
           return fmt::format("{}", fmt::join(v, ","));
         });
       },
       "ana,bo"},
      {"EditReviewers", "POST", "/api/v1/stacks/stk_1/reviewers", R"({"add":["cy"],"remove":[]})",
       R"({"reviewers":["ana","cy"]})",
       [&](Client& c) {
         // Nobody is removed, and the body must still carry "remove" as an empty list.
         return show(c.EditReviewers("stk_1", {"cy"}, {}), [](const std::vector<std::string>& v) {
           return fmt::format("{}", fmt::join(v, ","));
         });
       },
       "ana,cy"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh service and client for this case hide the fixture's. The request count of one and
    // the check for unused answers below then speak for this case alone.
    FakeService svc;
    svc.on(tc.method, tc.target, Json(200, tc.answer));
    Client c = New(svc.url(), "tok");
    auto got = tc.call(c);
    // Stops the test here, since reading the value of a failed result below would be undefined.
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, tc.want);
    auto rs = svc.requests();
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].method, tc.method);
    EXPECT_EQ(rs[0].target, tc.target);
    EXPECT_EQ(rs[0].body, tc.body);
    // The header must be there exactly when a body is, so a GET must not carry it.
    EXPECT_EQ(rs[0].has("Content-Type"), !tc.body.empty());
    // An answer left unused would mean that the call went to some other method or target.
    EXPECT_THAT(svc.unused(), IsEmpty());
  }
}

TEST_F(CallsTest, IdentifiersAreEscapedAsOnePathSegment) {
  // Pairs of an identifier and the segment it must become. Text beyond ASCII is escaped byte by
  // byte, so é gives %C3%A9. The characters $&+:=@ pass as they are because the client names them
  // as allowed, while the separators ; and , are escaped along with / and ?.
  for (auto [id, segment] : std::vector<std::pair<std::string, std::string>>{
           {"st/1", "st%2F1"},
           {"my stack", "my%20stack"},
           {"caf\xC3\xA9", "caf%C3%A9"},
           {"-._~$&+:=@", "-._~$&+:=@"},
           {";,?#%\"<>", "%3B%2C%3F%23%25%22%3C%3E"},
           {"..", ".."},
       }) {
    SCOPED_TRACE(id);
    // The path is registered in its escaped form and {} is answer enough, as it decodes to an
    // empty stack with no changes. What counts is that the call finds this target.
    svc.on("GET", "/api/v1/stacks/" + segment + "/changes", Json(200, "{}"));
    auto r = c.StackChanges(id);
    ASSERT_TRUE(r) << r.error().message;
  }
  // Two more operations with the identifier at different places in the path: in the middle here,
  // at the end below.
  svc.on("POST", "/api/v1/changes/a%2Fb/revisions", Json(200, "{}"));
  ASSERT_TRUE(c.PushRevision("a/b", "", {}));
  svc.on("GET", "/api/v1/changes/a%2Fb", Json(200, "{}"));
  ASSERT_TRUE(c.Change("a/b", ""));
}

TEST_F(CallsTest, TheScopeIsAQueryValueOnlyWhenGiven) {
  // The empty scope must leave no question mark behind. The last case mixes the rules for a form
  // value: the space becomes "+", the characters /, & and = are escaped so they cannot end or
  // split the value, é is escaped as two bytes, and ~ stays.
  for (auto [scope, target] : std::vector<std::pair<std::string, std::string>>{
           {"", "/api/v1/changes/chg_1"},
           {"incremental", "/api/v1/changes/chg_1?scope=incremental"},
           {"a b/c&d=\xC3\xA9~", "/api/v1/changes/chg_1?scope=a+b%2Fc%26d%3D%C3%A9~"},
       }) {
    SCOPED_TRACE(scope);
    svc.on("GET", target, Json(200, "{}"));
    ASSERT_TRUE(c.Change("chg_1", scope));
  }
}

TEST_F(CallsTest, ChangeDetailDecodesEveryLevel) {
  // One answer with nesting three lists deep in places. Some members are left out or null on
  // purpose: the added line has no old_line, the removed line has a null new_line, and the scope
  // has a base of 0 next to a null head.
  svc.on("GET", "/api/v1/changes/chg_1?scope=incremental", Json(200, R"({
    "change":{"id":"chg_1","stack_id":"st_1","parent_id":"chg_0","title":"T","summary":"S","state":"open",
              "author":"ana"},
    "revisions":[{"id":"rev_1","index":1,"message":"m1","pushed_at":"2024-05-01T10:00:00Z","pushed_by":"ana"}],
    "scope":{"mode":"incremental","base_revision":0,"head_revision":null},
    "files":[{"path":"a.txt","added":1,"removed":2,"lines":[
      {"kind":"added","new_line":3,"text":"new"},
      {"kind":"removed","old_line":4,"new_line":null,"text":"old"}]}],
    "reviews":[{"id":"r1","reviewer":"bo","verdict":"approve","submitted_at":"then",
                "notes":[{"path":"a.txt","line":3,"side":"new","body":"nice","resolved":true}]}]})"));
  auto d = c.Change("chg_1", "incremental");
  ASSERT_TRUE(d) << d.error().message;
  const auto& ch = d->Change;
  EXPECT_EQ(fmt::format("{} {} {} {} {} {} {}", ch.ID, ch.StackID, ch.ParentID, ch.Title,
                        ch.Summary, ch.State, ch.Author),
            "chg_1 st_1 chg_0 T S open ana");
  // Sizes are asserted before an element is read, so a list lost in decoding ends the test instead
  // of reading out of bounds.
  ASSERT_EQ(d->Revisions.size(), 1u);
  const auto& rev = d->Revisions[0];
  EXPECT_EQ(
      fmt::format("{} {} {} {} {}", rev.ID, rev.Index, rev.Message, rev.PushedAt, rev.PushedBy),
      "rev_1 1 m1 2024-05-01T10:00:00Z ana");
  // A present 0 and a null stay apart.
  EXPECT_EQ(d->Scope.Mode, "incremental");
  EXPECT_EQ(opt(d->Scope.BaseRevision), "0");
  EXPECT_EQ(opt(d->Scope.HeadRevision), "absent");
  ASSERT_EQ(d->Files.size(), 1u);
  const auto& f = d->Files[0];
  EXPECT_EQ(fmt::format("{} +{} -{}", f.Path, f.Added, f.Removed), "a.txt +1 -2");
  ASSERT_EQ(f.Lines.size(), 2u);
  // The old_line member is missing from this line altogether and must read as absent, not as 0.
  EXPECT_EQ(fmt::format("{} {} {} {}", f.Lines[0].Kind, opt(f.Lines[0].OldLine),
                        opt(f.Lines[0].NewLine), f.Lines[0].Text),
            "added absent 3 new");
  // Here new_line is present but null, which must come out the same as a missing member.
  EXPECT_EQ(fmt::format("{} {} {} {}", f.Lines[1].Kind, opt(f.Lines[1].OldLine),
                        opt(f.Lines[1].NewLine), f.Lines[1].Text),
            "removed 4 absent old");
  ASSERT_EQ(d->Reviews.size(), 1u);
  const auto& r = d->Reviews[0];
  // The time "then" comes back as sent: it is kept as text and not parsed as a date.
  EXPECT_EQ(fmt::format("{} {} {} {}", r.ID, r.Reviewer, r.Verdict, r.SubmittedAt),
            "r1 bo approve then");
  ASSERT_EQ(r.Notes.size(), 1u);
  const auto& n = r.Notes[0];
  EXPECT_EQ(fmt::format("{} {} {} {} {}", n.Path, n.Line, n.Side, n.Body, n.Resolved),
            "a.txt 3 new nice true");
}

TEST_F(CallsTest, ListMembersAreFoundByKeyIgnoringCaseAndMayBeMissing) {
  struct Case {
    std::string answer;
    size_t count;
  };
  // A missing member, a null and an empty list all count as no stacks, and the key matches in any
  // mix of case. With two members for one field the later list replaces the earlier: two stacks
  // followed by one give 1, where appending would give 3.
  for (const auto& tc : std::vector<Case>{
           {"{}", 0},
           {R"({"stacks":null})", 0},
           {R"({"stacks":[]})", 0},
           {R"({"STACKS":[{"id":"a"}]})", 1},
           {R"({"Stacks":[{"id":"a"},{"id":"b"}],"other":1})", 2},
           // Two members for one field: the later one wins, as for any field.
           {R"({"Stacks":[{"id":"a"},{"id":"b"}],"stacks":[{"id":"c"}]})", 1},
           {R"({"stacks":[{"id":"c"}],"STACKS":[{"id":"a"},{"id":"b"}]})", 2},
       }) {
    SCOPED_TRACE(tc.answer);
    // The same target gets a new answer on every pass, and the differing counts show that the call
    // receives the new one.
    svc.on("GET", "/api/v1/stacks", Json(200, tc.answer));
    auto r = c.Stacks();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->size(), tc.count);
  }
}

TEST_F(CallsTest, AWrongTypeAnywhereFailsTheWholeAnswer) {
  struct Case {
    std::string name;
    std::string answer;
    std::string message;
  };
  // The messages name the members from the outside in, so the faulty one can be found in a nested
  // answer. The number in the third case is 2^63, one more than a signed 64-bit integer can hold;
  // it must be refused, not wrapped to a negative value.
  for (
      const auto& tc : std::vector<Case>{
          {"string for an integer", R"({"changes":[{"id":"c","revisions":"3"}]})",
           R"(the server sent something unexpected: member "changes": member "revisions": expected an integer, found a string)"},
          {"fraction", R"({"changes":[{"revisions":1.5}]})",
           R"(the server sent something unexpected: member "changes": member "revisions": expected an integer, found a fraction)"},
          {"too large", R"({"changes":[{"reviewed_revision":9223372036854775808}]})",
           R"(the server sent something unexpected: member "changes": member "reviewed_revision": the number 9223372036854775808 does not fit in 64 bits)"},
          {"list is an object", R"({"changes":{}})",
           R"(the server sent something unexpected: member "changes": expected an array, found an object)"},
      }) {
    SCOPED_TRACE(tc.name);
    svc.on("GET", "/api/v1/reviews/pending", Json(200, tc.answer));
    auto r = c.PendingReviews();
    // One bad member is enough to lose the entire list; no partly decoded result comes back.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, tc.message);
    // Besides the readable message, the error must keep the one that caused it.
    ASSERT_NE(r.error().cause, nullptr);
  }
}

TEST_F(CallsTest, PollDeviceIsPendingWhileTheServiceAnswers202) {
  // Three answers for one target, handed out in order, one to a poll. The second 202 has no body
  // at all, so it is the status and not the "pending" text that must decide.
  svc.on("POST", "/api/v1/auth/device/token",
         {Json(202, R"({"status":"pending"})"), Json(202, ""),
          Json(200, R"({"status":"ok","token":"t","handle":""})")},
         false);
  for (int i = 0; i < 2; ++i) {
    auto r = c.PollDevice("dc");
    ASSERT_FALSE(r);
    // Pending comes back as an error, so a caller tells it from a real failure with IsPending.
    EXPECT_TRUE(IsPending(r.error()));
  }
  auto r = c.PollDevice("dc");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Token, "t");
  // Three calls made three requests: the client does not poll again by itself, so waiting between
  // polls is the caller's task.
  EXPECT_EQ(svc.requests().size(), 3u);
}

TEST_F(CallsTest, ServiceErrorsComeBackUnchanged) {
  // With both members present, the message is taken from detail; the 401 further down has just
  // error, which then serves as the message. The status is kept next to the text, so callers need
  // not read the wording.
  svc.on("POST", "/api/v1/changes",
         Json(409, R"({"error":"conflict","detail":"stack is closed"})"));
  auto id = c.CreateChange("st_1", "", "T", "");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message, "stack is closed");
  EXPECT_EQ(id.error().status, 409);

  svc.on("GET", "/api/v1/me", Json(401, R"({"error":"unauthorized"})"));
  auto me = c.Me();
  ASSERT_FALSE(me);
  // The predicate recognises the 401, so a caller can tell a missing or stale sign-in from other
  // failures.
  EXPECT_TRUE(Unauthorized(me.error()));
  EXPECT_EQ(me.error().message, "unauthorized");
}

TEST_F(CallsTest, ACreationKeyTravelsAsTheIdempotencyKeyHeader) {
  svc.on("POST", "/api/v1/changes", Json(200, R"({"change":{"id":"chg_000000000001"}})"));
  ASSERT_TRUE(c.CreateChange("st_1", "", "T", "", "k-1"));
  // The key is left out here, and its default must behave as an empty one: no header, rather than
  // a header without a value.
  ASSERT_TRUE(c.CreateChange("st_1", "", "T", ""));
  auto rs = svc.requests();
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].header("Idempotency-Key"), "k-1");
  EXPECT_FALSE(rs[1].has("Idempotency-Key"));
}

// The same parts give the same key; a change in any part, or a byte moved
// from one part to the next, gives another.
TEST(CreationKeyTest, EveryPartCountsAndNoneRunsIntoTheNext) {
  // The length is given because the text contains zero bytes; without it the string would end
  // after "tree". The count is 4 + 1 + 3 + 1 + 7 = 16. Zero bytes also check that the whole
  // content is hashed, not just the part before the first.
  const std::string content("tree\0ana\0Subject", 16);
  const std::string key = CreationKey("stk_1", "chg_000000000001", content);
  // SHA-256 gives 32 bytes, two digits for each.
  EXPECT_THAT(key, testing::MatchesRegex("[0-9a-f]{64}"));
  // A repeated call must agree with the first: a key that held a time or a random part would be
  // useless for recognising a repeated request.
  EXPECT_EQ(CreationKey("stk_1", "chg_000000000001", content), key);
  std::set<std::string> keys{key};
  // The first four differ in one part. The last two move a byte across a border: "stk_1c" with
  // "hg_000000000001" joins to the same text as "stk_1" with "chg_000000000001", and the final
  // case gives the commit's leading "t" to the parent. Without the lengths in the hashed text,
  // both would repeat the first key. Inserting into the set compares a key with all those before
  // it, not just with the first.
  for (const auto& [stack, parent, commit] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"stk_2", "chg_000000000001", content},
           {"stk_1", "", content},
           {"stk_1", "chg_000000000002", content},
           {"stk_1", "chg_000000000001", content + "!"},
           {"stk_1c", "hg_000000000001", content},
           {"stk_1", "chg_000000000001t", content.substr(1)},
       })
    EXPECT_TRUE(keys.insert(CreationKey(stack, parent, commit)).second) << stack << " " << parent;
}

TEST(WebAddressTest, PathsAreAppendedToTheBase) {
  EXPECT_EQ(StackURL("https://q.dev", "st_1"), "https://q.dev/stack/st_1");
  // A base with a path of its own keeps it: the new part goes after /p and does not replace it.
  EXPECT_EQ(ChangeURL("https://q.dev/p", "chg_1"), "https://q.dev/p/change/chg_1");
  EXPECT_EQ(ExploreURL("https://q.dev"), "https://q.dev/explore");
  EXPECT_EQ(OpenChangesURL("https://q.dev"), "https://q.dev/search?q=state:open");
  // Identifiers are not escaped.
  EXPECT_EQ(StackURL("https://q.dev", "a b/c"), "https://q.dev/stack/a b/c");
}

}  // namespace
}  // namespace qh::api
