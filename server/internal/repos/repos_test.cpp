/*
 * Builds real git repositories in temporary directories and asks FileAt for files in them. Each
 * test lays out its repositories first, then makes a Repos over their parent directory and, in all
 * but the last, runs a table of names against the wanted content. Absent content is a successful
 * result holding nothing, so the tables check for success before they compare, and only a
 * directory that cannot be opened as a repository is expected to give an error.
 */
#include "server/internal/repos/repos.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/testutil/gitrepo.h"

namespace qhd::repos {
namespace {

using qh::testutil::GitRepo;
using qh::testutil::TempDir;

TEST(Repos, ReadsFilesOfABranchInBareAndWorkingRepositories) {
  GitRepo source;
  source.commit("first", {{"README.md", "hello\n"}, {"src/a.txt", "a\nb\n"}});
  // The branch is made between the two commits, so "old" keeps "a\nb\n" while main moves on to
  // "a\nB\n". A lookup that ignored the branch would fail one of the two cases.
  source.git({"branch", "old"});
  source.commit("second", {{"src/a.txt", "a\nB\n"}});
  TempDir dir;
  // The two layouts FileAt knows: alice/demo is found only after the ".git" suffix is tried, while
  // bob/site is a working tree found under its plain name.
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
  // With an empty directory FileAt returns before it touches the file system, so even a
  // well-formed name gives nothing and no error.
  auto unset = Repos("").FileAt("alice/demo", "main", "README.md");
  ASSERT_TRUE(unset);
  EXPECT_EQ(*unset, std::nullopt);
}

// Whatever lies outside the directory stays unread, however a name under it
// leads there; links that stay inside are followed.
TEST(Repos, ReadsOnlyRepositoriesThatReallyLieBeneathTheDirectory) {
  GitRepo source;
  // Every clone below shares this content, so a repository that is wrongly read shows up as
  // "secret\n" where the table wants nothing.
  source.commit("first", {{"README.md", "secret\n"}});
  TempDir outside, dir;
  source.git({"clone", "-q", "--bare", source.path(), outside / "demo.git"});
  source.git({"clone", "-q", source.path(), outside / "work"});
  source.git({"clone", "-q", "--bare", source.path(), dir / "alice/demo.git"});
  namespace fs = std::filesystem;
  // The parents must exist before links or files are put in them. There is none for trudy, since
  // that owner is itself the link.
  fs::create_directories(dir / "mallory");
  fs::create_directories(dir / "bob");
  fs::create_directories(dir / "eve/gitfile");
  fs::create_symlink(outside / "demo.git", dir / "mallory/demo.git");  // the repository a link
  fs::create_symlink(outside.path(), dir / "trudy");                   // the owner a link
  fs::create_symlink(dir / "alice/demo.git", dir / "bob/demo.git");    // a link that stays inside
  // A working tree inside whose ".git" file names a repository outside.
  qh::testutil::WriteFile(dir / "eve/gitfile/.git", "gitdir: " + outside / "work/.git\n");
  // Its objects or refs a link to another repository's, or borrowed through alternates.
  source.git({"clone", "-q", "--bare", source.path(), dir / "oscar/objects.git"});
  source.git({"clone", "-q", "--bare", source.path(), dir / "oscar/refs.git"});
  source.git({"init", "-q", "--bare", dir / "oscar/alternates.git"});
  // A link cannot be created over an existing folder, so the clone's own objects, and then its
  // refs, are removed first. The rest of each repository stays inside the directory, which leaves
  // the one linked folder as the reason to refuse it.
  fs::remove_all(dir / "oscar/objects.git/objects");
  fs::create_symlink(outside / "demo.git/objects", dir / "oscar/objects.git/objects");
  fs::remove_all(dir / "oscar/refs.git/refs");
  fs::create_symlink(outside / "demo.git/refs", dir / "oscar/refs.git/refs");
  qh::testutil::WriteFile(dir / "oscar/alternates.git/objects/info/alternates",
                          outside / "demo.git/objects\n");
  // Its branch names a commit whose objects only the alternate holds.
  source.git(
      {"--git-dir", dir / "oscar/alternates.git", "update-ref", "refs/heads/main", source.rev()});
  // The same through a link to the directory itself.
  TempDir via;
  // FileAt resolves its directory to a real path before comparing, so a Repos given a link must
  // answer exactly as one given the directory. Without that, even alice/demo would seem to lie
  // elsewhere.
  fs::create_symlink(dir.path(), via / "repos");
  Repos repos(dir.path()), linked(via / "repos");

  struct Case {
    std::string repo;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"alice/demo", "secret\n"},         {"bob/demo", "secret\n"},
      {"mallory/demo", std::nullopt},     {"trudy/demo", std::nullopt},
      {"trudy/work", std::nullopt},       {"eve/gitfile", std::nullopt},
      {"oscar/objects", std::nullopt},    {"oscar/refs", std::nullopt},
      {"oscar/alternates", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repo);
    for (const Repos* r : {&repos, &linked}) {
      auto got = r->FileAt(c.repo, "main", "README.md");
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The base is a branch name: no other ref, revision expression or symbolic
// ref that leaves refs/heads gives its files.
TEST(Repos, TakesTheBaseOnlyAsABranch) {
  GitRepo source;
  source.commit("first", {{"f.txt", "base\n"}});
  // An annotated tag has an object of its own, while other-tag below is a lightweight one that
  // names the commit directly. Both kinds must be refused as a base.
  source.git({"tag", "-a", "-m", "v1", "v1"});
  source.git({"checkout", "-q", "-b", "other"});
  source.commit("second", {{"f.txt", "other\n"}});
  source.git({"tag", "other-tag"});
  TempDir dir;
  const std::string bare = dir / "alice/demo.git";
  // A mirror clone copies the refs under their own names, so main and other are both in refs/heads
  // and the tags come along.
  source.git({"clone", "-q", "--mirror", source.path(), bare});
  // Runs git inside the mirror: the source repository serves only as the runner, and -C moves the
  // command to the bare one.
  auto inBare = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", bare});
    source.git(args);
  };
  inBare({"update-ref", "refs/remotes/origin/topic", "other"});
  inBare({"update-ref", "refs/notes/x", "other"});
  // These four lie in refs/heads, so their names alone pass. FileAt follows each to its end:
  // to-tag and to-remote end outside refs/heads, alias ends at a branch, and dangling ends at
  // nothing, which counts as not found.
  inBare({"symbolic-ref", "refs/heads/to-tag", "refs/tags/other-tag"});
  inBare({"symbolic-ref", "refs/heads/to-remote", "refs/remotes/origin/topic"});
  inBare({"symbolic-ref", "refs/heads/alias", "refs/heads/other"});
  inBare({"symbolic-ref", "refs/heads/dangling", "refs/heads/gone"});
  Repos repos(dir.path());

  struct Case {
    std::string base;
    std::optional<std::string> want;
  };
  // FileAt puts "refs/heads/" before whatever is given. So "refs/tags/other-tag" becomes
  // refs/heads/refs/tags/other-tag, a valid name that does not exist, while "../tags/other-tag",
  // "main~0" and "main:f.txt" become names git does not allow. Either way the result is nothing,
  // not an error.
  const std::vector<Case> cases = {
      {"main", "base\n"},
      {"other", "other\n"},
      {"alias", "other\n"},  // a symbolic ref to another branch is that branch
      {"to-tag", std::nullopt},
      {"to-remote", std::nullopt},
      {"dangling", std::nullopt},
      {"other-tag", std::nullopt},
      {"v1", std::nullopt},
      {"refs/tags/other-tag", std::nullopt},
      {"../tags/other-tag", std::nullopt},
      {"../remotes/origin/topic", std::nullopt},
      {"origin/topic", std::nullopt},
      {"main~0", std::nullopt},
      {"other^{commit}", std::nullopt},
      {"main:f.txt", std::nullopt},
      {"HEAD", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto got = repos.FileAt("alice/demo", c.base, "f.txt");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

// The directory exists and really lies beneath the root, so it passes the path checks and fails
// only when libgit2 opens it. That is reported as an error, unlike a missing directory, because
// something is there that should have been a repository.
TEST(Repos, ADirectoryThatIsNoRepositoryIsAnError) {
  TempDir dir;
  qh::testutil::WriteFile(dir / "alice/demo/file", "x");
  auto got = Repos(dir.path()).FileAt("alice/demo", "main", "file");
  ASSERT_FALSE(got);
  // The message is built from "open " and the real path, which ends in the repository's name.
  EXPECT_NE(got.error().message.find("alice/demo"), std::string::npos) << got.error().message;
}

}  // namespace
}  // namespace qhd::repos
