/*
 * Runs the qh program in a scratch repository against a fake service and checks what it prints,
 * its exit status, the requests it sent and the link file it left. The fixture supplies a
 * signed-in user, an origin and one commit; a test then scripts the service's answers with svc.on
 * before it calls qh.run. Where a step must not happen, the tests look for the absence of a
 * request or of the file. Tables are compared as whole text, and a coloured run must match the
 * piped one once its colours are removed.
 */
#include "cli/cmd/qh/stack.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/testutil/fake_service.h"
#include "cli/testutil/qh.h"
#include "cli/testutil/service_fixture.h"
#include "common/codec/codec.h"
#include "common/testutil/gitrepo.h"

namespace qh {
namespace {

using testing::IsEmpty;
using testing::StartsWith;
using testutil::GitRepo;
using testutil::Json;
using testutil::Qh;

// Spells out the file byte for byte, with its two-space indent, key order and final newline. The
// arguments are pasted in unescaped, so they must not hold quotes or backslashes.
std::string linkJSON(const std::string& id, const std::string& base, const std::string& branch) {
  return fmt::format("{{\n  \"stack_id\": \"{}\",\n  \"base\": \"{}\",\n  \"branch\": \"{}\"\n}}\n",
                     id, base, branch);
}

// The decoder's complaint about `data` as a link file.
std::string linkDecodeError(const std::string& data) {
  // Asking the codec for its message keeps its wording out of the tests. Data that decodes after
  // all gives "(decoded)", which then fails the caller's comparison.
  link scratch;
  auto s = codec::DecodeText(data, scratch);
  return s ? "(decoded)" : s.error().message;
}

const std::string createdAnswer =
    R"({"stack":{"id":"stk_1","name":"Payments","repo":"acme/shop","base":"develop","owner":"ana"}})";

// A signed-in user in a repository whose origin names acme/shop, branch main
// holding one commit.
class Stack : public testutil::SignedInTest {
 protected:
  // The origin is what the repository name is worked out from, giving acme/shop. Changing
  // directory matters because the link file's path is relative.
  Stack() {
    repo.commit("initial", {{"README.md", "hi\n"}});
    repo.git({"remote", "add", "origin", "git@example.com:acme/shop.git"});
    qh.chdir(repo.path());
  }

  std::string linkFile() const { return repo / ".git/quillhouse/stack.json"; }
  void writeLink(const std::string& data) const { testutil::WriteFile(linkFile(), data); }
  // The body of the last stack creation the service saw.
  std::string createBody() const {
    auto reqs = svc.requests("POST", "/api/v1/stacks");
    return reqs.empty() ? "(none)" : reqs.back().body;
  }

  GitRepo repo;
};

TEST_F(Stack, CreateMakesTheStackAndLinksTheBranch) {
  repo.git({"checkout", "-q", "-b", "feature"});
  // With a trailing slash on the server, the request target checked below must still come out as
  // /api/v1/stacks.
  qh.setEnv("QUILLHOUSE_SERVER", svc.url() + "/");
  svc.on("POST", "/api/v1/stacks", Json(201, createdAnswer));

  auto r = qh.run({"stack", "create", "Payments"});

  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // The service's base is shown; the base asked for is linked.
  EXPECT_EQ(r.out,
            "ok Created Payments\n"
            "  stk_1  acme/shop onto develop\n"
            "  " +
                svc.url() +
                "//stack/stk_1\n"
                "\n"
                "Now run qh submit to push your commits.\n");
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v1/stacks");
  EXPECT_EQ(reqs[0].body,
            R"({"base":"main","description":"","name":"Payments","repo":"acme/shop"})");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(testutil::ReadFile(linkFile()), linkJSON("stk_1", "main", "feature"));
  EXPECT_EQ(testutil::FileMode(linkFile()), 0644);
  EXPECT_EQ(testutil::FileMode(repo / ".git/quillhouse"), 0755);
}

TEST_F(Stack, CreateScansItsArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string body;
    std::string err;
  };
  // Flags are read left to right and a later one replaces an earlier one: the fourth case sets
  // base to dev and then main, and repo ends as c/d. --base=dev is not a form the scanner knows,
  // so it changes nothing. A flag with no value after it, as in the second case, leaves the
  // default.
  const std::vector<Case> cases{
      // The first word is always the name; "dev" is the only word scanned.
      {{"--base", "dev", "Payments"},
       R"({"base":"main","description":"","name":"--base","repo":"acme/shop"})",
       ""},
      {{"Payments", "--base"},
       R"({"base":"main","description":"","name":"Payments","repo":"acme/shop"})",
       ""},
      // A flag's value is itself looked at as a flag.
      {{"Payments", "--base", "--repo", "acme/other"},
       R"({"base":"--repo","description":"","name":"Payments","repo":"acme/other"})",
       "warning: this repository has no branch called --repo. Pass --base if that is wrong.\n"},
      {{"Payments", "--base", "dev", "--description", "Retry <work> & more", "--base", "main",
        "--base=dev", "--repo", "a/b", "--repo", "c/d"},
       R"({"base":"main","description":"Retry \u003cwork\u003e \u0026 more","name":"Payments","repo":"c/d"})",
       ""},
      {{"Payments", "--base", "nope"},
       R"({"base":"nope","description":"","name":"Payments","repo":"acme/shop"})",
       "warning: this repository has no branch called nope. Pass --base if that is wrong.\n"},
  };
  svc.on("POST", "/api/v1/stacks", Json(201, createdAnswer));
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args{"stack", "create"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = qh.run(args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(createBody(), c.body);
  }
}

TEST_F(Stack, CreateChecksLocallyBeforeTheSignIn) {
  // Without a token, a run that gets as far as the sign-in fails there, so a different error
  // proves that its check came earlier. The third case shows the order from the other side: the
  // branch warning appears first, then the sign-in error.
  qh.unsetEnv("QUILLHOUSE_TOKEN");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases{
      {{"stack", "create"},
       "error: usage: qh stack create \"Name of the stack\" [--repo owner/project] [--base "
       "main]\n"},
      // An empty --repo wins over the origin's name.
      {{"stack", "create", "Payments", "--repo", ""},
       "error: could not work out the repository name. Pass --repo owner/project.\n"},
      {{"stack", "create", "Payments", "--base", "nope"},
       "warning: this repository has no branch called nope. Pass --base if that is wrong.\n"
       "error: you are not signed in. Run qh auth login.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = qh.run(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
  }
  repo.git({"remote", "remove", "origin"});
  auto r = qh.run({"stack", "create", "Payments"});
  EXPECT_EQ(r.err, "error: could not work out the repository name. Pass --repo owner/project.\n");
  EXPECT_THAT(svc.requests(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(linkFile()));
}

TEST_F(Stack, CreateRefusedByTheServiceLinksNothing) {
  // The escape character in the answer must reach the terminal spelled as ^[ and not as a live
  // sequence.
  svc.on("POST", "/api/v1/stacks",
         Json(422, R"({"error":"exists","detail":"a stack called \u001b[1mPayments exists"})"));
  auto r = qh.run({"stack", "create", "Payments"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: a stack called ^[[1mPayments exists\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(std::filesystem::exists(linkFile()));
}

TEST_F(Stack, UnsavableLinkWarnsAfterCreateButFailsLink) {
  // A plain file where the directory belongs makes linkPath fail, and with it the save.
  testutil::WriteFile(repo / ".git/quillhouse", "in the way");
  const std::string cause =
      "could not create .git/quillhouse: mkdir .git/quillhouse: Not a directory";

  svc.on("POST", "/api/v1/stacks", Json(201, createdAnswer));
  auto r = qh.run({"stack", "create", "Payments"});
  EXPECT_EQ(r.err, "warning: stack created, but the link could not be saved: " + cause + "\n");
  EXPECT_THAT(r.out, StartsWith("ok Created Payments\n"));
  // Status 0, because the stack itself was created; the link command below has nothing else to
  // show for its run and so exits with 1.
  EXPECT_EQ(r.status, 0);

  svc.on("GET", "/api/v1/stacks/stk_1/changes",
         Json(200, R"({"stack":{"id":"stk_1","name":"P"}})"));
  r = qh.run({"stack", "link", "stk_1"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: " + cause + "\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(Stack, LinkStoresTheServicesStackAndBase) {
  struct Case {
    std::vector<std::string> args;
    std::string target;
    std::string serviceBase;
    std::string linkedBase;
  };
  // The first word is the stack ID whatever it looks like, so in the fourth case --base is the ID,
  // dev is a stray word and the default main is linked. In the last case the slash and the space
  // are escaped to keep the ID within one path segment, and the second --base wins.
  const std::vector<Case> cases{
      // The service's base wins over --base.
      {{"stk_typed", "--base", "dev"}, "/api/v1/stacks/stk_typed/changes", "develop", "develop"},
      {{"stk_typed", "--base", "dev"}, "/api/v1/stacks/stk_typed/changes", "", "dev"},
      {{"stk_typed", "--base"}, "/api/v1/stacks/stk_typed/changes", "", "main"},
      {{"--base", "dev"}, "/api/v1/stacks/--base/changes", "", "main"},
      {{"team/x y", "--base", "dev", "--base", "rel"},
       "/api/v1/stacks/team%2Fx%20y/changes",
       "",
       "rel"},
  };
  writeLink(linkJSON("stk_old", "old", "old"));
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The name carries a bell character, expected below as ^G. The changes in the answer play no
    // part in linking.
    svc.on("GET", c.target,
           Json(200, R"({"stack":{"id":"stk_9","name":"Bil\u0007ling","base":")" + c.serviceBase +
                         R"("},"changes":[{"id":"chg_0123456789ab"}]})"));
    std::vector<std::string> args{"stack", "link"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = qh.run(args);
    EXPECT_EQ(r.out, "ok Linked this branch to Bil^Gling.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    ASSERT_FALSE(svc.requests().empty());
    EXPECT_EQ(svc.requests().back().target, c.target);
    // The identifier the service gave is linked, not the one typed.
    EXPECT_EQ(testutil::ReadFile(linkFile()), linkJSON("stk_9", c.linkedBase, "main"));
    EXPECT_EQ(testutil::FileMode(linkFile()), 0644);
    std::filesystem::remove(linkFile());
    EXPECT_THAT(svc.unused(), IsEmpty());
  }
}

TEST_F(Stack, LinkRefusesABaseGitWouldTakeForAnOption) {
  const std::string before = linkJSON("stk_old", "main", "main");
  writeLink(before);
  // The base starts with a dash, so CheckRevision ends the run before saveLink and the older link
  // has to survive unchanged.
  svc.on("GET", "/api/v1/stacks/stk_9/changes",
         Json(200, R"({"stack":{"id":"stk_9","name":"Billing","base":"--upload-pack=touch x"}})"));
  auto r = qh.run({"stack", "link", "stk_9"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      r.err,
      "error: refusing revision name \"--upload-pack=touch x\": it would be read as an option\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(testutil::ReadFile(linkFile()), before);
}

TEST_F(Stack, LinkFailures) {
  svc.on("GET", "/api/v1/stacks/stk_x/changes",
         Json(404, R"({"error":"not_found","detail":"no stack stk_x"})"));
  auto r = qh.run({"stack", "link", "stk_x"});
  EXPECT_EQ(r.err, "error: no stack stk_x\n");
  EXPECT_EQ(r.status, 1);

  r = qh.run({"stack", "link"});
  EXPECT_EQ(r.err, "error: usage: qh stack link <stack-id> [--base main]\n");
  EXPECT_EQ(r.status, 1);

  qh.unsetEnv("QUILLHOUSE_TOKEN");
  r = qh.run({"stack", "link", "stk_x"});
  EXPECT_EQ(r.err, "error: you are not signed in. Run qh auth login.\n");
  EXPECT_EQ(r.status, 1);
  // One request in all: the missing ID and the missing token both stop the run before the service
  // is asked.
  EXPECT_EQ(svc.requests().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(linkFile()));
}

TEST_F(Stack, ListShowsATableThatColourDoesNotShift) {
  qh.setEnv("QUILLHOUSE_SERVER", svc.url() + "/");
  // The names are 8, 35 and 34 characters long: the 35 are cut to 31 plus "...", while the 34 fit
  // and stay whole even though they end in dots. An empty owner shows as a dash, and the control
  // characters test the cleaning of repo and owner.
  svc.on("GET", "/api/v1/stacks", Json(200, R"({"stacks":[
      {"id":"stk_1","name":"Payments","repo":"acme/shop","owner":"ana"},
      {"id":"stk_22","name":"Refactor the payment retry handling","repo":"acme/web","owner":""},
      {"id":"stk_3","name":"Keep the ledger export on the o...","repo":"acme/\u001b[2Jx","owner":"b\u0085o"}]})"));

  auto piped = qh.run({"stack", "list", "ignored"});

  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.status, 0);
  // Each width is that of the longest cell after cleaning: 6 for stk_22, 34 for the cut name and
  // 11 for acme/^[[2Jx. The last column is not padded.
  auto row = [](const std::string& a, const std::string& b, const std::string& c,
                const std::string& d) {
    return fmt::format("{:<6}  {:<34}  {:<11}  {}\n", a, b, c, d);
  };
  EXPECT_EQ(piped.out,
            row("ID", "NAME", "REPO", "OWNER") + row("stk_1", "Payments", "acme/shop", "ana") +
                row("stk_22", "Refactor the payment retry hand...", "acme/web", "-") +
                row("stk_3", "Keep the ledger export on the o...", "acme/^[[2Jx", "b\\u0085o") +
                "\n" + svc.url() + "//explore\n");

  auto coloured = qh.runTerminal({"stack", "list"});
  // Six spaces follow ID: four to fill the column of 6 and two between columns. Colour codes
  // counted as width would leave fewer.
  EXPECT_THAT(coloured.out, StartsWith("\x1b[1mID\x1b[0m      \x1b[1mNAME\x1b[0m"));
  EXPECT_EQ(plain(coloured.out), piped.out);
}

TEST_F(Stack, ListWithoutStacksSaysSo) {
  for (std::string body : {R"({"stacks":[]})", R"({})"}) {
    SCOPED_TRACE(body);
    svc.on("GET", "/api/v1/stacks", Json(200, body));
    auto r = qh.run({"stack", "list"});
    EXPECT_EQ(r.out, "No stacks yet. Run qh stack create \"Name\" to make one.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(Stack, ListFailures) {
  // The body is not JSON, so the error falls back to the status code and shows none of the page.
  svc.on("GET", "/api/v1/stacks", Json(500, "<html>oops</html>"));
  auto r = qh.run({"stack", "list"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: the server returned 500\n");
  EXPECT_EQ(r.status, 1);

  qh.unsetEnv("QUILLHOUSE_TOKEN");
  r = qh.run({"stack", "list"});
  EXPECT_EQ(r.err, "error: you are not signed in. Run qh auth login.\n");
  EXPECT_EQ(svc.requests().size(), 1u);
}

class StackStatus : public Stack {
 protected:
  // The stack stk_1 as the service lists it: its base differs from the link's.
  void scriptStack(const std::string& changes) {
    svc.on("GET", "/api/v1/stacks/stk_1/changes",
           Json(200,
                R"({"stack":{"id":"stk_1","name":"Payments","repo":"acme/shop","base":"develop"},)"
                R"("changes":)" +
                    changes + "}"));
  }
  // main is the link's base, not the develop that scriptStack answers. The text matches only when
  // the test has set the server with a trailing slash.
  std::string heading() const {
    return "Payments  acme/shop onto main\n" + svc.url() + "//stack/stk_1\n\n";
  }
};

TEST_F(StackStatus, PutsEachCommitBesideItsChange) {
  qh.setEnv("QUILLHOUSE_SERVER", svc.url() + "/");
  repo.git({"checkout", "-q", "-b", "feature"});
  // The elements of a braced list are evaluated in order, so the commits are made from top to
  // bottom and ids[0] is the oldest of them. The first has no Change-Id and counts as new; the
  // second and the fifth share one, so both must show the same change.
  std::vector<std::string> ids{
      repo.commit("Add retry", {{"a", "1"}}),
      repo.commit("Fix rounding\n\nChange-Id: chg_aaaaaaaaaaaa\n", {{"a", "2"}}),
      repo.commit("Make the retry queue drain before it ends\n\nChange-Id: chg_bbbbbbbbbbbb\n",
                  {{"a", "3"}}),
      repo.commit("Keep the ledger export on the old worker\n\nChange-Id: chg_cccccccccccc\n",
                  {{"a", "4"}}),
      repo.commit("Tidy \x1b[1mup\n\nChange-Id: chg_aaaaaaaaaaaa\n", {{"a", "5"}}),
  };
  writeLink(linkJSON("stk_1", "main", "feature"));
  // chg_bbbbbbbbbbbb is listed twice: the later entry counts.
  scriptStack(R"([
      {"id":"chg_aaaaaaaaaaaa","revisions":3,"state":"open"},
      {"id":"chg_bbbbbbbbbbbb","revisions":1,"state":"merged"},
      {"id":"chg_bbbbbbbbbbbb","revisions":2,"state":""},
      {"id":"chg_dddddddddddd","revisions":1,"state":"open"}])");

  auto piped = qh.run({"stack", "status", "ignored"});

  // 8 is the shortened SHA, 16 the length of a change ID such as chg_aaaaaaaaaaaa, and 17 that of
  // "missing on server".
  auto row = [](const std::string& a, const std::string& b, const std::string& c,
                const std::string& d) {
    return fmt::format("{:<8}  {:<16}  {:<17}  {}\n", a, b, c, d);
  };
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.status, 0);
  // The 41-character subject is cut to 37 plus "..."; the 40-character one stays whole.
  // chg_bbbbbbbbbbbb has an empty state, hence "r2 ", and chg_dddddddddddd has no local commit and
  // so no row.
  EXPECT_EQ(piped.out, heading() + row("COMMIT", "CHANGE", "STATE", "SUBJECT") +
                           row(ids[0].substr(0, 8), "-", "new", "Add retry") +
                           row(ids[1].substr(0, 8), "chg_aaaaaaaaaaaa", "r3 open", "Fix rounding") +
                           row(ids[2].substr(0, 8), "chg_bbbbbbbbbbbb", "r2 ",
                               "Make the retry queue drain before it ...") +
                           row(ids[3].substr(0, 8), "chg_cccccccccccc", "missing on server",
                               "Keep the ledger export on the old worker") +
                           row(ids[4].substr(0, 8), "chg_aaaaaaaaaaaa", "r3 open", "Tidy ^[[1mup") +
                           "\nnew means qh submit will create a change for that commit.\n");

  auto coloured = qh.runTerminal({"stack", "status"});
  EXPECT_THAT(coloured.out, testing::HasSubstr("\x1b[33mnew\x1b[0m"));
  EXPECT_THAT(coloured.out, testing::HasSubstr("\x1b[31mmissing on server\x1b[0m"));
  EXPECT_EQ(plain(coloured.out), piped.out);
}

TEST_F(StackStatus, NoCommitsNoTable) {
  qh.setEnv("QUILLHOUSE_SERVER", svc.url() + "/");
  writeLink(linkJSON("stk_1", "main", "main"));
  scriptStack(R"([{"id":"chg_aaaaaaaaaaaa","revisions":3,"state":"open"}])");
  auto r = qh.run({"stack", "status"});
  EXPECT_EQ(r.out, heading() + "No commits between main and HEAD.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(StackStatus, AsksTheServiceBeforeListingCommits) {
  // No branch is called nosuch, so git log fails. Standard output must be empty because
  // stackStatus gathers changes and commits before it prints its heading.
  writeLink(linkJSON("stk_1", "nosuch", "main"));
  scriptStack("[]");
  auto r = qh.run({"stack", "status"});
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("error: git log "));
  EXPECT_EQ(r.status, 1);
}

TEST_F(StackStatus, NeedsAReadableLink) {
  const std::string notLinked =
      "error: this branch is not linked to a stack. Run qh stack create, or qh stack link "
      "<stack-id>.\n";
  auto r = qh.run({"stack", "status"});
  EXPECT_EQ(r.err, notLinked);
  EXPECT_EQ(r.status, 1);

  // The link is looked for beside the current directory, so a subdirectory has none.
  writeLink(linkJSON("stk_1", "main", "main"));
  std::filesystem::create_directories(repo / "sub");
  qh.chdir(repo / "sub");
  r = qh.run({"stack", "status"});
  EXPECT_EQ(r.err, notLinked);
  EXPECT_TRUE(std::filesystem::is_directory(repo / "sub/.git/quillhouse"));
  qh.chdir(repo.path());

  // An empty file is present, so it is a decoding error and not the "not linked" case. The last
  // two are well-formed JSON of the wrong shape and get the same message.
  for (std::string data : {"", "not json", "[1]", R"({"stack_id": 5})"}) {
    SCOPED_TRACE(data);
    writeLink(data);
    r = qh.run({"stack", "status"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: .git/quillhouse/stack.json is not valid JSON: " +
                         linkDecodeError(data) + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(testutil::ReadFile(linkFile()), data) << "never rewritten";
  }
  // The link is read before client(), so none of these runs may send a request.
  EXPECT_THAT(svc.requests(), IsEmpty());
}

TEST(StackCommand, OutsideARepository) {
  Qh qh;
  // Keep git from finding a repository above the test's directory.
  qh.setEnv("GIT_CEILING_DIRECTORIES", std::filesystem::path(qh.home()).parent_path().string());
  // A token and a server are set so that the missing repository is the first thing that can fail.
  qh.setEnv("QUILLHOUSE_TOKEN", "tok");
  qh.setEnv("QUILLHOUSE_SERVER", "http://127.0.0.1:1");
  // list and reviewers are left out because they never call requireGit.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"stack", "create", "Payments"}, {"stack", "link", "stk_1"}, {"stack", "status"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto r = qh.run(args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: this is not a git repository\n");
    EXPECT_EQ(r.status, 1);
  }
}

}  // namespace
}  // namespace qh
