#include "server/internal/repos/repos.h"

#include <gtest/gtest.h>

#include "cli/testutil/gitrepo.h"

namespace qhd::repos {
namespace {

using qh::testutil::GitRepo;
using qh::testutil::TempDir;

TEST(Repos, ReadsFilesOfABranchInBareAndWorkingRepositories) {
  GitRepo source;
  source.commit("first", {{"README.md", "hello\n"}, {"src/a.txt", "a\nb\n"}});
  source.git({"branch", "old"});
  source.commit("second", {{"src/a.txt", "a\nB\n"}});
  TempDir dir;
  source.git({"clone", "-q", "--bare", source.path(), dir / "alice/demo.git"});
  source.git({"clone", "-q", source.path(), dir / "bob/site"});
  Repos repos(dir.path());

  struct Case {
    std::string repo, branch, path;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"alice/demo", "main", "src/a.txt", "a\nB\n"},
      {"alice/demo", "old", "src/a.txt", "a\nb\n"},
      {"alice/demo", "main", "README.md", "hello\n"},
      {"bob/site", "main", "src/a.txt", "a\nB\n"},
      {"alice/demo", "main", "missing.txt", std::nullopt},
      {"alice/demo", "main", "src", std::nullopt},  // a directory
      {"alice/demo", "nobranch", "README.md", std::nullopt},
      {"alice/demo", "..", "README.md", std::nullopt},
      {"alice/other", "main", "README.md", std::nullopt},
      // Names that would reach outside the directory, or are not owner/project.
      {"../alice", "main", "README.md", std::nullopt},
      {"alice/..", "main", "README.md", std::nullopt},
      {"alice", "main", "README.md", std::nullopt},
      {"alice/demo/x", "main", "README.md", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repo + " " + c.branch + " " + c.path);
    auto got = repos.FileAt(c.repo, c.branch, c.path);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
  auto unset = Repos("").FileAt("alice/demo", "main", "README.md");
  ASSERT_TRUE(unset);
  EXPECT_EQ(*unset, std::nullopt);
}

TEST(Repos, ADirectoryThatIsNoRepositoryIsAnError) {
  TempDir dir;
  qh::testutil::WriteFile(dir / "alice/demo/file", "x");
  auto got = Repos(dir.path()).FileAt("alice/demo", "main", "file");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("alice/demo"), std::string::npos) << got.error().message;
}

}  // namespace
}  // namespace qhd::repos
