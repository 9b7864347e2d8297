/*
 * Tests the git wrappers at two levels: the pure text functions run over tables of input and
 * expected result, and the rest run real git in a throwaway repository. GitTest supplies that
 * repository as repo, with the current directory inside it, which the functions rely on as they
 * take no repository path. Error messages are mostly compared in full, so a git that words them
 * differently fails these tests. For what real git does not do, StandInGit puts a script ahead of
 * it on PATH.
 */
#include "cli/internal/gitutil/git.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/internal/gitutil/run.h"
#include "cli/testutil/qh.h"
#include "common/testutil/gitrepo.h"

namespace qh::gitutil {

// Printed by gtest in failure messages.
void PrintTo(const Commit& c, std::ostream* os) {
  *os << "{" << c.SHA << ", " << testing::PrintToString(c.Subject) << ", "
      << testing::PrintToString(c.Body) << ", " << testing::PrintToString(c.ChangeID) << "}";
}
// Outside the unnamed namespace, like PrintTo, because gtest and std::vector find the two by
// argument-dependent lookup in the namespace of Commit.
bool operator==(const Commit& a, const Commit& b) {
  return a.SHA == b.SHA && a.Subject == b.Subject && a.Body == b.Body && a.ChangeID == b.ChangeID;
}

namespace {

using namespace std::string_literals;
using ::testing::HasSubstr;
using testutil::GitRepo;
using testutil::ScopedChdir;
using testutil::ScopedEnv;
using testutil::TempDir;

TEST(ExtractChangeID, TakesOutEveryChangeIdLineTheLastOneWinning) {
  struct Case {
    std::string name, body, id, rest;
  };
  // In the case with the indented line, two of five lines are taken out and the blank line between
  // them stays, which leaves Text, an empty line and More.
  std::vector<Case> cases{
      {"empty", "", "", ""},
      {"no trailer", "Some text\n", "", "Some text"},
      {"trailer after a blank line", "Why it changed.\n\nChange-Id: chg_0123456789ab\n",
       "chg_0123456789ab", "Why it changed."},
      {"a later indented line wins", "Text\nChange-Id: a\n\n   Change-Id: b   \nMore", "b",
       "Text\n\nMore"},
      {"a later empty value empties the id", "Text\nChange-Id: a\nChange-Id:   ", "", "Text"},
      {"no space after the colon", "Change-Id:chg_x", "chg_x", ""},
      {"kept lines stay untrimmed inside", "  lead\n  mid  \t\nChange-Id: z\n\ttail  ", "z",
       "lead\n  mid  \t\n\ttail"},
      {"other case is not a trailer", "change-id: low\nCHANGE-ID: up", "",
       "change-id: low\nCHANGE-ID: up"},
      {"in the middle of a line is not a trailer", "See Change-Id: x here", "",
       "See Change-Id: x here"},
      {"carriage returns are white space", "Body\r\nChange-Id: chg_1\r\n", "chg_1", "Body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Extracted got = extractChangeID(c.body);
    EXPECT_EQ(got.changeID, c.id);
    EXPECT_EQ(got.body, c.rest);
  }
}

TEST(ParseLog, ReadsNulEndedFields) {
  // One id of each accepted length, 40 and 64 digits.
  const std::string a(40, 'a'), b(64, 'b');
  struct Case {
    std::string name, out;
    std::vector<Commit> want;
  };
  std::vector<Case> cases{
      {"empty", "", {}},
      {"two records as git prints them",
       a + "\0One\0Body\n\nChange-Id: c1\n\0"s + b + "\0Two\0\0"s,
       {{a, "One", "Body", "c1"}, {b, "Two", "", ""}}},
      {"separators other than NUL are text",
       a + "\0sub\x1fject\0x\x1e\x1fy\n\nChange-Id: c2\n\0"s,
       {{a, "sub\x1fject", "x\x1e\x1fy", "c2"}}},
      {"the subject is never searched", a + "\0Change-Id: s\0\0"s, {{a, "Change-Id: s", "", ""}}},
      {"an empty message", a + "\0\0\0"s, {{a, "", "", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseLog(c.out);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }

  // A record left out would be a commit silently left out of the stack.
  for (const std::string& out :
       {a + "\0One\0"s, a + "\0One\0body"s, a + "\0One\0\0" + b + "\0"s, "not-an-id\0One\0\0"s,
        std::string(40, 'A') + "\0One\0\0"s, " \n"s}) {
    // Among these are an id in capitals, which isCommitID refuses, and white space alone, which is
    // not the empty output that means no commits and lacks the closing NUL.
    SCOPED_TRACE(out);
    auto got = parseLog(out);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message,
                HasSubstr("git log printed output that does not read as commits"));
  }
}

TEST(RepoNameFrom, GivesOwnerAndProject) {
  // One .git is taken off and no more, hence owner/project.git in the last case. project.git has a
  // single piece and no colon, so it gives nothing, while after a colon a single piece is enough.
  std::vector<std::pair<std::string, std::string>> cases{
      {"https://example.com/owner/project.git", "owner/project"},
      {"https://example.com:8443/owner/project", "owner/project"},
      {"ssh://git@example.com:2222/owner/project.git", "owner/project"},
      {"git@example.com:owner/project.git", "owner/project"},
      {"example.com:group/owner/project", "owner/project"},
      {"git@example.com:project.git", "project"},
      {"/srv/git/owner/project", "owner/project"},
      {"../owner/project.git", "owner/project"},
      {"project.git", ""},
      {"", ""},
      {"https://example.com/owner/project.git.git", "owner/project.git"},
  };
  for (const auto& [address, want] : cases) {
    SCOPED_TRACE(address);
    EXPECT_EQ(repoNameFrom(address), want);
  }
}

TEST(UnquotePath, UndoesGitsQuoting) {
  // Each backslash of git's output is doubled in these literals. The accented name reaches
  // unquotePath as the escapes \303\251 and comes back as the bytes C3 A9.
  std::vector<std::pair<std::string, std::string>> cases{
      {"plain/file.txt", "plain/file.txt"},
      {"\"caf\\303\\251.txt\"", "caf\xc3\xa9.txt"},
      {"\"tab\\there\\nnl\"", "tab\there\nnl"},
      {"\"q\\\"uote\\\\back\"", "q\"uote\\back"},
      {"\"\\a\\b\\f\\v\\r\"", "\a\b\f\v\r"},
      // Not git's quoting: left as they stand.
      {"\"", "\""},
      {"\"bad\\q\"", "\"bad\\q\""},
      {"\"\\400\"", "\"\\400\""},
      {"\"\\30\"", "\"\\30\""},
      {"\"a\"b\"", "\"a\"b\""},
      {"\"end\\\"", "\"end\\\""},
  };
  // The refused cases come back with their quotes still on. \400 is too big for a byte, \30 lacks
  // a digit, and in the last one the closing quote follows a backslash, so the inner text ends in
  // the middle of an escape.
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(unquotePath(line), want);
  }
}

// The base must leave the current directory inside repo, since the functions under test act on
// wherever the process stands.
class GitTest : public testing::Test, protected testutil::InRepo {};

TEST_F(GitTest, AvailableInsideARepository) { EXPECT_TRUE(Available()); }

TEST_F(GitTest, AvailableFailsOutsideARepository) {
  TempDir outside;
  // Stops git's upward search here, so that a repository somewhere above the temporary directory
  // is not found instead.
  ScopedEnv ceiling("GIT_CEILING_DIRECTORIES",
                    std::filesystem::path(outside.path()).parent_path().string());
  // Declared last, so it is undone first and the process has left the directory before outside
  // goes.
  ScopedChdir there(outside.path());
  auto ok = Available();
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message, "this is not a git repository");
}

TEST_F(GitTest, WithoutGitOnThePath) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path());
  auto ok = Available();
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message, "git is not on your PATH, and qh needs it");
  auto out = run({"status", "--porcelain"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message,
            "git status --porcelain: could not start git: No such file or directory");
}

TEST_F(GitTest, RunErrorTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  std::vector<Case> cases{
      // Silent exit status 1: the failure text stands in for standard error.
      {{"config", "--get", "qh.missing"}, "git config --get qh.missing: exit status 1"},
      // Standard error trimmed; what went to standard output is dropped.
      {{"rev-parse", "--verify", "HEAD", "nosuch"},
       "git rev-parse --verify HEAD nosuch: fatal: Needed a single revision"},
  };
  // HEAD in the second case needs a commit to point to.
  repo.commit("one");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto out = run(c.args);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, c.message);
    EXPECT_EQ(out.error().cause, nullptr);
  }
}

// FileAt shows what run does to output, as it returns the content without further trimming.
TEST_F(GitTest, OutputLosesOnlyTrailingLineFeeds) {
  std::vector<std::pair<std::string, std::string>> cases{
      {"line\n\n\n", "line"},
      {"line\r\n", "line\r"},
      {"\n\n  lead\n \t", "\n\n  lead\n \t"},
      {"a\n\nb\n", "a\n\nb"},
      {"", ""},
  };
  // fmt rather than "f" + to_string: GCC 12 at -O3 reports a false -Wrestrict there.
  auto name = [](size_t i) { return fmt::format("f{}", i); };
  std::map<std::string, std::string> files;
  // All contents go into one commit: f0 holds the first case, f1 the next and so on.
  for (size_t i = 0; i < cases.size(); ++i) files[name(i)] = cases[i].first;
  std::string sha = repo.commit("files", files);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(testing::PrintToString(cases[i].first));
    // Content ending in a carriage return and a line feed loses the line feed alone, and content
    // ending in a tab loses nothing even though it has line feeds before it.
    auto content = FileAt(sha, name(i));
    ASSERT_TRUE(content);
    EXPECT_EQ(*content, cases[i].second);
  }
}

TEST_F(GitTest, CommitsListsTheRangeOldestFirst) {
  repo.commit("base\n", {{"a.txt", "a\n"}});
  // The feature branch leaves main here, so main..HEAD holds just the four commits made below.
  repo.git({"checkout", "-q", "-b", "feature"});
  // Two trailer lines, the second indented and followed by spaces: the second gives the id and
  // both leave the body.
  std::string first = repo.commit(
      "Add parser\n\nWhy it matters.\n\nChange-Id: chg_aaaaaaaaaaaa\n  Change-Id: chg_bbbbbbbbbbbb "
      " \n");
  std::string second = repo.commit("No body\n");
  // A trailer in the subject does not count, because extractChangeID is given the body only.
  std::string third = repo.commit("Change-Id: in the subject\n\n  Indented body\n\n");
  // Control bytes that other log formats use as separators are only text here.
  std::string fourth =
      repo.commit("Odd \x1f subject\n\nA \x1e in the body\n\nChange-Id: chg_cccccccccccc\n");

  auto commits = Commits("main");
  ASSERT_TRUE(commits) << commits.error().message;
  EXPECT_EQ(*commits, (std::vector<Commit>{
                          {first, "Add parser", "Why it matters.", "chg_bbbbbbbbbbbb"},
                          {second, "No body", "", ""},
                          {third, "Change-Id: in the subject", "Indented body", ""},
                          {fourth, "Odd \x1f subject", "A \x1e in the body", "chg_cccccccccccc"}}));
  EXPECT_EQ(first.size(), 40u);

  // HEAD..HEAD is an empty range: git prints nothing, which is a success with no commits.
  auto none = Commits("HEAD");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(GitTest, CommitsOfAnUnknownBase) {
  repo.commit("one");
  // The message repeats the whole command. The format shows up with %x00 as text because it is
  // git, not this program, that turns it into NUL bytes.
  auto commits = Commits("nosuch");
  ASSERT_FALSE(commits);
  EXPECT_EQ(commits.error().message,
            "git log -z --reverse --format=%H%x00%s%x00%b nosuch..HEAD: fatal: ambiguous argument "
            "'nosuch..HEAD': "
            "unknown revision or path not in the working tree.\n"
            "Use '--' to separate paths from revisions, like this:\n"
            "'git <command> [<revision>...] -- [<file>...]'");
}

TEST_F(GitTest, ChangedFilesAndFileAtRoundTripUnusualPaths) {
  // These names make git quote its list: bytes outside ASCII in the first, a tab and quotes in the
  // second.
  const std::string accented = "caf\xc3\xa9/r\xc3\xa9sum\xc3\xa9.txt";
  const std::string awkward = "tab\tand \"quote\".txt";
  repo.commit("base", {{"old.txt", "old\n"}, {"keep.txt", "keep\n"}});
  std::string sha = repo.commit(
      "change", {{accented, "accented\n"}, {awkward, "awkward"}, {"keep.txt", "kept\n"}},
      {"old.txt"});

  auto files = ChangedFiles(sha);
  ASSERT_TRUE(files) << files.error().message;
  // A deleted file counts as changed. The order is git's, by the bytes of the path, so awkward,
  // which starts with the letters tab, comes last.
  EXPECT_EQ(*files, (std::vector<std::string>{accented, "keep.txt", "old.txt", awkward}));

  struct Case {
    std::string path;
    std::optional<std::string> content;
  };
  std::vector<Case> cases{
      {accented, "accented"},      {awkward, "awkward"},
      {"keep.txt", "kept"},        {"old.txt", std::nullopt},  // deleted by the commit
      {"never.txt", std::nullopt},                             // never there
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto content = FileAt(sha, c.path);
    ASSERT_TRUE(content) << content.error().message;
    // A missing file is a success holding nullopt, so the outer result and the content are checked
    // apart.
    EXPECT_EQ(*content, c.content);
  }
}

TEST_F(GitTest, FileAtOfAFileOnlyOnDisk) {
  std::string sha = repo.commit("one", {{"a.txt", "a"}});
  // With the file in the working tree git words its refusal differently (exists on disk), and
  // FileAt must know both wordings.
  testutil::WriteFile(repo / "loose.txt", "not committed");
  auto content = FileAt(sha, "loose.txt");
  ASSERT_TRUE(content) << content.error().message;
  EXPECT_EQ(*content, std::nullopt);
}

TEST_F(GitTest, FailuresOfChangedFilesAndFileAt) {
  repo.commit("one", {{"a.txt", "a"}});
  auto files = ChangedFiles("nosuch");
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().message,
            "git diff-tree --no-commit-id --name-only -r nosuch: fatal: ambiguous argument "
            "'nosuch': unknown revision or "
            "path not in the working tree.\n"
            "Use '--' to separate paths from revisions, like this:\n"
            "'git <command> [<revision>...] -- [<file>...]'");
  // Git complains of the commit and not of the path, so this stays an error instead of reading as
  // no file.
  auto content = FileAt("nosuch", "a.txt");
  ASSERT_FALSE(content);
  EXPECT_EQ(content.error().message, "git show nosuch:a.txt: fatal: invalid object name 'nosuch'.");
}

TEST_F(GitTest, IsCleanSeesAnyChange) {
  repo.commit("one", {{"a.txt", "a\n"}});
  auto clean = IsClean();
  ASSERT_TRUE(clean);
  EXPECT_TRUE(*clean);

  struct Case {
    std::string name;
    std::function<void()> dirty;
  };
  std::vector<Case> cases{
      {"untracked file", [&] { testutil::WriteFile(repo / "new.txt", "n"); }},
      {"modified file", [&] { testutil::WriteFile(repo / "a.txt", "b\n"); }},
      {"staged file",
       [&] {
         testutil::WriteFile(repo / "a.txt", "c\n");
         repo.git({"add", "a.txt"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.dirty();
    auto got = IsClean();
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
    // reset brings back tracked files and the index but leaves untracked ones, which clean then
    // removes, so the next case starts clean.
    repo.git({"reset", "-q", "--hard"});
    repo.git({"clean", "-q", "-f"});
  }
}

TEST_F(GitTest, IsCleanOutsideARepository) {
  TempDir outside;
  ScopedEnv ceiling("GIT_CEILING_DIRECTORIES",
                    std::filesystem::path(outside.path()).parent_path().string());
  ScopedChdir there(outside.path());
  // Failing to ask is an error and must not read as clean or dirty.
  auto clean = IsClean();
  ASSERT_FALSE(clean);
  EXPECT_EQ(clean.error().message,
            "git status --porcelain: fatal: not a git repository (or any of the parent "
            "directories): .git");
}

TEST_F(GitTest, Branches) {
  std::string sha = repo.commit("one");
  EXPECT_EQ(CurrentBranch().value_or("?"), "main");
  EXPECT_TRUE(HasBranch("main"));
  EXPECT_TRUE(HasBranch(sha));  // any revision counts
  EXPECT_FALSE(HasBranch("topic"));

  ASSERT_TRUE(CreateBranch("topic"));
  EXPECT_EQ(CurrentBranch().value_or("?"), "topic");
  EXPECT_TRUE(HasBranch("topic"));
  EXPECT_EQ(repo.rev("topic"), sha);

  // checkout -b refuses a name in use, so the current branch stays as it was.
  auto again = CreateBranch("topic");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message,
            "git checkout -b topic: fatal: a branch named 'topic' already exists");

  repo.git({"checkout", "-q", "--detach"});
  EXPECT_EQ(CurrentBranch().value_or("?"), "HEAD");
}

TEST_F(GitTest, CurrentBranchWithoutCommits) {
  auto branch = CurrentBranch();
  ASSERT_FALSE(branch);
  // rfind with position 0 tests for a prefix, leaving the rest of git's wording open.
  EXPECT_EQ(branch.error().message.rfind("git rev-parse --abbrev-ref HEAD: fatal: ", 0), 0u)
      << branch.error().message;
}

TEST_F(GitTest, FetchAndRebaseOntoTheRemote) {
  testutil::RemoteAndClone pair;
  // A second clone pushes a commit, so pair.clone is behind the remote until it fetches.
  GitRepo other{GitRepo::CloneOf{pair.remote.path()}};
  other.commit("upstream", {{"up.txt", "up\n"}});
  other.git({"push", "-q", "origin", "main"});
  // Taken before the local commit, so the log below starts after the shared history.
  std::string initial = pair.clone.rev();
  pair.clone.commit("mine", {{"mine.txt", "mine\n"}});

  ScopedChdir inClone(pair.clone.path());
  ASSERT_TRUE(Fetch());
  EXPECT_EQ(pair.clone.rev("origin/main"), other.rev());
  auto rebased = Rebase("origin/main");
  ASSERT_TRUE(rebased) << rebased.error().message;
  // mine comes after upstream, so the rebase replayed it on top of the fetched commit.
  EXPECT_EQ(pair.clone.log(initial + "..HEAD"), (std::vector<std::string>{"upstream", "mine"}));
}

TEST_F(GitTest, RebaseConflictCarriesGitsText) {
  repo.commit("base", {{"a.txt", "base\n"}});
  repo.git({"checkout", "-q", "-b", "topic"});
  // Both branches change the one line of a.txt, so replaying this commit on main must conflict.
  repo.commit("topic side", {{"a.txt", "topic\n"}});
  repo.git({"checkout", "-q", "main"});
  repo.commit("main side", {{"a.txt", "main\n"}});
  repo.git({"checkout", "-q", "topic"});

  auto rebased = Rebase("main");
  ASSERT_FALSE(rebased);
  // Only git's standard error: the CONFLICT line went to its standard output.
  std::string abbrev = repo.rev("topic").substr(0, 7);
  // The carriage return belongs to git's progress text on standard error. topic still points at
  // its old commit while the rebase is stopped, so abbrev names the commit that failed.
  EXPECT_EQ(rebased.error().message,
            "git rebase main: Rebasing (1/1)\rerror: could not apply " + abbrev +
                "... topic side\n"
                "hint: Resolve all conflicts manually, mark them as resolved with\n"
                "hint: \"git add/rm <conflicted_files>\", then run \"git rebase --continue\".\n"
                "hint: You can instead skip this commit: run \"git rebase --skip\".\n"
                "hint: To abort and get back to the state before \"git rebase\", run \"git rebase "
                "--abort\".\n"
                "Could not apply " +
                abbrev + "... topic side");
  // Rebase leaves the stopped rebase in place on failure, so the test ends it.
  repo.git({"rebase", "--abort"});
}

TEST_F(GitTest, FetchFailureCarriesGitsText) {
  repo.commit("one");
  repo.git({"remote", "add", "origin", repo.home() + "/missing"});
  auto fetched = Fetch();
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message,
            "git fetch --all --quiet: fatal: '" + repo.home() +
                "/missing' does not appear to be a git repository\n"
                "fatal: Could not read from remote repository.\n\n"
                "Please make sure you have the correct access rights\nand the repository exists.");
}

TEST_F(GitTest, RepoNameOfOrigin) {
  EXPECT_EQ(RepoName(), "");  // no origin
  repo.git({"remote", "add", "origin", "https://example.com/owner/project.git"});
  EXPECT_EQ(RepoName(), "owner/project");
  repo.git({"remote", "set-url", "origin", "git@example.com:team/tool.git"});
  EXPECT_EQ(RepoName(), "team/tool");
}

TEST(CheckRevision, RefusesNamesGitWouldReadAsOptions) {
  EXPECT_TRUE(CheckRevision("main"));
  EXPECT_TRUE(CheckRevision("origin/main~1"));
  EXPECT_TRUE(CheckRevision(""));
  auto refused = CheckRevision("--output=x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "refusing revision name \"--output=x\": it would be read as an option");
  EXPECT_EQ(CheckRevision("-\n").error().message,
            "refusing revision name \"-\\n\": it would be read as an option");
}

// Puts a shell script named git first on PATH while it lives, for what real
// git never does.
class StandInGit {
 public:
  explicit StandInGit(const std::string& script) {
    testutil::WriteFile(bin_ / "git", "#!/bin/sh\n" + script);
    // The script must be executable to be picked up from PATH.
    std::filesystem::permissions(bin_ / "git", std::filesystem::perms::owner_all);
  }
  std::string dir() const { return bin_.path(); }

 private:
  // Must stay ahead of path_, whose initial value uses bin_.path(): members are set up in this
  // order and torn down in reverse.
  TempDir bin_;
  // The old PATH follows, so the script still finds tools such as dirname.
  ScopedEnv path_{"PATH", bin_.path() + ":" + std::getenv("PATH")};
};

// Real git never prints only white space for status --porcelain.
TEST_F(GitTest, IsCleanTrimsTheStatusOutput) {
  struct Case {
    std::string printed;
    bool clean;
  };
  // White space alone must count as clean, while the leading space of a real status line, as in
  // the fourth case, must not hide the change.
  std::vector<Case> cases{
      {"", true}, {" \n\t\r\n\n", true}, {"?? new.txt\n", false}, {" M a\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.printed));
    StandInGit git("printf '" + c.printed + "'\n");
    auto clean = IsClean();
    ASSERT_TRUE(clean);
    EXPECT_EQ(*clean, c.clean);
  }
}

// A git that only notes that it ran: the refusals must not start git.
TEST_F(GitTest, OptionLikeNamesNeverReachGit) {
  // Made while git is still the real one.
  repo.commit("one");
  // Appends its arguments to a file beside the script, found through $0.
  StandInGit git("echo \"$@\" >> \"$(dirname \"$0\")/ran\"\n");
  const std::string marker = git.dir() + "/ran";

  auto commits = Commits("--output=leak");
  ASSERT_FALSE(commits);
  EXPECT_EQ(commits.error().message,
            "refusing revision name \"--output=leak\": it would be read as an option");
  auto rebased = Rebase("--exec=touch pwned");
  ASSERT_FALSE(rebased);
  EXPECT_EQ(rebased.error().message,
            "refusing revision name \"--exec=touch pwned\": it would be read as an option");
  EXPECT_FALSE(HasBranch("-q"));
  // No marker file means that none of the three calls started the script.
  EXPECT_FALSE(std::filesystem::exists(marker));

  // The stand-in does run for an ordinary name, so the check above means something.
  HasBranch("main");
  // A single line shows that this was the one call that ran.
  EXPECT_EQ(testutil::ReadFile(marker), "rev-parse --verify main\n");
}

}  // namespace
}  // namespace qh::gitutil
