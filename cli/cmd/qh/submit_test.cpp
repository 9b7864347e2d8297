/*
 * Runs `qh submit` against a git repository and a scripted service, then checks what it printed,
 * what it sent and what became of the branch. The fixture builds a linked feature branch; a test
 * adds commits, scripts the service's answers, runs the program and compares output and request
 * bodies as exact text. Most of the cases turn on the order of a run: read the stack, create
 * missing changes, write trailers, list the commits again, push. Because writing trailers gives
 * commits new ids, expected text takes the short hash from before or after the rewrite, depending
 * on the step that printed it. The later tests stop a run part way, by a refusal, a lost answer or
 * a signal, and check what is left behind.
 */
#include "cli/cmd/qh/submit.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <thread>

#include "cli/testutil/fake_service.h"
#include "cli/testutil/qh.h"
#include "cli/testutil/service_fixture.h"
#include "common/testutil/gitrepo.h"

namespace qh {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testutil::Answer;
using testutil::GitRepo;
using testutil::Json;

// Cuts a full commit id to the 8 characters that submit prints, so expected lines can be built
// from the ids the repository returns.
std::string s8(const std::string& sha) { return sha.substr(0, 8); }

// The doubled braces are fmt escapes: created("x") answers {"change":{"id":"x"}}. The id goes in
// without JSON escaping, so it must hold nothing that needs it.
Answer created(const std::string& id) {
  return Json(201, fmt::format(R"({{"change":{{"id":"{}"}}}})", id));
}
// fmt writes a bool as true or false, which is already valid JSON: pushed(true) answers
// {"unchanged":true}.
Answer pushed(bool unchanged) { return Json(201, fmt::format(R"({{"unchanged":{}}})", unchanged)); }

// A signed-in user on branch feature, one commit ahead of nothing yet, linked
// to stack stk_1 with base main.
class Submit : public testutil::SignedInTest {
 protected:
  // The feature branch starts at the base commit, so main..feature is empty until a test commits
  // something.
  Submit() {
    repo.commit("base\n", {{"README.md", "hello\n"}});
    repo.git({"checkout", "-q", "-b", "feature"});
    // The link file lies under .git, so it doesn't show up in the `git status` output that some
    // tests expect to be empty.
    testutil::WriteFile(repo / ".git/quillhouse/stack.json",
                        R"({"stack_id":"stk_1","base":"main","branch":"feature"})");
    qh.chdir(repo.path());
  }

  // Answers with a stack that has no changes, so no commit counts as landed. Submit reads the
  // stack whenever there are commits, dry run included, so such tests need this or an answer of
  // their own.
  void stackReadable() {
    svc.on("GET", "/api/v1/stacks/stk_1/changes",
           Json(200, R"({"stack":{"id":"stk_1"},"changes":[]})"));
  }
  // Scripts one creation answer per id, used in order. Submit walks the commits oldest first and
  // asks only for those without a trailer, so the ids must be listed in that order.
  void creates(const std::vector<std::string>& ids) {
    std::vector<Answer> answers;
    for (const auto& id : ids) answers.push_back(created(id));
    svc.on("POST", "/api/v1/changes", answers, false);
  }
  // Scripts the answer to a revision push. With `unchanged` false the run counts a pushed
  // revision, with true an unchanged change.
  void push(const std::string& changeID, bool unchanged = false) {
    svc.on("POST", "/api/v1/changes/" + changeID + "/revisions", pushed(unchanged));
  }
  // The service keeps its requests for the whole test, so after a second run the list still begins
  // with the bodies of the first.
  std::vector<std::string> bodies(const std::string& method, const std::string& target) const {
    std::vector<std::string> out;
    for (const auto& r : svc.requests(method, target)) out.push_back(r.body);
    return out;
  }
  // An empty result means that nothing was pushed to the change.
  std::vector<std::string> pushBody(const std::string& changeID) const {
    return bodies("POST", "/api/v1/changes/" + changeID + "/revisions");
  }
  // The full ids of main..feature, oldest first.
  std::vector<std::string> stack() const { return repo.log("main..feature", "%H"); }

  // GoogleTest builds a new fixture for each test, so branches don't leak between tests. Cases
  // looped inside one test do share this repository and must reset the branch themselves.
  GitRepo repo;
};

// With a trailer on both commits nothing is created, so the rewrite is skipped and the commit ids
// must stay as they were. The second push is answered as unchanged, which gives the counts 0
// created, 1 pushed, 1 unchanged.
TEST_F(Submit, CommitsThatAllCarryTrailersArePushedWithoutCreatingOrRewriting) {
  // The server address ends in two slashes here, yet the stack link on the last line must have a
  // single one before "stack".
  qh.setEnv("QUILLHOUSE_SERVER", svc.url() + "//");
  std::string one =
      repo.commit("one\n\nChange-Id: chg_000000000001\n", {{"a.txt", "a\n"}, {"b.txt", "b"}});
  std::string two =
      repo.commit("two \x1b[31mred\n\nChange-Id: chg_000000000002\n", {{"a.txt", "a2\n"}});
  stackReadable();
  push("chg_000000000001");
  push("chg_000000000002", true);

  auto r = qh.run({"submit"});

  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, fmt::format("{}  pushed to chg_000000000001  one\n"
                               "{}  unchanged  two ^[[31mred\n"
                               "\n"
                               "ok 0 changes created, 1 revision pushed, 1 change unchanged.\n"
                               "{}/stack/stk_1\n",
                               s8(one), s8(two), svc.url()));
  EXPECT_THAT(stack(), ElementsAre(one, two));
  EXPECT_THAT(svc.requests("POST", "/api/v1/changes"), IsEmpty());
  // The text is compared whole, so key order counts too. File content arrives without its final
  // newline: "a\n" is sent as "a".
  EXPECT_THAT(
      pushBody("chg_000000000001"),
      ElementsAre(
          R"({"files":[{"path":"a.txt","content":"a"},{"path":"b.txt","content":"b"}],"message":"one"})"));
  EXPECT_THAT(pushBody("chg_000000000002"),
              ElementsAre("{\"files\":[{\"path\":\"a.txt\",\"content\":\"a2\"}],\"message\":\"two "
                          "\\u001b[31mred\"}"));
}

// Commit two already has a trailer and the other three don't, so the parent chain has to pass
// through a change that this run didn't create: three is created as a child of chg_000000000002.
TEST_F(Submit, CreatesChainedChangesWritesTheirTrailersAndPushesEveryCommit) {
  std::string one = repo.commit("one\n\n  Why one.  \n", {{"a.txt", "1\n"}});
  std::string two = repo.commit("two\n\nChange-Id: chg_000000000002\n", {{"b.txt", "2\n"}});
  std::string three = repo.commit("three\n\nWhy three.\n", {{"c.txt", "3\n"}});
  std::string four = repo.commit("four\n", {{"d.txt", "4\n"}});
  stackReadable();
  // Commit one takes the id ending in a, three the one ending in c and four the one ending in d.
  // Commit two asks for none.
  creates({"chg_00000000000a", "chg_00000000000c", "chg_00000000000d"});
  for (const char* id :
       {"chg_00000000000a", "chg_000000000002", "chg_00000000000c", "chg_00000000000d"})
    push(id);

  auto r = qh.run({"submit"});

  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  auto now = stack();
  ASSERT_EQ(now.size(), 4u);
  // The "created" lines carry the old hashes and the "pushed" lines the new ones, because the
  // commits are listed again once the trailers are written.
  EXPECT_EQ(r.out, fmt::format("{}  created chg_00000000000a  one\n"
                               "{}  created chg_00000000000c  three\n"
                               "{}  created chg_00000000000d  four\n"
                               "{}  pushed to chg_00000000000a  one\n"
                               "{}  pushed to chg_000000000002  two\n"
                               "{}  pushed to chg_00000000000c  three\n"
                               "{}  pushed to chg_00000000000d  four\n"
                               "\n"
                               "ok 3 changes created, 4 revisions pushed, 0 changes unchanged.\n"
                               "{}/stack/stk_1\n",
                               s8(one), s8(three), s8(four), s8(now[0]), s8(now[1]), s8(now[2]),
                               s8(now[3]), svc.url()));
  // The first change has no parent; each later one hangs off the commit before it.
  EXPECT_THAT(
      bodies("POST", "/api/v1/changes"),
      ElementsAre(
          R"({"stack_id":"stk_1","summary":"Why one.","title":"one"})",
          R"({"parent_id":"chg_000000000002","stack_id":"stk_1","summary":"Why three.","title":"three"})",
          R"({"parent_id":"chg_00000000000c","stack_id":"stk_1","summary":"","title":"four"})"));
  // The rewrite keeps the spaces around the body, though the summary sent to the service was
  // trimmed to "Why one."
  EXPECT_EQ(repo.message(now[0]), "one\n\n  Why one.  \n\nChange-Id: chg_00000000000a\n");
  // This commit gets a new id because its parent was rewritten, but it keeps the trailer it had
  // and must not gain a second one.
  EXPECT_EQ(repo.message(now[1]), "two\n\nChange-Id: chg_000000000002");
  EXPECT_EQ(repo.message(now[3]), "four\n\nChange-Id: chg_00000000000d\n");
  // Git's own parser has to recognise the trailer, which a plain text comparison of the message
  // wouldn't prove.
  for (const auto& [sha, id] :
       std::vector<std::pair<std::string, std::string>>{{now[0], "chg_00000000000a"},
                                                        {now[2], "chg_00000000000c"},
                                                        {now[3], "chg_00000000000d"}}) {
    EXPECT_EQ(repo.git({"interpret-trailers", "--parse"}, repo.message(sha)), "Change-Id: " + id);
  }
  EXPECT_THAT(pushBody("chg_00000000000c"),
              ElementsAre(R"({"files":[{"path":"c.txt","content":"3"}],"message":"three"})"));
  EXPECT_EQ(repo.branch(), "feature");
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
}

// JSON text cannot carry bytes that are not UTF-8, so the user is told which
// files arrive with replacement characters.
TEST_F(Submit, EachFileThatIsNotUtf8IsNamedInAWarning) {
  // Four files, three warnings: notes.txt holds a valid two-byte character and passes. The first
  // path contains a newline, so the warning quotes it and stays on one line.
  std::string one =
      repo.commit("images\n\nChange-Id: chg_000000000001\n", {{"a\nb.bin", "\xfe"},
                                                              {"logo.png", "\x89PNG\r\n\x1a\n"},
                                                              {"notes.txt", "caf\xc3\xa9\n"},
                                                              {"old.txt", "caf\xe9\n"}});
  stackReadable();
  push("chg_000000000001");

  auto r = qh.run({"submit"});

  EXPECT_EQ(r.err, fmt::format("warning: \"a\\nb.bin\" in {0} is not valid UTF-8, so it is sent "
                               "with replacement characters.\n"
                               "warning: logo.png in {0} is not valid UTF-8, so it is sent with "
                               "replacement characters.\n"
                               "warning: old.txt in {0} is not valid UTF-8, so it is sent with "
                               "replacement characters.\n",
                               s8(one)));
  EXPECT_EQ(r.status, 0);
  // Each invalid byte becomes one U+FFFD, so \xfe alone is sent as a single replacement character.
  // The commit is still pushed and the exit status stays 0.
  EXPECT_THAT(pushBody("chg_000000000001"),
              ElementsAre("{\"files\":[{\"path\":\"a\\nb.bin\",\"content\":\"\ufffd\"},"
                          "{\"path\":\"logo.png\",\"content\":\"\ufffdPNG\\r\\n\\u001a\"},"
                          "{\"path\":\"notes.txt\",\"content\":\"caf\xc3\xa9\"},"
                          "{\"path\":\"old.txt\",\"content\":\"caf\ufffd\"}],"
                          "\"message\":\"images\"}"));
}

// The deleted README.md is sent as a path with empty content. The empty commit has no files, so
// submit counts it as unchanged without a request or a line of its own.
TEST_F(Submit, AnEmptyCommitIsUnchangedAndADeletedFileIsSentEmpty) {
  std::string gone = repo.commit("drop readme\n\nChange-Id: chg_000000000001\n", {}, {"README.md"});
  repo.commit("nothing\n\nChange-Id: chg_000000000002\n");
  stackReadable();
  push("chg_000000000001");

  auto r = qh.run({"submit"});

  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, fmt::format("{}  pushed to chg_000000000001  drop readme\n"
                               "\n"
                               "ok 0 changes created, 1 revision pushed, 1 change unchanged.\n"
                               "{}/stack/stk_1\n",
                               s8(gone), svc.url()));
  EXPECT_THAT(
      pushBody("chg_000000000001"),
      ElementsAre(R"({"files":[{"path":"README.md","content":""}],"message":"drop readme"})"));
  EXPECT_THAT(pushBody("chg_000000000002"), IsEmpty());
}

TEST_F(Submit, DryRunReadsTheStackAndSendsNothing) {
  // These lengths sit at the limits of the plan's columns, 44 bytes for a commit to create and 40
  // for one to push. 44 x's fit whole, 45 y's become 41 and "...", and 41 z's become 37 and "...".
  std::string subject44(44, 'x'), subject45 = std::string(45, 'y'),
                                  subject41 = std::string(41, 'z');
  std::string a = repo.commit(subject44 + "\n", {{"a.txt", "a"}});
  std::string b = repo.commit(subject45 + "\n", {{"b.txt", "b"}});
  std::string c = repo.commit(subject41 + "\n\nChange-Id: chg_000000000003\n", {{"c.txt", "c"}});
  stackReadable();
  for (const char* flag : {"-n", "--dry-run"}) {
    SCOPED_TRACE(flag);
    // The stray argument before the flag must not keep the flag from being found.
    auto r = qh.run({"submit", "extra", flag});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, fmt::format("{}  would create a change  {}\n"
                                 "{}  would create a change  {}...\n"
                                 "{}  would push to chg_000000000003  {}...\n"
                                 "\n"
                                 "Nothing was sent. Drop --dry-run to submit.\n",
                                 s8(a), subject44, s8(b), std::string(41, 'y'), s8(c),
                                 std::string(37, 'z')));
  }
  // Two runs with one read of the stack each; a creation or a push would raise the count.
  EXPECT_EQ(svc.requests().size(), 2u);
  EXPECT_THAT(stack(), ElementsAre(a, b, c));
}

// A commit whose change has landed (by its Change-Id, whatever commit landed
// it) takes no new revision; the dry run says so too.
TEST_F(Submit, CommitsOfLandedChangesAreSkipped) {
  std::string one = repo.commit("one\n\nChange-Id: chg_000000000001\n", {{"a.txt", "a\n"}});
  std::string two = repo.commit("two\n\nChange-Id: chg_000000000002\n", {{"b.txt", "b\n"}});
  // The state "merged" marks the first change as landed. No push is scripted for it, and the
  // skipped commit adds to neither the pushed nor the unchanged count.
  svc.on("GET", "/api/v1/stacks/stk_1/changes", Json(200, R"({"stack":{"id":"stk_1"},"changes":[
    {"id":"chg_000000000001","state":"merged"},{"id":"chg_000000000002","state":"open"}]})"));
  push("chg_000000000002");

  auto plan = qh.run({"submit", "-n"});
  EXPECT_EQ(plan.out, fmt::format("{}  would skip chg_000000000001, it has landed  one\n"
                                  "{}  would push to chg_000000000002  two\n"
                                  "\n"
                                  "Nothing was sent. Drop --dry-run to submit.\n",
                                  s8(one), s8(two)));

  auto r = qh.run({"submit"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, fmt::format("{}  skipped, chg_000000000001 has landed  one\n"
                               "{}  pushed to chg_000000000002  two\n"
                               "\n"
                               "ok 0 changes created, 1 revision pushed, 0 changes unchanged.\n"
                               "{}/stack/stk_1\n",
                               s8(one), s8(two), svc.url()));
  EXPECT_THAT(pushBody("chg_000000000001"), IsEmpty());
}

// Submit returns on an empty commit list before it asks for the sign-in, so a missing token is no
// error here and the service isn't contacted.
TEST_F(Submit, NoCommitsNeedNoSignIn) {
  qh.unsetEnv("QUILLHOUSE_TOKEN");
  auto r = qh.run({"submit"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Nothing to submit. There are no commits between main and HEAD.\n");
  EXPECT_THAT(svc.requests(), IsEmpty());
}

// Covers a staged, an unstaged and an untracked file at once. Writing the trailer has to move the
// branch while leaving the index and the working files alone.
TEST_F(Submit, UncommittedWorkSurvivesTheRewrite) {
  repo.commit("one\n", {{"a.txt", "1\n"}, {"b.txt", "1\n"}});
  testutil::WriteFile(repo / "a.txt", "staged\n");
  repo.git({"add", "a.txt"});
  testutil::WriteFile(repo / "b.txt", "unstaged\n");
  testutil::WriteFile(repo / "new.txt", "untracked\n");
  // Taken before the run and compared afterwards. The two diffs are needed as well, since the
  // status lists paths but not their content.
  std::string status = repo.git({"status", "--porcelain"});
  std::string staged = repo.git({"diff", "--cached"});
  std::string unstaged = repo.git({"diff"});
  stackReadable();
  creates({"chg_000000000001"});
  push("chg_000000000001");

  auto r = qh.run({"submit"});

  EXPECT_EQ(r.err, "warning: you have uncommitted changes. Only committed work is submitted.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(repo.trailers("feature"), ElementsAre("chg_000000000001"));
  EXPECT_EQ(repo.git({"status", "--porcelain"}), status);
  EXPECT_EQ(repo.git({"diff", "--cached"}), staged);
  EXPECT_EQ(repo.git({"diff"}), unstaged);
  // Only committed content is sent.
  EXPECT_THAT(
      pushBody("chg_000000000001"),
      ElementsAre(
          R"({"files":[{"path":"a.txt","content":"1"},{"path":"b.txt","content":"1"}],"message":"one"})"));
}

// Main gains a commit that touches the same file after feature forked off. The rewritten commit
// must stay on the fork point; moved onto main's new tip, it would no longer show the same change.
TEST_F(Submit, ABaseThatMovedOnKeepsWhatEachCommitChanges) {
  std::string fork = repo.rev();
  std::string one = repo.commit("one\n", {{"README.md", "hello\nfrom feature\n"}});
  repo.git({"checkout", "-q", "main"});
  repo.commit("main moved\n", {{"README.md", "hello, main\n"}, {"m.txt", "m\n"}});
  repo.git({"checkout", "-q", "feature"});
  stackReadable();
  creates({"chg_000000000001"});
  push("chg_000000000001");

  auto r = qh.run({"submit"});

  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  std::string now = repo.rev("feature");
  EXPECT_EQ(repo.rev(now + "^"), fork);
  // The empty format leaves just the diff, so the new id and the added trailer don't count as a
  // difference.
  EXPECT_EQ(repo.git({"show", "--format=", now}), repo.git({"show", "--format=", one}));
  EXPECT_EQ(testutil::ReadFile(repo / "README.md"), "hello\nfrom feature\n");
  EXPECT_THAT(
      pushBody("chg_000000000001"),
      ElementsAre(
          R"({"files":[{"path":"README.md","content":"hello\nfrom feature"}],"message":"one"})"));
}

// The body already contains the words "Change-Id:" inside a sentence. The commit is rewritten, but
// listing it again finds no change id, so the push phase warns and moves on with exit status 0.
// The "created" line shows the old hash and the warning the new one.
TEST_F(Submit, ACommitLeftWithoutATrailerIsSkippedWithAWarning) {
  std::string one = repo.commit("one\n\nMentions Change-Id: in passing.\n", {{"a.txt", "1"}});
  stackReadable();
  creates({"chg_000000000001"});

  auto r = qh.run({"submit"});

  std::string now = repo.rev("feature");
  EXPECT_NE(now, one);
  EXPECT_EQ(r.err, fmt::format("warning: {} still has no Change-Id and was skipped.\n", s8(now)));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, fmt::format("{}  created chg_000000000001  one\n"
                               "\n"
                               "ok 1 change created, 0 revisions pushed, 0 changes unchanged.\n"
                               "{}/stack/stk_1\n",
                               s8(one), svc.url()));
}

// Each case fails at a different step: creation, push, and trailer writing. All must exit with
// status 1 and leave HEAD and the commit message untouched.
TEST_F(Submit, FailuresEndTheRunAndLeaveTheBranchWhereItWas) {
  struct Case {
    std::string name, message;
    bool detach;
    std::function<void()> script;
    std::string wantErr;  // {} is the commit's short hash
    std::string wantOut;
  };
  std::vector<Case> cases{
      {"creation refused", "one\n", false,
       [this] {
         svc.on("POST", "/api/v1/changes",
                Json(500, R"({"error":"internal","detail":"database down"})"));
       },
       "error: could not create a change for {}: database down\n", ""},
      {"push refused", "one\n\nChange-Id: chg_000000000001\n", false,
       [this] {
         svc.on("POST", "/api/v1/changes/chg_000000000001/revisions",
                Json(409, R"({"error":"locked"})"));
       },
       "error: could not push a revision to chg_000000000001: locked\n", ""},
      {"rewrite on a detached HEAD", "one\n", true, [this] { creates({"chg_000000000001"}); },
       "error: changes were created but the Change-Id trailers could not be written: you are on a "
       "detached HEAD, so qh cannot rewrite commit messages\n"
       "  Your commits are intact. Fix the problem and run qh submit again.\n",
       "{}  created chg_000000000001  one\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets feature to main, and leaves the detached HEAD if the case before made one, so each
    // case starts with a single commit.
    repo.git({"checkout", "-q", "-B", "feature", "main"});
    // Using the case name as content gives each commit a different tree, even where two cases
    // share the message "one".
    std::string tip = repo.commit(c.message, {{"a.txt", c.name}});
    if (c.detach) repo.git({"checkout", "-q", "--detach"});
    stackReadable();
    c.script();

    auto r = qh.run({"submit"});

    EXPECT_EQ(r.status, 1);
    // The pattern is known only at run time, hence fmt::runtime. A pattern without {} ignores the
    // extra hash argument.
    EXPECT_EQ(r.err, fmt::format(fmt::runtime(c.wantErr), s8(tip)));
    EXPECT_EQ(r.out, fmt::format(fmt::runtime(c.wantOut), s8(tip)));
    EXPECT_EQ(repo.rev("HEAD"), tip);
    EXPECT_EQ(repo.message(tip), c.message);
    // An answer nobody asked for would mean that the run ended before the step the case is about.
    EXPECT_THAT(svc.unused(), IsEmpty());
  }
}

// The creation keys in the order the requests were received, for comparing a retry with the first
// attempt.
std::vector<std::string> keys(const std::vector<testutil::Request>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.header("Idempotency-Key"));
  return out;
}

// A creation that fails part way leaves trailers on the commits whose changes
// were made; the commit whose answer was lost is asked for again with the same
// key, though the trailers before it gave it a new id.
TEST_F(Submit, ACreationThatFailsPartWayKeepsTheTrailersOfWhatWasMade) {
  std::string one = repo.commit("one\n", {{"a.txt", "1\n"}});
  std::string two = repo.commit("two\n", {{"b.txt", "2\n"}});
  std::string three = repo.commit("three\n", {{"c.txt", "3\n"}});
  stackReadable();
  // The second answer fails, and creation stops there: commit three is not asked for, so the first
  // run sends two creations.
  svc.on("POST", "/api/v1/changes",
         {created("chg_000000000001"),
          Json(502, R"({"error":"bad_gateway","detail":"the answer was lost"})")},
         false);

  auto r = qh.run({"submit"});

  EXPECT_EQ(r.err, "error: could not create a change for " + s8(two) + ": the answer was lost\n");
  EXPECT_EQ(r.out, s8(one) + "  created chg_000000000001  one\n");
  EXPECT_EQ(r.status, 1);
  auto now = stack();
  ASSERT_EQ(now.size(), 3u);
  EXPECT_THAT(repo.trailers(now[0]), ElementsAre("chg_000000000001"));
  EXPECT_THAT(repo.trailers(now[1]), IsEmpty());
  EXPECT_THAT(repo.trailers(now[2]), IsEmpty());
  // Commit two has no trailer but still gets a new id, as its parent was rewritten. A key made
  // from the commit id would therefore change between the runs.
  EXPECT_NE(now[1], two);
  auto first = keys(svc.requests("POST", "/api/v1/changes"));
  ASSERT_EQ(first.size(), 2u);
  for (const auto& k : first) EXPECT_THAT(k, testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_NE(first[0], first[1]);

  // Commit one now carries its trailer, so the second run asks for just two ids.
  creates({"chg_000000000002", "chg_000000000003"});
  for (const char* id : {"chg_000000000001", "chg_000000000002", "chg_000000000003"}) push(id);
  auto again = qh.run({"submit"});

  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.status, 0);
  auto all = svc.requests("POST", "/api/v1/changes");
  ASSERT_EQ(all.size(), 4u);
  // Index 2 is the first creation of the second run, the retry for commit two. Its parent is
  // chg_000000000001 both times, once as just created and once read from the trailer, so key and
  // body must match the first attempt.
  EXPECT_EQ(all[2].header("Idempotency-Key"), first[1]);
  EXPECT_EQ(all[2].body, all[1].body);
}

// Two things go wrong in one run: the second creation is refused, and the detached HEAD prevents
// the rewrite for the first. The trailer failure is then a warning and the creation error ends the
// run; with no failed creation the same words are the error itself.
TEST_F(Submit, ATrailerRewriteThatFailsAfterAFailedCreationIsToldFirst) {
  std::string one = repo.commit("one\n", {{"a.txt", "1\n"}});
  std::string two = repo.commit("two\n", {{"b.txt", "2\n"}});
  repo.git({"checkout", "-q", "--detach"});
  stackReadable();
  svc.on("POST", "/api/v1/changes",
         {created("chg_000000000001"), Json(500, R"({"detail":"database down"})")}, false);

  auto r = qh.run({"submit"});

  EXPECT_EQ(r.err,
            "warning: changes were created but the Change-Id trailers could not be written: you "
            "are on a detached HEAD, so qh cannot rewrite commit messages\n"
            "  Your commits are intact. Fix the problem and run qh submit again.\n"
            "error: could not create a change for " +
                s8(two) + ": database down\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(repo.rev("HEAD"), two);
}

// A signal that arrives while a creation waits on the service ends the
// request, then the run, once the trailers of the changes made are written.
TEST_F(Submit, ASignalWhileCreatingEndsTheRunAfterWritingTrailers) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    repo.git({"checkout", "-q", "-B", "feature", "main"});
    std::string one = repo.commit("one\n", {{"a.txt", "1\n"}});
    std::string two = repo.commit("two\n", {{"b.txt", "2\n"}});
    stackReadable();
    // This answer never comes, which keeps the second creation open until the signal interrupts
    // it.
    Answer hang;
    hang.hang = true;
    svc.on("POST", "/api/v1/changes", {created("chg_000000000001"), hang}, false);

    // Requests from the first pass are still on record, so the wait has to count from here: it
    // waits for 2 requests for SIGINT and for 4 for SIGTERM.
    const std::size_t earlier = svc.requests("POST", "/api/v1/changes").size();
    auto running = qh.start({"submit"});
    // Bounds the wait, so a program that never sends its second creation fails the test instead of
    // hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (svc.requests("POST", "/api/v1/changes").size() < earlier + 2 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(svc.requests("POST", "/api/v1/changes").size(), earlier + 2)
        << "qh never sent its second creation";
    // Sent only once the service has the second request, so the signal arrives after the first
    // change was made and while the second is pending.
    running->signal(sig);
    auto r = running->wait();

    // The process must die of the signal itself rather than exit with a code of its own. For
    // SIGINT the expected text is "killed by signal 2 (SIGINT)".
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.err, fmt::format("killed by signal {} (SIG{})\n", sig, sigabbrev_np(sig)));
    EXPECT_EQ(r.out, s8(one) + "  created chg_000000000001  one\n");
    auto now = stack();
    ASSERT_EQ(now.size(), 2u);
    EXPECT_THAT(repo.trailers(now[0]), ElementsAre("chg_000000000001"));
    EXPECT_THAT(repo.trailers(now[1]), IsEmpty());
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
  }
}

// The identifier goes into the commit message, so one that is not of the
// identifier's form could forge trailers or carry terminal controls.
TEST_F(Submit, AChangeIdentifierOfAnotherFormIsRefusedBeforeAnyRewrite) {
  struct Case {
    std::string json;   // as the service writes it
    std::string shown;  // as the error quotes it
  };
  // The first id decodes to real newlines and an escape byte, which the error must show escaped.
  // The others are near misses: empty, uppercase digits, 13 digits, 11 digits and an uppercase
  // prefix.
  for (const auto& c : std::vector<Case>{
           {R"(chg_1\nSigned-off-by: Mallory <m@x>\n\u001b[2J)",
            R"("chg_1\nSigned-off-by: Mallory <m@x>\n\x1b[2J")"},
           {"", R"("")"},
           {"chg_0123456789AB", R"("chg_0123456789AB")"},
           {"chg_0123456789abc", R"("chg_0123456789abc")"},
           {"chg_0123456789a", R"("chg_0123456789a")"},
           {"CHG_0123456789ab", R"("CHG_0123456789ab")"},
       }) {
    SCOPED_TRACE(c.json);
    repo.git({"checkout", "-q", "-B", "feature", "main"});
    std::string tip = repo.commit("one\n", {{"a.txt", c.json}});
    stackReadable();
    // The text is pasted into the JSON as it stands, so its escapes are decoded by the client and
    // not by this test.
    svc.on("POST", "/api/v1/changes", Json(201, R"({"change":{"id":")" + c.json + R"("}})"));

    auto r = qh.run({"submit"});

    EXPECT_EQ(r.err, "error: could not create a change for " + s8(tip) +
                         ": the server sent something unexpected: the change identifier " +
                         c.shown + " is not \"chg_\" and 12 lowercase hexadecimal digits\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(repo.rev("HEAD"), tip);
    EXPECT_EQ(repo.message(tip), "one\n");
    // The log also covers the earlier cases, so a revision pushed in any of them would fail here.
    for (const auto& req : svc.requests()) EXPECT_FALSE(req.target.ends_with("/revisions"));
  }
}

}  // namespace
}  // namespace qh
