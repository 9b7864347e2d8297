/*
 * Table-driven checks of form, cookie and search-query parsing. Each table pairs an input with its
 * expected result, and one loop runs them all, naming the input in a failure. The percent-encoding
 * test also feeds encoded text back through the form parser, so the two must agree.
 */
#include "server/internal/web/forms.h"

#include <gtest/gtest.h>

#include "common/text/text.h"
#include "server/internal/web/search.h"

namespace qhd::web {
namespace {

TEST(Forms, ParseFormDecodesPairsInOrder) {
  struct Case {
    std::string text;
    FormFields want;
  };
  // In "flag&=v&&k=" the empty piece between the two "&" gives no field, while "=v" gives one with
  // an empty name. The NUL value is built with a count because the literal "\0" would convert to
  // an empty string.
  const std::vector<Case> cases = {
      {"", {}},
      {"a=1&b=x+y%21", {{"a", "1"}, {"b", "x y!"}}},
      {"note=1&note=2", {{"note", "1"}, {"note", "2"}}},
      {"flag&=v&&k=", {{"flag", ""}, {"", "v"}, {"k", ""}}},
      {"k=a%3D%26b", {{"k", "a=&b"}}},
      {"k=%zz%4&t=%c3%A9", {{"k", "%zz%4"}, {"t", "\xc3\xa9"}}},
      {"k=50%", {{"k", "50%"}}},
      {"%6B=%00", {{"k", std::string(1, '\0')}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseForm(c.text), c.want);
  }
  const FormFields f = ParseForm("a=1&b=2&a=3");
  EXPECT_EQ(Field(f, "a"), "1");
  EXPECT_EQ(Field(f, "missing"), "");
  EXPECT_EQ(FieldValues(f, "a"), (std::vector<std::string>{"1", "3"}));
}

TEST(Forms, PercentEncodedValuesKeepOnlyUnreservedBytesAndReadBack) {
  EXPECT_EQ(qh::text::PercentEncode("chg_0a-b.c~"), "chg_0a-b.c~");
  EXPECT_EQ(qh::text::PercentEncode("a b/c?d#e&f=\"<'"), "a%20b%2Fc%3Fd%23e%26f%3D%22%3C%27");
  // Encoding works byte by byte, so one two-byte UTF-8 character becomes two escapes.
  EXPECT_EQ(qh::text::PercentEncode("\xc3\xa9\x01"), "%C3%A9%01");
  // What ParseForm reads back is what was escaped.
  EXPECT_EQ(Field(ParseForm("k=" + qh::text::PercentEncode("x+y %&=")), "k"), "x+y %&=");
}

TEST(Forms, CookieValueFindsTheNamedCookieOnly) {
  struct Case {
    std::string header, want;
  };
  // The space after ";" is optional, and a longer name that contains the wanted one must not
  // match. An empty cookie and a missing one both give "".
  const std::vector<Case> cases = {
      {"", ""},
      {"qhd_session=abc", "abc"},
      {"theme=dark; qhd_session=abc; x=1", "abc"},
      {"theme=dark;qhd_session=abc", "abc"},
      {"xqhd_session=abc; qhd_sessionx=def", ""},
      {"qhd_session=", ""},
      {"qhd_session", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(CookieValue(c.header, "qhd_session"), c.want);
  }
}

TEST(Search, QueriesSplitIntoTermsAndWords) {
  struct Case {
    std::string q;
    std::string state, author, stack;
    std::vector<std::string> words;
  };
  // Filter names match in lower case only, and the last of a repeated filter wins. A filter
  // without a value, or an unknown one such as "owner:me", stays a plain word.
  const std::vector<Case> cases = {
      {"", "", "", "", {}},
      {"state:open", "open", "", "", {}},
      {"  Fix  the\tparser ", "", "", "", {"Fix", "the", "parser"}},
      {"author:bob stack:stk_1 state:merged crash", "merged", "bob", "stk_1", {"crash"}},
      {"State:open AUTHOR:bob", "open", "bob", "", {}},
      {"state:open state:merged", "merged", "", "", {}},
      {"state: owner:me http://x", "", "", "", {"state:", "owner:me", "http://x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    Query got = ParseQuery(c.q);
    EXPECT_EQ(got.filter.State, c.state);
    EXPECT_EQ(got.filter.Author, c.author);
    EXPECT_EQ(got.filter.StackID, c.stack);
    EXPECT_EQ(got.filter.Words, c.words);
  }
}

TEST(Search, AQueryTakesAFewShortWords) {
  const std::string longest(kMaxWordBytes, 'x');
  struct Case {
    std::string q;
    bool refused;
  };
  // Filters do not count toward the limit: the third query has eleven terms but only eight words.
  // A word of exactly kMaxWordBytes passes, and one more byte is refused.
  const std::vector<Case> cases = {
      {"one two three four five six seven eight", false},
      {"one two three four five six seven eight nine", true},
      {"state:open author:bob stack:s one two three four five six seven eight", false},
      {longest, false},
      {longest + "y", true},
      {"short " + longest + "y", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    auto refused = QueryRefusal(ParseQuery(c.q));
    EXPECT_EQ(refused.has_value(), c.refused);
    if (refused) {
      EXPECT_EQ(refused->message, "A search takes at most 8 words of at most 64 bytes each.");
    }
  }
}

}  // namespace
}  // namespace qhd::web
