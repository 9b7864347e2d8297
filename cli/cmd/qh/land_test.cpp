/*
 * Runs qh stack land, and at the end qh stack reviewers, against a fake service; the landing tests
 * also use a real clone and its remote. A test registers the service's replies, runs the command,
 * then compares the printed text and, for landing, where the remote's main ended up and which
 * commits were posted. Those two must agree, since landing pushes to git first and records each
 * change afterwards. The landing tests that expect a refusal also check that the command left main
 * where it was.
 */
#include "cli/cmd/qh/land.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/testutil/fake_service.h"
#include "cli/testutil/service_fixture.h"
#include "common/testutil/gitrepo.h"

namespace qh {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testutil::GitRepo;
using testutil::Json;
using testutil::RemoteAndClone;

std::string s8(const std::string& sha) { return sha.substr(0, 8); }
// id(2) is chg_000000000002: the number is padded with zeros to twelve digits.
std::string id(int n) { return fmt::format("chg_{:012}", n); }
std::string changePath(int n) { return "/api/v1/changes/" + id(n); }

// A clone whose branch feature holds three commits, one per change of stack
// stk_1 (base main), on top of origin/main.
class Land : public testutil::SignedInTest {
 protected:
  // Commit n carries id(n) and is stored at shas[n - 1]. The JSON file links the clone to stk_1,
  // which stackLand needs before it asks the service for the stack's changes.
  Land() {
    clone().git({"checkout", "-q", "-b", "feature"});
    for (int n = 1; n <= 3; ++n)
      shas.push_back(clone().commit(fmt::format("c{}\n\nChange-Id: {}\n", n, id(n)),
                                    {{fmt::format("f{}.txt", n), "x\n"}}));
    testutil::WriteFile(clone() / ".git/quillhouse/stack.json",
                        R"({"stack_id":"stk_1","base":"origin/main","branch":"feature"})");
    qh.chdir(clone().path());
  }

  const GitRepo& clone() const { return pair.clone; }
  // Read from the remote itself, so it shows what was really pushed and not the clone's idea of
  // origin/main.
  std::string remoteMain() const { return pair.remote.git({"rev-parse", "main"}); }

  // The stack with the changes' states, in an order other than their positions.
  void stack(const std::vector<std::string>& states) {
    std::string changes;
    // Counts down so that three states are sent as changes 3, 2, 1 and check() has to sort them by
    // position. The comparison comes before the decrement, so the unsigned index still visits 0
    // and the loop then ends.
    for (size_t i = states.size(); i-- > 0;)
      changes += fmt::format(R"({}{{"id":"{}","position":{},"title":"c{}","state":"{}"}})",
                             changes.empty() ? "" : ",", id(int(i) + 1), i + 1, i + 1, states[i]);
    svc.on("GET", "/api/v1/stacks/stk_1/changes",
           Json(200, R"({"stack":{"id":"stk_1","base":"main"},"changes":[)" + changes + "]}"));
  }
  // `reasons` is raw JSON, quoted strings separated by commas, and goes between the brackets as it
  // stands. Leaving it empty makes the change landable.
  void landable(int n, const std::string& reasons = "") {
    svc.on("GET", changePath(n) + "/landable",
           Json(200, fmt::format(R"({{"landable":{},"reasons":[{}]}})", reasons.empty(), reasons)));
  }
  void recorded(int n) {
    svc.on("POST", changePath(n) + "/land",
           Json(200, fmt::format(R"({{"id":"{}","state":"merged"}})", id(n))));
  }
  std::vector<std::string> landBodies(int n) const {
    std::vector<std::string> out;
    for (const auto& r : svc.requests("POST", changePath(n) + "/land")) out.push_back(r.body);
    return out;
  }
  static std::string commitBody(const std::string& sha) {
    return fmt::format(R"({{"commit":"{}"}})", sha);
  }

  RemoteAndClone pair;
  std::vector<std::string> shas;
};

TEST_F(Land, DryRunSaysOfEachChangeWhetherItMayLand) {
  // Sent in the order 4, 1, 2, 3 but printed by position. Only 2 and 3 get a landable reply,
  // because check() does not ask about merged or abandoned changes.
  svc.on("GET", "/api/v1/stacks/stk_1/changes", Json(200, R"({"stack":{"id":"stk_1","base":"main"},
    "changes":[{"id":"chg_000000000004","position":4,"title":"gone","state":"abandoned"},
               {"id":"chg_000000000001","position":1,"title":"c1","state":"merged"},
               {"id":"chg_000000000002","position":2,"title":"c2","state":"open"},
               {"id":"chg_000000000003","position":3,"title":"c3","state":"open"}]})"));
  landable(2);
  landable(3, R"("waits for an approval","1 open note")");
  const std::string before = remoteMain();

  for (std::string flag : {"-n", "--dry-run"}) {
    SCOPED_TRACE(flag);
    auto r = qh.run({"stack", "land", flag});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "chg_000000000001  merged  c1\n"
              "chg_000000000002  landable  c2\n"
              "chg_000000000003  waits for an approval; 1 open note  c3\n"
              "chg_000000000004  abandoned  gone\n"
              "\n"
              "Nothing was pushed. Drop --dry-run to land.\n");
  }
  EXPECT_EQ(remoteMain(), before);
  EXPECT_THAT(svc.requests("POST", changePath(2) + "/land"), IsEmpty());
}

TEST_F(Land, PushesAsHighAsEveryChangeMayLandAsAFastForwardAndRecordsEach) {
  stack({"open", "open", "open"});
  landable(1);
  landable(2);
  // This is where target() stops: changes 1 and 2 raise the top to index 1, change 3 breaks the
  // loop, and its reasons are printed after the landing lines.
  landable(3, R"("bo asked for changes on revision 2")");
  recorded(1);
  recorded(2);
  const std::string before = remoteMain();

  auto r = qh.run({"stack", "land"});

  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            fmt::format("{}  landed chg_000000000001  c1\n"
                        "{}  landed chg_000000000002  c2\n"
                        "\n"
                        "ok 2 changes landed on main.\n"
                        "chg_000000000003 cannot land yet: bo asked for changes on revision 2\n"
                        "{}/stack/stk_1\n",
                        s8(shas[0]), s8(shas[1]), svc.url()));
  EXPECT_EQ(remoteMain(), shas[1]);
  EXPECT_EQ(pair.remote.git({"rev-parse", "main~2"}), before);  // a fast-forward
  EXPECT_THAT(landBodies(1), ElementsAre(commitBody(shas[0])));
  EXPECT_THAT(landBodies(2), ElementsAre(commitBody(shas[1])));
  // Recorded bottom first, after the push.
  auto t = targets();
  EXPECT_EQ(std::vector<std::string>(t.end() - 2, t.end()),
            (std::vector<std::string>{"POST " + changePath(1) + "/land",
                                      "POST " + changePath(2) + "/land"}));
}

TEST_F(Land, ANamedChangeLandsOnlyWhenItAndEveryChangeBelowMay) {
  stack({"open", "open", "open"});
  landable(1);
  landable(2, R"("waits for an approval")");
  landable(3, R"("change chg_000000000002 below it cannot land yet")");
  const std::string before = remoteMain();

  // target() walks from the bottom, so it fails at change 2 before reaching the named change 3,
  // and the error names the one that blocks.
  auto r = qh.run({"stack", "land", id(3)});
  EXPECT_EQ(r.err, "error: chg_000000000002 cannot land yet: waits for an approval\n");
  EXPECT_EQ(r.status, 1);

  // An id outside the stack is caught by stackLand's own membership check, before target() is
  // asked.
  r = qh.run({"stack", "land", "chg_00000000000f"});
  EXPECT_EQ(r.err, "error: \"chg_00000000000f\" is not a change of this stack.\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(remoteMain(), before);
}

TEST_F(Land, RefusesWhenTheRemoteBaseMovedUnderTheCommits) {
  // The colleague's push gives main a commit that the local ones do not contain. push() still
  // finds all three ids between the fetched tip and HEAD, then fails on the ancestor check, before
  // anything is pushed or recorded.
  GitRepo colleague(GitRepo::CloneOf{pair.remote.path()});
  const std::string theirs = colleague.commit("colleague\n", {{"z.txt", "z\n"}});
  colleague.git({"push", "-q", "origin", "main"});
  stack({"open", "open", "open"});
  landable(1);
  landable(2);
  landable(3);

  auto r = qh.run({"stack", "land"});

  EXPECT_EQ(r.err,
            "error: your commits do not sit on origin/main, which has moved. Run qh sync first.\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(remoteMain(), theirs);
  EXPECT_THAT(landBodies(1), IsEmpty());
}

TEST_F(Land, ARunCutOffWhileRecordingIsFinishedByTheNextWithoutPushingAgain) {
  stack({"open", "open", "open"});
  landable(1);
  landable(2);
  landable(3);
  recorded(1);
  // The push has already put all three commits on main when this reply ends the run, so change 2
  // stays unrecorded and change 3 is not posted at all.
  svc.on("POST", changePath(2) + "/land", Json(503, R"({"detail":"the store is busy"})"));
  recorded(3);

  auto r = qh.run({"stack", "land"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("error: could not record chg_000000000002 as landed ({} is on "
                               "origin/main; run qh stack land again): the store is busy\n",
                               s8(shas[1])));
  EXPECT_EQ(remoteMain(), shas[2]);

  // The next run sees the first recorded and finds the others on the base.
  stack({"merged", "open", "open"});
  // Takes the place of the 503 reply. With both remaining ids found on the fetched tip, `pushing`
  // is empty and the run only records.
  recorded(2);
  r = qh.run({"stack", "land"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, fmt::format("{}  recorded chg_000000000002, already on main  c2\n"
                               "{}  recorded chg_000000000003, already on main  c3\n"
                               "\n"
                               "ok 2 changes landed on main.\n"
                               "{}/stack/stk_1\n",
                               s8(shas[1]), s8(shas[2]), svc.url()));
  EXPECT_THAT(landBodies(1), ElementsAre(commitBody(shas[0])));
  EXPECT_THAT(landBodies(2), ElementsAre(commitBody(shas[1]), commitBody(shas[1])));
  EXPECT_THAT(landBodies(3), ElementsAre(commitBody(shas[2])));
}

TEST_F(Land, AChangeMergedOnTheBaseAsAnotherCommitIsRecordedAsThatCommit) {
  // Squashed on the remote: other content, the same Change-Id.
  GitRepo colleague(GitRepo::CloneOf{pair.remote.path()});
  // CommitsCarrying finds the Change-Id on the fetched tip, so change 1 is not pushed. That skips
  // the ancestor check, which would fail here because main has moved, and the posted commit is the
  // squash instead of shas[0].
  const std::string squash =
      colleague.commit("c1 squashed\n\nChange-Id: chg_000000000001\n", {{"f1.txt", "y\n"}});
  colleague.git({"push", "-q", "origin", "main"});
  stack({"open", "open", "open"});
  landable(1);
  landable(2);
  landable(3);
  recorded(1);

  // Naming change 1 keeps 2 and 3 out; they are not on the base and would need a push.
  auto r = qh.run({"stack", "land", id(1)});

  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, fmt::format("{}  recorded chg_000000000001, already on main  c1\n"
                               "\n"
                               "ok 1 change landed on main.\n"
                               "{}/stack/stk_1\n",
                               s8(squash), svc.url()));
  EXPECT_EQ(remoteMain(), squash);
  EXPECT_THAT(landBodies(1), ElementsAre(commitBody(squash)));
}

TEST_F(Land, ACommitOfNoLandingChangeInThePushRefusesIt) {
  clone().git({"reset", "-q", "--hard", shas[0]});
  // The branch becomes c1, this commit, c2. Both changes may land, yet pushing c2 would take the
  // commit between them along, so push() refuses on finding no landing id on it.
  const std::string stray = clone().commit("no trailer\n", {{"s.txt", "s\n"}});
  const std::string two =
      clone().commit("c2\n\nChange-Id: chg_000000000002\n", {{"f2.txt", "x\n"}});
  stack({"open", "open"});
  landable(1);
  landable(2);
  const std::string before = remoteMain();

  auto r = qh.run({"stack", "land"});

  EXPECT_EQ(r.err, fmt::format("error: {} would land too, but it is not one of the changes that "
                               "can land.\n",
                               s8(stray)));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(remoteMain(), before);
}

class StackReviewers : public testutil::SignedInTest {};

TEST_F(StackReviewers, ListsOrEditsTheStacksReviewers) {
  const std::string target = "/api/v1/stacks/stk_1/reviewers";
  // The two replies are served in turn, one for each run below; an empty list reads as everyone's
  // review.
  svc.on("GET", target,
         std::vector{Json(200, R"({"reviewers":["ana","bo"]})"), Json(200, R"({"reviewers":[]})")});
  auto r = qh.run({"stack", "reviewers", "stk_1"});
  EXPECT_EQ(r.out, "stk_1 waits on ana, bo.\n");
  r = qh.run({"stack", "reviewers", "stk_1"});
  EXPECT_EQ(r.out, "stk_1 waits on everyone's review.\n");

  // The reply leaves out di although the run adds it, which shows that the printed list comes from
  // the service and not from the arguments.
  svc.on("POST", target, Json(200, R"({"reviewers":["ana","cy"]})"));
  r = qh.run({"stack", "reviewers", "stk_1", "+cy", "-bo", "+di"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "ok stk_1 waits on ana, cy.\n");
  auto sent = svc.requests("POST", target);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"add":["cy","di"],"remove":["bo"]})");

  // In turn: no stack id, a handle without a sign, and a sign without a handle.
  for (std::vector<std::string> args : {std::vector<std::string>{"stack", "reviewers"},
                                        {"stack", "reviewers", "stk_1", "cy"},
                                        {"stack", "reviewers", "stk_1", "+"}}) {
    r = qh.run(args);
    EXPECT_EQ(r.err, "error: usage: qh stack reviewers <stack-id> [+<handle>] [-<handle>]...\n");
    EXPECT_EQ(r.status, 1);
  }
}

}  // namespace
}  // namespace qh
