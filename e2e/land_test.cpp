// Review and landing end to end: the real qhd, qh for an author and a
// reviewer, and a bare repository standing in for the shared remote.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/testutil/gitrepo.h"
#include "e2e/people.h"

namespace qhd {
namespace {

using namespace e2e;
using qh::testutil::GitRepo;
using qh::testutil::RemoteAndClone;

// Alice and bob signed in to one service; alice's clone of the remote holds
// a branch "feature" of `files.size()` commits on origin/main, the nth
// writing files[n], submitted as the changes `ids` of stack `stackID`.
class Team : public testing::Test {
 protected:
  void start(const std::vector<std::string>& flags,
             const std::vector<std::map<std::string, std::string>>& files) {
    svc = std::make_unique<Qhd>(flags);
    url = svc->url();
    alice = std::make_unique<User>(url);
    bob = std::make_unique<User>(url);
    ASSERT_EQ(login(*svc, *alice, "alice").status, 0);
    ASSERT_EQ(login(*svc, *bob, "bob").status, 0);
    clone().git({"checkout", "-q", "-b", "feature"});
    for (std::size_t n = 0; n < files.size(); ++n)
      clone().commit(fmt::format("Change {}\n", n + 1), files[n]);
    alice->qh.chdir(clone().path());
    auto created =
        alice->run({"stack", "create", "Demo", "--repo", "alice/demo", "--base", "origin/main"});
    ASSERT_EQ(created.status, 0) << created.err;
    auto submitted = alice->run({"submit"});
    ASSERT_EQ(submitted.status, 0) << submitted.err;
    stackID = decoded<wire::StackList>(Call(url, "GET", "/api/v1/stacks", "", alice->token()))
                  .Stacks.at(0)
                  .ID;
    for (const auto& c : changes()) ids.push_back(c.ID);
    ASSERT_EQ(ids.size(), files.size());
  }

  const GitRepo& clone() const { return pair.clone; }
  std::string remoteMain() const { return pair.remote.git({"rev-parse", "main"}); }
  // The subjects on the remote's main above its first commit, oldest first.
  std::vector<std::string> landedSubjects() const {
    std::string log = pair.remote.git(
        {"log", "--reverse", "--format=%s", "main~" + std::to_string(depth()) + "..main"});
    std::vector<std::string> out;
    for (std::size_t at = 0; at < log.size();) {
      std::size_t end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      out.push_back(log.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  int depth() const { return std::stoi(pair.remote.git({"rev-list", "--count", "main"})) - 1; }
  std::vector<wire::Change> changes() const { return stackChanges(url, alice->token(), stackID); }
  wire::Landable landable(const std::string& id) const {
    return decoded<wire::Landable>(
        Call(url, "GET", "/api/v1/changes/" + id + "/landable", "", alice->token()));
  }
  wire::ChangeDetail detail(const std::string& id) const {
    return decoded<wire::ChangeDetail>(
        Call(url, "GET", "/api/v1/changes/" + id, "", alice->token()));
  }
  Output review(const std::string& id, const std::vector<std::string>& flags) const {
    std::vector<std::string> args{"review", "submit", id};
    args.insert(args.end(), flags.begin(), flags.end());
    return bob->run(args);
  }
  // A colleague's clone, to move the remote's main behind alice's back.
  GitRepo colleague() const { return GitRepo(GitRepo::CloneOf{pair.remote.path()}); }

  RemoteAndClone pair;
  std::unique_ptr<Qhd> svc;
  std::string url;
  std::unique_ptr<User> alice, bob;
  std::string stackID;
  std::vector<std::string> ids;
};

// The whole loop: a verdict and a note from the terminal, landing as far as
// the rules allow, fixing what was asked, landing the rest, and a sync with
// nothing left to push.
TEST_F(Team, ReviewLandFixAndLandTheRest) {
  start({"--memory", "--poll-interval", "1"},
        {{{"a.txt", "a\n"}}, {{"b.txt", "b\n"}}, {{"c.txt", "one\ntwo\nthree\n"}}});

  auto approved = review(ids[0], {"--approve"});
  ASSERT_EQ(approved.status, 0) << approved.err;
  EXPECT_EQ(approved.out, fmt::format("ok Reviewed r1 of {0}: approved, 0 notes.\n{1}/change/{0}\n",
                                      ids[0], url));
  ASSERT_EQ(review(ids[1], {"--approve", "-m", "Fine"}).status, 0);
  // The reviewer's own errors come back with the service's reason, and record nothing.
  auto offDiff = review(ids[2], {"--comment", "--note", "c.txt:9=no such line"});
  EXPECT_EQ(offDiff.status, 1);
  EXPECT_NE(offDiff.err.find("line 9"), std::string::npos) << offDiff.err;
  auto selfReview = alice->run({"review", "submit", ids[2], "--approve"});
  EXPECT_EQ(selfReview.status, 1);
  EXPECT_TRUE(detail(ids[2]).Reviews.empty());
  auto asked = review(ids[2], {"--request-changes", "-m", "Nearly", "--note", "c.txt:2=Say 2"});
  ASSERT_EQ(asked.status, 0) << asked.err;
  EXPECT_EQ(asked.out, fmt::format("ok Reviewed r1 of {0}: requested changes, 1 note.\n"
                                   "{1}/change/{0}\n",
                                   ids[2], url));

  const std::string third =
      "waits for an approval; bob asked for changes on revision 1; 1 open note";
  auto dry = alice->run({"stack", "land", "-n"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, fmt::format("{}  landable  Change 1\n{}  landable  Change 2\n{}  {}  Change "
                                 "3\n\nNothing was pushed. Drop --dry-run to land.\n",
                                 ids[0], ids[1], ids[2], third));

  auto landed = alice->run({"stack", "land"});
  ASSERT_EQ(landed.status, 0) << landed.err;
  EXPECT_EQ(landedSubjects(), (std::vector<std::string>{"Change 1", "Change 2"}));
  const auto local = clone().log("origin/main~2..origin/main", "%H");
  EXPECT_EQ(landed.out,
            fmt::format("{}  landed {}  Change 1\n{}  landed {}  Change 2\n\n"
                        "ok 2 changes landed on main.\n{} cannot land yet: {}\n"
                        "{}/stack/{}\n",
                        s8(local[0]), ids[0], s8(local[1]), ids[1], ids[2], third, url, stackID));
  auto held = changes();
  for (int i : {0, 1}) {
    SCOPED_TRACE(ids[i]);
    EXPECT_EQ(held[i].State, "merged");
    EXPECT_EQ(detail(ids[i]).Change.LandedCommit, local[i]);
    const std::string says = "landed as <code>" + local[i].substr(0, 7) + "</code>";
    EXPECT_NE(Call(url, "GET", "/change/" + ids[i]).body.find(says), std::string::npos);
    EXPECT_NE(Call(url, "GET", "/stack/" + stackID).body.find(says), std::string::npos);
  }
  EXPECT_EQ(held[2].State, "open");
  auto refused = alice->run({"stack", "land", ids[2]});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, fmt::format("error: {} cannot land yet: {}\n", ids[2], third));
  EXPECT_EQ(remoteMain(), local[1]);

  // Alice fixes line 2, and lists the note to resolve it by its id.
  std::filesystem::path c = clone() / "c.txt";
  qh::testutil::WriteFile(c, "one\n2\nthree\n");
  clone().git({"commit", "-q", "-a", "--amend", "--no-edit"});
  auto resubmitted = alice->run({"submit"});
  ASSERT_EQ(resubmitted.status, 0) << resubmitted.err;
  EXPECT_NE(resubmitted.out.find("pushed to " + ids[2]), std::string::npos) << resubmitted.out;
  const auto notes = detail(ids[2]).Reviews.at(0).Notes;
  ASSERT_EQ(notes.size(), 1u);
  auto open = alice->run({"review", "resolve", ids[2]});
  EXPECT_NE(open.out.find(notes[0].ID + "  c.txt:2  Say 2"), std::string::npos) << open.out;
  auto resolved = alice->run({"review", "resolve", ids[2], notes[0].ID});
  EXPECT_EQ(resolved.out, fmt::format("ok Resolved {} on c.txt:2.\n", notes[0].ID));
  EXPECT_EQ(
      landable(ids[2]).Reasons,
      (std::vector<std::string>{"waits for an approval", "bob asked for changes on revision 1"}));
  ASSERT_EQ(review(ids[2], {"--approve"}).status, 0);

  auto rest = alice->run({"stack", "land"});
  ASSERT_EQ(rest.status, 0) << rest.err;
  EXPECT_EQ(landedSubjects(), (std::vector<std::string>{"Change 1", "Change 2", "Change 3"}));
  EXPECT_EQ(pair.remote.git({"show", "main:c.txt"}), "one\n2\nthree");
  EXPECT_EQ(changes()[2].State, "merged");

  auto synced = alice->run({"sync"});
  ASSERT_EQ(synced.status, 0) << synced.err;
  EXPECT_TRUE(synced.out.ends_with(
      "\nNothing to submit. There are no commits between origin/main and HEAD.\n"))
      << synced.out;
  for (const auto& ch : changes()) EXPECT_EQ(ch.Revisions, ch.ID == ids[2] ? 2 : 1) << ch.ID;
}

// The push went through but the recording was cut off: the service recorded
// the first change and its answer was lost; the second was never asked. The
// next run records what is already on the base, and pushes nothing.
TEST_F(Team, ALandCutOffAfterThePushIsFinishedByTheNextRun) {
  start({"--memory", "--poll-interval", "1"}, {{{"a.txt", "a\n"}}, {{"b.txt", "b\n"}}});
  for (const auto& id : ids) ASSERT_EQ(review(id, {"--approve"}).status, 0);
  LosingProxy proxy(url, "/api/v1/changes/" + ids[0] + "/land", 1);
  alice->qh.setEnv("QUILLHOUSE_SERVER", proxy.url());

  auto cut = alice->run({"stack", "land"});
  EXPECT_EQ(cut.status, 1);
  const auto local = clone().log("origin/main~2..origin/main", "%H");
  EXPECT_TRUE(cut.err.starts_with(
      fmt::format("error: could not record {} as landed ({} is on origin/main; run qh stack "
                  "land again): ",
                  ids[0], s8(local[0]))))
      << cut.err;
  EXPECT_EQ(remoteMain(), local[1]);
  EXPECT_EQ(changes()[0].State, "merged");
  EXPECT_EQ(changes()[1].State, "open");

  // From here on the remote refuses every push, so a second one would fail the run.
  qh::testutil::WriteFile(pair.remote.path() + "/hooks/pre-receive", "#!/bin/sh\nexit 1\n");
  ::chmod((pair.remote.path() + "/hooks/pre-receive").c_str(), 0755);
  auto again = alice->run({"stack", "land"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, fmt::format("{}  recorded {}, already on main  Change 2\n\n"
                                   "ok 1 change landed on main.\n{}/stack/{}\n",
                                   s8(local[1]), ids[1], proxy.url(), stackID));
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(changes()[i].State, "merged");
    EXPECT_EQ(detail(ids[i]).Change.LandedCommit, local[i]);
  }
  EXPECT_EQ(alice->run({"stack", "land"}).out,
            "Nothing to land: no change of the stack is open.\n");
}

// A rebase onto a base that moved under unrelated files, or a new message,
// keeps each approval; new content in a change drops its own, and only its own.
TEST_F(Team, AnApprovalOutlivesARebaseThatChangedNothingButNotNewContent) {
  start({"--memory", "--poll-interval", "1"}, {{{"a.txt", "a\n"}}, {{"b.txt", "b\n"}}});
  for (const auto& id : ids) ASSERT_EQ(review(id, {"--approve"}).status, 0);
  GitRepo other = colleague();
  other.commit("Elsewhere\n", {{"other.txt", "x\n"}});
  other.git({"push", "-q", "origin", "main"});

  ASSERT_EQ(alice->run({"sync"}).status, 0);
  EXPECT_EQ(clone().rev("feature~2"), other.rev());
  // A revision whose files are those bob approved, under a new message.
  clone().git({"commit", "-q", "--amend", "-m",
               fmt::format("Change 2, reworded\n\nChange-Id: {}\n", ids[1])});
  ASSERT_EQ(alice->run({"submit"}).status, 0);
  EXPECT_EQ(changes()[1].Revisions, 2);
  for (const auto& id : ids) EXPECT_TRUE(landable(id).Landable) << id;

  qh::testutil::WriteFile(clone() / "b.txt", "B\n");
  clone().git({"commit", "-q", "-a", "--amend", "--no-edit"});
  ASSERT_EQ(alice->run({"submit"}).status, 0);
  EXPECT_EQ(changes()[1].Revisions, 3);
  EXPECT_TRUE(landable(ids[0]).Landable);
  EXPECT_EQ(landable(ids[1]).Reasons, std::vector<std::string>{"waits for an approval"});
}

// The bottom change was squash-merged on the remote as another commit with
// the same Change-Id: submit skips it by that id, and sync rebases the rest
// onto the new base without a revision for the landed change.
TEST_F(Team, ASquashMergedBottomChangeIsRecognisedByItsChangeId) {
  start({"--memory", "--poll-interval", "1"}, {{{"a.txt", "a\n"}}, {{"b.txt", "b\n"}}});
  ASSERT_EQ(review(ids[0], {"--approve"}).status, 0);
  GitRepo other = colleague();
  const std::string squash =
      other.commit(fmt::format("Change 1 (#12)\n\nChange-Id: {}\n", ids[0]), {{"a.txt", "a\n"}});
  other.git({"push", "-q", "origin", "main"});
  ASSERT_EQ(Call(url, "POST", "/api/v1/changes/" + ids[0] + "/land",
                 codec::Compact(codec::Sorted{{"commit", squash}}), alice->token())
                .status,
            200);

  auto submitted = alice->run({"submit"});
  ASSERT_EQ(submitted.status, 0) << submitted.err;
  EXPECT_NE(submitted.out.find("skipped, " + ids[0] + " has landed"), std::string::npos)
      << submitted.out;

  auto synced = alice->run({"sync"});
  ASSERT_EQ(synced.status, 0) << synced.err;
  EXPECT_EQ(clone().log("origin/main..feature"), std::vector<std::string>{"Change 2"});
  EXPECT_EQ(clone().rev("feature~1"), squash);
  auto held = changes();
  EXPECT_EQ(held[0].Revisions, 1);
  EXPECT_EQ(held[0].State, "merged");
  EXPECT_EQ(held[1].Revisions, 1);  // its files and message are as they were

  ASSERT_EQ(review(ids[1], {"--approve"}).status, 0);
  auto landed = alice->run({"stack", "land"});
  ASSERT_EQ(landed.status, 0) << landed.err;
  EXPECT_EQ(landedSubjects(), (std::vector<std::string>{"Change 1 (#12)", "Change 2"}));
}

}  // namespace
}  // namespace qhd
