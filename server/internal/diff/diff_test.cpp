/*
 * Checks the line diffs from two sides. Tables of small cases pin the exact lines, which show
 * flattens to strings so that a mismatch prints readably. Random and very large inputs are checked
 * by a property instead: the lines are made first as vectors, join turns them into texts, and
 * expectCoversBothSides compares the result with the same vectors. The bounded tests cover the
 * limits that decide whether a pair is diffed at all, and the plain replacement used when it is
 * not.
 */
#include "server/internal/diff/diff.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace qhd::diff {
namespace {

using namespace std::string_literals;

// Each line as "kind old new text", an absent number as "-".
std::vector<std::string> show(const qh::wire::DiffFile& f) {
  auto num = [](const std::optional<std::int64_t>& n) { return n ? std::to_string(*n) : "-"s; };
  std::vector<std::string> out;
  for (const auto& l : f.Lines) {
    out.push_back(fmt::format("{} {} {} {}", l.Kind, num(l.OldLine), num(l.NewLine), l.Text));
  }
  return out;
}

TEST(DiffWhole, GivesEveryLineOfBothSidesWithTheirNumbers) {
  struct Case {
    std::string name, oldText, newText;
    std::vector<std::string> want;
    std::int64_t added, removed;
  };
  // In "change in the middle", "two" gives way to two lines, so "three" is old 3 but new 4;
  // dropping "four" brings both sides level again at 5. Texts holding a NUL need the s suffix: as
  // a plain literal they would end at the NUL.
  const std::vector<Case> cases = {
      {"added only", "", "a\nb\n", {"added - 1 a", "added - 2 b"}, 2, 0},
      {"removed only", "a\nb\n", "", {"removed 1 - a", "removed 2 - b"}, 0, 2},
      {"both empty", "", "", {}, 0, 0},
      {"identical", "a\nb\n", "a\nb\n", {"context 1 1 a", "context 2 2 b"}, 0, 0},
      {"a lone line feed is one empty line", "\n", "", {"removed 1 - "}, 0, 1},
      {"change in the middle",
       "one\ntwo\nthree\nfour\nfive\n",
       "one\nTWO\n2b\nthree\nfive\n",
       {"context 1 1 one", "removed 2 - two", "added - 2 TWO", "added - 3 2b", "context 3 4 three",
        "removed 4 - four", "context 5 5 five"},
       2,
       2},
      {"old lacks the final line feed", "a\nb", "a\nb\n", {"context 1 1 a", "context 2 2 b"}, 0, 0},
      {"new lacks the final line feed", "a\nb\n", "a\nb", {"context 1 1 a", "context 2 2 b"}, 0, 0},
      {"both lack it", "a\nb", "a\nb", {"context 1 1 a", "context 2 2 b"}, 0, 0},
      {"both lack it, last line changed",
       "a\nb",
       "a\nc",
       {"context 1 1 a", "removed 2 - b", "added - 2 c"},
       1,
       1},
      {"one lacks it, last line changed",
       "a\nb\n",
       "a\nc",
       {"context 1 1 a", "removed 2 - b", "added - 2 c"},
       1,
       1},
      {"CR kept and compared",
       "a\r\nb\r\n",
       "a\r\nb\n",
       {"context 1 1 a\r", "removed 2 - b\r", "added - 2 b"},
       1,
       1},
      {"lone CR does not end a line",
       "a\rb\n",
       "a\rc\n",
       {"removed 1 - a\rb", "added - 1 a\rc"},
       1,
       1},
      {"NUL byte is text",
       "x\0y\nz\n"s,
       "x\0y\nw\n"s,
       {"context 1 1 x\0y"s, "removed 2 - z", "added - 2 w"},
       1,
       1},
      {"invalid UTF-8 is text",
       "\xff\xfe\nok\n",
       "\xff\xfe\nOK\n",
       {"context 1 1 \xff\xfe", "removed 2 - ok", "added - 2 OK"},
       1,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Whole("dir/f.txt", c.oldText, c.newText);
    // The lines below dereference the result, so a failure must end the test here; the remaining
    // cases then do not run.
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->Path, "dir/f.txt");
    EXPECT_EQ(show(*got), c.want);
    EXPECT_EQ(got->Added, c.added);
    EXPECT_EQ(got->Removed, c.removed);
    // LineCount numbers each side as the diff does.
    std::int64_t oldLast = 0, newLast = 0;
    // An absent number counts as 0, so an empty side ends at 0, which LineCount must give for an
    // empty text. "a\nb" and "a\nb\n" both end at 2.
    for (const auto& l : got->Lines) {
      oldLast = std::max(oldLast, l.OldLine.value_or(0));
      newLast = std::max(newLast, l.NewLine.value_or(0));
    }
    EXPECT_EQ(LineCount(c.oldText), oldLast);
    EXPECT_EQ(LineCount(c.newText), newLast);
  }
}

// The lines as a text; without the final line feed when asked and the last
// line is not empty (an empty last line needs its line feed to exist).
std::string join(const std::vector<std::string>& lines, bool finalNewline) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  // {"a", "b"} becomes "a\nb", still two lines. {"a", ""} stays "a\n\n": cut to "a\n" it would
  // hold one line, and the vector would no longer describe the text.
  if (!finalNewline && !lines.empty() && !lines.back().empty()) s.pop_back();
  return s;
}

// What checkout relies on: the non-removed lines rebuild the new text, the
// non-added ones the old, each side numbered 1, 2, 3... and the counts agree.
void expectCoversBothSides(const qh::wire::DiffFile& f, const std::vector<std::string>& oldLines,
                           const std::vector<std::string>& newLines) {
  // Both sides are rebuilt in one pass. A failed ASSERT returns from this helper only, so the
  // calling test carries on after it.
  std::vector<std::string> olds, news;
  std::int64_t added = 0, removed = 0;
  for (const auto& l : f.Lines) {
    ASSERT_TRUE(l.Kind == "added" || l.Kind == "removed" || l.Kind == "context") << l.Kind;
    // Together these two checks give a context line both numbers, an added line only the new one
    // and a removed line only the old one.
    ASSERT_EQ(l.OldLine.has_value(), l.Kind != "added") << l.Kind << " " << l.Text;
    ASSERT_EQ(l.NewLine.has_value(), l.Kind != "removed") << l.Kind << " " << l.Text;
    if (l.OldLine) {
      olds.push_back(l.Text);
      // The size after the push is the line's 1-based number: the first old line must say 1. A
      // gap, a repeat or a swapped line fails here.
      ASSERT_EQ(*l.OldLine, std::ssize(olds));
    }
    if (l.NewLine) {
      news.push_back(l.Text);
      ASSERT_EQ(*l.NewLine, std::ssize(news));
    }
    added += l.Kind == "added";
    removed += l.Kind == "removed";
  }
  EXPECT_EQ(olds, oldLines);
  EXPECT_EQ(news, newLines);
  EXPECT_EQ(f.Added, added);
  EXPECT_EQ(f.Removed, removed);
}

TEST(DiffWhole, NonRemovedLinesAreTheNewTextAndNonAddedTheOld) {
  // So few choices make repeated lines common, which gives the diff several ways to match them.
  // "b" and "b\r" differ only in the carriage return, and "\x80" is not valid UTF-8.
  const std::vector<std::string> alphabet = {"a", "b", "c", "", "b\r", "\x80"};
  // The fixed seed repeats the same rounds on each run with the same standard library, so a
  // failing round can be run again.
  std::mt19937 rng(20240611);
  // Gives 0 to n - 1, so n must be at least 1.
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> oldLines, newLines;
    // The count is drawn once, from 0 to 24; 0 tests an empty old side.
    for (int i = pick(25); i > 0; --i) oldLines.push_back(alphabet[pick(alphabet.size())]);
    // Mostly edits of the old lines, so that changes sit between context.
    for (const auto& l : oldLines) {
      // Of six equal chances, one drops the line, one replaces it, one inserts a line before it
      // and three keep it. A replacement may happen to equal the old line, so the test expects no
      // particular counts.
      switch (pick(6)) {
        case 0:
          break;  // dropped
        case 1:
          newLines.push_back(alphabet[pick(alphabet.size())]);
          break;
        case 2:
          newLines.push_back(alphabet[pick(alphabet.size())]);
          newLines.push_back(l);
          break;
        default:
          newLines.push_back(l);
      }
    }
    // One round in four also appends a line, the only way the new side gets text when the old one
    // is empty.
    if (pick(4) == 0) newLines.push_back(alphabet[pick(alphabet.size())]);
    std::string oldText = join(oldLines, pick(2)), newText = join(newLines, pick(2));
    // The debug format escapes line feeds, carriage returns and invalid bytes, so the trace shows
    // the exact texts.
    SCOPED_TRACE(fmt::format("round {}: {:?} -> {:?}", round, oldText, newText));
    auto got = Whole("f", oldText, newText);
    ASSERT_TRUE(got) << got.error().message;
    expectCoversBothSides(*got, oldLines, newLines);
  }
}

// Hiding whitespace changes: such lines are context with the new side's
// text, whether or not anything else changed.
TEST(DiffWhole, IgnoringWhitespaceMakesWhitespaceOnlyChangesContext) {
  struct Case {
    std::string name, oldText, newText;
    std::vector<std::string> want;
  };
  // The second case also drops the final line feed, which must not turn the last line into a
  // change. In the third a word differs, so the line is still removed and added.
  const std::vector<Case> cases = {
      {"reindented and edited",
       "if (a) {\nx();\n}\n",
       "if (a) {\n  x();\n}\ny();\n",
       {"context 1 1 if (a) {", "context 2 2   x();", "context 3 3 }", "added - 4 y();"}},
      {"only whitespace", "a b\nc\n", "a  b\n\tc", {"context 1 1 a  b", "context 2 2 \tc"}},
      {"a line's words changed", "a b\n", "a c\n", {"removed 1 - a b", "added - 1 a c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Whole("f", c.oldText, c.newText, true);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(show(*got), c.want);
  }
  // Without the option, whitespace is a change like any other.
  auto plain = Whole("f", "a b\n", "a  b\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Added, 1);
  EXPECT_EQ(plain->Removed, 1);
}

TEST(DiffWhole, LargeFileIsOneWholeFileHunk) {
  std::vector<std::string> oldLines, newLines;
  for (int i = 0; i < 200000; ++i) oldLines.push_back(fmt::format("line {}", i));
  newLines = oldLines;
  // Index 100000 is one line removed and one added; the appended line is the second added. That
  // leaves 199,999 context lines, and 199,999 + 1 + 2 = 200,002. The input is far over
  // kMaxDiffLines: Whole is expected to diff it all the same, as the limit belongs to Diffable.
  newLines[100000] = "changed";
  newLines.push_back("appended");
  auto got = Whole("big", join(oldLines, true), join(newLines, true));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->Lines.size(), 200002u);
  EXPECT_EQ(got->Added, 2);
  EXPECT_EQ(got->Removed, 1);
  expectCoversBothSides(*got, oldLines, newLines);
}

TEST(DiffBounded, BinaryOrLargeSidesAreNotDiffedLineByLine) {
  // 50,000 bytes, far below the byte limit, so only the line count can decide the cases that use
  // it.
  const std::string lines = [] {
    std::string s;
    for (std::int64_t i = 0; i < kMaxDiffLines; ++i) s += "\n";
    return s;
  }();
  struct Case {
    std::string name, oldText, newText;
    bool diffable;
  };
  // Both limits are inclusive: 2,097,152 bytes or 50,000 lines still pass, and one more does not.
  const std::vector<Case> cases = {
      {"small text", "a\n", "b\n", true},
      {"NUL on the old side", "a\0b"s, "a\n", false},
      {"NUL on the new side", "a\n", "\0"s, false},
      {"at the byte limit", std::string(kMaxDiffBytes, 'x'), "", true},
      {"over the byte limit in one line", "", std::string(kMaxDiffBytes + 1, 'x'), false},
      {"at the line limit", lines, "", true},
      {"over the line limit", "", lines + "\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Diffable(c.oldText, c.newText), c.diffable);
  }
}

TEST(DiffBounded, ReplacedRebuildsBothSidesAndCountsEveryLine) {
  struct Case {
    std::string name, oldText, newText;
    std::vector<std::string> want;
    std::int64_t added, removed;
  };
  // "c\n\n" is two lines, the second empty, hence the trailing space in "added - 2 ". The second
  // case differs only in the final line feed, so its sides hold the same lines and count 0 and 0.
  const std::vector<Case> cases = {
      {"both sides",
       "a\0\nb"s,
       "c\n\n",
       {"removed 1 - a\0"s, "removed 2 - b", "added - 1 c", "added - 2 "},
       2,
       2},
      {"the same lines", "x\0y\n"s, "x\0y"s, {"context 1 1 x\0y"s}, 0, 0},
      {"new file", "", "z", {"added - 1 z"}, 1, 0},
      {"removed file", "z\n", "", {"removed 1 - z"}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = Replaced("dir/f.bin", c.oldText, c.newText, true);
    EXPECT_EQ(got.Path, "dir/f.bin");
    EXPECT_EQ(show(got), c.want);
    EXPECT_EQ(got.Added, c.added);
    EXPECT_EQ(got.Removed, c.removed);
    // Without lines, the same counts and nothing else.
    const auto counted = Replaced("dir/f.bin", c.oldText, c.newText, false);
    EXPECT_TRUE(counted.Lines.empty());
    EXPECT_EQ(counted.Added, c.added);
    EXPECT_EQ(counted.Removed, c.removed);
  }
}

// libgit2 answers a text over its size limit (about 1 GB) with no lines and no
// error; checkout must not take that for a file with no lines.
TEST(DiffWhole, TextBeyondLibgit2sLimitIsAnError) {
  // 1 GiB of NUL bytes and a line feed, in untouched pages that cost no memory.
  const size_t size = size_t{1} << 30;
  // Anonymous pages read as zero until written, which supplies the NUL bytes.
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  // Writes to the last page only. With its sole line feed at the end, the text counts as one line,
  // the "1 old" in the message below.
  static_cast<char*>(p)[size - 1] = '\n';
  auto got = Whole("huge", std::string_view(static_cast<char*>(p), size), "a\n");
  // Unmapped before the assertions, since a failing ASSERT returns at once and would leave the
  // mapping behind.
  munmap(p, size);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "diff huge: libgit2 gave 0 of 1 old and 0 of 1 new lines");
}

}  // namespace
}  // namespace qhd::diff
