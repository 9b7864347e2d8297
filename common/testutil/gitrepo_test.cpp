/*
 * Checks the git fixtures against real git: repeatable commits, exact messages, failures turned
 * into exceptions, a clone that tracks its remote, and process state put back at scope end. Each
 * test builds its own repositories or directories, then reads the result back through git queries
 * or the file system. The last test changes the process's environment and current directory, so it
 * also checks that both are restored.
 */
#include "common/testutil/gitrepo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace qh::testutil {
namespace {

TEST(GitRepo, CommitsAreTheSameOnEveryRun) {
  GitRepo a, b;
  std::string first = a.commit("one\n", {{"f.txt", "x\n"}});
  // Git hashes the tree, parents, identity, dates and message into a commit's id, so equal ids
  // from two separate repositories show that none of these vary.
  EXPECT_EQ(b.commit("one\n", {{"f.txt", "x\n"}}), first);
  EXPECT_EQ(a.branch(), "main");
  EXPECT_EQ(a.log("HEAD", "%an <%ae> %aI %cn <%ce> %cI"),
            std::vector<std::string>{"Ada Tester <ada@example.com> 2024-01-02T03:04:05+00:00 "
                                     "Ada Tester <ada@example.com> 2024-01-02T03:04:05+00:00"});
  // The identity lives in the repository, for runs that see no other config.
  EXPECT_EQ(a.git({"config", "--local", "user.name"}), kGitName);
  EXPECT_EQ(a.git({"config", "--local", "user.email"}), kGitEmail);
  EXPECT_EQ(a.git({"config", "--local", "commit.gpgsign"}), "false");
}

TEST(GitRepo, CommitWritesDeletesAndKeepsTheMessageVerbatim) {
  GitRepo repo;
  repo.commit("base", {{"a.txt", "a\n"}, {"dir/b.txt", "b\n"}});
  std::string change = repo.commit("Subject\n\nBody\n\nChange-Id: chg_000000000001\n\n\n",
                                   {{"a.txt", "A\n"}}, {"dir/b.txt"});
  std::string empty = repo.commit("");

  // The empty format drops the commit header and leaves the name-status lines; git() has already
  // removed the last line feed.
  EXPECT_EQ(repo.git({"show", "--name-status", "--format=", change}), "M\ta.txt\nD\tdir/b.txt");
  EXPECT_EQ(repo.message(change), "Subject\n\nBody\n\nChange-Id: chg_000000000001\n\n\n");
  EXPECT_EQ(repo.trailers(change), std::vector<std::string>{"chg_000000000001"});
  EXPECT_EQ(repo.message(empty), "");
  EXPECT_EQ(repo.rev(), empty);
  EXPECT_EQ(repo.rev("HEAD~1"), change);
  // The range leaves out its start, HEAD~2 ("base"), and the commit without a message still counts
  // as an entry, an empty one.
  EXPECT_EQ(repo.log("HEAD~2..HEAD"), (std::vector<std::string>{"Subject", ""}));
  EXPECT_EQ(ReadFile(repo / "a.txt"), "A\n");
  EXPECT_FALSE(std::filesystem::exists(repo / "dir/b.txt"));
}

TEST(GitRepo, FailuresThrowWithGitsText) {
  GitRepo repo;
  try {
    repo.git({"rev-parse", "--verify", "nosuch"});
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "git rev-parse --verify nosuch failed (128): fatal: Needed a single revision\n");
  }
  EXPECT_EQ(repo.tryGit({"rev-parse", "--verify", "nosuch"}).status, 128);
}

TEST(RemoteAndClone, CloneTracksThePushedMain) {
  RemoteAndClone pair;
  EXPECT_EQ(pair.clone.branch(), "main");
  EXPECT_EQ(pair.remote.git({"rev-parse", "main"}), pair.clone.rev());
  EXPECT_EQ(pair.clone.git({"rev-parse", "--abbrev-ref", "main@{upstream}"}), "origin/main");
  EXPECT_EQ(pair.clone.git({"remote", "get-url", "origin"}), pair.remote.path());
  EXPECT_EQ(pair.clone.log("HEAD"), std::vector<std::string>{"initial"});
}

TEST(Scoped, RestoresDirectoryAndEnvironment) {
  std::string before = std::filesystem::current_path().string();
  ::setenv("QH_SCOPED_SET", "old", 1);
  ::unsetenv("QH_SCOPED_UNSET");
  {
    // Declared first so that it is destroyed last: the process leaves the directory before it is
    // removed.
    TempDir dir;
    ScopedChdir in(dir.path());
    ScopedEnv set("QH_SCOPED_SET", std::nullopt);
    ScopedEnv unset("QH_SCOPED_UNSET", "new");
    // TempDir stores its canonical path, so this holds even when the temporary root is reached
    // through a symbolic link.
    EXPECT_EQ(std::filesystem::current_path().string(), dir.path());
    EXPECT_EQ(std::getenv("QH_SCOPED_SET"), nullptr);
    EXPECT_STREQ(std::getenv("QH_SCOPED_UNSET"), "new");
  }
  EXPECT_EQ(std::filesystem::current_path().string(), before);
  EXPECT_STREQ(std::getenv("QH_SCOPED_SET"), "old");
  EXPECT_EQ(std::getenv("QH_SCOPED_UNSET"), nullptr);
  ::unsetenv("QH_SCOPED_SET");
}

}  // namespace
}  // namespace qh::testutil
