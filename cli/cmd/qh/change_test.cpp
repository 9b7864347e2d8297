/*
 * Runs whole `qh change` commands against a test service and compares their output, error text and
 * exit status byte for byte. A test first registers an answer for a method and path with svc.on,
 * then runs the command, and may check through targets() which requests were made. Terminal runs
 * are compared twice: stripped of styling against the same expected text, then raw for the escape
 * codes. Only the last test calls a function of the command directly.
 */
#include "cli/cmd/qh/change.h"

#include <gtest/gtest.h>

#include "cli/testutil/service_fixture.h"

namespace qh {
namespace {

using testutil::Json;
using testutil::TempDir;

// The path carries stk_1 while the first test's answer names stk_real, which shows which of the
// two ids the printed address is built from.
const std::string stackTarget = "/api/v1/stacks/stk_1/changes";

// Position 0 and 0 revisions, a 40-byte and a 41-byte title, and a title cut
// inside a two-byte character.
const std::string threeChanges = R"({"stack":{"id":"stk_real","name":"Payments","repo":"acme/pay"},
  "changes":[
    {"position":0,"id":"chg_aaaaaaaaaaaa","state":"open","revisions":0,"author":"ana",
     "title":"Make the ledger export stream its rows!!","summary":"not shown","parent_id":"",
     "head_revision":"rev_1","files":["a.go"]},
    {"position":12,"id":"chg_b","state":"merged","revisions":3,"author":"bartholomew",
     "title":"Make the ledger export stream its rows!!!"},
    {"position":2,"id":"c","state":"draft","revisions":10,"author":"cy",
     "title":"mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmé and more"}]})";

class ChangeList : public testutil::SlashedServerTest {};

// Rows stay in the order the service sent them, so positions read 0, 12, 2. The surplus word
// "ignored" changes nothing.
TEST_F(ChangeList, PrintsTheTableAndTheAddressOfTheAnsweredStack) {
  svc.on("GET", stackTarget, Json(200, threeChanges));
  // Each column is as wide as its widest cell plus two spaces: the 16-byte chg_aaaaaaaaaaaa puts
  // STATE 18 places after the start of ID. The last title keeps 36 letters and the first byte of
  // the two-byte character, 37 bytes in all, then three dots make 40. That lone \xC3 is expected
  // output, since the cut goes by bytes and not by characters.
  const std::string expected =
      "Payments  acme/pay\n"
      "\n"
      "#   ID                STATE   REV  AUTHOR       TITLE\n"
      "0   chg_aaaaaaaaaaaa  open    r0   ana          Make the ledger export stream its rows!!\n"
      "12  chg_b             merged  r3   bartholomew  Make the ledger export stream its row...\n"
      "2   c                 draft   r10  cy           "
      "mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm\xC3...\n"
      "\n" +
      svc.url() + "/stack/stk_real\n";

  // Outside any repository, signed in through the environment.
  auto r = qh.run({"change", "list", "stk_1", "ignored"});
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  // With colour the headings are bold and the columns line up the same.
  auto t = qh.runTerminal({"change", "list", "stk_1"});
  // Widths have to be measured without the escape codes; counting them would push the columns
  // apart and the stripped text would no longer match.
  EXPECT_EQ(plain(t.out), expected);
  EXPECT_TRUE(
      t.out.starts_with("\x1b[1mPayments\x1b[0m  \x1b[2macme/pay\x1b[0m\n\n"
                        "\x1b[1m#\x1b[0m   \x1b[1mID\x1b[0m                \x1b[1mSTATE\x1b[0m"))
      << t.out;
  EXPECT_NE(t.out.find("\n0   chg_aaaaaaaaaaaa  open    r0   ana          Make"),
            std::string::npos);
  EXPECT_TRUE(t.out.ends_with("\n\x1b[2m" + svc.url() + "/stack/stk_real\x1b[0m\n")) << t.out;
  // One request per run, and the terminal run asks for the same target as the plain one.
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET " + stackTarget, "GET " + stackTarget}));
}

// An empty array, a null and an absent member all read as no changes. The output ends at the
// sentence, with no address after it.
TEST_F(ChangeList, AStackWithoutChanges) {
  for (std::string changes : {R"("changes":[])", R"("changes":null)", R"("other":1)"}) {
    SCOPED_TRACE(changes);
    svc.on("GET", stackTarget,
           Json(200, R"({"stack":{"id":"stk_1","name":"Empty","repo":"acme/e"},)" + changes + "}"));
    auto r = qh.run({"change", "list", "stk_1"});
    EXPECT_EQ(r.out, "Empty  acme/e\n\nThis stack has no changes yet.\n");
    EXPECT_EQ(r.status, 0);
  }
}

// The link is found from the working directory, so the file is written and the directory changed
// before the run. The answer is registered under stk_linked only, so the expected text can appear
// only if that id was taken from the link.
TEST_F(ChangeList, WithoutAnArgumentListsTheLinkedStack) {
  TempDir dir;
  testutil::WriteFile(dir / ".git/quillhouse/stack.json",
                      R"({"stack_id":"stk_linked","base":"main","branch":"work"})");
  qh.chdir(dir.path());
  svc.on("GET", "/api/v1/stacks/stk_linked/changes",
         Json(200, R"({"stack":{"id":"stk_linked","name":"L","repo":"r"},"changes":[]})"));
  auto r = qh.run({"change", "list"});
  EXPECT_EQ(r.out, "L  r\n\nThis stack has no changes yet.\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(ChangeList, Failures) {
  // The link is asked for before the sign-in, so a signed-out user on an
  // unlinked branch hears about the link.
  TempDir unlinked;
  qh.chdir(unlinked.path());
  // The fixture signs in through this variable; it stays unset for the next two runs and is set
  // again before the service is needed.
  qh.unsetEnv("QUILLHOUSE_TOKEN");
  auto r = qh.run({"change", "list"});
  EXPECT_EQ(r.err,
            "error: this branch is not linked to a stack. Run qh stack create \"Name\" first.\n");
  EXPECT_EQ(r.status, 1);

  // With a stack named, the link is not read, so the same signed-out user in the same directory
  // now gets the sign-in error.
  r = qh.run({"change", "list", "stk_1"});
  EXPECT_EQ(r.err, "error: you are not signed in. Run qh auth login.\n");
  EXPECT_EQ(r.status, 1);
  // Both failures happened before any request was sent.
  EXPECT_EQ(targets(), std::vector<std::string>{});

  qh.setEnv("QUILLHOUSE_TOKEN", "tok");
  // When an error answer has a "detail", that is what the user sees, not the "error" code.
  svc.on("GET", stackTarget, Json(404, R"({"error":"not_found","detail":"no such stack"})"));
  r = qh.run({"change", "list", "stk_1"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: no such stack\n");
  EXPECT_EQ(r.status, 1);
}

class ChangeView : public testutil::SlashedServerTest {};

// Texts sit on both sides of their limits. The first message is 51 bytes and is cut to 47 plus
// three dots; the second is exactly 50 and stays whole. The first note is 61 bytes and keeps 57
// plus dots; the second is exactly 60. "Approve" with a capital and the empty verdict both fall
// through to "commented", and null notes count as 0. The scope and files are sent but do not
// appear in the view.
const std::string fullChange = R"({
  "change":{"id":"chg_0123456789ab","stack_id":"stk_1","parent_id":"chg_x","title":"Retry payments",
            "summary":"Backs off twice.\nThen gives up.","state":"open","author":"ana"},
  "revisions":[
    {"id":"rv1","index":1,"message":"Fix retries\n\nThe loop backs off before each try....",
     "pushed_at":"2024-01-02","pushed_by":"ana"},
    {"id":"rv2","index":2,"message":"Teach the retry loop to back off and log each try.","pushed_by":"bo"}],
  "scope":{"mode":"incremental","base_revision":1,"head_revision":2},
  "files":[{"path":"x","added":1,"removed":0,"lines":[{"kind":"added","text":"x"}]}],
  "reviews":[
    {"id":"r1","reviewer":"bo","verdict":"approve","submitted_at":"t","notes":[
      {"path":"pay/retry.go","line":12,"side":"new","body":"Retry once more here; the gateway drops the first call often.","resolved":true},
      {"path":"pay/retry.go","line":40,"body":"Sixty bytes of note body that fits the column exactly, yes!!","resolved":false}]},
    {"reviewer":"cy","verdict":"request_changes","notes":[]},
    {"reviewer":"di","verdict":"Approve","notes":null},
    {"reviewer":"ed","verdict":"","notes":[{"path":"a","line":0,"body":""}]}]})";

TEST_F(ChangeView, PrintsTheChangeRevisionsReviewsAndNotes) {
  const std::string target = "/api/v1/changes/chg_0123456789ab";
  svc.on("GET", target, Json(200, fullChange));
  // Line feeds inside the summary and the first message come through as they are, so a revision
  // can spread over several lines.
  const std::string expected =
      "Retry payments\n"
      "chg_0123456789ab  open  by ana\n"
      "\n"
      "Backs off twice.\nThen gives up.\n"
      "\n"
      "Revisions\n"
      "  r1  Fix retries\n\nThe loop backs off before each try...  ana\n"
      "  r2  Teach the retry loop to back off and log each try.  bo\n"
      "\n"
      "Reviews\n"
      "  bo approved (2 notes)\n"
      "    [x] pay/retry.go:12 Retry once more here; the gateway drops the first call of...\n"
      "    [ ] pay/retry.go:40 Sixty bytes of note body that fits the column exactly, yes!!\n"
      "  cy requested changes (0 notes)\n"
      "  di commented (0 notes)\n"
      "  ed commented (1 note)\n"
      "    [ ] a:0 \n"
      "\n" +
      svc.url() + "/change/chg_0123456789ab\n";
  auto r = qh.run({"change", "view", "chg_0123456789ab", "extra"});
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  auto t = qh.runTerminal({"change", "view", "chg_0123456789ab"});
  EXPECT_EQ(plain(t.out), expected);
  // Each piece includes the plain text around the styled word, which pins where the style starts
  // and stops. An open note has a bare space in its brackets, so only the resolved one is looked
  // for here.
  for (const std::string& styled : std::vector<std::string>{
           "\x1b[1mRetry payments\x1b[0m\n\x1b[2mchg_0123456789ab  open  by ana\x1b[0m\n",
           "\n\x1b[1mRevisions\x1b[0m\n", "  \x1b[2mana\x1b[0m\n", "  \x1b[2mbo\x1b[0m\n",
           "  bo \x1b[32mapproved\x1b[0m (2 notes)\n", "    [\x1b[32mx\x1b[0m] pay/retry.go:12 ",
           "  cy \x1b[31mrequested changes\x1b[0m (0 notes)\n",
           "  di \x1b[2mcommented\x1b[0m (0 notes)\n",
           "\x1b[34m" + svc.url() + "/change/chg_0123456789ab\x1b[0m\n"}) {
    EXPECT_NE(t.out.find(styled), std::string::npos) << styled;
  }
  // The change is asked for without a scope.
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET " + target, "GET " + target}));
}

// An empty summary takes its blank line with it, and the Reviews block vanishes, but the Revisions
// heading stays with nothing beneath it. Empty, null and absent lists give the same output.
TEST_F(ChangeView, WithoutSummaryOrReviews) {
  for (std::string lists :
       {R"("revisions":[],"reviews":[])", R"("revisions":null,"reviews":null)", ""}) {
    SCOPED_TRACE(lists);
    svc.on("GET", "/api/v1/changes/c1",
           Json(200, R"({"change":{"id":"c1","title":"T","summary":"","state":"s","author":"a"})" +
                         (lists.empty() ? "" : "," + lists) + "}"));
    auto r = qh.run({"change", "view", "c1"});
    EXPECT_EQ(r.out, "T\nc1  s  by a\n\nRevisions\n\n" + svc.url() + "/change/c1\n");
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(ChangeView, ServiceTextCannotDriveTheTerminal) {
  svc.on("GET", "/api/v1/changes/c1", Json(200, R"({
    "change":{"id":"c1\u001b[2J","title":"T\u001b]0;owned\u0007","summary":"s\u009b","state":"s","author":"a\r"},
    "revisions":[{"index":1,"message":"m\u001b[31m","pushed_by":"p\u0008"}],
    "reviews":[{"reviewer":"r\u001b","verdict":"approve","notes":[{"path":"p\u001b","line":1,"body":"b\u007f"}]}]})"));
  auto r = qh.run({"change", "view", "c1"});
  EXPECT_EQ(r.out,
            "T^[]0;owned^G\n"
            "c1^[[2J  s  by a^M\n"
            "\n"
            "s\\u009b\n"
            "\n"
            "Revisions\n"
            "  r1  m^[[31m  p^H\n"
            "\n"
            "Reviews\n"
            "  r^[ approved (1 note)\n"
            "    [ ] p^[:1 b^?\n"
            "\n" +
                svc.url() + "/change/c1^[[2J\n");
}

TEST_F(ChangeView, Failures) {
  // With no "detail" in the answer, the error code itself becomes the message.
  svc.on("GET", "/api/v1/changes/nope", Json(404, R"({"error":"not_found"})"));
  auto r = qh.run({"change", "view", "nope"});
  EXPECT_EQ(r.err, "error: not_found\n");
  EXPECT_EQ(r.status, 1);

  // A member of the wrong type fails the whole answer.
  svc.on("GET", "/api/v1/changes/bad", Json(200, R"({"revisions":[{"index":"1"}]})"));
  r = qh.run({"change", "view", "bad"});
  // Only the start is compared, since the rest is worded by the parser.
  EXPECT_TRUE(r.err.starts_with("error: the server sent something unexpected: ")) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);

  // An answer cut off inside a long string is still one short error line.
  svc.on("GET", "/api/v1/changes/cut",
         Json(200, R"({"change":{"title":")" + testutil::Filler(4 * 1024 * 1024)));
  r = qh.run({"change", "view", "cut"});
  // The column is worked out from the body: 20 bytes up to and including the title's opening
  // quote, then 4194304 of filler, so the missing quote is noticed at 4194325.
  const std::string head =
      "error: the server sent something unexpected: parse error at line 1, column 4194325: syntax "
      "error while parsing value - invalid string: missing closing quote; last read: '\"aaa";
  const std::string tail = "aaa... (message cut at 300 bytes)\n";
  EXPECT_EQ(r.err.substr(0, head.size()), head);
  EXPECT_TRUE(r.err.ends_with(tail)) << r.err.substr(r.err.size() - 60);
  // The 300 bytes are counted after the fixed prefix and already contain the "aaa" that opens
  // tail, so those 3 are taken off again. The dots and the bracketed remark come on top of the
  // 300.
  EXPECT_EQ(r.err.size(), std::string("error: the server sent something unexpected: ").size() +
                              300 + tail.size() - 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
}

TEST(Itoa, DecimalDigits) {
  EXPECT_EQ(itoa(0), "0");
  EXPECT_EQ(itoa(7), "7");
  // The largest 64-bit signed value, which a narrower integer on the way would spoil.
  EXPECT_EQ(itoa(9223372036854775807), "9223372036854775807");
}

}  // namespace
}  // namespace qh
