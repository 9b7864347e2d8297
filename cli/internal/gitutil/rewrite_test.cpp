/*
 * Runs the commit rewrite against real repositories in temporary directories, and checks the
 * parent ordering separately as a pure function on hand-made nodes. A typical fixture test adds
 * commits to feature, records their ids and content, calls RewriteWithChangeIDs with main as the
 * base, and compares the new commits with the recorded ones. That works because a replaced commit
 * can still be read by its old id after the branch has moved. Recorded ids must therefore be taken
 * before the rewrite, and the new ones looked up after it.
 */
#include "cli/internal/gitutil/rewrite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/internal/gitutil/git.h"
#include "cli/internal/proc/proc.h"
#include "cli/testutil/qh.h"
#include "common/testutil/gitrepo.h"

namespace qh::gitutil {
namespace {

using testing::ElementsAre;
using testutil::ScopedChdir;
using testutil::ScopedEnv;
using testutil::TempDir;

TEST(ParentsFirst, OrdersEveryParentBeforeItsChildrenAndKeepsTheRestInPlace) {
  struct Case {
    std::string name;
    std::vector<Node> nodes;
    std::vector<size_t> want;
  };
  // A parent that is not in the list, such as "base", counts for nothing. In the merge case a and
  // b start ready and m waits for two parents: taking a (0) leaves m waiting for one, b (2) frees
  // m (1), and m frees c (3), hence 0, 2, 1, 3.
  std::vector<Case> cases{
      {"a line in order", {{"a", {"base"}}, {"b", {"a"}}, {"c", {"b"}}}, {0, 1, 2}},
      {"a line listed children first", {{"c", {"b"}}, {"b", {"a"}}, {"a", {"base"}}}, {2, 1, 0}},
      {"a merge listed before one parent",
       {{"a", {"base"}}, {"m", {"a", "b"}}, {"b", {"base"}}, {"c", {"m"}}},
       {0, 2, 1, 3}},
      {"parents outside the list do not hold anything back",
       {{"x", {"out1", "out2"}}, {"y", {"out3"}}},
       {0, 1}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parentsFirst(c.nodes), c.want);
  }
}

// A repository with "base" on main and the branch feature checked out.
class RewriteTest : public testing::Test, protected testutil::InRepo {
 protected:
  // Branching straight after the base commit makes main..feature start empty, so a test's range
  // holds only the commits it adds.
  void SetUp() override {
    repo.commit("base\n", {{"README.md", "hello\n"}});
    repo.git({"checkout", "-q", "-b", "feature"});
  }

  // Tree, author, committer and both dates of `rev`.
  std::string identity(const std::string& rev) const {
    // Commit id, parents and message are left out on purpose, since the rewrite may change them.
    return repo.git({"show", "-s", "--format=%T|%an|%ae|%aI|%cn|%ce|%cI", rev});
  }
  // The patch `rev` makes against its first parent.
  std::string patch(const std::string& rev) const {
    // The empty format drops the header and message, so two commits compare equal when their diffs
    // do.
    return repo.git({"show", "--format=", "--patch", rev});
  }
  // Lets git itself decide what counts as a trailer, reading the message from standard input.
  std::string trailersOf(const std::string& message) const {
    return repo.git({"interpret-trailers", "--parse"}, message);
  }
};

TEST_F(RewriteTest, WritesTheTrailerRuleAndKeepsTreeAuthorCommitterAndDates) {
  struct Case {
    std::string name, message;
    bool keyed;  // whether ids holds the commit's full id
    std::string want, wantTrailers;
  };
  // Without a trailer the wanted message ends with no line feed: run() strips trailing ones when
  // the message is read, and only withTrailer puts one back. In the second case git reports
  // Change-Id alone, because only the last paragraph counts as trailers and Signed-off-by now
  // stands in the one before.
  std::vector<Case> cases{
      {"several trailing line feeds", "one\n\n\n", true, "one\n\nChange-Id: chg_000000000001\n",
       "Change-Id: chg_000000000001"},
      {"other trailers already there", "two\n\nWhy.\n\nSigned-off-by: Ada <ada@example.com>\n",
       true, "two\n\nWhy.\n\nSigned-off-by: Ada <ada@example.com>\n\nChange-Id: chg_000000000002\n",
       "Change-Id: chg_000000000002"},
      {"no line feed at the end", "three", true, "three\n\nChange-Id: chg_000000000003\n",
       "Change-Id: chg_000000000003"},
      {"mentions Change-Id: inside a line", "four\n\nSee Change-Id: in the docs.\n", true,
       "four\n\nSee Change-Id: in the docs.", ""},
      {"not in ids", "five\n\nBody.\n", false, "five\n\nBody.", ""},
  };
  std::map<std::string, std::string> ids;
  std::vector<std::string> old;
  for (size_t i = 0; i < cases.size(); ++i) {
    // Each commit adds a file of its own, f0 to f4, so the trees differ and a commit rebuilt on
    // the wrong tree would show.
    old.push_back(repo.commit(cases[i].message, {{"f" + std::to_string(i), std::to_string(i)}}));
    if (cases[i].keyed) ids[old.back()] = fmt::format("chg_{:012}", i + 1);
  }
  // Another author with other dates, which the rebuilt commit must carry over.
  repo.git({"commit", "-q", "--amend", "--no-edit", "--cleanup=verbatim",
            "--author=Bea Other <bea@example.org>", "--date=2021-06-07T08:09:10+02:00"});
  // The amend gave the last commit a new id, so the old one must not linger in ids, and old has to
  // name the commit that the rewrite will read.
  ids.erase(old.back());
  old.back() = repo.rev();
  // A key that is only a prefix of a commit id names nothing.
  ids[old.back().substr(0, 12)] = "chg_0000000000ff";

  ASSERT_TRUE(RewriteWithChangeIDs("main", ids).has_value());

  std::vector<std::string> now = repo.log("main..feature", "%H");
  ASSERT_EQ(now.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Commits without a trailer get new ids too, because the first commit changes and each later
    // one records its parent's id.
    EXPECT_NE(now[i], old[i]);
    EXPECT_EQ(repo.message(now[i]), cases[i].want);
    EXPECT_EQ(identity(now[i]), identity(old[i]));
    EXPECT_EQ(trailersOf(repo.message(now[i])), cases[i].wantTrailers);
  }
  EXPECT_EQ(identity(now.back()), identity(old.back()));
  // Equality alone would also hold if the amend had not taken effect, so the expected author and
  // date are spelled out.
  EXPECT_THAT(identity(now.back()),
              testing::HasSubstr("|Bea Other|bea@example.org|2021-06-07T08:09:10+02:00|"));
  EXPECT_EQ(repo.branch(), "feature");
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
}

// What identifies a commit across the rewrite: a commit that got no trailer
// reads the same after it, though its id changed with its parent's.
TEST_F(RewriteTest, CommitContentIsTheSameAfterARewriteThatGaveNoTrailer) {
  const std::string one = repo.commit("one\n", {{"f", "1"}});
  // A braced list is evaluated left to right, so "two" is committed before "three". The extra line
  // feeds after "Why." are dropped when the message is read for rebuilding, and the content must
  // still compare equal.
  const std::vector<std::string> old = {one, repo.commit("two\n\nWhy.\n\n\n", {{"g", "2"}}),
                                        repo.commit("three\n", {{"g", "3"}})};
  std::vector<std::string> before;
  for (const auto& sha : old) before.push_back(CommitContent(sha).value());

  ASSERT_TRUE(RewriteWithChangeIDs("main", {{one, "chg_000000000001"}}).has_value());

  std::vector<std::string> now = repo.log("main..feature", "%H");
  ASSERT_EQ(now.size(), 3u);
  // The first commit did gain a trailer, so its content has to differ; the loop below starts at 1
  // for that reason.
  EXPECT_NE(CommitContent(now[0]).value(), before[0]);
  for (size_t i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(now[i], old[i]);
    EXPECT_EQ(CommitContent(now[i]).value(), before[i]);
  }
  // Guards against a CommitContent that gives the same answer for different commits, which would
  // satisfy the loop.
  EXPECT_NE(before[1], before[2]);
  EXPECT_FALSE(CommitContent("0000000000000000000000000000000000000000").has_value());
}

// Splitting the identity on a control byte such as 0x1f would yield too many fields and make
// readCommit fail; NUL cannot occur in a name.
TEST_F(RewriteTest, KeepsAnAuthorWhoseNameHoldsControlBytes) {
  repo.commit("one\n", {{"f", "1"}});
  repo.git(
      {"commit", "-q", "--amend", "--no-edit", "--author=Bea \x1f\x1e Other <bea@example.org>"});
  const std::string old = repo.rev();

  ASSERT_TRUE(RewriteWithChangeIDs("main", {{old, "chg_000000000001"}}).has_value());

  EXPECT_NE(repo.rev(), old);
  EXPECT_EQ(identity(repo.rev()), identity(old));
  // Shows that git stored the control bytes in the first place, so the comparison above covers
  // them.
  EXPECT_THAT(identity(old), testing::HasSubstr("|Bea \x1f\x1e Other|bea@example.org|"));
}

TEST_F(RewriteTest, AnEmptyMappingRunsNoGitAtAll) {
  TempDir outside;
  // Stops git from looking for a repository above the temporary directory. A git command that
  // needs one would fail here, so success shows that the empty map returned first.
  ScopedEnv ceiling("GIT_CEILING_DIRECTORIES",
                    std::filesystem::path(outside.path()).parent_path().string());
  ScopedChdir there(outside.path());
  EXPECT_TRUE(RewriteWithChangeIDs("main", {}).has_value());
}

TEST_F(RewriteTest, RefusesBeforeAnythingMoves) {
  std::string tip = repo.commit("one\n", {{"a", "1"}});
  struct Case {
    std::string name;
    bool detach;
    std::string base, want;
  };
  std::vector<Case> cases{
      {"detached HEAD", true, "main",
       "you are on a detached HEAD, so qh cannot rewrite commit messages"},
      {"a base git would take for an option", false, "--output=stolen",
       "refusing revision name \"--output=stolen\": it would be read as an option"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets its own HEAD state, as the first one leaves it detached for the second.
    repo.git({"checkout", "-q", c.detach ? "--detach" : "feature"});
    // The map must not be empty, or the call would return success before reaching either check.
    auto got = RewriteWithChangeIDs(c.base, {{tip, "chg_000000000001"}});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.want);
    EXPECT_EQ(repo.rev("feature"), tip);
    EXPECT_EQ(repo.message(tip), "one\n");
    // Git commands that accept --output=stolen would write a file of that name.
    EXPECT_FALSE(std::filesystem::exists(repo / "stolen"));
  }
}

TEST_F(RewriteTest, ACommitTreeFailureOnTheThirdOfFiveLeavesTheBranchAtTheOldHead) {
  std::vector<std::string> old;
  std::map<std::string, std::string> ids;
  for (int i = 1; i <= 5; ++i) {
    old.push_back(repo.commit(fmt::format("c{}\n", i), {{"f", std::to_string(i)}}));
    ids[old.back()] = fmt::format("chg_{:012}", i);
  }
  // A git that fails its third commit-tree and is plain git otherwise.
  TempDir bin;
  // The script adds a line to "calls" for each commit-tree and fails when the count reaches 3. The
  // real git's path is looked up before PATH changes below; otherwise the script would find and
  // run itself.
  testutil::WriteFile(bin / "git", fmt::format(R"sh(#!/bin/sh
if [ "$1" = commit-tree ]; then
  echo x >> "{0}/calls"
  if [ "$(wc -l < "{0}/calls")" -eq 3 ]; then
    echo "fatal: no space left on device" >&2
    exit 128
  fi
fi
exec {1} "$@"
)sh",
                                               bin.path(), *proc::LookPath("git")));
  std::filesystem::permissions(bin / "git", std::filesystem::perms::owner_all);
  ScopedEnv path("PATH", bin.path() + ":" + std::getenv("PATH"));

  auto got = RewriteWithChangeIDs("main", ids);

  ASSERT_FALSE(got.has_value());
  // Commits are rebuilt oldest first, so the third call is for old[2], named by the first eight
  // characters of its id.
  EXPECT_EQ(got.error().message, fmt::format("could not rewrite {}: fatal: no space left on device",
                                             old[2].substr(0, 8)));
  // Three lines, not five: the rewrite stops at the first failure. The two commits already built
  // stay unreferenced, since the branch moves only after the loop.
  EXPECT_EQ(testutil::ReadFile(bin / "calls"), "x\nx\nx\n");
  EXPECT_EQ(repo.rev("feature"), old.back());
  EXPECT_EQ(repo.branch(), "feature");
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
}

TEST_F(RewriteTest, UncommittedWorkStaysWhereItWas) {
  repo.commit("one\n", {{"staged.txt", "1\n"}, {"unstaged.txt", "1\n"}});
  std::string old = repo.commit("two\n", {{"other.txt", "2\n"}});
  testutil::WriteFile(repo / "staged.txt", "staged change\n");
  repo.git({"add", "staged.txt"});
  testutil::WriteFile(repo / "unstaged.txt", "unstaged change\n");
  testutil::WriteFile(repo / "new.txt", "new and staged\n");
  repo.git({"add", "new.txt"});
  testutil::WriteFile(repo / "untracked.txt", "untracked\n");
  std::string status = repo.git({"status", "--porcelain"});
  std::string staged = repo.git({"diff", "--cached"});
  std::string unstaged = repo.git({"diff"});
  // The first column is the index and the second the working tree, so this confirms that staged,
  // unstaged and untracked work are all present before the rewrite.
  ASSERT_EQ(status, "A  new.txt\nM  staged.txt\n M unstaged.txt\n?? untracked.txt");

  ASSERT_TRUE(RewriteWithChangeIDs("main", {{old, "chg_000000000002"}}).has_value());

  EXPECT_NE(repo.rev("feature"), old);
  EXPECT_EQ(repo.branch(), "feature");
  EXPECT_THAT(repo.trailers("feature"), ElementsAre("chg_000000000002"));
  // The dirty tree selects update-ref, which touches neither index nor files. As the new tip has
  // the old tip's tree, status and both diffs must come out identical.
  EXPECT_EQ(repo.git({"status", "--porcelain"}), status);
  EXPECT_EQ(repo.git({"diff", "--cached"}), staged);
  EXPECT_EQ(repo.git({"diff"}), unstaged);
  EXPECT_EQ(testutil::ReadFile(repo / "untracked.txt"), "untracked\n");
}

TEST_F(RewriteTest, ABaseThatMovedOnChangesNoCommitsContent) {
  std::string fork = repo.rev();
  std::string one = repo.commit("one\n", {{"README.md", "hello\nfrom feature\n"}});
  std::string two = repo.commit("two\n", {{"b.txt", "b\n"}});
  repo.git({"checkout", "-q", "main"});
  // Changes the same README.md line region as feature, so replaying the commits onto the new main
  // could not leave their patches and files as they were.
  repo.commit("main moved\n", {{"README.md", "hello, main\n"}, {"m.txt", "m\n"}});
  repo.git({"checkout", "-q", "feature"});

  ASSERT_TRUE(RewriteWithChangeIDs("main", {{one, "chg_000000000001"}, {two, "chg_000000000002"}})
                  .has_value());

  std::vector<std::string> now = repo.log("main..feature", "%H");
  ASSERT_EQ(now.size(), 2u);
  // The fork point lies outside main..feature and so keeps its id as parent; main's new tip does
  // not replace it.
  EXPECT_EQ(repo.rev(now[0] + "^"), fork);
  EXPECT_EQ(repo.rev(now[1] + "^"), now[0]);
  EXPECT_EQ(patch(now[0]), patch(one));
  EXPECT_EQ(patch(now[1]), patch(two));
  EXPECT_EQ(testutil::ReadFile(repo / "README.md"), "hello\nfrom feature\n");
  EXPECT_FALSE(std::filesystem::exists(repo / "m.txt"));
}

// The range holds one, the merge and two. The commit made on main is reachable from the base, so
// it is not rebuilt, and the new merge must join the rebuilt one with the untouched m.
TEST_F(RewriteTest, AMergeInTheRangeKeepsBothParents) {
  std::string one = repo.commit("one\n", {{"a.txt", "a\n"}});
  repo.git({"checkout", "-q", "main"});
  std::string m = repo.commit("main moved\n", {{"m.txt", "m\n"}});
  repo.git({"checkout", "-q", "feature"});
  repo.git({"merge", "-q", "--no-edit", "main"});
  std::string merge = repo.rev();
  std::string two = repo.commit("two\n", {{"b.txt", "b\n"}});

  ASSERT_TRUE(RewriteWithChangeIDs("main", {{one, "chg_000000000001"}, {two, "chg_000000000002"}})
                  .has_value());

  std::string newTwo = repo.rev("feature");
  std::string newMerge = repo.rev("feature^");
  // feature^ is the merge; a further ^1 or ^2 picks its first or second parent, so swapped parents
  // would fail here.
  std::string newOne = repo.rev("feature^^1");
  EXPECT_THAT(repo.trailers(newOne), ElementsAre("chg_000000000001"));
  EXPECT_THAT(repo.trailers(newTwo), ElementsAre("chg_000000000002"));
  EXPECT_EQ(repo.rev("feature^^2"), m);
  EXPECT_EQ(repo.rev(newOne + "^"), repo.rev(one + "^"));
  // The merge is rebuilt from its recorded tree rather than merged again, so its result cannot
  // change.
  EXPECT_EQ(repo.rev(newMerge + "^{tree}"), repo.rev(merge + "^{tree}"));
  EXPECT_EQ(identity(newMerge), identity(merge));
  EXPECT_EQ(patch(newTwo), patch(two));
  EXPECT_EQ(patch(newOne), patch(one));
}

}  // namespace
}  // namespace qh::gitutil
