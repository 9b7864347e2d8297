/*
 * Pins what qh prints and how it exits, comparing output byte for byte, so rewording a message
 * means changing the expected text here too. The entry tests run the program through the Qh
 * helper, either piped or on a terminal where colour matters. The usage tests run it beside a
 * service that records requests, to show that bad words are refused before one goes out. Dispatch,
 * plural and truncate are called directly in the test process, with exits caught by death tests.
 */
#include "cli/cmd/qh/main.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "cli/testutil/qh.h"
#include "cli/testutil/service_fixture.h"

namespace qh {
namespace {

using testutil::Qh;

// The unstyled screen, shared by the piped run and the NO_COLOR run. The colour test spells out
// its own styled pieces, so an edit to the opening lines, the checkout or help row, or the Docs
// line has to be made there as well.
const std::string helpScreen =
    "qh - Quillhouse on the command line\n"
    "\n"
    "Usage\n"
    "  qh <command> [arguments]\n"
    "\n"
    "Commands\n"
    "  auth      Sign in, sign out, or check who you are\n"
    "  stack     Create a stack, list stacks, or compare one to your branch\n"
    "  submit    Push your commits as a stack of changes\n"
    "  sync      Rebase the stack on its base and repush what moved\n"
    "  change    List or inspect changes\n"
    "  review    See what is waiting on you, and read a diff\n"
    "  checkout  Check out someone else's change locally\n"
    "  init      Install the commit hook that adds Change-Id trailers\n"
    "  version   Print the version\n"
    "  help      Print this help\n"
    "\n"
    "Getting started\n"
    "  qh auth login              Sign in with your Quillhouse account\n"
    "  qh stack create \"My work\"  Start a stack from this branch\n"
    "  qh submit                  Push your commits for review\n"
    "\n"
    "Docs: https://quillhouse.dev/docs/cli\n";

TEST(Entry, HelpScreen) {
  Qh qh;
  // The first word decides alone: no word at all prints the help with status 0, and "-h --version"
  // prints the help, not the version.
  for (auto args : std::vector<std::vector<std::string>>{
           {}, {"help"}, {"-h"}, {"--help"}, {"help", "anything"}, {"-h", "--version"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto r = qh.run(args);
    EXPECT_EQ(r.out, helpScreen);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST(Entry, Version) {
  Qh qh;
  // Words after the command are ignored, so even a trailing "--help" leaves the version output as
  // it is.
  for (auto args : std::vector<std::vector<std::string>>{
           {"-v"}, {"--version"}, {"version"}, {"version", "extra", "--help"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto r = qh.run(args);
    EXPECT_EQ(r.out, "qh 1.0.0\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST(Entry, UnknownCommands) {
  Qh qh;
  // `shown` is the word as the error quotes it: inner quotes and the newline come out escaped on
  // one line, and "100%d" comes out unchanged. An empty word counts as an unknown command, unlike
  // no word, which prints the help.
  struct Case {
    std::string arg, shown;
  };
  for (const auto& c : std::vector<Case>{{"Auth", "\"Auth\""},
                                         {"-V", "\"-V\""},
                                         {"", "\"\""},
                                         {"say \"hi\"\n", "\"say \\\"hi\\\"\\n\""},
                                         {"100%d", "\"100%d\""}}) {
    SCOPED_TRACE(c.arg);
    // The trailing "--help" shows that a help switch does not rescue an unknown first word.
    auto r = qh.run({c.arg, "--help"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: unknown command " + c.shown + ". Run qh help to see what there is.\n");
    EXPECT_EQ(r.status, 1);
  }
}

TEST(Entry, ColourOnlyOnATerminal) {
  Qh qh;
  auto r = qh.runTerminal({});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(
      r.out.starts_with("\x1b[1mqh\x1b[0m - Quillhouse on the command line\n\n"
                        "\x1b[1mUsage\x1b[0m\n"))
      << r.out;
  // Styles never change the alignment: summaries still start at the thirteenth byte.
  EXPECT_NE(r.out.find("\n  checkout  \x1b[2mCheck out someone else's change locally\x1b[0m\n"),
            std::string::npos);
  // Two bytes of indent, four of "help" and six of padding make twelve, so the summary starts at
  // the thirteenth. The style code comes after the padding and so takes no part in the width.
  EXPECT_NE(r.out.find("\n  help      \x1b[2mPrint this help\x1b[0m\n"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("\n\x1b[2mDocs: https://quillhouse.dev/docs/cli\x1b[0m\n"));

  // Standard output a terminal, standard error a pipe: the prefix is still red.
  r = qh.runTerminal({"nope"});
  EXPECT_EQ(r.err,
            "\x1b[31merror:\x1b[0m unknown command \"nope\". Run qh help to see what there is.\n");
  EXPECT_EQ(r.status, 1);
}

TEST(Entry, NoColorTurnsColourOffOnlyWhenNotEmpty) {
  Qh qh;
  // "0" may read like "off", but what counts is that the value is not empty, so colour goes away.
  qh.setEnv("NO_COLOR", "0");
  auto r = qh.runTerminal({});
  EXPECT_EQ(r.out, helpScreen);
  r = qh.runTerminal({"nope"});
  EXPECT_EQ(r.err, "error: unknown command \"nope\". Run qh help to see what there is.\n");

  // An empty value acts as if the variable were not set. The version line carries no style even
  // then, so the help screen is run again to see colour return.
  qh.setEnv("NO_COLOR", "");
  r = qh.runTerminal({"version"});
  EXPECT_EQ(r.out, "qh 1.0.0\n");
  r = qh.runTerminal({});
  EXPECT_TRUE(r.out.starts_with("\x1b[1mqh\x1b[0m")) << r.out;
}

TEST(Subcommand, DispatchesByExactWord) {
  std::vector<std::string> seen;
  // The handler records its words in `seen` by reference, which shows below that "list" itself is
  // stripped before the call.
  std::map<std::string, Handler> table{{"list", [&](const Args& a) { seen = a; }}};
  subcommand({"list", "a", "--b"}, table, "usage: qh x <list>");
  EXPECT_EQ(seen, (Args{"a", "--b"}));
  // Ending the run would end the test process too, so EXPECT_EXIT makes the call in a child and
  // matches the child's standard error. The anchors demand that nothing else is printed.
  EXPECT_EXIT(subcommand({}, table, "usage: qh x <list>"), testing::ExitedWithCode(1),
              "^error: usage: qh x <list>\n$");
  EXPECT_EXIT(subcommand({"List"}, table, "usage: qh x <list>"), testing::ExitedWithCode(1),
              "^error: unknown subcommand \"List\". usage: qh x <list>\n$");
}

// Every family's usage errors, through the real binary: no word, a word in
// another letter case or unknown, a missing value. Each ends the run before
// anything is asked of the service.
class SubcommandUsage : public testutil::SignedInTest {};

TEST_F(SubcommandUsage, ErrorsEndTheRunBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Most rows end in the dispatcher, but "change view" and "review show" are known words: there
  // the family's own handler finds the change id missing and prints a narrower usage line.
  for (const auto& c : std::vector<Case>{
           {{"auth"}, "error: usage: qh auth <login|logout|status>\n"},
           {{"auth", "Login"},
            "error: unknown subcommand \"Login\". usage: qh auth <login|logout|status>\n"},
           {{"stack"}, "error: usage: qh stack <create|list|status|link>\n"},
           {{"stack", "show"},
            "error: unknown subcommand \"show\". usage: qh stack <create|list|status|link>\n"},
           {{"change"}, "error: usage: qh change <list|view>\n"},
           {{"change", "List"},
            "error: unknown subcommand \"List\". usage: qh change <list|view>\n"},
           {{"change", "view"}, "error: usage: qh change view <change-id>\n"},
           {{"review"}, "error: usage: qh review <list|show>\n"},
           {{"review", "shows"},
            "error: unknown subcommand \"shows\". usage: qh review <list|show>\n"},
           {{"review", "show"}, "error: usage: qh review show <change-id> [--full]\n"},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = qh.run(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
  }
  // Checked once after the loop, because the fixture's log covers all the runs above.
  EXPECT_EQ(targets(), std::vector<std::string>{});
}

TEST(Helpers, PluralAndTruncate) {
  EXPECT_EQ(plural(1, "file"), "1 file");
  EXPECT_EQ(plural(0, "change"), "0 changes");
  // Only exactly 1 takes the singular; -1 does not.
  EXPECT_EQ(plural(-1, "file"), "-1 files");
  EXPECT_EQ(plural(2, "revision"), "2 revisions");

  std::string forty(40, 'a');
  EXPECT_EQ(truncate(forty, 40), forty);
  // 41 bytes against a limit of 40: 37 are kept and the three dots fill the rest.
  EXPECT_EQ(truncate(forty + "b", 40), std::string(37, 'a') + "...");
  EXPECT_EQ(truncate("", 4), "");
  // Bytes are counted, so a cut may fall inside a character.
  EXPECT_EQ(truncate("aéééé", 5), "a\xc3...");
  // Limits too small for the dots cut plainly and never grow the text.
  for (auto [limit, want] : std::vector<std::pair<size_t, std::string>>{
           {0, ""}, {1, "a"}, {2, "ab"}, {3, "abc"}, {4, "a..."}}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(truncate("abcdef", limit), want);
  }
}

}  // namespace
}  // namespace qh
