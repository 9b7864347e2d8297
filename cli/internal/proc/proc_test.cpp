#include "cli/internal/proc/proc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "cli/testutil/qh.h"
#include "common/testutil/gitrepo.h"

namespace qh::proc {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;

TEST(Run, CapturesBothStreamsAndTheExitStatus) {
  struct Case {
    std::string script;
    std::string out, err;
    int exitStatus;
    std::string failure;
  };
  std::vector<Case> cases{
      {"printf 'out\\n'; printf 'err\\n' >&2", "out\n", "err\n", 0, ""},
      {"printf 'partial'; printf 'why' >&2; exit 3", "partial", "why", 3, "exit status 3"},
      {"exit 1", "", "", 1, "exit status 1"},
      {"printf 'before'; kill -9 $$", "before", "", -1, "killed by signal 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Output o = proc::Run("sh", {"-c", c.script});
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.exitStatus, c.exitStatus);
    EXPECT_EQ(o.failure, c.failure);
    EXPECT_EQ(o.ok(), c.failure.empty());
  }
}

TEST(Run, PassesArgumentsWithoutAShell) {
  Output o = proc::Run("printf", {"%s|", "a b", "$HOME", "'q'", "*", ""});
  EXPECT_EQ(o.out, "a b|$HOME|'q'|*||");
  EXPECT_TRUE(o.ok());
}

TEST(Run, ReportsAProgramThatCannotStart) {
  Output o = proc::Run("qh-no-such-program", {"x"});
  EXPECT_EQ(o.failure, "could not start qh-no-such-program: No such file or directory");
  EXPECT_EQ(o.exitStatus, -1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");

  TempDir empty;
  ScopedEnv path("PATH", empty.path());
  EXPECT_EQ(proc::Run("sh", {"-c", "true"}).failure,
            "could not start sh: No such file or directory");
}

TEST(Run, StandardInputIsTheNullDeviceUnlessGiven) {
  EXPECT_EQ(proc::Run("readlink", {"/proc/self/fd/0"}).out, "/dev/null\n");
  EXPECT_EQ(proc::Run("cat", {}, {.input = ""}).out, "");
  EXPECT_EQ(proc::Run("cat", {}, {.input = "line one\nno newline"}).out, "line one\nno newline");
}

// Each case fills a pipe many times over, so a runner that reads one stream
// to its end first, or writes all input before reading, hangs here.
TEST(Run, MovesLargeDataOnEveryStreamAtOnce) {
  const size_t size = 4 << 20;
  std::string input(size, 'i');
  for (size_t k = 0; k < size; k += 4099) input[k] = char('a' + k % 26);

  Output echo =
      proc::Run("sh", {"-c", "cat; head -c 3000000 /dev/zero | tr '\\0' e >&2"}, {.input = input});
  EXPECT_TRUE(echo.ok()) << echo.failure;
  EXPECT_TRUE(echo.out == input) << "standard output differs from the input, size "
                                 << echo.out.size();
  EXPECT_EQ(echo.err, std::string(3000000, 'e'));

  // Standard error fills first, then standard output.
  Output both = proc::Run(
      "sh",
      {"-c", "head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 3000000 /dev/zero | tr '\\0' o"});
  EXPECT_EQ(both.err, std::string(3000000, 'e'));
  EXPECT_EQ(both.out, std::string(3000000, 'o'));
}

TEST(Run, SurvivesAProgramThatLeavesItsInputUnread) {
  Output o = proc::Run("sh", {"-c", "printf done"}, {.input = std::string(8 << 20, 'x')});
  EXPECT_TRUE(o.ok()) << o.failure;
  EXPECT_EQ(o.out, "done");
}

TEST(Run, AddsEnvironmentEntriesTheLastOneWinning) {
  ScopedEnv inherited("QH_PROC_KEPT", "inherited");
  ScopedEnv replaced("QH_PROC_SET", "inherited");
  Output o = proc::Run(
      "sh",
      {"-c", "echo \"$QH_PROC_KEPT $QH_PROC_SET $QH_PROC_NEW\"; env | grep -c '^QH_PROC_SET='"},
      {.env = {"QH_PROC_SET=first", "QH_PROC_NEW=new", "QH_PROC_SET=second"}});
  EXPECT_EQ(o.out, "inherited second new\n1\n");
}

TEST(Run, GivesOnlyTheEnvironmentAskedForWhenNotInheriting) {
  ScopedEnv inherited("QH_PROC_KEPT", "inherited");
  // `env` itself prints what it was given, in order.
  Output o = proc::Run("env", {}, {.env = {"A=1", "B=2", "A=3"}, .inheritEnv = false});
  EXPECT_EQ(o.out, "B=2\nA=3\n");
  EXPECT_TRUE(o.ok()) << o.failure;
  // Nothing asked for is an empty environment, not the inherited one.
  o = proc::Run("env", {}, {.inheritEnv = false});
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.ok()) << o.failure;
}

TEST(Run, StartsInTheGivenDirectoryAndLeavesOursAlone) {
  TempDir dir;
  testutil::WriteFile(dir / "here", "found\n");
  const auto before = std::filesystem::current_path();
  Output o = proc::Run("sh", {"-c", "pwd; cat here"}, {.dir = dir.path()});
  EXPECT_EQ(o.out, dir.path() + "\nfound\n");
  EXPECT_TRUE(o.ok()) << o.failure;
  EXPECT_EQ(std::filesystem::current_path(), before);

  // A directory that cannot be entered fails the start and is named.
  o = proc::Run("sh", {"-c", "echo ran"}, {.dir = dir / "missing"});
  EXPECT_EQ(o.failure, "could not start sh in " + dir / "missing" + ": No such file or directory");
  EXPECT_EQ(o.exitStatus, -1);
  EXPECT_EQ(o.out, "");
  o = proc::Run("sh", {"-c", "echo ran"}, {.dir = dir / "here"});
  EXPECT_EQ(o.failure, "could not start sh in " + dir / "here" + ": Not a directory");
}

TEST(MergeEnvironment, KeepsOneEntryPerNameTheLastOne) {
  struct Case {
    std::string name;
    std::vector<std::string> base, extra, want;
  };
  std::vector<Case> cases{
      {"nothing added", {"A=1", "B=2"}, {}, {"A=1", "B=2"}},
      {"added after inherited", {"A=1", "B=2"}, {"C=3"}, {"A=1", "B=2", "C=3"}},
      {"added replaces inherited", {"A=1", "B=2"}, {"A=9"}, {"B=2", "A=9"}},
      {"later added wins", {"A=1"}, {"B=1", "A=2", "B=3"}, {"A=2", "B=3"}},
      {"names compared whole", {"AB=1", "A=2"}, {"A=3"}, {"AB=1", "A=3"}},
      {"empty value counts", {"A=1"}, {"A="}, {"A="}},
      {"duplicate inherited", {"A=1", "A=2"}, {}, {"A=2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MergeEnvironment(c.base, c.extra), c.want);
  }
}

// True when this process has no child left, finished or running.
bool noChildren() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

TEST(Start, RunsTheProgramDetachedWithNullStreams) {
  TempDir dir;
  std::string done = dir / "done", tmp = dir / "tmp";
  Start(
      "sh",
      {"-c",
       "sleep 0.2; links=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); echo \"$links\" >" +
           tmp + "; echo visible; echo visible >&2; mv " + tmp + " " + done});
  // Start came back while the program still sleeps, and left no child to reap.
  EXPECT_FALSE(std::filesystem::exists(done));
  EXPECT_TRUE(noChildren());
  for (int i = 0; i < 500 && !std::filesystem::exists(done); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(done));
  EXPECT_EQ(testutil::ReadFile(done), "/dev/null\n/dev/null\n/dev/null\n");
}

TEST(Start, IgnoresAProgramThatCannotStart) {
  Start("qh-no-such-program", {"x"});
  EXPECT_TRUE(noChildren());
}

// The mask of blocked signals of a program that Run starts, as the kernel shows it.
// (Run directly: a shell would clear the mask itself.)
std::string childMask() { return Run("grep", {"SigBlk", "/proc/self/status"}).out; }

// In a child of the test, so the signal's effect can be watched: it stays
// pending while held, reaches the programs started meanwhile only as held,
// and ends the process once released.
TEST(HeldSignals, HoldSignalsFromUsAndOurProgramsUntilReleased) {
  const std::string none = childMask();
  ASSERT_EQ(none, "SigBlk:\t0000000000000000\n");
  pid_t pid = ::fork();
  if (pid == 0) {
    int step = 10;
    {
      HeldSignals held;
      if (held.Pending() != 0) ::_exit(step);
      ::kill(::getpid(), SIGTERM);
      ::kill(::getpid(), SIGINT);
      if (held.Pending() == 0) ::_exit(step + 1);
      // SIGHUP, SIGINT and SIGTERM are bits 0, 1 and 14.
      if (childMask() != "SigBlk:\t0000000000004003\n") ::_exit(step + 2);
      step = 20;
    }
    ::_exit(step);  // the release should have ended us
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exited with " << WEXITSTATUS(status);
  EXPECT_TRUE(WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGTERM) << WTERMSIG(status);
  EXPECT_EQ(childMask(), none);
}

TEST(HeldSignals, LeavesAnIgnoredSignalIgnored) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGINT, SIG_IGN);
    {
      HeldSignals held;
      ::kill(::getpid(), SIGINT);
      if (held.Pending() != 0) ::_exit(1);
      if (childMask() != "SigBlk:\t0000000000004001\n") ::_exit(2);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(LookPath, FindsOnlyExecutableFiles) {
  TempDir first, second;
  testutil::WriteFile(first / "plain", "");
  testutil::WriteFile(second / "plain", "");
  testutil::WriteFile(second / "tool", "");
  std::filesystem::create_directory(first / "tool");
  std::filesystem::permissions(second / "plain", std::filesystem::perms::owner_all);
  std::filesystem::permissions(second / "tool", std::filesystem::perms::owner_all);

  ScopedEnv path("PATH", first.path() + ":" + second.path());
  EXPECT_EQ(LookPath("tool"), second / "tool");    // a directory of that name is passed over
  EXPECT_EQ(LookPath("plain"), second / "plain");  // so is a file without execute permission
  EXPECT_EQ(LookPath("missing"), std::nullopt);
  EXPECT_EQ(LookPath(""), std::nullopt);
  EXPECT_EQ(LookPath(second / "tool"), second / "tool");
  EXPECT_EQ(LookPath(first / "plain"), std::nullopt);

  ScopedEnv none("PATH", "");
  EXPECT_EQ(LookPath("tool"), std::nullopt);
}

}  // namespace
}  // namespace qh::proc
