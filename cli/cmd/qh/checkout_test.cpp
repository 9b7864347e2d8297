/*
 * Runs `qh checkout` against a scripted service and a git repository made for the test, then
 * compares output, exit status, files on disk and git state. The fixture puts a fresh repository
 * under qh, a test scripts a change's JSON with serve(), and the run must either write a snapshot
 * on a new branch or fail with one error line. Together the tests pin the order of the steps:
 * arguments, repository, clean tree, sign-in, the service's answer, path checks, branch, files.
 * Until the branch is made a failure leaves nothing behind; after it, what was written stays.
 */
#include "cli/cmd/qh/checkout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "cli/testutil/service_fixture.h"
#include "common/testutil/gitrepo.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using testutil::FileMode;
using testutil::GitRepo;
using testutil::Json;
using testutil::ReadFile;
using testutil::TempDir;

// Tail of the plain success message. It begins right after the file count, so a test puts "1 file"
// or "4 files" in front.
const std::string closing =
    " written. Review them, then commit if you want to keep them.\n"
    "  This is a snapshot of the head revision, not the original commits.\n";

// A repository on main with one commit, and qh standing at its top.
class Checkout : public testutil::SlashedServerTest {
 protected:
  Checkout() { useNewRepo(); }

  // Also called inside tests: a successful checkout leaves uncommitted files, and the next run in
  // that repository would be refused for them.
  void useNewRepo() {
    repo = std::make_unique<GitRepo>();
    repo->commit("initial\n",
                 {{"README.md", "hello\n"}, {"keep.txt", "untouched\n"}, {"src/a.c", "a\n"}});
    // Read after the commit, since expectUntouched() compares against it. A test that commits more
    // and then calls expectUntouched() has to set it again.
    initial = repo->rev();
    qh.chdir(repo->path());
  }

  // Scripts the change `id` with the JSON list `files`.
  void serve(const std::string& id, const std::string& files) {
    // `files` is pasted in as raw JSON, so a test can pass "null" as well as a list.
    svc.on("GET", "/api/v1/changes/" + id,
           Json(200, R"({"change":{"id":")" + id + R"(","title":"T"},"files":)" + files + "}"));
  }

  // Nothing changed: still on main at the first commit, with a clean tree.
  void expectUntouched() {
    EXPECT_EQ(repo->branch(), "main");
    EXPECT_EQ(repo->rev(), initial);
    // --ignored makes git list files that an ignore rule would otherwise hide, so a stray write
    // cannot go unnoticed.
    EXPECT_EQ(repo->git({"status", "--porcelain", "--ignored"}), "");
  }

  // Held by pointer so that useNewRepo() can swap in another repository in the middle of a test.
  std::unique_ptr<GitRepo> repo;
  std::string initial;
};

TEST_F(Checkout, WritesTheHeadRevisionOnANewBranch) {
  serve("chg_0123456789ab", R"([
    {"path":"README.md","added":3,"removed":1,"lines":[
      {"kind":"removed","text":"hello"},
      {"kind":"added","text":"hello, world"},
      {"kind":"context","text":"kept"},
      {"kind":"added","text":"no line feed at the end \u001b\t"}]},
    {"path":"src/deep/er/new.txt","lines":[{"kind":"added","text":"new"}]},
    {"path":"gone.txt","lines":[{"kind":"removed","text":"a"},{"kind":"removed","text":"b"}]},
    {"path":"./empty.txt","lines":null}])");
  auto r = qh.run({"checkout", "chg_0123456789ab"});
  EXPECT_EQ(r.err, "");
  // The count takes in every file of the change, even gone.txt and empty.txt, which end up with no
  // content.
  EXPECT_EQ(r.out, "ok Checked out chg_0123456789ab onto qh/0123456789ab.\n  4 files" + closing);
  EXPECT_EQ(r.status, 0);

  EXPECT_EQ(repo->branch(), "qh/0123456789ab");
  EXPECT_EQ(repo->rev(), initial);
  // Added and context lines are kept in order and removed ones dropped, each kept line ending in a
  // line feed: "hello" goes, the other three stay.
  EXPECT_EQ(ReadFile(*repo / "README.md"), "hello, world\nkept\nno line feed at the end \x1b\t\n");
  EXPECT_EQ(ReadFile(*repo / "src/deep/er/new.txt"), "new\n");
  // A file with only removed lines is written empty rather than left out.
  EXPECT_EQ(ReadFile(*repo / "gone.txt"), "");
  EXPECT_EQ(ReadFile(*repo / "empty.txt"), "");
  EXPECT_EQ(ReadFile(*repo / "keep.txt"), "untouched\n");
  // src was there before, so only the two levels that checkout had to create are checked.
  for (std::string dir : {"src/deep", "src/deep/er"}) EXPECT_EQ(FileMode(*repo / dir), 0755) << dir;
  for (std::string file : {"src/deep/er/new.txt", "gone.txt", "empty.txt"})
    EXPECT_EQ(FileMode(*repo / file), 0644) << file;
  // Nothing is staged or committed.
  EXPECT_EQ(repo->git({"status", "--porcelain"}),
            " M README.md\n?? empty.txt\n?? gone.txt\n?? src/deep/");
  // One request is enough, because the change's answer already carries the lines of its files.
  EXPECT_EQ(targets(), std::vector<std::string>{"GET /api/v1/changes/chg_0123456789ab"});
}

// A file that was not UTF-8 when pushed arrives with U+FFFD in place of its
// bytes; what is written is named, so nobody takes it for the original.
TEST_F(Checkout, NamesEachFileWrittenWithReplacementCharacters) {
  // fixed.txt has U+FFFD only in a removed line, which is never written, so it gets no warning.
  // icon.bmp has two of them and still gets one.
  serve("chg_0123456789ab", R"([
    {"path":"logo.png","lines":[{"kind":"added","text":"\ufffdPNG"}]},
    {"path":"fixed.txt","lines":[{"kind":"removed","text":"caf\ufffd"},{"kind":"added","text":"caf\u00e9"}]},
    {"path":"img/icon.bmp","lines":[{"kind":"added","text":"BM\ufffd\ufffd"}]}])");

  auto r = qh.run({"checkout", "chg_0123456789ab"});

  EXPECT_EQ(r.err,
            "warning: logo.png has replacement characters (U+FFFD) and may differ from the "
            "author's file.\n"
            "warning: img/icon.bmp has replacement characters (U+FFFD) and may differ from the "
            "author's file.\n");
  EXPECT_EQ(r.status, 0);
  // EF BF BD is U+FFFD in UTF-8: the character is written as it arrived.
  EXPECT_EQ(ReadFile(*repo / "logo.png"), "\xef\xbf\xbdPNG\n");
  EXPECT_EQ(ReadFile(*repo / "fixed.txt"), "caf\xc3\xa9\n");
}

// Without --branch the name is "qh/" plus the identifier less one leading "chg_", matched by case:
// chg_chg_1 gives qh/chg_1, Chg_1 stays whole. The last --branch wins, one with no value after it
// is ignored, and so is an extra argument.
TEST_F(Checkout, BranchNames) {
  struct Case {
    // The first argument must be the change identifier, as the loop scripts the service and builds
    // the expected message from it.
    std::vector<std::string> args;
    std::string branch;
  };
  for (const auto& c : std::vector<Case>{
           {{"abc"}, "qh/abc"},
           {{"chg_chg_1"}, "qh/chg_1"},
           {{"Chg_1"}, "qh/Chg_1"},
           {{"chg_1", "--branch", "a", "--branch", "b"}, "b"},
           {{"chg_1", "extra", "--branch"}, "qh/1"},
           {{"chg_1", "--branch", "--branch", "c"}, "c"},
       }) {
    SCOPED_TRACE(c.branch);
    useNewRepo();
    serve(c.args[0], R"([{"path":"f.txt","lines":[{"kind":"added","text":"f"}]}])");
    Args args{"checkout"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = qh.run(args);
    EXPECT_EQ(r.out, "ok Checked out " + c.args[0] + " onto " + c.branch + ".\n  1 file" + closing);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(repo->branch(), c.branch);
    // Only the branch name loses the prefix; the service is asked for the identifier as typed.
    EXPECT_EQ(svc.requests().back().target, "/api/v1/changes/" + c.args[0]);
  }
}

// Codes 32, 1 and 2 are green, bold and dim. Each styled stretch is reset before its line ends, so
// no style runs on into the next line. A name given with --branch gets no "qh/" in front.
TEST_F(Checkout, ColourForm) {
  serve("c1", R"([{"path":"f.txt","lines":[]}])");
  auto r = qh.runTerminal({"checkout", "c1", "--branch", "try"});
  EXPECT_EQ(r.out,
            "\x1b[32mok\x1b[0m Checked out c1 onto \x1b[1mtry\x1b[0m.\n"
            "  \x1b[2m1 file written. Review them, then commit if you want to keep them.\x1b[0m\n"
            "  \x1b[2mThis is a snapshot of the head revision, not the original commits.\x1b[0m\n");
}

TEST_F(Checkout, RefusesBeforeAnythingChanges) {
  // An existing branch: the service was asked, nothing was written.
  repo->git({"branch", "qh/1"});
  serve("chg_1", R"([{"path":"f.txt","lines":[{"kind":"added","text":"f"}]}])");
  auto r = qh.run({"checkout", "chg_1"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: branch qh/1 already exists. Pass --branch to pick another name.\n");
  EXPECT_EQ(r.status, 1);
  expectUntouched();

  // A change without files.
  for (std::string files : {"[]", "null"}) {
    // An empty list and null must be treated alike.
    serve("c2", files);
    r = qh.run({"checkout", "c2"});
    EXPECT_EQ(r.err, "error: that change has no files at its head revision.\n");
    EXPECT_EQ(r.status, 1);
    expectUntouched();
  }

  // A dirty tree is refused before the service or the sign-in is asked.
  auto asked = svc.requests().size();
  // An untracked file is enough to count as an uncommitted change. With the token gone as well,
  // both checks would fail, so the error that appears shows which comes first.
  testutil::WriteFile(*repo / "scratch.txt", "mine\n");
  qh.unsetEnv("QUILLHOUSE_TOKEN");
  r = qh.run({"checkout", "chg_1"});
  EXPECT_EQ(r.err, "error: you have uncommitted changes. Commit or stash them first.\n");
  EXPECT_EQ(r.status, 1);
  fs::remove(*repo / "scratch.txt");
  r = qh.run({"checkout", "chg_1"});
  EXPECT_EQ(r.err, "error: you are not signed in. Run qh auth login.\n");
  // Covers both runs above: neither the dirty tree nor the missing sign-in led to a request.
  EXPECT_EQ(svc.requests().size(), asked);
  expectUntouched();
}

TEST_F(Checkout, OutsideARepository) {
  TempDir plainDir;
  qh.chdir(plainDir.path());
  // The temporary directories may lie inside another working tree.
  qh.setEnv("GIT_CEILING_DIRECTORIES", fs::path(plainDir.path()).parent_path().string());
  // The usage error comes even here, so the arguments are checked before the repository is looked
  // for.
  auto r = qh.run({"checkout"});
  EXPECT_EQ(r.err, "error: usage: qh checkout <change-id> [--branch name]\n");
  EXPECT_EQ(r.status, 1);
  r = qh.run({"checkout", "chg_1"});
  EXPECT_EQ(r.err, "error: this is not a git repository\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(targets(), std::vector<std::string>{});
}

TEST_F(Checkout, RefusedPaths) {
  TempDir outside;
  // "out" and "ln.txt" point outside the tree, and the target of "ln.txt" does not exist. "inner"
  // points to src inside the tree and is refused all the same.
  fs::create_directory_symlink(outside.path(), *repo / "out");
  fs::create_symlink(outside / "target.txt", *repo / "ln.txt");
  fs::create_directory_symlink("src", *repo / "inner");
  // The links are committed because an unclean tree would end each run before its paths are
  // checked.
  repo->git({"add", "."});
  repo->git({"commit", "-q", "-m", "links"});
  initial = repo->rev();

  struct Case {
    // `path` only labels the trace, `json` is the same path escaped for the answer, and `err` is
    // what follows "refusing to write ".
    std::string path, json, err;
  };
  // .git is matched at any depth and in any letter case. "src/../inner/y.txt" is resolved before
  // links are looked for, hence the message names "inner". The path with an escape also climbs
  // out, but the control character is reported first.
  for (const auto& c : std::vector<Case>{
           {"/tmp/x.txt", "/tmp/x.txt", "\"/tmp/x.txt\": it is an absolute path."},
           {"../x.txt", "../x.txt", "\"../x.txt\": it leads outside the working tree."},
           {"src/../../x.txt", "src/../../x.txt",
            "\"src/../../x.txt\": it leads outside the working tree."},
           {".git/hooks/post-checkout", ".git/hooks/post-checkout",
            "\".git/hooks/post-checkout\": it leads into .git."},
           {"sub/.GIT/config", "sub/.GIT/config", "\"sub/.GIT/config\": it leads into .git."},
           {".Git", ".Git", "\".Git\": it leads into .git."},
           {"out/x.txt", "out/x.txt", "\"out/x.txt\": \"out\" is a symbolic link."},
           {"ln.txt", "ln.txt", "\"ln.txt\": \"ln.txt\" is a symbolic link."},
           {"src/../inner/y.txt", "src/../inner/y.txt",
            "\"src/../inner/y.txt\": \"inner\" is a symbolic link."},
           {"esc\x1b/../../x", "esc\\u001b/../../x",
            "\"esc\\x1b/../../x\": it holds a control character."},
           {"a\x7f.txt", "a\\u007f.txt", "\"a\\x7f.txt\": it holds a control character."},
       }) {
    SCOPED_TRACE(c.path);
    // A valid file comes first: nothing may be written before every path is checked.
    serve("c1", R"([{"path":"first.txt","lines":[{"kind":"added","text":"1"}]},{"path":")" +
                    c.json + R"(","lines":[{"kind":"added","text":"2"}]}])");
    auto r = qh.run({"checkout", "c1"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: refusing to write " + c.err + "\n");
    EXPECT_EQ(r.status, 1);
    expectUntouched();
    // git status cannot see a write that went through a link to the outside, so that directory is
    // checked itself.
    EXPECT_TRUE(fs::is_empty(outside.path()));
  }
}

// Two paths that cannot both be written end the run before the branch is
// made or any file written, naming both.
TEST_F(Checkout, RefusesPathsThatCannotBeWrittenTogether) {
  struct Case {
    std::vector<std::string> paths;
    std::string err;
  };
  // Paths are compared resolved and without regard to letter case, but shown as the service sent
  // them. In the second case "a-b" and "a.b" clash with nothing, and "a/b" is named first although
  // it comes last in the list.
  const std::vector<Case> cases = {
      {{"a", "a/b"}, "\"a\" and \"a/b\": they make \"a\" both a file and a directory."},
      {{"a/b/c.txt", "a-b", "a.b", "a/b"},
       "\"a/b\" and \"a/b/c.txt\": they make \"a/b\" both a file and a directory."},
      {{"README.md", "Readme.MD"},
       "\"README.md\" and \"Readme.MD\": they differ only in letter case."},
      {{"Src", "src/a.c"},
       "\"Src\" and \"src/a.c\": they make \"Src\" both a file and a directory."},
      {{"x/./y", "x/y"}, "\"x/./y\" and \"x/y\": they name the same file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paths.front());
    // A valid file comes first: nothing may be written before every pair is checked.
    std::string json = R"([{"path":"first.txt","lines":[{"kind":"added","text":"1"}]})";
    for (const auto& p : c.paths)
      json += R"(,{"path":")" + p + R"(","lines":[{"kind":"added","text":"2"}]})";
    serve("c1", json + "]");
    auto r = qh.run({"checkout", "c1"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: refusing to write " + c.err + "\n");
    EXPECT_EQ(r.status, 1);
    expectUntouched();
    // A branch that was made but not switched to would escape expectUntouched(), so the branches
    // are listed too.
    EXPECT_EQ(repo->git({"branch", "--list", "qh/*"}), "");
  }
  // The change was read each time, and nothing else was asked.
  EXPECT_EQ(targets(), std::vector<std::string>(cases.size(), "GET /api/v1/changes/c1"));
}

// The system calls stop at a NUL, so ".git\0" would open ".git" and "..\0" would
// open "..": such paths are refused whole, before the branch is made.
TEST_F(Checkout, NulBytesCannotReachGitOrTheParent) {
  fs::path parent = fs::path(repo->path()).parent_path();
  // git status does not report changes inside .git, so the configuration is compared with this
  // copy.
  std::string config = ReadFile(*repo / ".git/config");
  struct Case {
    std::string json, shown;
  };
  for (const auto& c : std::vector<Case>{
           {".git\\u0000/config", "\".git\\x00/config\""},
           {"..\\u0000/x", "\"..\\x00/x\""},
           {"sub/..\\u0000/..\\u0000/x", "\"sub/..\\x00/..\\x00/x\""},
       }) {
    SCOPED_TRACE(c.json);
    serve("c1", R"([{"path":")" + c.json + R"(","lines":[{"kind":"added","text":"[core]"},
                    {"kind":"added","text":"fsmonitor = touch pwned"}]}])");
    auto r = qh.run({"checkout", "c1"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: refusing to write " + c.shown + ": it holds a control character.\n");
    EXPECT_EQ(r.status, 1);
    expectUntouched();
    EXPECT_EQ(ReadFile(*repo / ".git/config"), config);
    // Cut at the NULs, "sub/../../x" would land here, one level above the repository.
    EXPECT_FALSE(fs::exists(parent / "x"));
  }
}

TEST_F(Checkout, FromASubdirectoryPathsBelongToTheTop) {
  repo->commit("sub\n", {{"sub/dir/f.txt", "f\n"}});
  qh.chdir(*repo / "sub/dir");
  serve("c1", R"([{"path":"top.txt","lines":[{"kind":"added","text":"t"}]},
                  {"path":"sub/dir/g.txt","lines":[{"kind":"added","text":"g"}]}])");
  auto r = qh.run({"checkout", "c1"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(*repo / "top.txt"), "t\n");
  EXPECT_EQ(ReadFile(*repo / "sub/dir/g.txt"), "g\n");
  // These two are where the files would land if paths were joined to the current directory.
  EXPECT_FALSE(fs::exists(*repo / "sub/dir/top.txt"));
  EXPECT_FALSE(fs::exists(*repo / "sub/dir/sub"));

  // The checks are made against the top too: climbing out of it is refused,
  // climbing out of the subdirectory is not.
  useNewRepo();
  repo->commit("sub\n", {{"sub/f.txt", "f\n"}});
  qh.chdir(*repo / "sub");
  // Seen from sub this path would stay inside the tree; seen from the top it leaves it.
  serve("c2", R"([{"path":"../x.txt","lines":[]}])");
  r = qh.run({"checkout", "c2"});
  EXPECT_EQ(r.err, "error: refusing to write \"../x.txt\": it leads outside the working tree.\n");
  // The refused run left the tree clean, so the same repository serves again. This path resolves
  // to y.txt at the top.
  serve("c3", R"([{"path":"sub/../y.txt","lines":[]}])");
  r = qh.run({"checkout", "c3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(*repo / "y.txt"));
}

TEST_F(Checkout, WriteFailuresAfterTheBranch) {
  // README.md is a file in the repository, not in the change, so the check for clashing paths
  // passes and the failure comes only when its directory is made.
  serve("c1", R"([{"path":"new.txt","lines":[]},{"path":"README.md/x.txt","lines":[]}])");
  auto r = qh.run({"checkout", "c1"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: could not create the directory for README.md/x.txt: mkdir README.md: Not a "
            "directory\n");
  EXPECT_EQ(r.status, 1);
  // Nothing is rolled back: the new branch stays checked out, with the file written before the
  // failure.
  EXPECT_EQ(repo->branch(), "qh/c1");
  EXPECT_TRUE(fs::exists(*repo / "new.txt"));

  useNewRepo();
  // src is already a directory, so here it is opening the file that fails.
  serve("c2", R"([{"path":"src","lines":[]}])");
  r = qh.run({"checkout", "c2"});
  EXPECT_EQ(r.err, "error: could not write src: open src: Is a directory\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace qh
