// End to end: the real qhd on a free port of 127.0.0.1, driven by the real qh
// and by plain HTTP calls, and what it holds afterwards.

#include "server/testutil/qhd.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "cli/internal/api/calls.h"
#include "cli/internal/codec/codec.h"
#include "cli/internal/config/config.h"
#include "cli/testutil/gitrepo.h"
#include "cli/testutil/testutil.h"

namespace qhd {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using qh::testutil::GitRepo;
using qh::testutil::Output;
using qh::testutil::TempDir;
using testutil::Call;
using testutil::Qhd;

namespace api = qh::api;
namespace codec = qh::codec;

// The desktop's opener, as qh starts it with the approval address: it notes
// the address, and the test approves the code as the person at the page would.
constexpr char kOpener[] = R"(#!/bin/sh
printf '%s\n' "$1" >> "$(dirname "$0")/opened"
)";

// One person: qh with its own home and configuration, and their browser.
struct User {
  User(const std::string& server) {
    qh::testutil::WriteFile(bin / "xdg-open", kOpener);
    ::chmod((bin / "xdg-open").c_str(), 0755);
    const char* path = std::getenv("PATH");
    qh.setEnv("PATH", bin.path() + ":" + (path ? path : "/usr/bin:/bin"));
    qh.setEnv("QUILLHOUSE_SERVER", server);
  }
  Output run(const std::vector<std::string>& args) const { return qh.run(args); }
  // The token qh saved at sign-in.
  std::string token() const {
    qh::config::Config c;
    EXPECT_TRUE(codec::DecodeText(qh::testutil::ReadFile(qh.configDir() + "/config.json"), c));
    return c.Token;
  }
  // What the opener was asked to open, once it was.
  std::string opened() const {
    for (int i = 0; i < 400; ++i) {
      if (std::filesystem::exists(bin / "opened")) {
        std::string s = qh::testutil::ReadFile(bin / "opened");
        if (s.ends_with('\n')) return s.substr(0, s.size() - 1);
      }
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }

  TempDir bin;
  qh::testutil::Qh qh;
};

// `qh auth login` as `user`, approved for `handle` through the approval call
// once the approval page is opened.
Output login(const Qhd& svc, User& user, const std::string& handle) {
  std::thread approver([&] {
    std::string page = user.opened();
    std::string code = page.substr(page.find("code=") + 5);
    Call(svc.url(), "POST", "/api/v1/auth/device/approve",
         codec::Compact(codec::Sorted{{"user_code", code}, {"handle", handle}}));
  });
  Output o = user.run({"auth", "login"});
  approver.join();
  return o;
}

template <class T>
T decoded(const testutil::Reply& r) {
  T record{};
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(codec::DecodeText(r.body, record)) << r.body;
  return record;
}

struct StackList {
  std::vector<api::Stack> stacks;
};
void Describe(codec::Fields& f, StackList& r) { f.add("stacks", r.stacks); }

struct StackChanges {
  api::Stack stack;
  std::vector<api::Change> changes;
};
void Describe(codec::Fields& f, StackChanges& r) {
  f.add("stack", r.stack).add("changes", r.changes);
}

std::string s8(const std::string& sha) { return sha.substr(0, 8); }

std::string signInLines(const std::string& page, const std::string& handle,
                        const std::string& configDir) {
  std::string code = page.substr(page.find("code=") + 5);
  return fmt::format(
      "\n  Your code is {}\n  Approve it at {}\n\n  Waiting for you to approve. Press Ctrl-C to "
      "stop.\n\nok Signed in as {}.\nToken saved to {}/config.json\n",
      code, page, handle, configDir);
}

TEST(Service, TwoPeopleSubmitReviewAmendAndCheckOutAStack) {
  Qhd svc({"--memory", "--poll-interval", "1"});
  const std::string url = svc.url();
  User alice(url), bob(url);

  auto in = login(svc, alice, "alice");
  ASSERT_EQ(in.status, 0) << in.err;
  EXPECT_EQ(in.out, signInLines(alice.opened(), "alice", alice.qh.configDir()));
  EXPECT_TRUE(alice.opened().starts_with(url + "/device?code=")) << alice.opened();

  // Alice's branch: three commits on main.
  GitRepo repo;
  repo.commit("base\n", {{"README.md", "hello\n"}});
  repo.git({"checkout", "-q", "-b", "feature"});
  repo.commit("Add a\n", {{"a.txt", "one\ntwo\nthree\n"}});
  repo.commit("Change a, add b\n", {{"a.txt", "one\n2\nthree\nfour\n"}, {"dir/b.txt", "b\n"}});
  repo.commit("Add c\n", {{"c.txt", "c"}});
  const auto before = repo.log("main..feature", "%H");
  alice.qh.chdir(repo.path());

  auto created = alice.run({"stack", "create", "Demo", "--repo", "alice/demo", "--base", "main"});
  ASSERT_EQ(created.status, 0) << created.err;
  auto stacks = decoded<StackList>(Call(url, "GET", "/api/v1/stacks", "", alice.token())).stacks;
  ASSERT_EQ(stacks.size(), 1u);
  const std::string stackID = stacks[0].ID;
  EXPECT_TRUE(stackID.starts_with("stk_") && stackID.size() == 16) << stackID;
  EXPECT_EQ(stacks[0].Owner, "alice");
  EXPECT_EQ(created.out,
            fmt::format("ok Created Demo\n  {0}  alice/demo onto main\n  {1}/stack/{0}\n"
                        "\nNow run qh submit to push your commits.\n",
                        stackID, url));

  auto submitted = alice.run({"submit"});
  ASSERT_EQ(submitted.status, 0) << submitted.err;
  auto held = decoded<StackChanges>(
      Call(url, "GET", "/api/v1/stacks/" + stackID + "/changes", "", alice.token()));
  ASSERT_EQ(held.changes.size(), 3u);
  const auto after = repo.log("main..feature", "%H");
  std::vector<std::string> ids, titles{"Add a", "Change a, add b", "Add c"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& c = held.changes[i];
    SCOPED_TRACE(c.ID);
    ids.push_back(c.ID);
    EXPECT_TRUE(api::IsChangeID(c.ID));
    EXPECT_EQ(c.Position, std::int64_t(i + 1));
    EXPECT_EQ(c.Title, titles[i]);
    EXPECT_EQ(c.State, "open");
    EXPECT_EQ(c.Author, "alice");
    EXPECT_EQ(c.ParentID, i == 0 ? "" : ids[i - 1]);
    EXPECT_EQ(c.Revisions, 1);
    EXPECT_EQ(c.HeadRevision, "1");
    EXPECT_EQ(repo.trailers(after[i]), std::vector<std::string>{c.ID});
  }
  EXPECT_EQ(held.changes[1].Files, (std::vector<std::string>{"a.txt", "dir/b.txt"}));
  std::string want;
  for (std::size_t i = 0; i < 3; ++i)
    want += fmt::format("{}  created {}  {}\n", s8(before[i]), ids[i], titles[i]);
  for (std::size_t i = 0; i < 3; ++i)
    want += fmt::format("{}  pushed to {}  {}\n", s8(after[i]), ids[i], titles[i]);
  want +=
      fmt::format("\nok 3 changes created, 3 revisions pushed, 0 changes unchanged.\n{}/stack/{}\n",
                  url, stackID);
  EXPECT_EQ(submitted.out, want);

  auto status = alice.run({"stack", "status"});
  EXPECT_EQ(status.out, fmt::format("Demo  alice/demo onto main\n{0}/stack/{1}\n\n"
                                    "COMMIT    CHANGE            STATE    SUBJECT\n"
                                    "{2}  {5}  r1 open  Add a\n"
                                    "{3}  {6}  r1 open  Change a, add b\n"
                                    "{4}  {7}  r1 open  Add c\n"
                                    "\nnew means qh submit will create a change for that commit.\n",
                                    url, stackID, s8(after[0]), s8(after[1]), s8(after[2]), ids[0],
                                    ids[1], ids[2]));
  auto changes = alice.run({"change", "list"});
  EXPECT_EQ(changes.out, fmt::format("Demo  alice/demo\n\n"
                                     "#  ID                STATE  REV  AUTHOR  TITLE\n"
                                     "1  {1}  open   r1   alice   Add a\n"
                                     "2  {2}  open   r1   alice   Change a, add b\n"
                                     "3  {3}  open   r1   alice   Add c\n"
                                     "\n{0}/stack/{4}\n",
                                     url, ids[0], ids[1], ids[2], stackID));

  // Bob signs in with his own configuration and sees the three changes waiting.
  auto bobIn = login(svc, bob, "bob");
  ASSERT_EQ(bobIn.status, 0) << bobIn.err;
  const std::string queueFooter =
      fmt::format("\nqh review show <id> reads the diff. {}/search?q=state:open\n", url);
  EXPECT_EQ(bob.run({"review", "list"}).out, fmt::format("ID                AUTHOR  STATE  TITLE\n"
                                                         "{}  alice   new    Add a\n"
                                                         "{}  alice   new    Change a, add b\n"
                                                         "{}  alice   new    Add c\n",
                                                         ids[0], ids[1], ids[2]) +
                                                 queueFooter);

  // He reviews the second change with a note, through the API.
  auto review = Call(url, "POST", "/api/v1/changes/" + ids[1] + "/reviews",
                     R"({"verdict":"request_changes","body":"see the note",)"
                     R"("notes":[{"path":"a.txt","line":2,"side":"new","body":"spell it out"}]})",
                     bob.token());
  ASSERT_EQ(review.status, 200) << review.body;
  EXPECT_EQ(bob.run({"review", "list"}).out, fmt::format("ID                AUTHOR  STATE  TITLE\n"
                                                         "{}  alice   new    Add a\n"
                                                         "{}  alice   new    Add c\n",
                                                         ids[0], ids[2]) +
                                                 queueFooter);

  // Alice amends the second commit and submits again: one new revision.
  repo.commit("fixup! Change a, add b\n", {{"a.txt", "one\ntwo!\nthree\nfour\n"}});
  repo.git({"rebase", "-q", "-i", "--autosquash", "main"});
  const auto amended = repo.log("main..feature", "%H");
  ASSERT_EQ(amended.size(), 3u);
  auto again = alice.run({"submit"});
  EXPECT_EQ(again.out,
            fmt::format("{}  unchanged  Add a\n"
                        "{}  pushed to {}  Change a, add b\n"
                        "{}  unchanged  Add c\n"
                        "\nok 0 changes created, 1 revision pushed, 2 changes "
                        "unchanged.\n{}/stack/{}\n",
                        s8(amended[0]), s8(amended[1]), ids[1], s8(amended[2]), url, stackID));

  // Bob now reads only what landed since his review.
  EXPECT_EQ(bob.run({"review", "list"}).out, fmt::format("ID                AUTHOR  STATE   TITLE\n"
                                                         "{}  alice   new     Add a\n"
                                                         "{}  alice   r1..r2  Change a, add b\n"
                                                         "{}  alice   new     Add c\n",
                                                         ids[0], ids[1], ids[2]) +
                                                 queueFooter);
  auto shown = bob.run({"review", "show", ids[1]});
  EXPECT_EQ(shown.out, fmt::format("Change a, add b\n{0}  by alice\n"
                                   "Showing r1..r2, what landed since your last review\n\n"
                                   "a.txt  +1 -1\n  one\n- 2\n+ two!\n  three\n  four\n\n"
                                   "Leave notes and a verdict at {1}/change/{0}\n",
                                   ids[1], url));

  // And checks the change out in a clone of his own.
  GitRepo clone(GitRepo::CloneOf{repo.path()});
  clone.git({"checkout", "-q", "main"});
  bob.qh.chdir(clone.path());
  auto checkout = bob.run({"checkout", ids[1]});
  ASSERT_EQ(checkout.status, 0) << checkout.err;
  const std::string branch = "qh/" + ids[1].substr(4);
  EXPECT_EQ(checkout.out,
            fmt::format("ok Checked out {} onto {}.\n"
                        "  2 files written. Review them, then commit if you want to keep them.\n"
                        "  This is a snapshot of the head revision, not the original commits.\n",
                        ids[1], branch));
  EXPECT_EQ(clone.branch(), branch);
  EXPECT_EQ(qh::testutil::ReadFile(clone / "a.txt"), "one\ntwo!\nthree\nfour\n");
  EXPECT_EQ(qh::testutil::ReadFile(clone / "dir/b.txt"), "b\n");
  EXPECT_FALSE(std::filesystem::exists(clone / "c.txt"));

  // What the service holds of the reviewed change.
  auto detail =
      decoded<api::ChangeDetail>(Call(url, "GET", "/api/v1/changes/" + ids[1], "", alice.token()));
  EXPECT_EQ(detail.Change.StackID, stackID);
  EXPECT_EQ(detail.Change.ParentID, ids[0]);
  ASSERT_EQ(detail.Revisions.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(detail.Revisions[i].Index, std::int64_t(i + 1));
    EXPECT_EQ(detail.Revisions[i].Message, "Change a, add b");
    EXPECT_EQ(detail.Revisions[i].PushedBy, "alice");
  }
  ASSERT_EQ(detail.Reviews.size(), 1u);
  EXPECT_EQ(detail.Reviews[0].Reviewer, "bob");
  EXPECT_EQ(detail.Reviews[0].Verdict, "request_changes");
  ASSERT_EQ(detail.Reviews[0].Notes.size(), 1u);
  EXPECT_EQ(detail.Reviews[0].Notes[0].Body, "spell it out");
  EXPECT_EQ(detail.Scope.Mode, "full");
  EXPECT_EQ(detail.Scope.HeadRevision, 2);
  // The full diff is against the first change's head: "a.txt" as it left it.
  ASSERT_EQ(detail.Files.size(), 2u);
  EXPECT_EQ(detail.Files[0].Path, "a.txt");
  EXPECT_EQ(detail.Files[0].Added, 2);
  EXPECT_EQ(detail.Files[0].Removed, 1);
  EXPECT_EQ(detail.Files[1].Path, "dir/b.txt");
  EXPECT_EQ(detail.Files[1].Added, 1);

  // One log line a request, and nothing secret in them.
  std::string log = svc.log();
  EXPECT_NE(log.find("POST /api/v1/changes/" + ids[1] + "/reviews 200 "), std::string::npos);
  EXPECT_EQ(log.find(alice.token()), std::string::npos);
  EXPECT_EQ(log.find(bob.token()), std::string::npos);
  EXPECT_EQ(log.find("code="), std::string::npos);
}

TEST(Service, ServesHttpsAndApprovesEverySignInForTheAutoApproveHandle) {
  TempDir certs;
  const std::string cert = certs / "cert.pem", key = certs / "key.pem";
  const char* path = std::getenv("PATH");
  auto made = qh::testutil::RunProgram(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
       "subjectAltName=IP:127.0.0.1"},
      {std::string("PATH=") + (path ? path : "/usr/bin:/bin")}, "/");
  ASSERT_EQ(made.status, 0) << made.err;

  Qhd svc({"--memory", "--poll-interval", "1", "--auto-approve", "carol", "--tls-cert", cert,
           "--tls-key", key});
  ASSERT_TRUE(svc.url().starts_with("https://127.0.0.1:")) << svc.url();
  User carol(svc.url());
  carol.qh.setEnv("SSL_CERT_FILE", cert);
  auto in = carol.run({"auth", "login"});
  ASSERT_EQ(in.status, 0) << in.err;
  EXPECT_EQ(in.out, signInLines(carol.opened(), "carol", carol.qh.configDir()));
  auto status = carol.run({"auth", "status"});
  EXPECT_EQ(status.out,
            "Server  " + svc.url() + "\nStatus  signed in\nAccount carol (carol)\nEmail   \n");
  EXPECT_EQ(status.err, "");
}

// A stack of alice's with one change, on the service at `url`; gives the change.
std::string oneChange(const std::string& url, const std::string& token) {
  auto stack = Call(url, "POST", "/api/v1/stacks",
                    R"({"name":"S","repo":"alice/demo","base":"main","description":""})", token);
  std::string stackID = stack.body.substr(stack.body.find("stk_"), 16);
  auto change = Call(url, "POST", "/api/v1/changes",
                     R"({"stack_id":")" + stackID + R"(","title":"T","summary":""})", token);
  EXPECT_EQ(change.status, 200) << change.body;
  return change.body.substr(change.body.find("chg_"), 16);
}

std::string pushBody(const std::string& message, const std::string& content) {
  return codec::Compact(codec::Value{
      {"message", message},
      {"files", codec::Value::array({codec::Value{{"path", "f.txt"}, {"content", content}}})}});
}

TEST(Service, AReviewKeepsTheRevisionItWasWrittenAgainst) {
  Qhd svc;
  const std::string alice = testutil::SignIn(svc.url(), "alice"),
                    bob = testutil::SignIn(svc.url(), "bob");
  const std::string change = oneChange(svc.url(), alice);
  const std::string path = "/api/v1/changes/" + change;
  ASSERT_EQ(
      Call(svc.url(), "POST", path + "/revisions", pushBody("m", "1\n2\n3\n4\n5\n"), alice).status,
      200);
  // Alice pushes again while Bob writes about line 5 of the revision he read.
  ASSERT_EQ(Call(svc.url(), "POST", path + "/revisions", pushBody("m", "1\n2\n"), alice).status,
            200);
  auto reviewOf = [](std::string revision) {
    return R"({"verdict":"comment","notes":[{"path":"f.txt","line":5,"side":"new","body":"5?"}])" +
           revision + "}";
  };
  struct Case {
    std::string revision;
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"", 400, "revision 2 has no line 5 on the new side of \\\"f.txt\\\" for a note"},
      {R"(,"revision":3)", 400, "has no revision 3"},
      {R"(,"revision":1)", 200, "\"reviewer\":\"bob\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.revision);
    auto r = Call(svc.url(), "POST", path + "/reviews", reviewOf(c.revision), bob);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
  }
  auto detail = decoded<api::ChangeDetail>(Call(svc.url(), "GET", path, "", bob));
  ASSERT_EQ(detail.Reviews.size(), 1u);
  ASSERT_EQ(detail.Reviews[0].Notes.size(), 1u);
  EXPECT_EQ(detail.Reviews[0].Notes[0].Line, 5);
  EXPECT_EQ(decoded<api::ChangeDetail>(Call(svc.url(), "GET", path + "?scope=incremental", "", bob))
                .Scope.BaseRevision,
            1);
  // The change's page says which revision the review was of.
  auto page = Call(svc.url(), "GET", "/change/" + change);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("on revision 1; the change is now at revision 2"), std::string::npos)
      << page.body;
}

TEST(Service, AcknowledgedRevisionsSurviveAKill) {
  TempDir data;
  std::string changeID, token;
  std::atomic<int> acked = 0;
  {
    Qhd svc({"--data", data.path()});
    token = testutil::SignIn(svc.url(), "alice");
    changeID = oneChange(svc.url(), token);
    std::thread pusher([&] {
      for (int i = 1; i <= 2000; ++i) {
        auto r = Call(svc.url(), "POST", "/api/v1/changes/" + changeID + "/revisions",
                      pushBody(fmt::format("push {}", i), fmt::format("content {}\n", i)), token);
        if (r.status != 200) break;
        acked = i;
      }
    });
    while (acked < 30) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(svc.stop(SIGKILL), 128 + SIGKILL);
    pusher.join();
  }
  EXPECT_EQ(qh::testutil::FileMode(data.path()), 0700);
  EXPECT_EQ(qh::testutil::FileMode(data / "qhd.db"), 0600);

  Qhd again({"--data", data.path()});
  auto detail = decoded<api::ChangeDetail>(
      Call(again.url(), "GET", "/api/v1/changes/" + changeID, "", token));
  // Every acknowledged push is there; one in flight at the kill may be too.
  ASSERT_GE(detail.Revisions.size(), std::size_t(acked.load()));
  ASSERT_LE(detail.Revisions.size(), std::size_t(acked.load()) + 1);
  for (std::size_t i = 0; i < detail.Revisions.size(); ++i) {
    EXPECT_EQ(detail.Revisions[i].Index, std::int64_t(i + 1));
    EXPECT_EQ(detail.Revisions[i].Message, fmt::format("push {}", i + 1));
  }
  ASSERT_EQ(detail.Files.size(), 1u);
  EXPECT_EQ(detail.Files[0].Lines.back().Text, fmt::format("content {}", detail.Revisions.size()));
}

TEST(Service, StopsOnSigtermOrSigintAfterTheRequestInFlight) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir data;
    std::string changeID, token;
    const std::string body = pushBody("slow", std::string(1 << 20, 'x'));
    {
      Qhd svc({"--data", data.path()});
      token = testutil::SignIn(svc.url(), "alice");
      changeID = oneChange(svc.url(), token);
      // A push whose body arrives in two halves, the signal coming in between.
      std::atomic<bool> halfSent = false, release = false;
      int status = 0;
      std::thread pusher([&] {
        httplib::Client c(svc.url());
        c.set_read_timeout(60s);
        auto r = c.Post(
            "/api/v1/changes/" + changeID + "/revisions", {{"Authorization", "Bearer " + token}},
            body.size(),
            [&](size_t offset, size_t, httplib::DataSink& sink) {
              size_t half = body.size() / 2;
              if (offset == half) {
                halfSent = true;
                while (!release) std::this_thread::sleep_for(1ms);
              }
              size_t end = offset < half ? half : body.size();
              sink.write(body.data() + offset, end - offset);
              return true;
            },
            "application/json");
        status = r ? r->status : -1;
      });
      while (!halfSent) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(50ms);
      svc.signal(sig);
      // No new connection is taken once the signal arrived.
      testutil::Reply refused;
      for (int i = 0; i < 100; ++i) {
        refused = Call(svc.url(), "GET", "/api/v1/me", "", token);
        if (refused.status == 0) break;
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_EQ(refused.status, 0) << refused.body;
      release = true;
      pusher.join();
      EXPECT_EQ(status, 200);
      EXPECT_EQ(svc.stop(sig), 0) << svc.log();
      EXPECT_NE(svc.log().find("/revisions 200"), std::string::npos) << svc.log();
    }
    Qhd again({"--data", data.path()});
    auto detail = decoded<api::ChangeDetail>(
        Call(again.url(), "GET", "/api/v1/changes/" + changeID, "", token));
    ASSERT_EQ(detail.Revisions.size(), 1u);
    EXPECT_EQ(detail.Revisions[0].Message, "slow");
  }
}

// A missing database is made anew and said so; a damaged one is refused
// before the service listens.
TEST(Service, SaysWhenItMakesADatabaseAndRefusesADamagedOne) {
  TempDir data;
  const std::string db = data / "qhd.db";
  const std::string created = "qhd: created a new database at " + db + "\n";
  std::string token, changeID;
  {
    Qhd svc({"--data", data.path()});
    EXPECT_TRUE(svc.log().starts_with(created)) << svc.log();
    token = testutil::SignIn(svc.url(), "alice");
    changeID = oneChange(svc.url(), token);
    for (int i = 0; i < 20; ++i)
      ASSERT_EQ(Call(svc.url(), "POST", "/api/v1/changes/" + changeID + "/revisions",
                     pushBody(fmt::format("push {}", i), std::string(3000, char('a' + i))), token)
                    .status,
                200);
  }
  {
    Qhd again({"--data", data.path()});
    EXPECT_EQ(again.log().find("created"), std::string::npos) << again.log();
    EXPECT_EQ(Call(again.url(), "GET", "/api/v1/changes/" + changeID, "", token).status, 200);
  }

  // A few pages past the header overwritten, as a failing disk or a stray write leaves them.
  std::string bytes = qh::testutil::ReadFile(db);
  ASSERT_GE(bytes.size(), std::size_t(8 * 4096));
  std::fill(bytes.begin() + 2 * 4096, bytes.begin() + 5 * 4096, '\x5a');
  qh::testutil::WriteFile(db, bytes);
  auto refused = qh::testutil::RunProgram(
      {QHD_BINARY, "--listen", "127.0.0.1:0", "--data", data.path()}, {}, "/");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  // SQLite's own account, on one line, between what and what to do.
  EXPECT_TRUE(refused.err.starts_with("qhd: the database " + db + " is damaged (Page 3: "))
      << refused.err;
  EXPECT_TRUE(refused.err.ends_with(
      "); restore it from a backup, or move it aside to start with an empty one\n"))
      << refused.err;
  EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;

  // Deleted: the service starts empty, and says so.
  for (std::string f : {db, db + "-wal", db + "-shm"}) std::filesystem::remove(f);
  Qhd fresh({"--data", data.path()});
  EXPECT_TRUE(fresh.log().starts_with(created)) << fresh.log();
  EXPECT_EQ(Call(fresh.url(), "GET", "/api/v1/me", "", token).status, 401);
}

// A disk that fills up: writes answer 507 and change nothing, reads go on.
// The disk is a small tmpfs in a mount namespace of the service's own, which
// goes away with it.
TEST(Service, AFullDiskAnswers507AndReadsGoOn) {
  TempDir data;
  const std::vector<std::string> launcher = {
      "/usr/bin/unshare",
      "--user",
      "--map-root-user",
      "--mount",
      "/bin/sh",
      "-c",
      "mount -t tmpfs -o size=512k qhd-test \"$0\" && exec \"$@\"",
      data.path()};
  auto probe =
      qh::testutil::RunProgram({launcher[0], "--user", "--map-root-user", "--mount", "/bin/sh",
                                "-c", "mount -t tmpfs -o size=512k qhd-test \"$0\"", data.path()},
                               {}, "/");
  if (probe.status != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.err;

  Qhd svc({"--data", data.path()}, launcher);
  const std::string token = testutil::SignIn(svc.url(), "alice");
  const std::string changeID = oneChange(svc.url(), token);
  const std::string revisions = "/api/v1/changes/" + changeID + "/revisions";
  testutil::Reply r;
  int pushed = 0;
  for (; pushed < 100; ++pushed) {
    r = Call(
        svc.url(), "POST", revisions,
        pushBody(fmt::format("push {}", pushed), std::string(64 << 10, char('a' + pushed % 26))),
        token);
    if (r.status != 200) break;
  }
  ASSERT_GT(pushed, 0);
  EXPECT_EQ(r.status, 507);
  EXPECT_EQ(r.body, R"({"error":"insufficient_storage","detail":"the service's disk is full"})");
  auto detail =
      decoded<api::ChangeDetail>(Call(svc.url(), "GET", "/api/v1/changes/" + changeID, "", token));
  EXPECT_EQ(detail.Revisions.size(), std::size_t(pushed));
  EXPECT_EQ(Call(svc.url(), "GET", "/api/v1/me", "", token).status, 200);
  EXPECT_NE(svc.log().find("POST " + revisions + " 507"), std::string::npos) << svc.log();
}

// Stands between qh and qhd and passes every request on, except that the
// answer to the `lose`th change creation is lost once qhd made the change:
// qh gets a 502 in its place.
class LosingProxy {
 public:
  LosingProxy(std::string upstream, int lose) : upstream_(std::move(upstream)), lose_(lose) {
    server_.Get(".*",
                [this](const httplib::Request& req, httplib::Response& res) { pass(req, res); });
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      pass(req, res);
      if (req.path == "/api/v1/changes" && ++creations_ == lose_) {
        res.status = 502;
        res.set_content(R"({"error":"bad_gateway","detail":"the answer was lost"})",
                        "application/json");
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~LosingProxy() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void pass(const httplib::Request& req, httplib::Response& res) {
    httplib::Client c(upstream_);
    httplib::Headers headers;
    for (const char* name : {"Authorization", "Idempotency-Key"})
      if (req.has_header(name)) headers.emplace(name, req.get_header_value(name));
    auto r = req.method == "GET" ? c.Get(req.target, headers)
                                 : c.Post(req.target, headers, req.body, "application/json");
    res.status = r ? r->status : 502;
    res.set_content(r ? r->body : "", "application/json");
  }

  std::string upstream_;
  int lose_;
  std::atomic<int> creations_ = 0;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

std::vector<api::Change> stackChanges(const std::string& url, const std::string& token,
                                      const std::string& stackID) {
  return decoded<StackChanges>(
             Call(url, "GET", "/api/v1/stacks/" + stackID + "/changes", "", token))
      .changes;
}

// However a submit stops part way (an error answer, a signal to qh, a service
// killed or frozen), the changes it made keep their commits: the trailers of
// those it heard of are written before it ends, and the next run is given
// back the one whose answer it never read. Afterwards the stack holds one
// change per commit, and every commit names its own.
TEST(Service, ASubmitStoppedPartWayLeavesNoOrphansAndTheNextRunNoDuplicates) {
  enum class Stop { LostAnswer, Sigint, Sigterm, ServiceKilled, ServiceFrozen };
  const std::vector<std::pair<Stop, std::string>> cases = {
      {Stop::LostAnswer, "an error answer to the third creation"},
      {Stop::Sigint, "SIGINT to qh"},
      {Stop::Sigterm, "SIGTERM to qh"},
      {Stop::ServiceKilled, "qhd killed"},
      {Stop::ServiceFrozen, "qhd stopped, then SIGINT to qh"},
  };
  constexpr int kCommits = 8;
  for (const auto& [stop, name] : cases) {
    SCOPED_TRACE(name);
    TempDir data;
    auto svc = std::make_unique<Qhd>(std::vector<std::string>{"--data", data.path()});
    std::string url = svc->url();
    const std::string token = testutil::SignIn(url, "alice");
    User alice(url);
    alice.qh.setEnv("QUILLHOUSE_TOKEN", token);

    GitRepo repo;
    repo.commit("base\n", {{"README.md", "hello\n"}});
    repo.git({"checkout", "-q", "-b", "feature"});
    std::vector<std::string> subjects;
    for (int i = 1; i <= kCommits; ++i) {
      subjects.push_back(fmt::format("Change {}", i));
      repo.commit(subjects.back() + "\n", {{fmt::format("f{}.txt", i), fmt::format("{}\n", i)}});
    }
    const auto before = repo.log("main..feature", "%H");
    alice.qh.chdir(repo.path());
    ASSERT_EQ(alice.run({"stack", "create", "S", "--repo", "alice/demo", "--base", "main"}).status,
              0);
    const std::string stackID =
        decoded<StackList>(Call(url, "GET", "/api/v1/stacks", "", token)).stacks.at(0).ID;

    std::unique_ptr<LosingProxy> proxy;
    if (stop == Stop::LostAnswer) {
      proxy = std::make_unique<LosingProxy>(url, 3);
      alice.qh.setEnv("QUILLHOUSE_SERVER", proxy->url());
    }
    auto running = alice.qh.start({"submit"});
    if (stop != Stop::LostAnswer) {
      // Stopped once two changes are made and the rest are still to come.
      for (auto deadline = std::chrono::steady_clock::now() + 60s;
           stackChanges(url, token, stackID).size() < 2;)
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    }
    // qh is frozen while the signal is sent, so it arrives part way.
    auto signalFrozen = [&](int sig) {
      running->signal(SIGSTOP);
      running->signal(sig);
      running->signal(SIGCONT);
    };
    switch (stop) {
      case Stop::LostAnswer:
        break;
      case Stop::Sigint:
        signalFrozen(SIGINT);
        break;
      case Stop::Sigterm:
        signalFrozen(SIGTERM);
        break;
      case Stop::ServiceKilled:
        svc->stop(SIGKILL);
        break;
      case Stop::ServiceFrozen:
        svc->signal(SIGSTOP);
        running->signal(SIGINT);
        break;
    }
    Output first = running->wait();
    if (stop == Stop::ServiceFrozen) svc->signal(SIGCONT);

    switch (stop) {
      case Stop::LostAnswer:
        EXPECT_EQ(first.err, "error: could not create a change for " + s8(before[2]) +
                                 ": the answer was lost\n");
        EXPECT_EQ(first.status, 1);
        break;
      case Stop::ServiceKilled:
        EXPECT_TRUE(first.err.starts_with("error: could not create a change for ")) << first.err;
        EXPECT_NE(first.err.find(": could not reach " + url + ": "), std::string::npos)
            << first.err;
        EXPECT_EQ(first.status, 1);
        break;
      case Stop::Sigint:
      case Stop::ServiceFrozen:
        EXPECT_EQ(first.err, "killed by signal 2 (SIGINT)\n");
        break;
      case Stop::Sigterm:
        EXPECT_EQ(first.err, "killed by signal 15 (SIGTERM)\n");
        break;
    }
    // The changes qh heard of have their trailers: the first ones, not all.
    const auto stopped = repo.log("main..feature", "%H");
    ASSERT_EQ(stopped.size(), std::size_t(kCommits));
    int named = 0;
    while (named < kCommits && !repo.trailers(stopped[named]).empty()) ++named;
    EXPECT_GE(named, stop == Stop::LostAnswer ? 2 : 1) << first.out;
    EXPECT_LT(named, kCommits) << first.out;
    for (int i = named; i < kCommits; ++i) EXPECT_EQ(repo.trailers(stopped[i]).size(), 0u);

    if (stop == Stop::ServiceKilled) {
      svc = std::make_unique<Qhd>(std::vector<std::string>{"--data", data.path()});
      url = svc->url();
    }
    alice.qh.setEnv("QUILLHOUSE_SERVER", url);
    Output again = alice.run({"submit"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "");

    const auto changes = stackChanges(url, token, stackID);
    const auto after = repo.log("main..feature", "%H");
    ASSERT_EQ(changes.size(), std::size_t(kCommits));
    ASSERT_EQ(after.size(), std::size_t(kCommits));
    for (int i = 0; i < kCommits; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(changes[i].Title, subjects[i]);
      EXPECT_EQ(changes[i].ParentID, i == 0 ? "" : changes[i - 1].ID);
      EXPECT_EQ(changes[i].Revisions, 1);
      EXPECT_EQ(repo.trailers(after[i]), std::vector<std::string>{changes[i].ID});
    }
  }
}

// Content travels as JSON text: a file that is not UTF-8 reaches the service
// with U+FFFD in place of its bytes. The author is told at submit, and a
// reviewer who checks the change out is told which files were written so.
TEST(Service, FilesThatAreNotUtf8AreNamedOnSubmitAndOnCheckout) {
  Qhd svc;
  User alice(svc.url()), bob(svc.url());
  alice.qh.setEnv("QUILLHOUSE_TOKEN", testutil::SignIn(svc.url(), "alice"));
  bob.qh.setEnv("QUILLHOUSE_TOKEN", testutil::SignIn(svc.url(), "bob"));
  GitRepo repo;
  repo.commit("base\n", {{"README.md", "hello\n"}});
  repo.git({"checkout", "-q", "-b", "feature"});
  const std::string png = "\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR"s;
  repo.commit("Add a logo\n", {{"logo.png", png}, {"caf\xc3\xa9.txt", "caf\xc3\xa9\n"}});
  alice.qh.chdir(repo.path());
  ASSERT_EQ(alice.run({"stack", "create", "S", "--repo", "alice/demo", "--base", "main"}).status,
            0);

  auto submitted = alice.run({"submit"});
  ASSERT_EQ(submitted.status, 0) << submitted.err;
  const std::string tip = repo.rev("feature");
  EXPECT_EQ(submitted.err, "warning: logo.png in " + s8(tip) +
                               " is not valid UTF-8, so it is sent with replacement characters.\n");

  const std::string change = repo.trailers(tip).at(0);
  GitRepo other;
  other.commit("base\n", {{"README.md", "hello\n"}});
  bob.qh.chdir(other.path());
  auto checkedOut = bob.run({"checkout", change});
  ASSERT_EQ(checkedOut.status, 0) << checkedOut.err;
  EXPECT_EQ(checkedOut.err,
            "warning: logo.png has replacement characters (U+FFFD) and may differ from the "
            "author's file.\n");
  EXPECT_EQ(qh::testutil::ReadFile(other / "caf\xc3\xa9.txt"), "caf\xc3\xa9\n");
  EXPECT_NE(qh::testutil::ReadFile(other / "logo.png"), png);
}

TEST(Service, RefusesToStartWithBadFlagsOrATakenPort) {
  Qhd running;
  const std::string port = running.url().substr(running.url().rfind(':') + 1);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--memory", "--data", "/tmp/x"},
       2,
       "qhd: --memory keeps no files: give it or --data, not both\n"
       "Run qhd --help for the options.\n"},
      {{"--memory", "--listen", "127.0.0.1:" + port},
       1,
       "qhd: could not listen on 127.0.0.1:" + port +
           ": the address is in use or not this machine's\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> argv{QHD_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto o = qh::testutil::RunProgram(argv, {}, "/");
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
}

}  // namespace
}  // namespace qhd
