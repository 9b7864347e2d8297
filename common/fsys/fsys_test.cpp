/*
 * Runs the file helpers on real temporary directories, and FirstClash on lists of paths alone. The
 * write tests set up links and directories, then check both the exact error text and what is on
 * disk, so a refused write must also leave the link's target untouched.
 */
#include "common/fsys/fsys.h"

#include <fcntl.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/testutil/testutil.h"

namespace qh::fsys {
namespace {

namespace fs = std::filesystem;
using testutil::FileMode;
using testutil::ReadFile;
using testutil::TempDir;

TEST(ReadFile, TellsAMissingFileFromOtherFailures) {
  TempDir dir;
  testutil::WriteFile(dir / "f", "data");
  // Unqualified, ReadFile is the testutil helper named by the using declaration, so the function
  // under test needs its namespace.
  auto r = fsys::ReadFile(dir / "f");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value_or("(none)"), "data");
  // The first path fails with ENOENT, the second with ENOTDIR because f is a plain file.
  for (std::string missing : {dir / "nope", dir / "f/below"}) {
    r = fsys::ReadFile(missing);
    ASSERT_TRUE(r) << missing;
    EXPECT_FALSE(r->has_value()) << missing;
  }
  // Opening a directory for reading succeeds, so the failure comes from read and the text starts
  // with that word.
  r = fsys::ReadFile(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "read " + dir.path() + ": Is a directory");
}

TEST(Exists, CountsADanglingLink) {
  TempDir dir;
  fs::create_symlink(dir / "nowhere", dir / "ln");
  EXPECT_TRUE(Exists(dir / "ln"));
  EXPECT_TRUE(Exists(dir.path()));
  EXPECT_FALSE(Exists(dir / "nowhere"));
}

// A link slipped in after the checks still cannot redirect a write.
TEST(WriteBeneath, NeverFollowsALinkNorTakesAControlByte) {
  ::umask(022);
  TempDir top, outside;
  fs::create_directory_symlink(outside.path(), top / "d");
  fs::create_symlink(outside / "f", top / "f");
  auto dirFd = OpenDir(top.path());
  ASSERT_TRUE(dirFd);
  int fd = dirFd->get();

  // The name d is taken, so mkdirat gives EEXIST and the refusal comes from openat, though the
  // text still says mkdir.
  auto s = WriteBeneath(fd, "d/x.txt", "data");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message,
            "could not create the directory for d/x.txt: mkdir d: Not a directory");
  s = WriteBeneath(fd, "f", "data");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "could not write f: open f: Too many levels of symbolic links");
  EXPECT_TRUE(fs::is_empty(outside.path()));

  // A control byte is refused by the writer too, not only by the checks before it.
  using namespace std::string_literals;
  fs::create_directory(top / ".git");
  // The s suffix keeps the NUL and what follows it. Cut short there, the first element would name
  // the .git directory made above.
  for (std::string path : {".git\0/config"s, "..\0/f"s, "d\x01"s}) {
    s = WriteBeneath(fd, path, "data");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "could not write " + path + ": it holds a control character");
  }
  EXPECT_TRUE(fs::is_empty(top / ".git"));
  EXPECT_TRUE(fs::is_empty(outside.path()));
  fs::remove(top / ".git");

  // b is created before ".." leaves it, so it stays behind as an empty directory.
  ASSERT_TRUE(WriteBeneath(fd, "a/./b/../c/x.txt", "data\n"));
  EXPECT_EQ(ReadFile(top / "a/c/x.txt"), "data\n");
  EXPECT_EQ(FileMode(top / "a/b"), 0755);
  EXPECT_EQ(FileMode(top / "a/c/x.txt"), 0644);
}

// Paths that could not both be written, wherever they stand in the list.
TEST(FirstClash, FindsPathsThatCannotBeFilesOfOneTree) {
  struct Case {
    std::vector<std::string_view> paths;
    std::optional<Clash> want;
  };
  // Once resolved, the first list sorts as a, a b/c, a-b, a.txt, a.txt/x, b/a: the clashing two
  // become neighbours although they stand apart in the input.
  const std::vector<Case> cases = {
      {{"a", "a.txt", "a-b", "b/a", "a b/c", "a/../a.txt/x"},
       Clash{"a.txt", "a/../a.txt/x", "make \"a.txt\" both a file and a directory"}},
      {{"a/b", "a/c", "a-b/c", "a.b", "A/d"}, std::nullopt},  // directories are shared
      {{"docs/x", "a", "a-z", "a.z", "a0", "a/b/c"},
       Clash{"a", "a/b/c", "make \"a\" both a file and a directory"}},
      {{"Docs", "docs/readme"},
       Clash{"Docs", "docs/readme", "make \"Docs\" both a file and a directory"}},
      {{"src/Main.c", "x", "SRC/main.c"},
       Clash{"src/Main.c", "SRC/main.c", "differ only in letter case"}},
      {{"x/./y", "x//y"}, Clash{"x/./y", "x//y", "name the same file"}},
      {{"é.txt", "É.txt"}, std::nullopt},  // only ASCII letters are folded
      {{}, std::nullopt},
      {{"one"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.paths, " ")));
    auto got = FirstClash(c.paths);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->first, c.want->first);
    EXPECT_EQ(got->second, c.want->second);
    EXPECT_EQ(got->why, c.want->why);
  }

  // Ten thousand paths, the two that clash first and last, with thousands
  // between them in plain byte order.
  std::vector<std::string> many{"p"};
  // Both "." and "-" come before "/" in byte order, so these 9998 names would separate "p" from
  // "p/last" if "/" did not rank first.
  for (int i = 0; i < 9998; ++i) many.push_back(fmt::format("p{}{:04}", i % 2 ? '-' : '.', i));
  many.push_back("P/last");
  // The views point into the strings of many, so they are taken after its last push_back.
  std::vector<std::string_view> views(many.begin(), many.end());
  auto got = FirstClash(views);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "p");
  EXPECT_EQ(got->second, "P/last");
  // With "P/last" gone, the other 9999 paths must pass.
  views.pop_back();
  EXPECT_FALSE(FirstClash(views));
}

}  // namespace
}  // namespace qh::fsys
