/*
 * Checks the review rules as functions over plain values, with no store, repository or server
 * behind them. Apart from the SameLines test, each test walks a table of cases, and the trace or
 * failure message names the row that broke. The refusal rules return an optional error, where an
 * empty one means the act is allowed. The landing rules take a LandFacts value, which the tests
 * build from a small base and vary one fact at a time. Several expectations compare whole message
 * texts, so rewording a rule's message means changing its row here too.
 */
#include "server/internal/review/rules.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/internal/diff/diff.h"
#include "server/internal/fault/fault.h"

namespace qhd::review {
namespace {

TEST(Rules, PathsARevisionMayCarry) {
  struct Case {
    std::string path;
    // Empty when the path is taken, otherwise the exact reason BadPath gives.
    std::optional<std::string> why;
  };
  // The taken paths include near misses: .gitignore, .github and .git2 pass because only a whole
  // element equal to .git is refused, at any depth and in any letter case. Likewise "..." is an
  // ordinary name, while "." and ".." are not. The path with a NUL is built with an explicit
  // length, since a plain literal would end at "a" and be taken.
  const std::vector<Case> cases = {
      {"a.txt", std::nullopt},
      {"dir/sub/b.txt", std::nullopt},
      {".gitignore", std::nullopt},
      {"a/.github/workflow.yml", std::nullopt},
      {"dir/.git2/x", std::nullopt},
      {"with space/é.txt", std::nullopt},
      {"...", std::nullopt},
      {"", "is empty"},
      {"/etc/passwd", "is absolute"},
      {"a//b", "has an empty element"},
      {"a/", "has an empty element"},
      {"./a", "has a \".\" or \"..\" element"},
      {"a/./b", "has a \".\" or \"..\" element"},
      {"../a", "has a \".\" or \"..\" element"},
      {"a/..", "has a \".\" or \"..\" element"},
      {".git", "leads into .git"},
      {".git/config", "leads into .git"},
      {"sub/.GIT/hooks/pre-commit", "leads into .git"},
      {"a/.Git", "leads into .git"},
      {"a\tb", "holds a control character"},
      {"a\nb", "holds a control character"},
      {std::string("a\0b", 3), "holds a control character"},
      {"a\x7f", "holds a control character"},
      {"\x1b[31mred", "holds a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(BadPath(c.path), c.why);
  }
}

TEST(Rules, ARevisionIsUnchangedOnlyWithTheSameMessageAndFilesInAnyOrder) {
  // The head to compare with: index 1, message "msg". Its files are passed apart from it.
  const store::Revision head{"r1", "c", 1, "msg", "t", "alice"};
  // The file "b" is empty on purpose, so a rule that looked only at content would miss its loss or
  // its renaming.
  const std::vector<store::File> files{{"a", "1\n"}, {"b", ""}, {"c/d", "x"}};
  struct Case {
    std::string name, message;
    std::vector<store::File> files;
    bool same;
  };
  // The comparison is exact. "1" against "1\n" is other content, although SameLines would call the
  // two equal, and "B" is another path than "b". Only the order of the files is free.
  const std::vector<Case> cases = {
      {"identical", "msg", files, true},
      {"other order", "msg", {{"c/d", "x"}, {"a", "1\n"}, {"b", ""}}, true},
      {"other message", "msg2", files, false},
      {"other content", "msg", {{"a", "1"}, {"b", ""}, {"c/d", "x"}}, false},
      {"a file fewer", "msg", {{"a", "1\n"}, {"b", ""}}, false},
      {"a file more", "msg", {{"a", "1\n"}, {"b", ""}, {"c/d", "x"}, {"e", ""}}, false},
      {"a file renamed", "msg", {{"a", "1\n"}, {"B", ""}, {"c/d", "x"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SameRevision(head, files, c.message, c.files), c.same);
  }
}

// The view uses SameLines to leave unchanged files out of an incremental diff, so whatever it
// ignores is a difference a reviewer isn't shown there.
TEST(Rules, SameLinesIgnoresOnlyTheFinalLineFeed) {
  EXPECT_TRUE(SameLines("a\nb", "a\nb\n"));
  EXPECT_TRUE(SameLines("", ""));
  // At most one line feed is forgiven: "a\n\n" without its last one is "a\n", still a line more
  // than "a".
  EXPECT_FALSE(SameLines("a\n\n", "a"));
  // A carriage return is content, so a change of line endings counts as a difference.
  EXPECT_FALSE(SameLines("a\r\n", "a\n"));
  EXPECT_FALSE(SameLines("", "\n\n"));
}

// Waiting gives a queue entry for the caller, or nothing when the change doesn't wait on them. The
// caller is bob throughout.
TEST(Rules, TheReviewQueueHoldsOpenChangesOfOthersNotReviewedAtTheirHead) {
  auto open = [](std::string author, std::string state, std::int64_t head,
                 std::optional<std::int64_t> reviewed) {
    store::OpenChange c;
    c.change = {"chg_1", "stk_1", 1, "", "Title", "", state, author, "t"};
    // A head index of 0 stands for a change without revisions, which has nothing to review yet.
    c.HeadIndex = head;
    c.ReviewedIndex = reviewed;
    return c;
  };
  struct Case {
    std::string name;
    store::OpenChange change;
    bool waits;
    std::optional<std::int64_t> reviewed;
  };
  // With the head at 3, a review of revision 1 leaves the change waiting and the entry reports
  // that 1; a review of revision 3 takes it off the queue.
  const std::vector<Case> cases = {
      {"never reviewed", open("alice", "open", 2, std::nullopt), true, std::nullopt},
      {"reviewed an earlier revision", open("alice", "open", 3, 1), true, 1},
      {"reviewed the head", open("alice", "open", 3, 3), false, std::nullopt},
      {"the caller's own", open("bob", "open", 1, std::nullopt), false, std::nullopt},
      {"no revision yet", open("alice", "open", 0, std::nullopt), false, std::nullopt},
      {"merged", open("alice", "merged", 1, std::nullopt), false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = Waiting(c.change, "bob");
    // An ASSERT, because the checks below read through the entry and must not run when an expected
    // one is absent.
    ASSERT_EQ(entry.has_value(), c.waits);
    if (!entry) continue;
    EXPECT_EQ(entry->ID, "chg_1");
    EXPECT_EQ(entry->Title, "Title");
    EXPECT_EQ(entry->Author, "alice");
    EXPECT_EQ(entry->Stack, "stk_1");
    // Revisions is the head's index, so the change with its head at 2 reports 2 revisions.
    EXPECT_EQ(entry->Revisions, c.change.HeadIndex);
    EXPECT_EQ(entry->ReviewedRevision, c.reviewed);
  }
}

// The limits hold at intake, counted in bytes (a multi-byte character counts whole).
TEST(Rules, AChangesTitleAndSummaryHaveALength) {
  const std::string e = "\xc3\xa9";  // two bytes
  struct Case {
    std::string title, summary;
    std::string refused;  // a piece of the refusal; empty when taken
  };
  // Both limits are inclusive: text of exactly the limit is taken. In the third row 1023 letters
  // and one two-byte character make 1024 characters but 1025 bytes, so a count of characters would
  // wrongly let it through.
  const std::vector<Case> cases = {
      {"", "", ""},
      {std::string(kMaxTitleBytes, 't'), std::string(kMaxSummaryBytes, 's'), ""},
      {std::string(kMaxTitleBytes - 1, 't') + e, "",
       "title takes at most 1024 bytes; this one has 1025"},
      {"T", std::string(kMaxSummaryBytes + 1, 's'), "summary takes at most 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    auto refused = ChangeTextRefusal(c.title, c.summary);
    if (c.refused.empty()) {
      // The message is streamed only when the expectation fails, and then there is a refusal to
      // read it from.
      EXPECT_FALSE(refused) << refused->message;
    } else {
      ASSERT_TRUE(refused);
      EXPECT_EQ(fault::KindOf(*refused), fault::Kind::BadRequest);
      EXPECT_NE(refused->message.find(c.refused), std::string::npos) << refused->message;
    }
  }
}

// ReviewRefusal and CloseRefusal are checked side by side on the same change, as they favour
// opposite callers: the author may not review, and only the author may close or reopen.
TEST(Rules, WhoMayReviewAndWhoMayCloseAChange) {
  using fault::Kind;
  auto change = [](std::string state) {
    return store::Change{"chg_1", "stk_1", 1, "", "T", "", std::move(state), "alice", "t0"};
  };
  auto kind = [](const std::optional<qh::Err>& e) {
    // The explicit optional gives both branches a common type; a bare Kind and nullopt have none.
    return e ? std::optional<Kind>(fault::KindOf(*e)) : std::nullopt;
  };
  struct Case {
    std::string state, caller;
    std::optional<Kind> review;  // what ReviewRefusal gives
    std::string to;              // the state asked of CloseRefusal
    std::optional<Kind> close;
  };
  // The rows also fix which check wins when two would refuse. Alice reviewing her own merged
  // change gets Forbidden, not Conflict, and so does bob abandoning a merged one: the caller is
  // judged before the state. For the author, a target that isn't a known state ("closed",
  // "MERGED") is a BadRequest, and a known one that can't be reached from here is a Conflict.
  // Abandoned can go back to open, merged can't.
  const std::vector<Case> cases = {
      {"open", "bob", std::nullopt, "merged", Kind::Forbidden},
      {"open", "alice", Kind::Forbidden, "merged", std::nullopt},
      {"open", "alice", Kind::Forbidden, "abandoned", std::nullopt},
      {"open", "alice", Kind::Forbidden, "open", Kind::Conflict},
      {"open", "alice", Kind::Forbidden, "closed", Kind::BadRequest},
      {"abandoned", "alice", Kind::Forbidden, "open", std::nullopt},
      {"abandoned", "bob", Kind::Conflict, "open", Kind::Forbidden},
      {"merged", "alice", Kind::Forbidden, "open", Kind::Conflict},
      {"open", "alice", Kind::Forbidden, "MERGED", Kind::BadRequest},
      {"merged", "bob", Kind::Conflict, "abandoned", Kind::Forbidden},
      {"merged", "alice", Kind::Forbidden, "abandoned", Kind::Conflict},
      {"abandoned", "bob", Kind::Conflict, "merged", Kind::Forbidden},
      {"abandoned", "alice", Kind::Forbidden, "merged", Kind::Conflict},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller + " on a change that is " + c.state + ", to " + c.to);
    EXPECT_EQ(kind(ReviewRefusal(change(c.state), c.caller)), c.review);
    EXPECT_EQ(kind(CloseRefusal(change(c.state), c.caller, c.to)), c.close);
  }
}

TEST(Rules, ANoteSitsOnlyOnALineItsSideShows) {
  // The first number is the count of lines on the new side, the second on the old side. A missing
  // count means the file isn't on that side; 0 means it is there without lines, as when the
  // revision empties it. SubmitReview fills these from the revisions and the content before the
  // change.
  const NoteRoom both{3, 5}, newOnly{3, std::nullopt}, gone{0, 2}, untouched{};
  struct Case {
    std::string side;
    std::int64_t line;
    NoteRoom room;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"new", 1, both, true},       {"new", 3, both, true},  {"new", 4, both, false},
      {"old", 5, both, true},       {"old", 6, both, false}, {"old", 1, newOnly, false},
      {"new", 1, gone, false},      {"old", 2, gone, true},  {"new", 1, untouched, false},
      {"old", 1, untouched, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.side, c.line));
    // The revision number 2 has no part in whether the note fits; it only appears in the message.
    auto refused = NoteRefusal({"a.txt", c.line, c.side, "n", false}, 2, c.room);
    EXPECT_EQ(!refused, c.fits);
    if (refused) {
      EXPECT_EQ(fault::KindOf(*refused), fault::Kind::BadRequest);
      EXPECT_EQ(refused->message, fmt::format("revision 2 has no line {} on the {} side of "
                                              "\"a.txt\" for a note",
                                              c.line, c.side));
    }
  }
}

// A note's line follows the code through the diff between its revision and
// a later one while the line itself stays the same.
TEST(Rules, ANotesLineFollowsOnlyAnUnchangedLine) {
  // Line by line, a, b, c, d, e becomes new, a, B, c, e: one line added on top, b edited and d
  // removed.
  auto d = diff::Whole("f", "a\nb\nc\nd\ne\n", "new\na\nB\nc\ne\n");
  ASSERT_TRUE(d);
  struct Case {
    std::int64_t line;
    std::optional<std::int64_t> want;
  };
  const std::vector<Case> cases = {
      {1, 2},             // moved down by a line added above
      {2, std::nullopt},  // edited
      {3, 4},
      {4, std::nullopt},  // removed
      {5, 5},
      {6, std::nullopt},  // past the end
  };
  for (const auto& c : cases) EXPECT_EQ(FollowLine(*d, c.line), c.want) << c.line;
}

TEST(Rules, APageShowsOnlyUTF8WithoutNulOrReplacementCharacterAsText) {
  struct Case {
    std::string content;
    bool text;
  };
  // The refused rows cover separate ways to fail: a stray byte, a sequence cut short, an overlong
  // form and an encoded surrogate are not valid UTF-8. NUL and the replacement character are valid
  // UTF-8 and are refused all the same, the latter because it usually marks bytes already lost in
  // a conversion.
  const std::vector<Case> cases = {
      {"", true},
      {"plain\n\ttabs\r\n", true},
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80\n", true},
      {"\xe2\x80\xae bidi controls are still text", true},
      {"\x89PNG\r\n\x1a\n", false},
      {"bad \xff byte", false},
      {"cut \xe2\x9c", false},
      {"overlong \xc0\xaf", false},
      {"surrogate \xed\xa0\x80", false},
      {std::string("nul\0inside", 11), false},
      {"replaced \xef\xbf\xbd on the wire", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(ShowsAsText(c.content), c.text);
  }
}

// A review of the change "chg" with a note for each of `notesResolved`,
// resolved or not.
store::Review review(std::string reviewer, std::int64_t revision, std::string verdict,
                     std::vector<bool> notesResolved = {}) {
  store::Review r{"", "chg", revision, std::move(reviewer), std::move(verdict), "", "", {}};
  // The notes share one path and line, so open notes are counted one by one and not by place.
  for (bool resolved : notesResolved) r.Notes.push_back({"f", 1, "new", "n", resolved});
  return r;
}

// LandReasons lists what keeps a change from landing; an empty list means it may land.
TEST(Rules, WhenAChangeMayLand) {
  // alice wrote the change, owen pushed a revision of it; revision 1's files
  // are the head's (2), revision 3 is not there yet.
  auto facts = [](std::vector<store::Review> reviews,
                  std::vector<std::pair<std::string, bool>> below = {}) {
    // In order: the state, the author, those who pushed revisions, the revisions whose files equal
    // the head's, the reviews from oldest to newest, and the changes below with whether each can
    // land.
    return LandFacts{"open",          "alice", {"alice", "owen"}, {1, 2}, std::move(reviews),
                     std::move(below)};
  };
  struct Case {
    std::string name;
    LandFacts facts;
    std::vector<std::string> reasons;
  };
  const std::string waits = "waits for an approval";
  // A reviewer's latest approval or request counts, and a comment leaves it standing. When bob
  // approves and then asks for changes, two reasons result: his approval is gone and his request
  // blocks. When carol asks after bob's approval, only her request is listed, since his approval
  // still counts. Open notes add up over reviews, resolved ones left out: one of bob's two and
  // carol's one make 2.
  std::vector<Case> cases = {
      {"no review", facts({}), {waits}},
      {"approved at the head", facts({review("bob", 2, "approve")}), {}},
      {"approved by its author", facts({review("alice", 2, "approve")}), {waits}},
      {"approved by a pusher", facts({review("owen", 2, "approve")}), {waits}},
      {"an earlier revision with the head's files", facts({review("bob", 1, "approve")}), {}},
      {"a comment is no approval", facts({review("bob", 2, "comment")}), {waits}},
      {"a comment keeps an approval",
       facts({review("bob", 2, "approve"), review("bob", 2, "comment")}),
       {}},
      {"another asks for changes after an approval",
       facts({review("bob", 2, "approve"), review("carol", 2, "request_changes")}),
       {"carol asked for changes on revision 2"}},
      {"a later approval clears one's own request",
       facts({review("carol", 1, "request_changes"), review("bob", 2, "approve"),
              review("carol", 2, "approve")}),
       {}},
      {"a later request takes back one's approval",
       facts({review("bob", 1, "approve"), review("bob", 2, "request_changes")}),
       {waits, "bob asked for changes on revision 2"}},
      {"open notes counted across reviews",
       facts({review("bob", 1, "comment", {false, true}), review("carol", 2, "approve", {false})}),
       {"2 open notes"}},
      {"one open note", facts({review("bob", 2, "approve", {true, false})}), {"1 open note"}},
      {"resolved notes", facts({review("bob", 2, "approve", {true, true})}), {}},
      {"changes below",
       facts({review("bob", 2, "approve")},
             {{"chg_000000000001", true}, {"chg_000000000002", false}}),
       {"change chg_000000000002 below it cannot land yet"}},
  };
  // Revision 1's files differ from the head's: its approval no longer counts.
  LandFacts changed = facts({review("bob", 1, "approve")});
  // Without 1 in this list, bob's approval of revision 1 covers files the head no longer has.
  changed.sameAsHead = {2};
  cases.push_back({"an earlier revision whose files changed since", changed, {waits}});
  LandFacts bare = facts({});
  bare.sameAsHead = {};
  cases.push_back({"no revision", bare, {waits}});
  for (std::string state : {"merged", "abandoned"}) {
    // Approved, so that nothing but the state can be the reason.
    LandFacts closed = facts({review("bob", 2, "approve")});
    closed.state = state;
    cases.push_back({state, closed, {"it is " + state}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the order of the reasons too: a missing approval comes before requests for changes.
    EXPECT_EQ(LandReasons(c.facts), c.reasons);
  }
}

// WaitsOn boils the same facts down to one line naming whose turn it is, or an empty string when
// the change waits on no one.
TEST(Rules, WhoAChangeWaitsOn) {
  // alice wrote it; revision 2 is the head and holds revision 1's files.
  auto facts = [](std::vector<store::Review> reviews,
                  std::vector<std::pair<std::string, bool>> below = {}) {
    return LandFacts{"open", "alice", {"alice"}, {1, 2}, std::move(reviews), std::move(below)};
  };
  struct Case {
    std::string name;
    LandFacts facts;
    std::vector<std::string> reviewers;
    std::string want;
  };
  LandFacts merged = facts({});
  merged.state = "merged";
  // A request on the head or an open note puts the author on turn, ahead of any reviewer. A
  // request on revision 1 doesn't, although the head holds the same files: pushing revision 2
  // hands the turn back to the reviewer. The author is dropped from the named reviewers, so bob,
  // alice, carol and dan read as "bob's, carol's or dan's".
  const std::vector<Case> cases = {
      {"anyone may review", facts({}), {}, "waits on a review"},
      {"the stack names one", facts({}), {"bob"}, "waits on bob's review"},
      {"the stack names several, its author among them",
       facts({}),
       {"bob", "alice", "carol", "dan"},
       "waits on bob's, carol's or dan's review"},
      {"changes requested on the head",
       facts({review("bob", 2, "request_changes", {false, false})}),
       {"bob"},
       "waits on alice: changes requested, 2 open notes"},
      {"only an open note",
       facts({review("bob", 2, "approve", {false})}),
       {},
       "waits on alice: 1 open note"},
      {"changes requested before the head: the reviewer's turn",
       facts({review("bob", 1, "request_changes")}),
       {"bob"},
       "waits on bob's review"},
      {"approved, a change below waits",
       facts({review("bob", 2, "approve")}, {{"chg_1", false}}),
       {},
       "waits on change chg_1 below it"},
      {"approved and free to land",
       facts({review("bob", 2, "approve")}, {{"chg_1", true}}),
       {},
       ""},
      {"closed", merged, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WaitsOn(c.facts, c.reviewers), c.want);
  }
}

TEST(Rules, WhoMayPushLandAndResolve) {
  const store::Change open{"chg_1", "stk", 1, "", "T", "", "open", "alice", "t0"};
  store::Change merged = open, abandoned = open;
  merged.State = "merged";
  abandoned.State = "abandoned";
  // Written by bob on alice's change, so writer and author are different people and each right is
  // tested alone.
  const store::NoteRow note{{"f", 1, "new", "n", false, "nte_1"}, "rvw_1", "chg_1", "bob"};
  struct Case {
    std::string name;
    std::optional<qh::Err> refusal;
    std::optional<fault::Kind> kind;
    std::string message;
  };
  // The refusals are computed while the table is built. Owen, as the stack's owner, may push and
  // land but not resolve another's note. The pushes to closed changes come from alice, who may
  // otherwise push, so the Conflict can only stem from the state.
  const std::vector<Case> cases = {
      {"the author pushes", PushRefusal(open, "owen", "alice"), std::nullopt, ""},
      {"the stack's owner pushes", PushRefusal(open, "owen", "owen"), std::nullopt, ""},
      {"a stranger pushes", PushRefusal(open, "owen", "mallory"), fault::Kind::Forbidden,
       "only the change's author and the stack's owner may push revisions"},
      {"a push to a merged change", PushRefusal(merged, "owen", "alice"), fault::Kind::Conflict,
       "the change has landed; it takes no new revisions"},
      {"a push to an abandoned change", PushRefusal(abandoned, "owen", "alice"),
       fault::Kind::Conflict, "the change chg_1 is abandoned and takes no revisions"},
      {"the author lands", LandRefusal(open, "owen", "alice"), std::nullopt, ""},
      {"the stack's owner lands", LandRefusal(open, "owen", "owen"), std::nullopt, ""},
      {"a reviewer lands", LandRefusal(open, "owen", "bob"), fault::Kind::Forbidden,
       "only the change's author and the stack's owner may land it"},
      {"the writer resolves", ResolveRefusal(note, open, "bob"), std::nullopt, ""},
      {"the author resolves", ResolveRefusal(note, open, "alice"), std::nullopt, ""},
      {"another resolves", ResolveRefusal(note, open, "owen"), fault::Kind::Forbidden,
       "only the note's writer and the change's author may resolve or reopen it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops on a mismatch, since the kind is dereferenced below whenever there is a refusal.
    ASSERT_EQ(c.refusal.has_value(), c.kind.has_value());
    if (!c.refusal) continue;
    EXPECT_EQ(fault::KindOf(*c.refusal), *c.kind);
    EXPECT_EQ(c.refusal->message, c.message);
  }
}

}  // namespace
}  // namespace qhd::review
