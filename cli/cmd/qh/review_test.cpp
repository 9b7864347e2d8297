/*
 * Runs qh review against a fake service and compares what it prints, how it exits and what it
 * asked for. A test registers its canned answers with svc.on before the run that needs them, then
 * reads the recorded requests through targets() or svc.requests(). Where styling matters the same
 * command is run piped and on a terminal, and plain() strips the styles so that both can be held
 * to one expected text. ParseNote and valueOr are called directly. Expected addresses are built
 * from svc.url(), since they depend on the running service.
 */
#include "cli/cmd/qh/review.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/testutil/service_fixture.h"

namespace qh {
namespace {

using testutil::Json;

const std::string queueTarget = "/api/v1/reviews/pending";

class ReviewList : public testutil::SlashedServerTest {};

TEST_F(ReviewList, PrintsTheQueueWithHowFarEachChangeWasRead) {
  // The first title is exactly 42 bytes and stays whole; the second has 43 and is cut to 39 and
  // three dots. A null reviewed_revision and a missing one both mean "new", while 0 is a real
  // value. The last row carries control characters in its id and title.
  svc.on("GET", queueTarget, Json(200, R"({"changes":[
    {"id":"chg_1","title":"Summaries of forty-two bytes fit exactly!!","author":"ana","stack":"s",
     "revisions":4,"reviewed_revision":null},
    {"id":"chg_22","title":"Summaries of forty-two bytes fit exactly!!!","author":"bartholomew","revisions":4},
    {"id":"c3","title":"zero","author":"cy","revisions":4,"reviewed_revision":0},
    {"id":"c4","title":"two","author":"di","revisions":5,"reviewed_revision":2},
    {"id":"c5","title":"same","author":"ed","revisions":3,"reviewed_revision":3},
    {"id":"c6\u001b","title":"t\u0007","author":"f","revisions":1}]})"));
  // Each column is as wide as its widest cell and two spaces: "bartholomew" has 11 bytes, so STATE
  // starts 13 bytes after AUTHOR. The escape character in "c6^[" counts as the two characters it
  // is shown as.
  const std::string expected =
      "ID      AUTHOR       STATE   TITLE\n"
      "chg_1   ana          new     Summaries of forty-two bytes fit exactly!!\n"
      "chg_22  bartholomew  new     Summaries of forty-two bytes fit exactl...\n"
      "c3      cy           r0..r4  zero\n"
      "c4      di           r2..r5  two\n"
      "c5      ed           r3..r3  same\n"
      "c6^[    f            new     t^G\n"
      "\n"
      "qh review show <id> reads the diff. " +
      svc.url() + "/search?q=state:open\n";
  // The extra word is there to show that list pays no heed to its arguments.
  auto r = qh.run({"review", "list", "ignored"});
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  auto t = qh.runTerminal({"review", "list"});
  // With the styles removed the terminal text must equal the piped text, which proves that style
  // codes are left out of the column widths.
  EXPECT_EQ(plain(t.out), expected);
  // The padding follows the reset code: "new" has three visible bytes and five spaces after it,
  // filling the eight of its column.
  EXPECT_TRUE(
      t.out.starts_with("\x1b[1mID\x1b[0m      \x1b[1mAUTHOR\x1b[0m       \x1b[1mSTATE\x1b[0m   "
                        "\x1b[1mTITLE\x1b[0m\n"
                        "chg_1   ana          \x1b[33mnew\x1b[0m     Summaries"))
      << t.out;
  // A range is printed without a style, unlike the yellow "new".
  EXPECT_NE(t.out.find("\nc4      di           r2..r5  two\n"), std::string::npos);
  EXPECT_TRUE(t.out.ends_with("\n\n\x1b[2mqh review show <id> reads the diff. " + svc.url() +
                              "/search?q=state:open\x1b[0m\n"));
  // One request for each of the two runs.
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET " + queueTarget, "GET " + queueTarget}));
}

TEST_F(ReviewList, AnEmptyQueue) {
  // An empty list, a null and a missing key all have to read as an empty queue, not as a bad
  // answer.
  for (std::string body : {R"({"changes":[]})", R"({"changes":null})", "{}"}) {
    SCOPED_TRACE(body);
    svc.on("GET", queueTarget, Json(200, body));
    auto r = qh.run({"review", "list"});
    EXPECT_EQ(r.out, "ok Nothing is waiting on you.\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(qh.runTerminal({"review", "list"}).out,
              "\x1b[32mok\x1b[0m Nothing is waiting on you.\n");
  }
}

TEST_F(ReviewList, Failures) {
  // The error shown is the "detail" text; the short "error" code beside it is not printed.
  svc.on("GET", queueTarget, Json(500, R"({"error":"internal","detail":"queue unavailable"})"));
  auto r = qh.run({"review", "list"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: queue unavailable\n");
  EXPECT_EQ(r.status, 1);

  // The service's words never reach the terminal with raw control characters.
  svc.on("GET", queueTarget, Json(503, R"({"detail":"\u001b[2Jdown\u0007"})"));
  r = qh.run({"review", "list"});
  EXPECT_EQ(r.err, "error: ^[[2Jdown^G\n");
  EXPECT_EQ(r.status, 1);

  // Registering the target again replaces its answer. Here the status is 200 but "revisions" is a
  // string where a number belongs, so the failure comes from decoding, not from the status.
  svc.on("GET", queueTarget, Json(200, R"({"changes":[{"id":"c","revisions":"4"}]})"));
  r = qh.run({"review", "list"});
  // Only the opening is compared, leaving the rest of the message free to change.
  EXPECT_TRUE(r.err.starts_with("error: the server sent something unexpected: ")) << r.err;
  EXPECT_EQ(r.status, 1);
}

class ReviewShow : public testutil::SlashedServerTest {};

TEST_F(ReviewShow, PrintsEachFileAndItsLinesByKind) {
  const std::string target = "/api/v1/changes/chg_1?scope=incremental";
  // Besides the ordinary kinds, this has "Added" in the wrong case and an empty kind, which must
  // both fall back to context, and a file whose lines are null. The second added line has spaces
  // at both ends, which must survive.
  svc.on("GET", target, Json(200, R"json({
    "change":{"id":"chg_1","title":"Retry payments","author":"ana","state":"open"},
    "revisions":[{"index":1}],"reviews":[{"reviewer":"x"}],
    "scope":{"mode":"incremental","base_revision":2,"head_revision":3},
    "files":[
      {"path":"pay/retry.go","added":3,"removed":1,"lines":[
        {"kind":"context","old_line":1,"new_line":1,"text":"func retry() {"},
        {"kind":"removed","old_line":2,"new_line":null,"text":"\treturn call()"},
        {"kind":"added","new_line":2,"text":"\tfor i := 0; i < 3; i++ {"},
        {"kind":"added","text":"  spaced  "},
        {"kind":"Added","text":"not added"},
        {"kind":"","text":""},
        {"kind":"added","text":"\u001b[2J"}]},
      {"path":"empty.txt","added":0,"removed":0,"lines":null},
      {"path":"README.md","added":0,"removed":2,"lines":[{"kind":"removed","text":"old"}]}]})json"));
  // Each line is its two-byte mark followed by the text untouched, so "  spaced  " becomes "+
  // spaced  " and an empty text leaves just two spaces. Tabs are kept, while the escape character
  // is spelled out as "^[". A file without lines still gets its heading and a blank line.
  const std::string expected =
      "Retry payments\n"
      "chg_1  by ana\n"
      "Showing r2..r3, what landed since your last review\n"
      "\n"
      "pay/retry.go  +3 -1\n"
      "  func retry() {\n"
      "- \treturn call()\n"
      "+ \tfor i := 0; i < 3; i++ {\n"
      "+   spaced  \n"
      "  not added\n"
      "  \n"
      "+ ^[[2J\n"
      "\n"
      "empty.txt  +0 -0\n"
      "\n"
      "README.md  +0 -2\n"
      "- old\n"
      "\n"
      "Leave notes and a verdict at " +
      svc.url() + "/change/chg_1\n";
  auto r = qh.run({"review", "show", "chg_1"});
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  auto t = qh.runTerminal({"review", "show", "chg_1"});
  EXPECT_EQ(plain(t.out), expected);
  // Each piece is looked for on its own, in no set order; the order is already settled by the
  // comparison above. The mark sits inside the colour, and each style is closed before the line
  // ends.
  for (const std::string& styled : std::vector<std::string>{
           "\x1b[1mRetry payments\x1b[0m\n\x1b[2mchg_1  by ana\x1b[0m\n"
           "\x1b[2mShowing r2..r3, what landed since your last review\x1b[0m\n\n",
           "\x1b[1mpay/retry.go\x1b[0m  \x1b[32m+3\x1b[0m \x1b[31m-1\x1b[0m\n",
           "\x1b[2m  func retry() {\x1b[0m\n", "\x1b[31m- \treturn call()\x1b[0m\n",
           "\x1b[32m+   spaced  \x1b[0m\n", "\x1b[2m  not added\x1b[0m\n", "\x1b[2m  \x1b[0m\n",
           "\n\x1b[2mLeave notes and a verdict at " + svc.url() + "/change/chg_1\x1b[0m\n"}) {
    EXPECT_NE(t.out.find(styled), std::string::npos) << styled;
  }
  // Without "--full" both runs ask for the incremental scope.
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET " + target, "GET " + target}));
}

TEST_F(ReviewShow, BidirectionalControlsArePrintedEscaped) {
  // Shown as they are, these would make the line read "if (admin) { // not" reordered.
  const std::string target = "/api/v1/changes/chg_1?scope=incremental";
  // The JSON escapes reach qh as the real characters. They are spread over the title, a path and
  // all three kinds of line, because each of these is cleaned by a separate call.
  svc.on("GET", target, Json(200, R"json({
    "change":{"id":"chg_1","title":"Check \u2067admin\u2069","author":"ana"},
    "scope":{"mode":"full"},
    "files":[
      {"path":"auth\u202e.c","added":1,"removed":1,"lines":[
        {"kind":"removed","text":"if (admin\u202a) {"},
        {"kind":"added","text":"if (admin\u202e) { \u2066// not\u2069"},
        {"kind":"context","text":"\u202b\u202c\u202d\u2068 \u2029\u202f"}]}]})json"));
  auto r = qh.run({"review", "show", "chg_1"});
  EXPECT_EQ(r.out,
            "Check \\u2067admin\\u2069\n"
            "chg_1  by ana\n"
            "Showing the whole change\n"
            "\n"
            "auth\\u202e.c  +1 -1\n"
            "- if (admin\\u202a) {\n"
            "+ if (admin\\u202e) { \\u2066// not\\u2069\n"
            "  \\u202b\\u202c\\u202d\\u2068 \xe2\x80\xa9\xe2\x80\xaf\n"
            "\n"
            "Leave notes and a verdict at " +
                svc.url() + "/change/chg_1\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(ReviewShow, OnlyWordsAfterTheIdAskForTheWholeChange) {
  struct Case {
    std::vector<std::string> args;
    std::string target;
  };
  // "--full" in first place is taken as the change id and ends up in the path. Later on it may be
  // repeated or follow an unknown word, but "--Full", "-f" and "full" do not count.
  for (const auto& c : std::vector<Case>{
           {{"c1"}, "/api/v1/changes/c1?scope=incremental"},
           {{"c1", "--full"}, "/api/v1/changes/c1"},
           {{"--full", "c1"}, "/api/v1/changes/--full?scope=incremental"},
           {{"c1", "x", "--full", "--full"}, "/api/v1/changes/c1"},
           {{"c1", "--Full", "-f", "full"}, "/api/v1/changes/c1?scope=incremental"},
       }) {
    SCOPED_TRACE(c.target);
    svc.on("GET", c.target, Json(200, R"({"change":{"id":"c1","title":"T","author":"a"}})"));
    Args args{"review", "show"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The request log keeps growing over the loop, so each turn measures from its own starting
    // count and expects exactly one more.
    auto before = svc.requests().size();
    auto r = qh.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    auto requests = svc.requests();
    // ASSERT rather than EXPECT, because back() on an empty list would be undefined.
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().target, c.target);
  }
}

TEST_F(ReviewShow, TheRangeLineFollowsTheAnswerAndNothingNewEndsTheRun) {
  const std::string nothingNew = "\nNothing new. You have seen every line at the current head.\n";
  struct Case {
    std::string scope, files, range;
  };
  // A head that is missing or null prints as r0, and a base of 0 still counts as a base. A null
  // base, a mode of "full", a mode in the wrong case and no scope at all each give the whole
  // change.
  for (const auto& c : std::vector<Case>{
           {R"("scope":{"mode":"incremental","base_revision":2,"head_revision":5},)",
            R"("files":[])", "Showing r2..r5, what landed since your last review"},
           {R"("scope":{"mode":"incremental","base_revision":2},)", R"("files":null)",
            "Showing r2..r0, what landed since your last review"},
           {R"("scope":{"mode":"incremental","base_revision":2,"head_revision":null},)", "",
            "Showing r2..r0, what landed since your last review"},
           {R"("scope":{"mode":"incremental","base_revision":0,"head_revision":1},)", "",
            "Showing r0..r1, what landed since your last review"},
           {R"("scope":{"mode":"incremental","base_revision":null,"head_revision":3},)", "",
            "Showing the whole change"},
           {R"("scope":{"mode":"full","base_revision":2,"head_revision":3},)", "",
            "Showing the whole change"},
           {R"("scope":{"mode":"Incremental","base_revision":2,"head_revision":3},)", "",
            "Showing the whole change"},
           {"", "", "Showing the whole change"},
       }) {
    SCOPED_TRACE(c.scope + c.files);
    // The scope pieces carry their own trailing comma, while the files piece gets one put before
    // it, so the body stays valid JSON when either is empty.
    std::string body = R"({)" + c.scope + R"("change":{"id":"c1","title":"T","author":"a"})" +
                       (c.files.empty() ? "" : "," + c.files) + "}";
    svc.on("GET", "/api/v1/changes/c1?scope=incremental", Json(200, body));
    // The same body answers both addresses. The two runs must then print the same text, which
    // shows that the range line follows the answer and not the flag.
    svc.on("GET", "/api/v1/changes/c1", Json(200, body));
    // `nothingNew` opens with a newline, which makes the blank line under the range. Nothing
    // follows it, because the run returns before the closing address line.
    const std::string expected = "T\nc1  by a\n" + c.range + "\n" + nothingNew;
    auto r = qh.run({"review", "show", "c1"});
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(qh.run({"review", "show", "c1", "--full"}).out, expected);
  }
}

TEST_F(ReviewShow, Failures) {
  // The body is not the service's JSON and holds no detail to quote, so the message falls back to
  // the status number. Standard output stays empty because the heading is printed only once the
  // change has arrived.
  svc.on("GET", "/api/v1/changes/gone?scope=incremental", Json(404, "<html>not here</html>"));
  auto r = qh.run({"review", "show", "gone"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: the server returned 404\n");
  EXPECT_EQ(r.status, 1);

  // With no token, client() ends the run before the change is asked for, so the message differs
  // from the 404 above although the command is the same.
  qh.unsetEnv("QUILLHOUSE_TOKEN");
  r = qh.run({"review", "show", "gone"});
  EXPECT_EQ(r.err, "error: you are not signed in. Run qh auth login.\n");
  EXPECT_EQ(r.status, 1);
}

TEST(ValueOr, AbsentIsZero) {
  // An absent value and a held 0 give the same result, so a caller that must tell them apart has
  // to test the optional itself, as readState does.
  EXPECT_EQ(valueOr(std::nullopt), 0);
  EXPECT_EQ(valueOr(0), 0);
  EXPECT_EQ(valueOr(-3), -3);
}

}  // namespace
}  // namespace qh

namespace qh {
namespace {

const std::string changeTarget = "/api/v1/changes/chg_000000000001";
// Built from changeTarget, so it has to stay below it: constants in one source file are
// initialised in the order they are written.
const std::string reviewsTarget = changeTarget + "/reviews";

// A change of two revisions, the newest listed first, so the head is the
// highest index wherever the service lists it.
const std::string twoRevisions = R"({"change":{"id":"chg_000000000001","state":"open"},
  "revisions":[{"index":2},{"index":1}],
  "reviews":[{"reviewer":"bo","notes":[
    {"id":"nte_00000000000a","path":"a.txt","line":3,"body":"why?","resolved":false},
    {"id":"nte_00000000000b","path":"b.txt","line":1,"body":"fixed","resolved":true}]},
    {"reviewer":"cy","notes":[{"id":"nte_00000000000c","path":"dir:x/c.txt","line":12,
    "body":"A note of sixty-one bytes, which the listing cuts to sixty. !","resolved":false}]}]})";

class ReviewSubmit : public testutil::SignedInTest {};

TEST_F(ReviewSubmit, SendsTheVerdictMessageAndNotesOfTheHeadRevision) {
  // Submitting takes two requests, first the change, to learn its newest revision, and then the
  // review itself, so both answers have to be in place.
  svc.on("GET", changeTarget, Json(200, twoRevisions));
  svc.on("POST", reviewsTarget, Json(201, R"({"review":{"id":"rvw_1","verdict":"request_changes",
    "notes":[{"id":"nte_000000000001"},{"id":"nte_000000000002"}]}})"));

  // The second note's path holds a colon. It is followed by "x" and not a digit, so the split
  // falls at ":12:old=" and the path stays whole.
  auto r = qh.run({"review", "submit", "chg_000000000001", "--request-changes", "-m", "Close.",
                   "--note", "a.txt:3=why?", "--note", "dir:x/c.txt:12:old=was this needed?"});

  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // "requested changes" and "2 notes" are drawn from the POST answer, while r2 is the revision
  // worked out from the first answer.
  EXPECT_EQ(r.out, "ok Reviewed r2 of chg_000000000001: requested changes, 2 notes.\n" + svc.url() +
                       "/change/chg_000000000001\n");
  auto sent = svc.requests("POST", reviewsTarget);
  ASSERT_EQ(sent.size(), 1u);
  // The body is compared as text, so the order of the keys is pinned along with their values. The
  // side is spelled out as "new" even for the note that names none.
  EXPECT_EQ(sent[0].body,
            R"({"body":"Close.","notes":[{"body":"why?","line":3,"path":"a.txt","side":"new"},)"
            R"({"body":"was this needed?","line":12,"path":"dir:x/c.txt","side":"old"}],)"
            R"("revision":2,"verdict":"request_changes"})");
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET " + changeTarget, "POST " + reviewsTarget}));
}

TEST_F(ReviewSubmit, EachVerdictFlagAloneWithoutNotesOrMessage) {
  svc.on("GET", changeTarget, Json(200, twoRevisions));
  // "--request-changes" is left to the test above; these are the other two.
  for (auto [flag, verdict] : std::vector<std::pair<std::string, std::string>>{
           {"--approve", "approve"}, {"--comment", "comment"}}) {
    SCOPED_TRACE(flag);
    // Registered anew each turn, so that the answer repeats the verdict that was sent.
    svc.on("POST", reviewsTarget,
           Json(201, R"({"review":{"verdict":")" + verdict + R"(","notes":[]}})"));
    auto r = qh.run({"review", "submit", "chg_000000000001", flag});
    EXPECT_EQ(r.status, 0) << r.err;
    // back() picks this turn's review, since the log still holds the earlier one. A missing
    // message and missing notes are sent as "" and [], not left out.
    EXPECT_EQ(svc.requests("POST", reviewsTarget).back().body,
              R"({"body":"","notes":[],"revision":2,"verdict":")" + verdict + R"("})");
  }
}

TEST_F(ReviewSubmit, RefusesAnythingButOneVerdictAndWellFormedNotesBeforeAskingTheService) {
  const std::string usage =
      "error: usage: qh review submit <change-id> (--approve | --request-changes | --comment) "
      "[-m <text>] [--note <path>:<line>[:old]=<text>]...\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The first four rows fail on the verdict or the missing change id, the rest on a note.
  // "a.txt:1234567890=hi" has ten digits, one more than ParseNote takes, and "a.txt:3:new=hi"
  // fails because ":old" is the one suffix it knows.
  std::vector<Case> cases{
      {{}, usage},
      {{"chg_1"}, usage},
      {{"chg_1", "--approve", "--comment"}, usage},
      {{"--approve"}, usage},  // the change id is the first word, whatever it is
      {{"chg_1", "--approve", "--note", "a.txt=hi"},
       "error: the note \"a.txt=hi\" does not read as <path>:<line>[:old]=<text>\n"},
      {{"chg_1", "--approve", "--note", ":3=hi"},
       "error: the note \":3=hi\" does not read as <path>:<line>[:old]=<text>\n"},
      {{"chg_1", "--approve", "--note", "a.txt:3:new=hi"},
       "error: the note \"a.txt:3:new=hi\" does not read as <path>:<line>[:old]=<text>\n"},
      {{"chg_1", "--approve", "--note", "a.txt:x3=hi"},
       "error: the note \"a.txt:x3=hi\" does not read as <path>:<line>[:old]=<text>\n"},
      {{"chg_1", "--approve", "--note", "a.txt:3"},
       "error: the note \"a.txt:3\" does not read as <path>:<line>[:old]=<text>\n"},
      {{"chg_1", "--approve", "--note", "a.txt:1234567890=hi"},
       "error: the note \"a.txt:1234567890=hi\" does not read as <path>:<line>[:old]=<text>\n"},
      {{"chg_1", "--approve", "--note", "a.txt:0=hi"},
       "error: the note \"a.txt:0=hi\" is on line 0; lines count from 1\n"},
      {{"chg_1", "--approve", "--note", "a.txt:3:old="},
       "error: the note \"a.txt:3:old=\" has no text\n"},
      // A good note does not hide a bad one after it.
      {{"chg_1", "--comment", "--note", "a.txt:1=ok", "--note", "b.txt:2="},
       "error: the note \"b.txt:2=\" has no text\n"},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> args{"review", "submit"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    SCOPED_TRACE(testing::PrintToString(args));
    auto r = qh.run(args);
    EXPECT_EQ(r.err, tc.err);
    EXPECT_EQ(r.status, 1);
  }
  // Even the request that reads the change is absent, since the flags and notes are checked before
  // client() is called.
  EXPECT_THAT(svc.requests(), testing::IsEmpty());
}

TEST(ParseNote, SplitsAtTheFirstLineAndKeepsEverythingAfterIt) {
  struct Case {
    std::string flag, want;
  };
  // The third row shows that the first match wins: ":10=" splits the note and the later ":4="
  // stays in its text. In "a.txt:7==" the second "=" is the text, and the leading zeros of 007 are
  // dropped.
  std::vector<Case> cases{
      {"a.txt:3=hi", "a.txt 3 new hi"},
      {"a.txt:3:old=hi", "a.txt 3 old hi"},
      {"src/x:y.c:10=see a.txt:4=that", "src/x:y.c 10 new see a.txt:4=that"},
      {"a.txt:7==", "a.txt 7 new ="},
      {"a.txt:007:old=x", "a.txt 7 old x"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.flag);
    auto n = ParseNote(tc.flag);
    // ASSERT, because the next line dereferences the result, which must not happen when it holds
    // an error.
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(fmt::format("{} {} {} {}", n->Path, n->Line, n->Side, n->Body), tc.want);
  }
}

TEST_F(ReviewSubmit, TheServiceRefusalIsShown) {
  svc.on("GET", changeTarget, Json(200, twoRevisions));
  svc.on("POST", reviewsTarget,
         Json(400, R"({"error":"bad_request","detail":"line 9 of a.txt is not in revision 2"})"));
  auto r = qh.run({"review", "submit", "chg_000000000001", "--comment", "--note", "a.txt:9=x"});
  EXPECT_EQ(r.err, "error: line 9 of a.txt is not in revision 2\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
}

class ReviewResolve : public testutil::SignedInTest {};

TEST_F(ReviewResolve, WithoutANoteListsTheOpenNotes) {
  svc.on("GET", changeTarget, Json(200, twoRevisions));
  auto r = qh.run({"review", "resolve", "chg_000000000001"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // The resolved note on b.txt is left out, and open notes from both reviewers share one table.
  // "dir:x/c.txt:12" has 14 bytes, so the text column starts 16 bytes after the place column. The
  // 61-byte text is cut to 57 and three dots.
  EXPECT_EQ(r.out,
            "Open notes on chg_000000000001\n"
            "  nte_00000000000a  a.txt:3         why?\n"
            "  nte_00000000000c  dir:x/c.txt:12  A note of sixty-one bytes, which the listing cuts "
            "to sixt...\n"
            "\n"
            "qh review resolve <change-id> <note-id> resolves one.\n");

  // With nothing open there is one line, without the heading or the hint on how to resolve a note.
  svc.on("GET", changeTarget, Json(200, R"({"change":{"id":"chg_000000000001"},"reviews":[]})"));
  r = qh.run({"review", "resolve", "chg_000000000001"});
  EXPECT_EQ(r.out, "No open notes on chg_000000000001.\n");
}

TEST_F(ReviewResolve, ResolvesOrReopensOneNote) {
  const std::string target = changeTarget + "/notes/nte_00000000000a";
  // The two answers are served in order, one for each POST. The second has no "resolved" key,
  // which reads as false and so prints "Reopened".
  svc.on(
      "POST", target,
      std::vector{Json(200, R"({"id":"nte_00000000000a","path":"a.txt","line":3,"resolved":true})"),
                  Json(200, R"({"id":"nte_00000000000a","path":"a.txt","line":3})")});
  auto r = qh.run({"review", "resolve", "chg_000000000001", "nte_00000000000a"});
  EXPECT_EQ(r.out, "ok Resolved nte_00000000000a on a.txt:3.\n");
  r = qh.run({"review", "resolve", "chg_000000000001", "nte_00000000000a", "--reopen"});
  EXPECT_EQ(r.out, "ok Reopened nte_00000000000a on a.txt:3.\n");
  auto sent = svc.requests("POST", target);
  ASSERT_EQ(sent.size(), 2u);
  // The flag is turned round on its way out: a plain resolve sends true and "--reopen" sends
  // false.
  EXPECT_EQ(sent[0].body, R"({"resolved":true})");
  EXPECT_EQ(sent[1].body, R"({"resolved":false})");

  // Here "--reopen" stands where the note id belongs. It is not taken for an id, and without one
  // there is nothing to reopen, so the run ends with the usage line and does not list the notes.
  r = qh.run({"review", "resolve", "chg_000000000001", "--reopen"});
  EXPECT_EQ(r.err, "error: usage: qh review resolve <change-id> [<note-id>] [--reopen]\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace qh
