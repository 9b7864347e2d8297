// Both programs end to end: the real qhd on a free port of 127.0.0.1, driven
// by the real qh and by plain HTTP calls, and what it holds afterwards.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "cli/internal/config/config.h"
#include "cli/testutil/qh.h"
#include "common/codec/codec.h"
#include "common/testutil/gitrepo.h"
#include "common/testutil/testutil.h"
#include "common/wire/wire.h"
#include "e2e/people.h"
#include "server/testutil/qhd.h"

namespace qhd {
namespace {

using namespace e2e;
using namespace std::string_literals;
using qh::testutil::GitRepo;

// Builds the whole text that qh prints for a sign-in, from the approval address `page`. The
// address must contain "code=", with the code as its last part, because everything after that mark
// is taken as the code.
std::string signInLines(const std::string& page, const std::string& handle,
                        const std::string& configDir) {
  // The 5 skips "code=" itself: an address ending in "?code=ABCD" gives "ABCD".
  std::string code = page.substr(page.find("code=") + 5);
  return fmt::format(
      "\n  Your code is {}\n  Approve it at {}\n\n  Waiting for you to approve. Press Ctrl-C to "
      "stop.\n\nok Signed in as {}.\nToken saved to {}/config.json\n",
      code, page, handle, configDir);
}

// One story told in order: each step depends on the commits, ids and reviews that the earlier ones
// left behind, so a step cannot be moved or dropped alone. Expected outputs are built whole from
// ids read through the API and hashes read from git, and compared exactly.
TEST(Service, TwoPeopleSubmitReviewAmendAndCheckOutAStack) {
  Qhd svc({"--memory", "--poll-interval", "1"});
  const std::string url = svc.url();
  // Each user has a qh with its own configuration and token, so what bob sees depends on his
  // reviews and not on alice's.
  User alice(url), bob(url);

  auto in = login(svc, alice, "alice");
  ASSERT_EQ(in.status, 0) << in.err;
  // The expected text takes its address and code from the page that was opened, so this alone
  // would accept a wrong address. The check after it ties the page to this service.
  EXPECT_EQ(in.out, signInLines(alice.opened(), "alice", alice.qh.configDir()));
  EXPECT_TRUE(alice.opened().starts_with(url + "/device?code=")) << alice.opened();

  // Alice's branch: three commits on main.
  GitRepo repo;
  repo.commit("base\n", {{"README.md", "hello\n"}});
  repo.git({"checkout", "-q", "-b", "feature"});
  repo.commit("Add a\n", {{"a.txt", "one\ntwo\nthree\n"}});
  // Touches a file of the first commit and adds one in a directory. The diffs, file lists and
  // checkout below all rest on these contents.
  repo.commit("Change a, add b\n", {{"a.txt", "one\n2\nthree\nfour\n"}, {"dir/b.txt", "b\n"}});
  repo.commit("Add c\n", {{"c.txt", "c"}});
  // Taken before the submit, which rewrites the commits to add their trailers. The "created" lines
  // still show these old hashes.
  const auto before = repo.log("main..feature", "%H");
  alice.qh.chdir(repo.path());

  auto created = alice.run({"stack", "create", "Demo", "--repo", "alice/demo", "--base", "main"});
  ASSERT_EQ(created.status, 0) << created.err;
  // The id is made by the service, so it is read back through the API before the output that
  // contains it can be checked.
  auto stacks =
      decoded<wire::StackList>(Call(url, "GET", "/api/v1/stacks", "", alice.token())).Stacks;
  ASSERT_EQ(stacks.size(), 1u);
  const std::string stackID = stacks[0].ID;
  // The prefix is 4 characters, which leaves 12 for the rest of the id.
  EXPECT_TRUE(stackID.starts_with("stk_") && stackID.size() == 16) << stackID;
  EXPECT_EQ(stacks[0].Owner, "alice");
  EXPECT_EQ(created.out,
            fmt::format("ok Created Demo\n  {0}  alice/demo onto main\n  {1}/stack/{0}\n"
                        "\nNow run qh submit to push your commits.\n",
                        stackID, url));

  auto submitted = alice.run({"submit"});
  ASSERT_EQ(submitted.status, 0) << submitted.err;
  auto held = decoded<wire::StackChanges>(
      Call(url, "GET", "/api/v1/stacks/" + stackID + "/changes", "", alice.token()));
  ASSERT_EQ(held.Changes.size(), 3u);
  // The same three commits with their new hashes, oldest first as in `before`, so one index means
  // the same commit in `before`, `after`, `ids` and `titles`.
  const auto after = repo.log("main..feature", "%H");
  std::vector<std::string> ids, titles{"Add a", "Change a, add b", "Add c"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& c = held.Changes[i];
    SCOPED_TRACE(c.ID);
    // Added before the parent check, which reads the entry of the previous round. The first change
    // has no parent, shown as an empty string.
    ids.push_back(c.ID);
    EXPECT_TRUE(wire::IsChangeID(c.ID));
    EXPECT_EQ(c.Position, std::int64_t(i + 1));
    EXPECT_EQ(c.Title, titles[i]);
    EXPECT_EQ(c.State, "open");
    EXPECT_EQ(c.Author, "alice");
    EXPECT_EQ(c.ParentID, i == 0 ? "" : ids[i - 1]);
    EXPECT_EQ(c.Revisions, 1);
    EXPECT_EQ(c.HeadRevision, "1");
    // Compares the whole list: the commit carries exactly one trailer, and it names its own
    // change.
    EXPECT_EQ(repo.trailers(after[i]), std::vector<std::string>{c.ID});
  }
  EXPECT_EQ(held.Changes[1].Files, (std::vector<std::string>{"a.txt", "dir/b.txt"}));
  std::string want;
  // Two loops and not one, because qh creates all the changes before it pushes a revision. The
  // first set of lines has the hashes from before the rewrite, the second those from after it.
  for (std::size_t i = 0; i < 3; ++i)
    want += fmt::format("{}  created {}  {}\n", s8(before[i]), ids[i], titles[i]);
  for (std::size_t i = 0; i < 3; ++i)
    want += fmt::format("{}  pushed to {}  {}\n", s8(after[i]), ids[i], titles[i]);
  want +=
      fmt::format("\nok 3 changes created, 3 revisions pushed, 0 changes unchanged.\n{}/stack/{}\n",
                  url, stackID);
  EXPECT_EQ(submitted.out, want);

  auto status = alice.run({"stack", "status"});
  // The arguments are numbered because the table goes commit by commit: 2 to 4 are the hashes and
  // 5 to 7 the ids, so the first row takes 2 and 5.
  EXPECT_EQ(status.out, fmt::format("Demo  alice/demo onto main\n{0}/stack/{1}\n\n"
                                    "COMMIT    CHANGE            STATE    SUBJECT\n"
                                    "{2}  {5}  r1 open  Add a\n"
                                    "{3}  {6}  r1 open  Change a, add b\n"
                                    "{4}  {7}  r1 open  Add c\n"
                                    "\nnew means qh submit will create a change for that commit.\n",
                                    url, stackID, s8(after[0]), s8(after[1]), s8(after[2]), ids[0],
                                    ids[1], ids[2]));
  auto changes = alice.run({"change", "list"});
  EXPECT_EQ(changes.out, fmt::format("Demo  alice/demo\n\n"
                                     "#  ID                STATE  REV  AUTHOR  TITLE\n"
                                     "1  {1}  open   r1   alice   Add a\n"
                                     "2  {2}  open   r1   alice   Change a, add b\n"
                                     "3  {3}  open   r1   alice   Add c\n"
                                     "\n{0}/stack/{4}\n",
                                     url, ids[0], ids[1], ids[2], stackID));

  // Bob signs in with his own configuration and sees the three changes waiting.
  auto bobIn = login(svc, bob, "bob");
  ASSERT_EQ(bobIn.status, 0) << bobIn.err;
  // Ends each of bob's queue listings below, whatever rows come before it.
  const std::string queueFooter =
      fmt::format("\nqh review show <id> reads the diff. {}/search?q=state:open\n", url);
  EXPECT_EQ(bob.run({"review", "list"}).out, fmt::format("ID                AUTHOR  STATE  TITLE\n"
                                                         "{}  alice   new    Add a\n"
                                                         "{}  alice   new    Change a, add b\n"
                                                         "{}  alice   new    Add c\n",
                                                         ids[0], ids[1], ids[2]) +
                                                 queueFooter);

  // He reviews the second change with a note, through the API.
  auto review = Call(url, "POST", "/api/v1/changes/" + ids[1] + "/reviews",
                     R"({"verdict":"request_changes","body":"see the note",)"
                     R"("notes":[{"path":"a.txt","line":2,"side":"new","body":"spell it out"}]})",
                     bob.token());
  // From here on bob has reviewed revision 1 of the second change. That takes it out of his queue
  // until a newer revision is pushed, and sets where his next diff starts.
  ASSERT_EQ(review.status, 200) << review.body;
  EXPECT_EQ(bob.run({"review", "list"}).out, fmt::format("ID                AUTHOR  STATE  TITLE\n"
                                                         "{}  alice   new    Add a\n"
                                                         "{}  alice   new    Add c\n",
                                                         ids[0], ids[2]) +
                                                 queueFooter);

  // Alice amends the second commit and submits again: one new revision.
  repo.commit("fixup! Change a, add b\n", {{"a.txt", "one\ntwo!\nthree\nfour\n"}});
  // Autosquash moves the fixup next to the commit whose subject it repeats and folds it in,
  // keeping that commit's message. The trailer therefore survives, and the next submit finds the
  // existing change instead of creating one.
  repo.git({"rebase", "-q", "-i", "--autosquash", "main"});
  // The rebase gives the second commit a new hash, and the third too because it sits on top, so
  // the hashes are read again.
  const auto amended = repo.log("main..feature", "%H");
  ASSERT_EQ(amended.size(), 3u);
  auto again = alice.run({"submit"});
  // The third commit has a new hash but the same content, and counts as unchanged: a push depends
  // on what the commit changes, not on its hash.
  EXPECT_EQ(again.out,
            fmt::format("{}  unchanged  Add a\n"
                        "{}  pushed to {}  Change a, add b\n"
                        "{}  unchanged  Add c\n"
                        "\nok 0 changes created, 1 revision pushed, 2 changes "
                        "unchanged.\n{}/stack/{}\n",
                        s8(amended[0]), s8(amended[1]), ids[1], s8(amended[2]), url, stackID));

  // Bob now reads only what landed since his review.
  EXPECT_EQ(bob.run({"review", "list"}).out, fmt::format("ID                AUTHOR  STATE   TITLE\n"
                                                         "{}  alice   new     Add a\n"
                                                         "{}  alice   r1..r2  Change a, add b\n"
                                                         "{}  alice   new     Add c\n",
                                                         ids[0], ids[1], ids[2]) +
                                                 queueFooter);
  // The diff runs from the revision bob reviewed to the head. Only "2" becoming "two!" shows; the
  // line "four" was already in r1 and appears as context.
  auto shown = bob.run({"review", "show", ids[1]});
  EXPECT_EQ(shown.out, fmt::format("Change a, add b\n{0}  by alice\n"
                                   "Showing r1..r2, what landed since your last review\n\n"
                                   "a.txt  +1 -1\n  one\n- 2\n+ two!\n  three\n  four\n\n"
                                   "Leave notes and a verdict at {1}/change/{0}\n",
                                   ids[1], url));

  // And checks the change out in a clone of his own.
  GitRepo clone(GitRepo::CloneOf{repo.path()});
  // On main the clone's working tree has none of the stack's files, so those found after the
  // checkout were written by it, and the absence of c.txt means something.
  clone.git({"checkout", "-q", "main"});
  bob.qh.chdir(clone.path());
  auto checkout = bob.run({"checkout", ids[1]});
  ASSERT_EQ(checkout.status, 0) << checkout.err;
  // The branch is named after the change id without its first 4 characters.
  const std::string branch = "qh/" + ids[1].substr(4);
  EXPECT_EQ(checkout.out,
            fmt::format("ok Checked out {} onto {}.\n"
                        "  2 files written. Review them, then commit if you want to keep them.\n"
                        "  This is a snapshot of the head revision, not the original commits.\n",
                        ids[1], branch));
  EXPECT_EQ(clone.branch(), branch);
  EXPECT_EQ(qh::testutil::ReadFile(clone / "a.txt"), "one\ntwo!\nthree\nfour\n");
  EXPECT_EQ(qh::testutil::ReadFile(clone / "dir/b.txt"), "b\n");
  // The third change sits above the one checked out, so its file must not come along.
  EXPECT_FALSE(std::filesystem::exists(clone / "c.txt"));

  // What the service holds of the reviewed change.
  auto detail =
      decoded<wire::ChangeDetail>(Call(url, "GET", "/api/v1/changes/" + ids[1], "", alice.token()));
  // Asked with alice's token. She has left no review, so the scope is the full diff, where bob was
  // shown r1..r2.
  EXPECT_EQ(detail.Change.StackID, stackID);
  EXPECT_EQ(detail.Change.ParentID, ids[0]);
  ASSERT_EQ(detail.Revisions.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(detail.Revisions[i].Index, std::int64_t(i + 1));
    // The message is held without the final newline and without the trailer that the commit
    // carries.
    EXPECT_EQ(detail.Revisions[i].Message, "Change a, add b");
    EXPECT_EQ(detail.Revisions[i].PushedBy, "alice");
  }
  ASSERT_EQ(detail.Reviews.size(), 1u);
  EXPECT_EQ(detail.Reviews[0].Reviewer, "bob");
  EXPECT_EQ(detail.Reviews[0].Verdict, "request_changes");
  ASSERT_EQ(detail.Reviews[0].Notes.size(), 1u);
  EXPECT_EQ(detail.Reviews[0].Notes[0].Body, "spell it out");
  EXPECT_EQ(detail.Scope.Mode, "full");
  EXPECT_EQ(detail.Scope.HeadRevision, 2);
  // The full diff is against the first change's head: "a.txt" as it left it.
  ASSERT_EQ(detail.Files.size(), 2u);
  EXPECT_EQ(detail.Files[0].Path, "a.txt");
  // Going from one, two, three to one, two!, three, four replaces one line and adds one: 2 added
  // and 1 removed.
  EXPECT_EQ(detail.Files[0].Added, 2);
  EXPECT_EQ(detail.Files[0].Removed, 1);
  EXPECT_EQ(detail.Files[1].Path, "dir/b.txt");
  EXPECT_EQ(detail.Files[1].Added, 1);

  // One log line a request, and nothing secret in them.
  std::string log = svc.log();
  // Comes first to show that requests do reach the log, since the searches after it pass on an
  // empty one.
  EXPECT_NE(log.find("POST /api/v1/changes/" + ids[1] + "/reviews 200 "), std::string::npos);
  EXPECT_EQ(log.find(alice.token()), std::string::npos);
  EXPECT_EQ(log.find(bob.token()), std::string::npos);
  // The approval address carries the sign-in code in its query, so a log line with the full
  // address would show it.
  EXPECT_EQ(log.find("code="), std::string::npos);
}

// The certificate made here signs itself, so it serves both as the one qhd presents and as the one
// qh is told to trust.
TEST(Service, ServesHttpsAndApprovesEverySignInForTheAutoApproveHandle) {
  TempDir certs;
  const std::string cert = certs / "cert.pem", key = certs / "key.pem";
  // getenv gives null when PATH is not set, and a string cannot be built from null, hence the
  // fallback list.
  const char* path = std::getenv("PATH");
  auto made = qh::testutil::RunProgram(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
       "subjectAltName=IP:127.0.0.1"},
      {std::string("PATH=") + (path ? path : "/usr/bin:/bin")}, "/");
  ASSERT_EQ(made.status, 0) << made.err;

  Qhd svc({"--memory", "--poll-interval", "1", "--auto-approve", "carol", "--tls-cert", cert,
           "--tls-key", key});
  ASSERT_TRUE(svc.url().starts_with("https://127.0.0.1:")) << svc.url();
  User carol(svc.url());
  // Without this the certificate has no known issuer and the TLS handshake would fail.
  carol.qh.setEnv("SSL_CERT_FILE", cert);
  // Plain `auth login` with no one to approve it: --auto-approve answers for carol, so the command
  // ends by itself.
  auto in = carol.run({"auth", "login"});
  ASSERT_EQ(in.status, 0) << in.err;
  EXPECT_EQ(in.out, signInLines(carol.opened(), "carol", carol.qh.configDir()));
  auto status = carol.run({"auth", "status"});
  // The email is empty but its label and padding stay, so the spaces at the end of that line
  // count.
  EXPECT_EQ(status.out,
            "Server  " + svc.url() + "\nStatus  signed in\nAccount carol (carol)\nEmail   \n");
  EXPECT_EQ(status.err, "");
}

// However a submit stops part way (an error answer, a signal to qh, a service
// killed or frozen), the changes it made keep their commits: the trailers of
// those it heard of are written before it ends, and the next run is given
// back the one whose answer it never read. Afterwards the stack holds one
// change per commit, and every commit names its own.
TEST(Service, ASubmitStoppedPartWayLeavesNoOrphansAndTheNextRunNoDuplicates) {
  // LostAnswer is arranged before qh starts. The others act on a running qh or qhd once some
  // changes exist.
  enum class Stop { LostAnswer, Sigint, Sigterm, ServiceKilled, ServiceFrozen };
  const std::vector<std::pair<Stop, std::string>> cases = {
      {Stop::LostAnswer, "an error answer to the third creation"},
      {Stop::Sigint, "SIGINT to qh"},
      {Stop::Sigterm, "SIGTERM to qh"},
      {Stop::ServiceKilled, "qhd killed"},
      {Stop::ServiceFrozen, "qhd stopped, then SIGINT to qh"},
  };
  // Enough commits that creations are still to come when the stop hits after the second one.
  constexpr int kCommits = 8;
  for (const auto& [stop, name] : cases) {
    SCOPED_TRACE(name);
    // The data is kept in a directory that outlives the process, so a qhd started after the kill
    // finds the same stack and changes.
    TempDir data;
    auto svc =
        std::make_unique<Qhd>(std::vector<std::string>{"--data", data.path(), "--auth", "open"});
    // Not const: a restarted service gets a new address.
    std::string url = svc->url();
    const std::string token = testutil::SignIn(url, "alice");
    User alice(url);
    // The token comes from the environment, so no sign-in is needed, and the same one is used
    // again after a restart.
    alice.qh.setEnv("QUILLHOUSE_TOKEN", token);

    GitRepo repo;
    repo.commit("base\n", {{"README.md", "hello\n"}});
    repo.git({"checkout", "-q", "-b", "feature"});
    std::vector<std::string> subjects;
    for (int i = 1; i <= kCommits; ++i) {
      subjects.push_back(fmt::format("Change {}", i));
      repo.commit(subjects.back() + "\n", {{fmt::format("f{}.txt", i), fmt::format("{}\n", i)}});
    }
    // The error messages name commits by these hashes, as creation comes before the rewrite.
    const auto before = repo.log("main..feature", "%H");
    alice.qh.chdir(repo.path());
    ASSERT_EQ(alice.run({"stack", "create", "S", "--repo", "alice/demo", "--base", "main"}).status,
              0);
    const std::string stackID =
        decoded<wire::StackList>(Call(url, "GET", "/api/v1/stacks", "", token)).Stacks.at(0).ID;

    // Declared outside the branch so that it stays up until qh has finished. It is set after
    // `stack create`, which talks to the service directly.
    std::unique_ptr<LosingProxy> proxy;
    if (stop == Stop::LostAnswer) {
      proxy = std::make_unique<LosingProxy>(url, "/api/v1/changes", 3);
      alice.qh.setEnv("QUILLHOUSE_SERVER", proxy->url());
    }
    // Returns while qh is still running; the wait comes after the stop.
    auto running = alice.qh.start({"submit"});
    // The service itself is asked how far qh has come. The deadline of 60 seconds turns a stuck
    // submit into a failure instead of an endless loop. The proxy counts requests on its own and
    // needs no such wait.
    if (stop != Stop::LostAnswer) {
      // Stopped once two changes are made and the rest are still to come.
      for (auto deadline = std::chrono::steady_clock::now() + 60s;
           stackChanges(url, token, stackID).size() < 2;)
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    }
    // qh is frozen while the signal is sent, so it arrives part way.
    auto signalFrozen = [&](int sig) {
      // A signal sent to a stopped process stays pending and is delivered when SIGCONT resumes it.
      // Otherwise qh could go on creating changes between the check above and the signal.
      running->signal(SIGSTOP);
      running->signal(sig);
      running->signal(SIGCONT);
    };
    switch (stop) {
      case Stop::LostAnswer:
        break;
      case Stop::Sigint:
        signalFrozen(SIGINT);
        break;
      case Stop::Sigterm:
        signalFrozen(SIGTERM);
        break;
      case Stop::ServiceKilled:
        // SIGKILL cannot be handled, so the next process has only what was already in the data
        // directory.
        svc->stop(SIGKILL);
        break;
      case Stop::ServiceFrozen:
        // The service is stopped first, so qh is left waiting for an answer that does not come and
        // must still react to SIGINT.
        svc->signal(SIGSTOP);
        running->signal(SIGINT);
        break;
    }
    Output first = running->wait();
    // Only after qh has ended, so that it had to end without an answer. The service must run again
    // before the next submit and API calls, which would otherwise hang.
    if (stop == Stop::ServiceFrozen) svc->signal(SIGCONT);

    switch (stop) {
      case Stop::LostAnswer:
        // The third creation fails, so the message names the third commit, at index 2.
        EXPECT_EQ(first.err, "error: could not create a change for " + s8(before[2]) +
                                 ": the answer was lost\n");
        EXPECT_EQ(first.status, 1);
        break;
      case Stop::ServiceKilled:
        // Which commit was being created depends on when the kill hit, so only the fixed parts of
        // the message are compared.
        EXPECT_TRUE(first.err.starts_with("error: could not create a change for ")) << first.err;
        EXPECT_NE(first.err.find(": could not reach " + url + ": "), std::string::npos)
            << first.err;
        EXPECT_EQ(first.status, 1);
        break;
      case Stop::Sigint:
      case Stop::ServiceFrozen:
        EXPECT_EQ(first.err, "killed by signal 2 (SIGINT)\n");
        break;
      case Stop::Sigterm:
        EXPECT_EQ(first.err, "killed by signal 15 (SIGTERM)\n");
        break;
    }
    // The changes qh heard of have their trailers: the first ones, not all.
    const auto stopped = repo.log("main..feature", "%H");
    // Stops the test here if a commit was lost, as the loops below index up to kCommits.
    ASSERT_EQ(stopped.size(), std::size_t(kCommits));
    // Counts the commits with a trailer from the oldest up to the first without one. The bound is
    // tested first, so the index stays in range.
    int named = 0;
    while (named < kCommits && !repo.trailers(stopped[named]).empty()) ++named;
    // With the proxy the number is certain: two answers were read before the third was lost. In
    // the other cases the service held two changes, but qh may not have read the second answer
    // yet, so only one is sure.
    EXPECT_GE(named, stop == Stop::LostAnswer ? 2 : 1) << first.out;
    // If all 8 had trailers, the stop came too late and the case would prove nothing.
    EXPECT_LT(named, kCommits) << first.out;
    // No named commit follows an unnamed one: the trailers cover an unbroken run from the oldest.
    for (int i = named; i < kCommits; ++i) EXPECT_EQ(repo.trailers(stopped[i]).size(), 0u);

    if (stop == Stop::ServiceKilled) {
      // The killed process has already ended, so two services never use the directory at once.
      svc =
          std::make_unique<Qhd>(std::vector<std::string>{"--data", data.path(), "--auth", "open"});
      url = svc->url();
    }
    // Needed in each case: it leads past the proxy after a lost answer, and to the new address
    // after a restart.
    alice.qh.setEnv("QUILLHOUSE_SERVER", url);
    Output again = alice.run({"submit"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "");

    const auto changes = stackChanges(url, token, stackID);
    const auto after = repo.log("main..feature", "%H");
    // A change created twice, such as the one whose answer was lost, would make this 9.
    ASSERT_EQ(changes.size(), std::size_t(kCommits));
    ASSERT_EQ(after.size(), std::size_t(kCommits));
    for (int i = 0; i < kCommits; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(changes[i].Title, subjects[i]);
      EXPECT_EQ(changes[i].ParentID, i == 0 ? "" : changes[i - 1].ID);
      // A change pushed by both runs would show 2 here.
      EXPECT_EQ(changes[i].Revisions, 1);
      EXPECT_EQ(repo.trailers(after[i]), std::vector<std::string>{changes[i].ID});
    }
  }
}

// Content travels as JSON text: a file that is not UTF-8 reaches the service
// with U+FFFD in place of its bytes. The author is told at submit, and a
// reviewer who checks the change out is told which files were written so.
TEST(Service, FilesThatAreNotUtf8AreNamedOnSubmitAndOnCheckout) {
  Qhd svc;
  User alice(svc.url()), bob(svc.url());
  alice.qh.setEnv("QUILLHOUSE_TOKEN", testutil::SignIn(svc.url(), "alice"));
  bob.qh.setEnv("QUILLHOUSE_TOKEN", testutil::SignIn(svc.url(), "bob"));
  GitRepo repo;
  repo.commit("base\n", {{"README.md", "hello\n"}});
  repo.git({"checkout", "-q", "-b", "feature"});
  // The s suffix keeps the whole length; as a plain C string it would end at the first zero byte.
  // The leading byte 0x89 cannot start a UTF-8 character, which makes the content invalid.
  const std::string png = "\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR"s;
  // The second file has a name and content outside ASCII but valid UTF-8, and must pass through
  // unchanged and without a warning.
  repo.commit("Add a logo\n", {{"logo.png", png}, {"caf\xc3\xa9.txt", "caf\xc3\xa9\n"}});
  alice.qh.chdir(repo.path());
  ASSERT_EQ(alice.run({"stack", "create", "S", "--repo", "alice/demo", "--base", "main"}).status,
            0);

  auto submitted = alice.run({"submit"});
  ASSERT_EQ(submitted.status, 0) << submitted.err;
  // Read after the submit, because the warning names the commit by its hash after the trailer was
  // added.
  const std::string tip = repo.rev("feature");
  // Comparing all of the error output also shows that the valid file is not named.
  EXPECT_EQ(submitted.err, "warning: logo.png in " + s8(tip) +
                               " is not valid UTF-8, so it is sent with replacement characters.\n");

  const std::string change = repo.trailers(tip).at(0);
  // A separate repository and not a clone, so the files of the change can only come from the
  // service.
  GitRepo other;
  other.commit("base\n", {{"README.md", "hello\n"}});
  bob.qh.chdir(other.path());
  auto checkedOut = bob.run({"checkout", change});
  ASSERT_EQ(checkedOut.status, 0) << checkedOut.err;
  // The checkout sees only the replacement characters, which the author may have typed, hence "may
  // differ".
  EXPECT_EQ(checkedOut.err,
            "warning: logo.png has replacement characters (U+FFFD) and may differ from the "
            "author's file.\n");
  EXPECT_EQ(qh::testutil::ReadFile(other / "caf\xc3\xa9.txt"), "caf\xc3\xa9\n");
  // The original bytes were replaced on the way and cannot be restored, so the file is only
  // checked to be different.
  EXPECT_NE(qh::testutil::ReadFile(other / "logo.png"), png);
}

}  // namespace
}  // namespace qhd
