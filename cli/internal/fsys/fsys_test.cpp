/*
 * Checks file reads, the existence test and writes below an open directory against real files in
 * temporary directories. Failures are compared by their full message, so a change of wording, or
 * of the system call that fails, breaks a test. The write test uses a second directory, outside,
 * as the target of links and expects it to stay empty.
 */
#include "cli/internal/fsys/fsys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "cli/testutil/testutil.h"

namespace qh::fsys {
namespace {

namespace fs = std::filesystem;
using testutil::FileMode;
using testutil::ReadFile;
using testutil::TempDir;

TEST(ReadFile, TellsAMissingFileFromOtherFailures) {
  TempDir dir;
  testutil::WriteFile(dir / "f", "data");
  // Qualified, since the bare name here means testutil's reader.
  auto r = fsys::ReadFile(dir / "f");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value_or("(none)"), "data");
  // The second path runs through a regular file, which fails with ENOTDIR and not ENOENT.
  for (std::string missing : {dir / "nope", dir / "f/below"}) {
    r = fsys::ReadFile(missing);
    ASSERT_TRUE(r) << missing;
    EXPECT_FALSE(r->has_value()) << missing;
  }
  // Opening a directory for reading works; it is the read that fails.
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
  // The s suffix keeps the NUL bytes; as a C string the first path would end at .git.
  for (std::string path : {".git\0/config"s, "..\0/f"s, "d\x01"s}) {
    s = WriteBeneath(fd, path, "data");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "could not write " + path + ": it holds a control character");
  }
  EXPECT_TRUE(fs::is_empty(top / ".git"));
  EXPECT_TRUE(fs::is_empty(outside.path()));
  fs::remove(top / ".git");

  // a/b is made on the way even though the path leaves it again.
  ASSERT_TRUE(WriteBeneath(fd, "a/./b/../c/x.txt", "data\n"));
  EXPECT_EQ(ReadFile(top / "a/c/x.txt"), "data\n");
  EXPECT_EQ(FileMode(top / "a/b"), 0755);
  EXPECT_EQ(FileMode(top / "a/c/x.txt"), 0644);
}

}  // namespace
}  // namespace qh::fsys
