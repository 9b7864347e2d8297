/*
 * Runs small shell commands through RunProgram and compares the whole outcome: output, error text
 * and status for different ways of ending, then the environment, directory and input the program
 * saw.
 */
#include "common/testutil/testutil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testutil/gitrepo.h"

namespace qh::testutil {
namespace {

// How a run's end reaches a test: the exit status as it is, anything else as
// -1 with the reason as the last line of standard error.
TEST(RunProgram, ReportsHowTheProgramEnded) {
  TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::string cwd;
    std::string out, err;
    int status;
  };
  // An unfinished last line is completed only when a reason follows: "why" stays as it is after
  // exit 3 but becomes "why\n" ahead of the signal's line.
  std::vector<Case> cases{
      {"exit status", {"sh", "-c", "printf out; printf why >&2; exit 3"}, "", "out", "why", 3},
      {"signal",
       {"sh", "-c", "printf why >&2; kill -9 $$"},
       "",
       "",
       "why\nkilled by signal 9 (SIGKILL)\n",
       -1},
      {"no such directory",
       {"sh", "-c", "echo ran"},
       dir / "missing",
       "",
       "could not start sh in " + dir / "missing" + ": No such file or directory\n",
       -1},
      {"no such program",
       {"qh-no-such-program"},
       "",
       "",
       "could not start qh-no-such-program: No such file or directory\n",
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Output o = RunProgram(c.argv, {}, c.cwd);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.status, c.status);
  }
}

TEST(RunProgram, GivesExactlyTheEnvironmentDirectoryAndInput) {
  TempDir dir;
  ScopedEnv inherited("QH_TESTUTIL_INHERITED", "yes");
  // ${NAME-unset} prints "unset" only for a variable that is absent; cat ends because RunProgram
  // closes the input pipe after writing, and it adds no line feed after "typed".
  Output o =
      RunProgram({"sh", "-c", "echo \"${ONLY-unset} ${QH_TESTUTIL_INHERITED-unset}\"; pwd; cat"},
                 {"ONLY=this"}, dir.path(), "typed");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "this unset\n" + dir.path() + "\ntyped");
}

}  // namespace
}  // namespace qh::testutil
