/*
 * Compares tables, widths and escaped text byte for byte, with style sequences written out by hand
 * because InitColor is never called here.
 */
#include "cli/internal/ui/ui.h"

#include <gtest/gtest.h>

namespace qh::ui {
namespace {

TEST(Table, PadsEveryColumnButTheLastToItsWidestCell) {
  EXPECT_EQ(RenderTable({}), "");
  EXPECT_EQ(RenderTable({{"only", "row"}}), "only  row\n");
  // The widest cells, s-1 and longer, take 3 and 6 bytes, so the columns start at 0, 5 and 13. A
  // row's last cell is not padded but still counts towards the width, and an empty row still gives
  // a line.
  EXPECT_EQ(RenderTable({{"ID", "NAME", "X"}, {"s-1", "a", "trailing "}, {"s", "longer"}, {}}),
            "ID   NAME    X\n"
            "s-1  a       trailing \n"
            "s    longer\n"
            "\n");
}

TEST(Table, MeasuresBytesWithoutStyleSequences) {
  // "é" is two bytes, so its column is one byte wider than it looks.
  EXPECT_EQ(RenderTable({{"\x1b[1mID\x1b[0m", "\x1b[33mnew\x1b[0m"}, {"é", "x"}, {"abc", "y"}}),
            "\x1b[1mID\x1b[0m   \x1b[33mnew\x1b[0m\n"
            "é   x\n"
            "abc  y\n");
  EXPECT_EQ(Width("\x1b[1mab\x1b[0m\x1b[31mc\x1b[0m"), 3u);
  EXPECT_EQ(Width("\x1b[m"), 3u);  // not one of ours: counted
}

TEST(Clean, ShowsControlCharactersVisibly) {
  struct Case {
    std::string in, want;
  };
  // The explicit length 18 keeps the text after the nul byte, where a plain literal would be cut
  // off.
  const std::vector<Case> cases = {
      {"plain text, tabs\tand\nlines", "plain text, tabs\tand\nlines"},
      {"\x1b[31mred\x1b[0m", "^[[31mred^[[0m"},
      {std::string("nul\0bell\a cr\r del\x7f", 18), "nul^@bell^G cr^M del^?"},
      {"c1 \xc2\x9b csi", "c1 \\u009b csi"},
      {"lone \x9b byte", "lone \\x9b byte"},
      {"caf\xc3\xa9 \xe2\x9c\x93 bad\xff", "caf\xc3\xa9 \xe2\x9c\x93 bad\xff"},
      // Bidirectional controls, which reorder what follows them; their neighbours kept.
      {"if (admin\xe2\x80\xae) {\xe2\x81\xa6", "if (admin\\u202e) {\\u2066"},
      {"\xe2\x80\xa9\xe2\x80\xaa \xe2\x80\xaf \xe2\x81\xa9\xe2\x81\xaa",
       "\xe2\x80\xa9\\u202a \xe2\x80\xaf \\u2069\xe2\x81\xaa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Clean(c.in), c.want);
  }
}

}  // namespace
}  // namespace qh::ui
