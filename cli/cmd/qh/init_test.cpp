/*
 * Runs qh init against real git repositories and checks the installed script, the printed path and
 * the commits git then makes. The fixture starts each test inside a repository with one commit.
 * Tests that loop over cases reuse that repository, so a case that needs a clean start first
 * removes what the previous one left. Refusals are checked for their exact text and for leaving
 * files as they were.
 */
#include "cli/cmd/qh/init.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "cli/testutil/qh.h"
#include "common/testutil/gitrepo.h"

namespace qh {
namespace {

using testing::MatchesRegex;
using testutil::GitRepo;
using testutil::Qh;
using testutil::TempDir;

const std::string hook =
    "#!/bin/sh\n"
    "# Added by qh init. Adds a Change-Id trailer to new commits so that Quillhouse\n"
    "# can follow a commit across a rebase, which rewrites every hash in the stack.\n"
    "\n"
    "message_file=\"$1\"\n"
    "\n"
    "if grep -q '^Change-Id:' \"$message_file\"; then\n"
    "  exit 0\n"
    "fi\n"
    "\n"
    "# A random id, formatted the way the server formats one.\n"
    "id=\"chg_$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \\n' | cut -c1-12)\"\n"
    "\n"
    "printf '\\nChange-Id: %s\\n' \"$id\" >> \"$message_file\"\n";

// The whole output of a successful run; `path` is expected as seen from the working directory.
std::string installed(const std::string& path) {
  return fmt::format(
      "ok Installed {}.\nNew commits get a Change-Id trailer, so qh submit never amends "
      "anything.\n",
      path);
}

class Init : public testing::Test {
 protected:
  Init() {
    repo.commit("base\n", {{"README.md", "hello\n"}});
    qh.chdir(repo.path());
  }
  std::string hookFile() const { return repo / ".git/hooks/commit-msg"; }

  GitRepo repo;
  Qh qh;
};

TEST_F(Init, InstallsTheHookWhereGitRunsHooks) {
  // With the directory gone the run has to create it, so the 0755 check below covers the directory
  // as well as the file.
  std::filesystem::remove_all(repo / ".git/hooks");

  // runInit takes no notice of its arguments, so the extra words must change nothing.
  auto r = qh.run({"init", "--force", "extra"});

  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, installed(".git/hooks/commit-msg"));
  EXPECT_EQ(testutil::ReadFile(hookFile()), hook);
  EXPECT_EQ(testutil::FileMode(hookFile()), 0755);
  EXPECT_EQ(testutil::FileMode(repo / ".git/hooks"), 0755);
}

TEST_F(Init, FromASubdirectoryAndWithCoreHooksPath) {
  struct Case {
    // `printed` is relative to cwd while `file` is relative to the repository root: from src/deep
    // the same hook is ../../.git/hooks/commit-msg and .git/hooks/commit-msg. An empty hooksPath
    // leaves core.hooksPath unset.
    std::string name, hooksPath, cwd, printed, file;
  };
  std::vector<Case> cases{
      {"a subdirectory", "", "src/deep", "../../.git/hooks/commit-msg", ".git/hooks/commit-msg"},
      {"core.hooksPath", "shared-hooks", "", "shared-hooks/commit-msg", "shared-hooks/commit-msg"},
      {"core.hooksPath from a subdirectory", "shared-hooks", "src", "../shared-hooks/commit-msg",
       "shared-hooks/commit-msg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(repo / ".git/hooks");
    std::filesystem::remove_all(repo / "shared-hooks");
    // Unsetting a key that is absent makes git config fail, as in the first case, so this goes
    // through tryGit.
    repo.tryGit({"config", "--unset-all", "core.hooksPath"});
    if (!c.hooksPath.empty()) repo.git({"config", "core.hooksPath", c.hooksPath});
    std::filesystem::create_directories(repo / c.cwd);
    qh.chdir(repo / c.cwd);

    auto r = qh.run({"init"});

    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, installed(c.printed));
    EXPECT_EQ(testutil::ReadFile(repo / c.file), hook);
    if (!c.cwd.empty()) {
      // Catches a hooks path that was joined to the subdirectory instead of the root.
      EXPECT_FALSE(std::filesystem::exists(repo / (c.cwd + "/.git")));
    }
    // git itself runs it.
    repo.commit("made in " + c.name + "\n", {{"f.txt", c.name}});
    EXPECT_EQ(repo.trailers("HEAD").size(), 1u);
  }
}

TEST_F(Init, NeverReplacesAHookThatIsThere) {
  struct Case {
    std::string name, existing;
  };
  std::vector<Case> cases{{"another tool's hook", "#!/bin/sh\nexit 0\n"}, {"qh's own", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(hookFile());
    // An empty `existing` means a first run installs the hook, so the second must refuse even qh's
    // own file.
    if (c.existing.empty())
      ASSERT_EQ(qh.run({"init"}).status, 0);
    else
      testutil::WriteFile(hookFile(), c.existing);
    std::string before = testutil::ReadFile(hookFile());

    auto r = qh.run({"init"});

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(
        r.err,
        "error: .git/hooks/commit-msg already exists. Look at it, and add the trailer logic by "
        "hand if you want both.\n");
    EXPECT_EQ(testutil::ReadFile(hookFile()), before);
  }
}

TEST_F(Init, OutsideARepositoryNothingIsMade) {
  TempDir outside;
  // The parent as ceiling stops git's upward search, so a repository that happens to enclose the
  // temporary directory is not found.
  qh.setEnv("GIT_CEILING_DIRECTORIES",
            std::filesystem::path(outside.path()).parent_path().string());
  qh.chdir(outside.path());

  auto r = qh.run({"init"});

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: this is not a git repository\n");
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

TEST_F(Init, TheHookGivesRealCommitsATrailerUnlessOneIsThere) {
  ASSERT_EQ(qh.run({"init"}).status, 0);
  struct Case {
    std::string name, message, want;  // want: a regular expression, or the message itself
  };
  const std::string id = "Change-Id: chg_[0-9a-f]{12}\n";
  // The hook writes a line feed before the trailer: a message ending in one gets a blank line,
  // while "Fix it" without one gets the trailer on the very next line. An empty want means the
  // message must come back unchanged.
  std::vector<Case> cases{
      {"subject only", "Fix the parser\n", "Fix the parser\n\n" + id},
      {"subject and body", "Fix it\n\nBecause.\n", "Fix it\n\nBecause.\n\n" + id},
      {"no final line feed", "Fix it", "Fix it\n" + id},
      {"Change-Id: inside a line", "Fix it\n\nSee Change-Id: later.\n",
       "Fix it\n\nSee Change-Id: later.\n\n" + id},
      {"a line starting Change-Id:", "Fix it\n\nChange-Id: mine  \n", ""},
      {"Change-Id: as the subject", "Change-Id: x\n", ""},
  };
  // Holds the ids of the four cases that gain one; a repeated id would leave fewer than four.
  std::set<std::string> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sha = repo.commit(c.message, {{"f.txt", c.name}});
    std::string message = repo.message(sha);
    if (c.want.empty()) {
      EXPECT_EQ(message, c.message);
    } else {
      EXPECT_TRUE(std::regex_match(message, std::regex(c.want))) << message;
      std::smatch got;
      ASSERT_TRUE(std::regex_search(message, got, std::regex("chg_[0-9a-f]{12}")));
      seen.insert(got.str());
    }
  }
  EXPECT_EQ(seen.size(), 4u);  // every commit got an id of its own
}

}  // namespace
}  // namespace qh
