// Every call of the service's API, on any request body, through the handlers
// over a small store made fresh for each input. The first byte picks the call,
// the second the caller, the identifier in the path and whether a scope is
// given; the rest is the body (for a view, the scope). "@P"/"@Q" in it become
// the device codes of a pending and an approved sign-in, "@U"/"@V" their user
// codes. For a note's call, the scope bit picks the fixture's note or an
// unknown one.
//
// For any body:
//  - the body is decoded as the reference decoder (reference_json.h) decodes it
//    with its own copy of the request's field table; a body it refuses is 400;
//  - the answer is JSON the client reads: a record of the call, or an error
//    whose word matches its status, with a detail; never 5xx;
//  - a refused call leaves the store as it was; an accepted one stored exactly
//    what the body asked for, and a pushed path is one the client's checkout
//    writes beneath the working tree.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/fsys/fsys.h"
#include "common/wire/wire.h"
#include "reference_json.h"
#include "server/internal/device/device.h"
#include "server/internal/repos/repos.h"
#include "server/internal/review/review.h"
#include "server/internal/routes/handlers.h"
#include "server/internal/store/store.h"

namespace qh::fuzz {

namespace routes = qhd::routes;
namespace store = qhd::store;

// The request records' field tables, written out again.
template <class V>
void Visit(V&& v, wire::DeviceStartRequest& r) {
  v("client", r.Client);
}
template <class V>
void Visit(V&& v, wire::DevicePollRequest& r) {
  v("device_code", r.DeviceCode);
}
template <class V>
void Visit(V&& v, wire::DeviceApproveRequest& r) {
  v("user_code", r.UserCode);
  v("handle", r.Handle);
}
template <class V>
void Visit(V&& v, wire::StackRequest& r) {
  v("name", r.Name);
  v("repo", r.Repo);
  v("base", r.Base);
  v("description", r.Description);
}
template <class V>
void Visit(V&& v, wire::ChangeRequest& r) {
  v("stack_id", r.StackID);
  v("parent_id", r.ParentID);
  v("title", r.Title);
  v("summary", r.Summary);
}
template <class V>
void Visit(V&& v, wire::File& r) {
  v("path", r.Path);
  v("content", r.Content);
}
template <class V>
void Visit(V&& v, wire::RevisionRequest& r) {
  v("message", r.Message);
  // An array of the File record above, so a path and its content are named in that table and not
  // here.
  v("files", r.Files);
}
template <class V>
void Visit(V&& v, wire::NoteRequest& r) {
  v("body", r.Body);
  // A review's notes use this same table, with the line a number and the other three fields text.
  v("line", r.Line);
  v("path", r.Path);
  v("side", r.Side);
}
template <class V>
void Visit(V&& v, wire::ReviewRequest& r) {
  v("body", r.Body);
  v("notes", r.Notes);
  // The one field here that may be left out and still be judged in Run, which takes a missing
  // revision as 1.
  v("revision", r.Revision);
  v("verdict", r.Verdict);
}
template <class V>
void Visit(V&& v, wire::LandRequest& r) {
  v("commit", r.Commit);
}
template <class V>
void Visit(V&& v, wire::NoteResolveRequest& r) {
  v("resolved", r.Resolved);
}
template <class V>
void Visit(V&& v, wire::ReviewersRequest& r) {
  v("add", r.Add);
  v("remove", r.Remove);
}
template <class V>
void Visit(V&& v, wire::Error& r) {
  // The code travels under the key "error", not "code". Run reads error answers through this table
  // with Assign, so a renamed key in the handlers' answers shows there.
  v("error", r.Code);
  v("detail", r.Detail);
}

namespace {

// The fixture's identifiers: alice's stack; alice's change with a revision,
// approved by carol, so it may land; bob's child of it with one, on which
// alice asked for changes with a note; alice's change without revisions; and
// alice's merged change.
constexpr std::string_view kStack = "stk_00000000000a";
constexpr std::string_view kAlices = "chg_00000000000a";
constexpr std::string_view kBobs = "chg_00000000000b";
constexpr std::string_view kEmpty = "chg_00000000000e";
constexpr std::string_view kMerged = "chg_00000000000f";
constexpr std::string_view kNote = "nte_00000000000b";
// Eight entries, so three bits of the second byte reach each of them. After the fixture's five
// come a well-formed identifier that is not in the store, an empty one, and one with path syntax
// in it.
constexpr std::string_view kIDs[] = {kStack, kAlices, kBobs, kEmpty, kMerged, "chg_ffffffffffff",
                                     "",     "x/../y"};
// alice stands at both 0 and 3, so that two bits always pick a caller; she is drawn twice as often
// as bob or carol.
constexpr std::string_view kCallers[] = {"alice", "bob", "carol", "alice"};

// The request record a call takes, which also picks the branch of both switches in Run. Scope
// means the text is passed as the scope and not as a JSON body; None means the text is dropped.
enum class Body {
  None,
  Start,
  Poll,
  Approve,
  Stack,
  Change,
  Revision,
  Review,
  Scope,
  Land,
  Resolve,
  Reviewers
};

// One row of the API. hasID decides whether the picked identifier is handed to the handler, and
// signedIn whether the caller is; where a flag is false, the value picked by the input still
// appears in failure messages but has no effect.
struct Call {
  const char* name;
  routes::Handler handler;
  Body body;
  bool hasID;
  bool signedIn;
};

// The first byte modulo the row count, 17, picks the row: byte 22 gives row 5, CreateStack.
// Adding, removing or moving a row changes which call a saved input makes, so kept inputs then
// exercise something else.
constexpr Call kCalls[] = {
    {"DeviceStart", routes::DeviceStart, Body::Start, false, false},
    {"DeviceToken", routes::DeviceToken, Body::Poll, false, false},
    {"DeviceApprove", routes::DeviceApprove, Body::Approve, false, false},
    {"WhoAmI", routes::WhoAmI, Body::None, false, true},
    {"ListStacks", routes::ListStacks, Body::None, false, true},
    {"CreateStack", routes::CreateStack, Body::Stack, false, true},
    {"StackChanges", routes::StackChanges, Body::None, true, true},
    {"CreateChange", routes::CreateChange, Body::Change, false, true},
    {"ViewChange", routes::ViewChange, Body::Scope, true, true},
    {"PushRevision", routes::PushRevision, Body::Revision, true, true},
    {"PostReview", routes::PostReview, Body::Review, true, true},
    {"PendingReviews", routes::PendingReviews, Body::None, false, true},
    {"ChangeLandable", routes::ChangeLandable, Body::None, true, true},
    {"LandChange", routes::LandChange, Body::Land, true, true},
    {"ResolveNote", routes::ResolveNote, Body::Resolve, true, true},
    {"GetStackReviewers", routes::GetStackReviewers, Body::None, true, true},
    {"PostStackReviewers", routes::PostStackReviewers, Body::Reviewers, true, true},
};

// Unwraps a result that the harness itself depends on, such as a fixture step or a read-back. The
// error is read only when there is one, and the value is moved out of the by-value parameter.
template <class T>
T Must(qh::Result<T> r, const char* what) {
  QH_CHECK(r.has_value(), "{}: {}", what, r ? "" : r.error().message);
  return std::move(*r);
}
void Must(const qh::Status& s, const char* what) {
  QH_CHECK(s.has_value(), "{}: {}", what, s ? "" : s.error().message);
}

// A fresh service over an in-memory store holding the fixture.
struct World {
  // Fixed at 2027-01-15T08:00:00Z, the same moment as the fixture's timestamps, so no result hangs
  // on the real clock. The clock lambdas below capture this object's address, so a World must stay
  // where it was built.
  qhd::clock::Time now{std::chrono::seconds(1'800'000'000)};
  // The store, the sign-ins and the service are declared in the order they depend on each other.
  // Members are destroyed in reverse, so the service goes before the sign-in object and the store
  // it was built from.
  std::unique_ptr<store::Store> db;
  std::unique_ptr<qhd::device::SignIn> signIn;
  qhd::repos::Repos repos{""};
  std::unique_ptr<qhd::review::Service> service;
  // Kept because the codes are made at run time: an input can only name them through the "@" words
  // that Run replaces.
  std::string pendingCode, pendingUser, approvedCode, approvedUser;

  World() {
    store::SQLiteOptions memory;
    memory.memory = true;
    db = Must(store::OpenSQLite(memory), "open the store");
    signIn = std::make_unique<qhd::device::SignIn>(*db, [this] { return now; });
    // The address given here is the one DeviceStart's approval link is later checked against, and
    // Run passes the same one as the request's origin.
    service = std::make_unique<qhd::review::Service>(qhd::review::Service{
        *db, *signIn, repos, [this] { return now; }, 5, "http://127.0.0.1:1", {}});
    // Two sign-ins are started and only the second is approved. Its handle, dave, is none of the
    // callers, so a token answer bearing that handle must have come from this approval.
    auto pending = Must(signIn->Start(), "start a sign-in");
    auto approved = Must(signIn->Start(), "start a sign-in");
    Must(signIn->Approve(approved.UserCode, "dave"), "approve a sign-in");
    pendingCode = pending.DeviceCode;
    pendingUser = pending.UserCode;
    approvedCode = approved.DeviceCode;
    approvedUser = approved.UserCode;
    // The whole fixture goes in as one transaction, and the first step that fails is returned as
    // its status, which the outer Must reports.
    Must(db->Transact([](store::Tx& tx) -> Status {
      const std::string at = "2027-01-15T08:00:00Z";
      for (std::string_view who : {"alice", "bob", "carol"})
        if (auto ok = tx.AddToken({fmt::format("tok_{}", who), fmt::format("digest of {}", who),
                                   std::string(who), "", at, 4102444800, 0, false});
            !ok)
          return ok;
      if (auto ok =
              tx.AddStack({std::string(kStack), "S", "alice/demo", "main", "", "alice", false, at});
          !ok)
        return ok;
      auto change = [&](std::string_view id, std::string_view parent, const char* author,
                        const char* state) {
        return tx.AddChange({std::string(id), std::string(kStack), 0, std::string(parent), "T", "",
                             state, author, at});
      };
      // A braced list is evaluated left to right, so alice's change is added before bob's, which
      // names it as its parent. All four calls have run by the time the first result is looked at.
      for (auto added :
           {change(kAlices, "", "alice", "open"), change(kBobs, kAlices, "bob", "open"),
            change(kEmpty, "", "alice", "open"), change(kMerged, "", "alice", "merged")})
        if (!added) return qh::Unexpected(added.error());
      // Each change that gets a revision gets exactly one here. The review check in Run relies on
      // this when it expects revision index 1.
      for (auto pushed :
           {tx.AddRevision({"rev_00000000000a", std::string(kAlices), 0, "one", at, "alice"},
                           {{"a.txt", "one\ntwo\n"}, {"dir/b.txt", "x"}}),
            tx.AddRevision({"rev_00000000000b", std::string(kBobs), 0, "two", at, "bob"},
                           {{"a.txt", "one\n2\n"}}),
            tx.AddRevision({"rev_00000000000f", std::string(kMerged), 0, "m", at, "alice"},
                           {{"m", "m\n"}})})
        if (!pushed) return qh::Unexpected(pushed.error());
      // An hour before the fixed clock, so a review posted by the call under test is later than
      // the fixture's; Run takes the last review listed as the new one.
      const std::string earlier = "2027-01-15T07:00:00Z";
      if (auto ok = tx.AddReview(
              {"rvw_00000000000a", std::string(kAlices), 1, "carol", "approve", "", earlier, {}});
          !ok)
        return ok;
      return tx.AddReview({"rvw_00000000000b",
                           std::string(kBobs),
                           1,
                           "alice",
                           "request_changes",
                           "",
                           earlier,
                           {{"a.txt", 2, "new", "Say 2", false, std::string(kNote)}}});
    }),
         "make the fixture");
  }

  // Everything a call may change, written out: stacks, changes, revisions with
  // their files, reviews with their notes, and the two sign-ins.
  std::string Fingerprint() {
    // The text is compared for equality before and after a call, so anything added to the store
    // that a refused call must not touch needs a line here. Revision identifiers and timestamps
    // are not written out.
    std::string out;
    Must(db->Transact([&](store::Tx& tx) -> Status {
      // Must returns the list by value, and the range-for keeps that temporary alive for the whole
      // loop; the same holds for the nested loops.
      for (const auto& s : Must(tx.Stacks(), "stacks")) {
        out += fmt::format("stack {} {} {} {} {} {}\n", s.ID, Show(s.Name), Show(s.Repo),
                           Show(s.Base), Show(s.Description), s.Owner);
        for (const auto& h : Must(tx.StackReviewers(s.ID), "reviewers"))
          out += fmt::format(" reviewer {}\n", h);
        for (const auto& c : Must(tx.StackChanges(s.ID), "changes")) {
          out +=
              fmt::format(" change {} {} {} {} {} {} {} {}\n", c.ID, c.Position, c.ParentID,
                          Show(c.Title), Show(c.Summary), c.State, c.Author, Show(c.LandedCommit));
          for (const auto& r : Must(tx.Revisions(c.ID), "revisions")) {
            // The index, not the identifier, stands for a revision, so a push that adds one always
            // adds a line even when its message and files match an earlier revision.
            out += fmt::format("  revision {} {} {}\n", r.Index, Show(r.Message), r.PushedBy);
            for (const auto& f : Must(tx.RevisionFiles(r.ID), "files"))
              out += fmt::format("   file {} {}\n", Show(f.Path), Show(f.Content));
          }
          for (const auto& r : Must(tx.Reviews(c.ID), "reviews")) {
            out += fmt::format("  review {} {} {} {}\n", r.Reviewer, r.RevisionIndex, r.Verdict,
                               Show(r.Body));
            for (const auto& n : r.Notes)
              out += fmt::format("   note {} {} {} {} {} {}\n", n.ID, Show(n.Path), n.Line, n.Side,
                                 Show(n.Body), n.Resolved ? "resolved" : "open");
          }
        }
      }
      // Only the fixture's two sign-ins are looked up, so one begun by DeviceStart does not show.
      // A pending code prints its handle in brackets, an approved one prints [dave], and a code no
      // longer in the store prints as spent.
      for (const auto& code : {pendingUser, approvedUser}) {
        auto found = Must(tx.DeviceCodeByUserCode(code), "sign-in");
        out += fmt::format("sign-in {} {}\n", code, found ? "[" + found->Handle + "]" : "spent");
      }
      return {};
    }),
         "read the store");
    return out;
  }
};

// What the client's checkout would make of a pushed path, beneath a tree that
// holds only .git.
bool CheckoutTakes(std::string_view path) {
  // Made once, on the first path checked, and shared by later inputs in the process. mkdtemp
  // rewrites the six X's in place, which is why the string must be writable. An unset or empty
  // TMPDIR falls back to /tmp.
  static const std::string top = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/qhd-requests-XXXXXX";
    QH_CHECK(mkdtemp(dir.data()) != nullptr, "cannot make a scratch directory");
    // The .git directory has to exist, so that paths leading into it are judged as they would be
    // in a real working tree.
    QH_CHECK(mkdir((dir + "/.git").c_str(), 0700) == 0, "cannot make {}/.git", dir);
    return dir;
  }();
  return fsys::CheckBeneath(top, path).has_value();
}

// "stk_" and 12 lowercase hexadecimal digits, as the service makes stack identifiers.
bool IsStackID(std::string_view id) {
  // 4 characters of prefix and 12 digits make 16. The size is tested first, which also keeps
  // substr(4) within range. Uppercase A to F is refused.
  if (id.size() != 16 || !id.starts_with("stk_")) return false;
  for (char c : id.substr(4))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool Blank(std::string_view s) {
  // An empty string counts as blank too, since nothing is found in it: "" and " \t" are blank, "
  // x" is not.
  return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

// The handle rule: 1 to 39 ASCII letters, digits and single inner hyphens.
bool ValidHandle(std::string_view h) {
  // Emptiness is tested first because front() and back() need at least one character.
  if (h.empty() || h.size() > 39 || h.front() == '-' || h.back() == '-') return false;
  for (size_t i = 0; i < h.size(); ++i) {
    unsigned char c = h[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Reading h[i + 1] stays in range because the last character is already known not to be a
    // hyphen. "a-b" passes; "a--b" fails at index 1, where the next character is a hyphen as well.
    if (!alnum && !(c == '-' && h[i + 1] != '-')) return false;
  }
  return true;
}

std::string Replace(std::string s, const std::map<std::string, std::string>& words) {
  // The search resumes after the inserted text, so a replacement holding its own word is not
  // expanded again. Words are applied in the map's sorted order, and none may be empty, as an
  // empty word would match at every position without end.
  for (const auto& [from, to] : words)
    for (size_t at = 0; (at = s.find(from, at)) != s.npos; at += to.size())
      s.replace(at, from.size(), to);
  return s;
}

// The reply's JSON as the client reads it into R.
template <class R>
R Read(const routes::Reply& reply, const char* name) {
  // Uses the codec rather than the reference parser, so an accepted answer must satisfy both: Run
  // has already parsed the same text with the reference. Some callers drop the result, because
  // reading it is the check.
  R r{};
  auto ok = codec::DecodeText(reply.body, r);
  QH_CHECK(ok.has_value(), "{}: the answer is not what the client reads: {}\n{}", name,
           ok ? "" : ok.error().message, Show(reply.body));
  return r;
}

// The error words each status may carry.
bool ErrorWordFits(int status, std::string_view word) {
  // A status without a case fails whatever its word, so a handler that starts to answer with
  // another 4xx needs a case here. A 404 that says "forbidden" fails too.
  switch (status) {
    case 400:
      return word == "bad_request" || word == "expired_token";
    case 403:
      return word == "forbidden";
    case 404:
      return word == "not_found";
    case 409:
      return word == "conflict";
    default:
      return false;
  }
}

void Run(const Call& call, std::string_view caller, std::string_view id, bool scoped,
         std::string body) {
  // Built anew for each input, so nothing one call stores can affect the next and a failing input
  // can be replayed alone.
  World w;
  // Done before the parse, so that the reference decoder, the codec and the handler all see the
  // same final text.
  body = Replace(std::move(body), {{"@P", w.pendingCode},
                                   {"@Q", w.approvedCode},
                                   {"@U", w.pendingUser},
                                   {"@V", w.approvedUser}});
  const std::optional<Json> doc = Parser(body).document();
  routes::Input in;
  if (call.hasID) in.id = id;
  // The scope bit is reused for this call: set, it names the fixture's note; clear, a well-formed
  // identifier that the fixture does not hold.
  if (call.body == Body::Resolve) in.sub = scoped ? kNote : "nte_ffffffffffff";
  if (call.signedIn) in.caller = caller;
  in.origin = "http://127.0.0.1:1";
  // For a view the text is never a JSON body. With the bit clear the scope is left unset, which is
  // a different request from one with an empty scope.
  if (call.body == Body::Scope) {
    if (scoped) in.scope = body;
  } else if (call.body != Body::None) {
    in.body = body;
  }

  // The reference's reading of the body, checked against the codec's.
  std::optional<wire::DeviceStartRequest> start;
  std::optional<wire::DevicePollRequest> poll;
  std::optional<wire::DeviceApproveRequest> approve;
  std::optional<wire::StackRequest> stack;
  std::optional<wire::ChangeRequest> change;
  std::optional<wire::RevisionRequest> revision;
  std::optional<wire::ReviewRequest> review;
  std::optional<wire::LandRequest> land;
  std::optional<wire::NoteResolveRequest> resolve;
  std::optional<wire::ReviewersRequest> reviewers;
  // Stays true for calls without a JSON body, so the rule that a refused body must be answered
  // with 400 cannot trip on them.
  bool decoded = true;
  switch (call.body) {
    case Body::Start:
      // The assignment keeps the decoded record for the checks after the call, and the conversion
      // to bool notes whether there was one. The other cases work alike, each filling its own
      // optional.
      decoded = bool(start = Compare<wire::DeviceStartRequest>(body, doc, "StartBody"));
      break;
    case Body::Poll:
      decoded = bool(poll = Compare<wire::DevicePollRequest>(body, doc, "PollBody"));
      break;
    case Body::Approve:
      decoded = bool(approve = Compare<wire::DeviceApproveRequest>(body, doc, "ApproveBody"));
      break;
    case Body::Stack:
      decoded = bool(stack = Compare<wire::StackRequest>(body, doc, "StackBody"));
      break;
    case Body::Change:
      decoded = bool(change = Compare<wire::ChangeRequest>(body, doc, "ChangeBody"));
      break;
    case Body::Revision:
      decoded = bool(revision = Compare<wire::RevisionRequest>(body, doc, "RevisionBody"));
      break;
    case Body::Review:
      decoded = bool(review = Compare<wire::ReviewRequest>(body, doc, "ReviewBody"));
      break;
    case Body::Land:
      decoded = bool(land = Compare<wire::LandRequest>(body, doc, "LandBody"));
      break;
    case Body::Resolve:
      decoded = bool(resolve = Compare<wire::NoteResolveRequest>(body, doc, "ResolveBody"));
      break;
    case Body::Reviewers:
      decoded = bool(reviewers = Compare<wire::ReviewersRequest>(body, doc, "ReviewersBody"));
      break;
    case Body::None:
    case Body::Scope:
      break;
  }

  // The two fingerprints enclose nothing but the handler call, so any difference between them is
  // that call's doing.
  const std::string before = w.Fingerprint();
  const routes::Reply reply = call.handler(*w.service, in);
  const std::string after = w.Fingerprint();
  const std::string what =
      fmt::format("{} as {} on {}: {}\nbody: {}\nanswer: {}", call.name, caller, Show(id),
                  reply.status, Show(body), Show(reply.body));

  auto answer = Parser(reply.body).document();
  QH_CHECK(answer && answer->kind == Json::Object, "the answer is not a JSON object\n{}", what);
  // 200 is the only plain success, and 202 is kept for a poll whose sign-in is still pending. A
  // 201, a redirect or a 5xx fails here.
  QH_CHECK(reply.status == 200 || (reply.status == 202 && call.body == Body::Poll) ||
               (reply.status >= 400 && reply.status < 500),
           "an answer of status {}\n{}", reply.status, what);
  // This holds one way only: a body that decodes well may still be refused, for its content, the
  // caller or the identifier.
  QH_CHECK(decoded || reply.status == 400, "a body the reference refuses was not 400\n{}", what);
  if (reply.status >= 400) {
    // Read from the already parsed answer through this file's own field table, not through the
    // codec.
    wire::Error e;
    QH_CHECK(Assign(*answer, e) && ErrorWordFits(reply.status, e.Code) && !e.Detail.empty(),
             "an error answer without a fitting word or a detail\n{}", what);
    QH_CHECK(before == after, "a refused call changed the store\n{}\nbefore:\n{}after:\n{}", what,
             before, after);
    // Past this point the call was accepted. Together with the 400 rule above, that means the body
    // decoded, so the optional that belongs to this call is set and the cases below may
    // dereference it.
    return;
  }

  // Runs a read-only look at the store inside a transaction. The callback returns nothing; a
  // failed read is reported by the Must around it.
  auto inTx = [&](auto&& read) {
    Must(w.db->Transact([&](store::Tx& tx) -> Status {
      read(tx);
      return {};
    }),
         "read back");
  };
  // Start is left out although it begins a sign-in, because the fingerprint covers only the
  // fixture's two. A new call that alters anything in the fingerprint must be listed here, or its
  // accepted answers fail the check below.
  const bool writes =
      call.body == Body::Poll || call.body == Body::Approve || call.body == Body::Stack ||
      call.body == Body::Change || call.body == Body::Revision || call.body == Body::Review ||
      call.body == Body::Land || call.body == Body::Resolve || call.body == Body::Reviewers;
  if (!writes)
    QH_CHECK(before == after, "a reading call changed the store\n{}\nbefore:\n{}after:\n{}", what,
             before, after);

  switch (call.body) {
    case Body::Start: {
      auto s = Read<wire::DeviceStart>(reply, call.name);
      QH_CHECK(s.VerificationURI == "http://127.0.0.1:1/device?code=" + s.UserCode,
               "the approval link is {}\n{}", Show(s.VerificationURI), what);
      break;
    }
    case Body::Poll:
      // Waiting must not consume or alter anything, so besides naming the pending code the poll
      // has to leave the fingerprint equal.
      if (reply.status == 202) {
        QH_CHECK(poll->DeviceCode == w.pendingCode && before == after,
                 "pending for a code that is not pending\n{}", what);
        break;
      }
      {
        // The remaining success is 200, which hands out a token. Only the approved fixture code
        // may get one, and its handle must be the one given at approval.
        QH_CHECK(poll->DeviceCode == w.approvedCode, "a token for an unapproved code\n{}", what);
        auto token = Read<wire::DeviceToken>(reply, call.name);
        QH_CHECK(token.Handle == "dave" && !token.Token.empty(), "a token without its handle\n{}",
                 what);
        break;
      }
    case Body::Approve:
      QH_CHECK(ValidHandle(approve->Handle), "approved for the handle {}\n{}",
               Show(approve->Handle), what);
      // Looks in the later fingerprint for the pending sign-in with the new handle in brackets.
      // For the handle erin, the line sought ends in "[erin]".
      QH_CHECK(
          after.find(fmt::format("sign-in {} [{}]", w.pendingUser, approve->Handle)) != after.npos,
          "the approval was not kept\n{}", what);
      break;
    case Body::Stack: {
      QH_CHECK(!Blank(stack->Name) && !Blank(stack->Repo) && !Blank(stack->Base),
               "a stack with a blank name, repo or base\n{}", what);
      auto made = Read<wire::StackAnswer>(reply, call.name).Stack;
      QH_CHECK(IsStackID(made.ID), "a stack identifier {}\n{}", Show(made.ID), what);
      inTx([&](store::Tx& tx) {
        // Read back by the identifier from the answer, so the check covers both that the answer
        // names the right record and that the record holds the request's fields unaltered.
        auto s = Must(tx.StackByID(made.ID), "the new stack");
        QH_CHECK(s && s->Name == stack->Name && s->Repo == stack->Repo && s->Base == stack->Base &&
                     s->Description == stack->Description && s->Owner == caller,
                 "the stack kept is not the one asked for\n{}", what);
      });
      break;
    }
    case Body::Change: {
      auto made = Read<wire::CreatedChangeAnswer>(reply, call.name).Change;
      QH_CHECK(wire::IsChangeID(made.ID), "a change identifier the client refuses: {}\n{}",
               Show(made.ID), what);
      // The fixture's stack is the only one in this fresh store, so an accepted change cannot
      // belong to another.
      QH_CHECK(change->StackID == kStack, "a change in the stack {}\n{}", Show(change->StackID),
               what);
      inTx([&](store::Tx& tx) {
        auto c = Must(tx.ChangeByID(made.ID), "the new change");
        // A parent that is left out and one given as an empty string both mean no parent, which is
        // stored as an empty string; value_or folds the two together.
        QH_CHECK(c && c->StackID == change->StackID &&
                     c->ParentID == change->ParentID.value_or("") && c->Title == change->Title &&
                     c->Summary == change->Summary && c->Author == caller && c->State == "open",
                 "the change kept is not the one asked for\n{}", what);
        if (!change->ParentID.value_or("").empty()) {
          auto parent = Must(tx.ChangeByID(*change->ParentID), "the parent");
          QH_CHECK(parent && parent->StackID == kStack, "a parent outside the stack\n{}", what);
        }
      });
      break;
    }
    case Body::Revision: {
      // The merged change, the unknown identifier, the empty one and the stack's own are therefore
      // all to be refused.
      QH_CHECK(id == kAlices || id == kBobs || id == kEmpty, "a push to {}\n{}", Show(id), what);
      // Only a change's author and the stack's owner (alice) push to it.
      QH_CHECK(caller == "alice" || (caller == "bob" && id == kBobs),
               "{} pushed to another's change\n{}", caller, what);
      // Holds views into the request's files, which outlive it. insert reports false in second for
      // a path already seen.
      std::set<std::string_view> paths;
      for (const auto& f : revision->Files) {
        QH_CHECK(CheckoutTakes(f.Path), "a path checkout refuses: {}\n{}", Show(f.Path), what);
        QH_CHECK(paths.insert(f.Path).second, "the path {} twice\n{}", Show(f.Path), what);
      }
      bool unchanged = Read<wire::PushAnswer>(reply, call.name).Unchanged;
      // The flag must agree with the fingerprints in both directions: a push that adds a revision
      // may not claim to be unchanged, and one that adds none must say so.
      QH_CHECK(unchanged == (before == after), "unchanged is {} but the store {}\n{}", unchanged,
               before == after ? "did not change" : "changed", what);
      inTx([&](store::Tx& tx) {
        auto revisions = Must(tx.Revisions(id), "revisions");
        QH_CHECK(!revisions.empty(), "no revision after a push\n{}", what);
        auto files = Must(tx.RevisionFiles(revisions.back().ID), "files");
        // Keyed by path, so the order in which files are listed does not matter when the two sides
        // are compared.
        std::map<std::string, std::string> got, want;
        for (auto& f : files) got[f.Path] = f.Content;
        for (auto& f : revision->Files) want[f.Path] = f.Content;
        // This holds for an unchanged push as well: the head then already had this message and
        // these files.
        QH_CHECK(revisions.back().Message == revision->Message && got == want,
                 "the head revision is not what was pushed\n{}", what);
        // Asked only of a new revision. If alice pushes to bob's change exactly what its head
        // holds, the head rightly stays pushed by bob. The count is compared because the maps
        // alone would hide a path listed twice.
        if (!unchanged)
          QH_CHECK(revisions.back().PushedBy == caller && files.size() == revision->Files.size(),
                   "the new revision is not the caller's, or lost a file\n{}", what);
      });
      break;
    }
    case Body::Review: {
      QH_CHECK(id == kAlices || id == kBobs, "a review of {}\n{}", Show(id), what);
      QH_CHECK(caller != (id == kAlices ? "alice" : "bob"), "a review of one's own change\n{}",
               what);
      inTx([&](store::Tx& tx) {
        auto reviews = Must(tx.Reviews(id), "reviews");
        QH_CHECK(!reviews.empty(), "no review kept\n{}", what);
        const auto& r = reviews.back();
        // Each change of the fixture has one revision, the one a review is of.
        bool same = r.Reviewer == caller && r.Verdict == review->Verdict &&
                    r.Body == review->Body && r.Notes.size() == review->Notes.size() &&
                    r.RevisionIndex == 1 && review->Revision.value_or(1) == 1;
        // The note counts were compared in setting same, and the loop does not start when they
        // differ, so indexing both lists by i is in range. Notes must be kept in the order given.
        for (size_t i = 0; same && i < r.Notes.size(); ++i) {
          const auto& n = review->Notes[i];
          // Besides matching the request, a kept note must point at a real place: a line counted
          // from 1 and a path that is not empty.
          same = r.Notes[i].Path == n.Path && r.Notes[i].Line == n.Line &&
                 r.Notes[i].Side == n.Side && r.Notes[i].Body == n.Body && n.Line >= 1 &&
                 !n.Path.empty();
        }
        QH_CHECK(same, "the review kept is not the one given\n{}", what);
      });
      break;
    }
    case Body::Scope:
      Read<wire::ChangeDetail>(reply, call.name);
      break;
    case Body::Land: {
      // Only alice's approved change may land, by her (its author and the stack's owner).
      QH_CHECK(id == kAlices && caller == "alice", "{} landed {}\n{}", caller, Show(id), what);
      QH_CHECK(Read<wire::ChangeInfo>(reply, call.name).State == "merged",
               "a landed change that is not merged\n{}", what);
      inTx([&](store::Tx& tx) {
        auto c = Must(tx.ChangeByID(id), "the landed change");
        // A full commit hash of 40 lowercase hexadecimal digits; a shortened or uppercase one must
        // have been refused.
        bool hex = land->Commit.size() == 40 &&
                   land->Commit.find_first_not_of("0123456789abcdef") == std::string::npos;
        QH_CHECK(c && c->State == "merged" && c->LandedCommit == land->Commit && hex,
                 "the change did not land as the commit given\n{}", what);
      });
      break;
    }
    case Body::Resolve:
      // The note hangs on bob's change. alice wrote the note and owns the stack, and bob is the
      // change's author; carol is none of these.
      QH_CHECK(id == kBobs && (caller == "alice" || caller == "bob"),
               "{} resolved a note on {}\n{}", caller, Show(id), what);
      QH_CHECK(Read<wire::Note>(reply, call.name).Resolved == resolve->Resolved,
               "the answer does not say what was asked\n{}", what);
      inTx([&](store::Tx& tx) {
        auto n = Must(tx.NoteByID(kNote), "the note");
        // The flag can go either way, so the stored value is compared with the one asked for
        // rather than with true.
        QH_CHECK(n && n->note.Resolved == resolve->Resolved, "the note is not as asked\n{}", what);
      });
      break;
    case Body::Reviewers: {
      QH_CHECK(id == kStack && caller == "alice", "{} named the reviewers of {}\n{}", caller,
               Show(id), what);
      // The fixture names no reviewers, so the outcome is the added handles less the removed ones.
      // Adding bob and carol while removing bob leaves carol, since removal is applied last.
      std::set<std::string> want(reviewers->Add.begin(), reviewers->Add.end());
      for (const auto& h : reviewers->Add)
        QH_CHECK(ValidHandle(h), "a reviewer {}\n{}", Show(h), what);
      for (const auto& h : reviewers->Remove) want.erase(h);
      auto got = Read<wire::StackReviewers>(reply, call.name).Reviewers;
      // Comparing as sets ignores order and repeats; the size test then catches a handle that the
      // answer lists twice.
      QH_CHECK(std::set<std::string>(got.begin(), got.end()) == want && got.size() == want.size(),
               "the reviewers are not the ones asked for\n{}", what);
      break;
    }
    case Body::None:
      // These calls share one body kind, so they are told apart by their handler.
      if (call.handler == routes::WhoAmI)
        QH_CHECK(Read<wire::User>(reply, call.name).Handle == caller, "me is not the caller\n{}",
                 what);
      if (call.handler == routes::StackChanges) Read<wire::StackChanges>(reply, call.name);
      if (call.handler == routes::ListStacks) Read<wire::StackList>(reply, call.name);
      if (call.handler == routes::ChangeLandable) {
        auto l = Read<wire::Landable>(reply, call.name);
        // The flag must be true exactly when no reasons are given, and in the fixture only alice's
        // approved change qualifies. The comparison groups as Landable == (Reasons is empty).
        QH_CHECK(l.Landable == l.Reasons.empty() && l.Landable == (id == kAlices),
                 "landable is {} with {} reasons\n{}", l.Landable, l.Reasons.size(), what);
      }
      if (call.handler == routes::GetStackReviewers)
        QH_CHECK(Read<wire::StackReviewers>(reply, call.name).Reviewers.empty(),
                 "reviewers the fixture does not name\n{}", what);
      if (call.handler == routes::PendingReviews)
        for (const auto& p : Read<wire::PendingList>(reply, call.name).Changes)
          QH_CHECK(p.Author != caller, "one's own change waits on one's review\n{}", what);
      break;
  }
}

}  // namespace
}  // namespace qh::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qh::fuzz;
  // Two bytes are needed to choose the call and its setting; the body after them may be empty.
  if (size < 2) return 0;
  const Call& call = kCalls[data[0] % std::size(kCalls)];
  // Bits 0 and 1 pick the caller, bits 2 to 4 the identifier and bit 5 the scope; the top two have
  // no effect. For 0x24 the caller is 0, alice; the identifier is 9 modulo 8, so 1, alice's
  // change; and the scope bit is set.
  const std::uint8_t pick = data[1];
  Run(call, kCallers[pick % 4], kIDs[(pick >> 2) % std::size(kIDs)], (pick >> 5) & 1,
      std::string(Input(data + 2, size - 2)));
  return 0;
}
