/*
 * Runs qh sync in a real git clone against a fake service and checks the printed text, the exit
 * status, where the refs end up and what was sent. A test first arranges the remote, the link file
 * and the service's answers, then runs the command, and only then asks the clone for commit ids,
 * because a rebase changes them. The fixture provides the starting branch and the expected submit
 * output that several tests share.
 */
#include "cli/cmd/qh/sync.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/testutil/fake_service.h"
#include "cli/testutil/qh.h"
#include "cli/testutil/service_fixture.h"
#include "common/testutil/gitrepo.h"

namespace qh {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;
using testutil::GitRepo;
using testutil::Json;
using testutil::RemoteAndClone;

// A clone whose branch feature holds two commits with trailers on top of
// origin/main; a second clone of the same remote stands for a colleague.
class Sync : public testutil::SignedInTest {
 protected:
  // Both commits carry a Change-Id, so submit pushes revisions to known changes and the expected
  // summary says 0 created. The working directory moves into the clone because the command acts on
  // the repository it is run in.
  Sync() {
    repo().git({"checkout", "-q", "-b", "feature"});
    repo().commit("one\n\nChange-Id: chg_000000000001\n", {{"a.txt", "a\n"}});
    repo().commit("two\n\nChange-Id: chg_000000000002\n", {{"b.txt", "b\n"}});
    link("origin/main");
    qh.chdir(repo().path());
  }

  const GitRepo& repo() const { return pair.clone; }
  // Writes the link file by hand; a second call replaces the first, which is how a test switches
  // to another base. Doubled braces are fmt's way to print one. The base goes into the JSON as it
  // is, so it must hold no quote or backslash.
  void link(const std::string& base) const {
    testutil::WriteFile(
        repo() / ".git/quillhouse/stack.json",
        fmt::format(R"({{"stack_id":"stk_1","base":"{}","branch":"feature"}})", base));
  }
  // The colleague pushes a commit to the remote's main.
  std::string colleaguePushes() const {
    // A separate clone makes the push, so the fixture's own origin/main stays behind until it
    // fetches. The commit adds c.txt, which neither feature commit touches, so rebasing over it
    // cannot conflict.
    GitRepo colleague(GitRepo::CloneOf{pair.remote.path()});
    std::string sha = colleague.commit("colleague\n", {{"c.txt", "c\n"}});
    colleague.git({"push", "-q", "origin", "main"});
    return sha;
  }
  // One push is answered as unchanged and the other as new, so a single run covers both wordings
  // of submit's output and both counts in its summary.
  void serviceTakesBothPushes() {
    svc.on("GET", "/api/v1/stacks/stk_1/changes",
           Json(200, R"({"stack":{"id":"stk_1"},"changes":[]})"));
    svc.on("POST", "/api/v1/changes/chg_000000000001/revisions",
           Json(201, R"({"unchanged":true})"));
    svc.on("POST", "/api/v1/changes/chg_000000000002/revisions",
           Json(201, R"({"unchanged":false})"));
  }
  // Call this after the run: it reads the ids of the rebased commits, oldest first, and shows
  // their first 8 digits. With any count but two it returns a text that cannot match, instead of
  // reading past the end of the list.
  std::string submitted() const {
    auto now = repo().log("origin/main..feature", "%H");
    if (now.size() != 2) return "(not two commits)";
    return fmt::format(
        "{}  unchanged  one\n"
        "{}  pushed to chg_000000000002  two\n"
        "\n"
        "ok 0 changes created, 1 revision pushed, 1 change unchanged.\n"
        "{}/stack/stk_1\n",
        now[0].substr(0, 8), now[1].substr(0, 8), svc.url());
  }

  // Constructed before the constructor's body runs, which already commits into the clone.
  RemoteAndClone pair;
};

TEST_F(Sync, FetchesRebasesOntoTheBaseAndSubmits) {
  // Pushed before the run, so the clone can learn of this commit only through sync's own fetch.
  std::string theirs = colleaguePushes();
  serviceTakesBothPushes();

  // --dry-run belongs to submit and changes nothing here.
  auto r = qh.run({"sync", "--dry-run"});

  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Fetching...\nRebasing onto origin/main...\nok Rebased. Pushing what moved...\n\n" +
                submitted());
  EXPECT_EQ(repo().rev("origin/main"), theirs);
  // Two commits below the tip of feature lies the commit it was rebased onto; finding the
  // colleague's there shows that the fetch came before the rebase.
  EXPECT_EQ(repo().rev("feature~2"), theirs);
  EXPECT_THAT(repo().log("origin/main..feature"), ElementsAre("one", "two"));
}

TEST_F(Sync, NoFetchRebasesOntoTheBaseAsItStands) {
  // Remembered so the last check can tell that the colleague's push stayed unseen.
  std::string before = repo().rev("origin/main");
  colleaguePushes();
  serviceTakesBothPushes();

  auto r = qh.run({"sync", "--no-fetch"});

  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Rebasing onto origin/main...\nok Rebased. Pushing what moved...\n\n" + submitted());
  EXPECT_EQ(repo().rev("origin/main"), before);
}

TEST_F(Sync, AFailedFetchOnlyWarns) {
  // The fetch fails on a path with no repository, while the clone's origin/main is still there to
  // rebase onto.
  repo().git({"remote", "set-url", "origin", repo() / "no-such-remote"});
  serviceTakesBothPushes();

  auto r = qh.run({"sync"});

  // Just the start is compared, as git's own wording follows it.
  EXPECT_THAT(r.err, StartsWith("warning: could not fetch: git fetch --all --quiet: "));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Fetching...\nRebasing onto origin/main...\nok Rebased. Pushing what moved...\n\n" +
                submitted());
}

TEST_F(Sync, AConflictStopsTheRebaseAndSubmitsNothing) {
  repo().git({"checkout", "-q", "main"});
  // Both main and the first feature commit add a.txt with different text, which git cannot merge.
  // This commit stays in the local main, so the link is pointed there and no fetch is needed.
  repo().commit("main edits\n", {{"a.txt", "main's a\n"}});
  repo().git({"checkout", "-q", "feature"});
  link("main");

  auto r = qh.run({"sync", "--no-fetch"});

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Rebasing onto main...\n\n");
  EXPECT_THAT(r.err, StartsWith("error: the rebase stopped, most likely on a conflict.\n"
                                "  Resolve it, run git rebase --continue, then run qh submit.\n"
                                "  To abandon the rebase entirely, run git rebase --abort.\n"
                                "\n"
                                "  git said: git rebase main: "));
  EXPECT_THAT(r.err, testing::HasSubstr("could not apply"));
  // Git keeps the state of a stopped rebase in this directory. Its presence shows that sync left
  // the rebase open, as the advice to continue or abort requires.
  EXPECT_TRUE(std::filesystem::exists(repo() / ".git/rebase-merge"));
  EXPECT_THAT(svc.requests(), IsEmpty());
}

// The first change landed squashed with what review asked for, so its commit
// stays after the rebase with what did not land; it is skipped by its
// Change-Id and the rest is pushed onto the new base.
TEST_F(Sync, ACommitOfALandedChangeIsSkippedAfterTheRebase) {
  // Drops the fixture's two commits, so the first can be made again with d.txt added to it.
  repo().git({"reset", "-q", "--hard", "origin/main"});
  repo().commit("one\n\nChange-Id: chg_000000000001\n", {{"a.txt", "a\n"}, {"d.txt", "d\n"}});
  repo().commit("two\n\nChange-Id: chg_000000000002\n", {{"b.txt", "b\n"}});
  GitRepo colleague(GitRepo::CloneOf{pair.remote.path()});
  // The landed commit holds a.txt but not d.txt. After the rebase the branch's first commit
  // therefore shrinks to d.txt; were it empty, git would drop it and the two-commit check below
  // would fail.
  std::string squash =
      colleague.commit("one, as landed\n\nChange-Id: chg_000000000001\n", {{"a.txt", "a\n"}});
  colleague.git({"push", "-q", "origin", "main"});
  // The merged state of the first change is what makes submit skip its commit.
  svc.on("GET", "/api/v1/stacks/stk_1/changes", Json(200, R"({"stack":{"id":"stk_1"},"changes":[
    {"id":"chg_000000000001","state":"merged"},{"id":"chg_000000000002","state":"open"}]})"));
  svc.on("POST", "/api/v1/changes/chg_000000000002/revisions", Json(201, R"({"unchanged":false})"));

  auto r = qh.run({"sync"});

  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  auto now = repo().log("origin/main..feature", "%H");
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(repo().rev("feature~2"), squash);
  EXPECT_EQ(r.out, fmt::format("Fetching...\nRebasing onto origin/main...\n"
                               "ok Rebased. Pushing what moved...\n\n"
                               "{}  skipped, chg_000000000001 has landed  one\n"
                               "{}  pushed to chg_000000000002  two\n"
                               "\n"
                               "ok 0 changes created, 1 revision pushed, 0 changes unchanged.\n"
                               "{}/stack/stk_1\n",
                               now[0].substr(0, 8), now[1].substr(0, 8), svc.url()));
  EXPECT_THAT(svc.requests("POST", "/api/v1/changes/chg_000000000001/revisions"), IsEmpty());
}

TEST_F(Sync, StopsBeforeFetchingWhenItCannotGoOn) {
  struct Case {
    std::string name, base, untracked, wantErr;
  };
  // The first case fails on the tree, the second on the base. Given to git rebase as it stands,
  // the second base would run a command that creates the file pwned, so that file's absence shows
  // it was never passed on.
  std::vector<Case> cases{
      {"an untracked file", "origin/main", "notes.txt",
       "error: you have uncommitted changes. Commit or stash them, then run qh sync again.\n"},
      {"a base git would take for an option", "--exec=touch pwned", "",
       "error: refusing revision name \"--exec=touch pwned\": it would be read as an option\n"},
  };
  std::string tip = repo().rev("feature");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    link(c.base);
    if (!c.untracked.empty()) testutil::WriteFile(repo() / c.untracked, "x\n");

    auto r = qh.run({"sync"});

    EXPECT_EQ(r.status, 1);
    // Empty output means the run ended before it printed "Fetching...".
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.wantErr);
    EXPECT_EQ(repo().rev("feature"), tip);
    EXPECT_FALSE(std::filesystem::exists(repo() / "pwned"));
    // Removed so the next case starts with a clean tree and can fail for its own reason alone.
    if (!c.untracked.empty()) std::filesystem::remove(repo() / c.untracked);
  }
  EXPECT_THAT(svc.requests(), IsEmpty());
}

}  // namespace
}  // namespace qh
