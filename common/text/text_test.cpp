/*
 * Pins the text helpers byte for byte against literal inputs and outputs: quoting, UTF-8 validity,
 * trimming, case folding, splitting and percent coding. Each table loop sets a SCOPED_TRACE before
 * its checks, so a failure names its row, and uses EXPECT, so the rows after it still run. The
 * tests share no state and need no order.
 */
#include "common/text/text.h"

#include <gtest/gtest.h>

namespace qh::text {
namespace {

TEST(Quote, EscapesLikeTheMessagesNeed) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"auth", R"("auth")"},
      {"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80\""},
      {"bad \xff\xfe end", R"("bad \xff\xfe end")"},
      {"cut \xe2\x9c", R"("cut \xe2\x9c")"},
      {"overlong \xc0\xaf", R"("overlong \xc0\xaf")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \xed\xa0\x80")"},
      {"c1 \xc2\x85 sep \xe2\x80\xa8", R"("c1 \u0085 sep \u2028")"},
      // Every bidirectional control, and the characters just outside both ranges kept.
      {"\xe2\x80\xa9\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae\xe2\x80\xaf",
       "\"\\u2029\\u202a\\u202b\\u202c\\u202d\\u202e\xe2\x80\xaf\""},
      {"\xe2\x81\xa5\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9\xe2\x81\xaa",
       "\"\xe2\x81\xa5\\u2066\\u2067\\u2068\\u2069\xe2\x81\xaa\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(ValidUTF8, TakesWholeWellFormedSequencesOnly) {
  // The invalid forms would decode to something if read loosely: c0 af to "/", ed a0 80 to U+D800,
  // f4 90 80 80 to U+110000, one past the last code point. ef bf bd is a genuine U+FFFD and must
  // not pass for a decoding error.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {std::string("nul \0 inside", 12), true},
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", true},
      {"\xef\xbf\xbd", true},
      {"latin-1 caf\xe9", false},
      {"cut at the end \xe2\x9c", false},
      {"\x89PNG", false},
      {"overlong \xc0\xaf", false},
      {"surrogate \xed\xa0\x80", false},
      {"beyond U+10FFFF \xf4\x90\x80\x80", false},
  };
  for (const auto& [in, valid] : cases) {
    // Quoted, since some inputs are not UTF-8 and would garble the trace.
    SCOPED_TRACE(Quote(in));
    EXPECT_EQ(ValidUTF8(in), valid);
  }
}

TEST(TrimSpace, TrimsAsciiWhiteSpaceAtBothEnds) {
  EXPECT_EQ(text::TrimSpace(" \t\n\v\f\rx y\r\n "), "x y");
  EXPECT_EQ(text::TrimSpace(" \n\t "), "");
  EXPECT_EQ(text::TrimSpace(""), "");
  // c2 a0 is a no-break space: white space in Unicode, but not ASCII, so it stays.
  EXPECT_EQ(text::TrimSpace("\xc2\xa0x"), "\xc2\xa0x");
}

TEST(Fold, ComparesIgnoringAsciiCaseOnly) {
  EXPECT_TRUE(EqualFold("Stack_ID", "stack_id"));
  EXPECT_FALSE(EqualFold("stacks", "stack"));
  EXPECT_FALSE(EqualFold("\xc3\x89", "\xc3\xa9"));  // É and é: not ASCII
  EXPECT_TRUE(HasPrefixFold("HTTPS://q.test", "https://"));
  // The text is shorter than the prefix: false, with no read past its end.
  EXPECT_FALSE(HasPrefixFold("http:", "http://"));
  EXPECT_FALSE(HasPrefixFold(" https://q.test", "https://"));
}

TEST(Split, KeepsEmptyPieces) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(Split("a::b:", ':'), (Pieces{"a", "", "b", ""}));
  // No separator still makes one piece, the empty one, not an empty list.
  EXPECT_EQ(Split("", ':'), Pieces{""});
}

// Both programs' addresses: unreserved bytes kept, the caller's extra ones
// too, everything else as uppercase "%XX"; a form value writes a space "+".
TEST(PercentEncode, KeepsUnreservedAndAskedForBytesOnly) {
  struct Case {
    std::string in, keep, path, form;
  };
  const std::vector<Case> cases = {
      {"chg_0a-b.c~", "", "chg_0a-b.c~", "chg_0a-b.c~"},
      {"a b/c?d#", "", "a%20b%2Fc%3Fd%23", "a+b%2Fc%3Fd%23"},
      {"$&+:=@", "$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {"\xc3\xa9\x01\xff", "", "%C3%A9%01%FF", "%C3%A9%01%FF"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentEncode(c.in, c.keep), c.path);
    // FormEncode has no list of bytes to keep, so "$&+:=@" is escaped whole here though the path
    // column keeps it.
    EXPECT_EQ(FormEncode(c.in), c.form);
    // Decoding gives back what was encoded, either way.
    EXPECT_EQ(PercentDecode(c.path, false), c.in);
    // A "+" here can only be a space, since a literal plus was written %2B.
    EXPECT_EQ(PercentDecode(c.form, true), c.in);
  }
}

TEST(PercentDecode, LeavesWhatIsNoEscapeAsItIs) {
  struct Case {
    std::string in, path, form;
  };
  // "%2b" gives a plus in both modes, so the plus rule applies to the input and not to decoded
  // bytes.
  const std::vector<Case> cases = {
      {"a+b%2b", "a+b+", "a b+"},
      {"%zz%4", "%zz%4", "%zz%4"},
      {"%", "%", "%"},
      {"%41%4a%4A", "AJJ", "AJJ"},
      {"%00x", std::string("\0x", 2), std::string("\0x", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentDecode(c.in, false), c.path);
    EXPECT_EQ(PercentDecode(c.in, true), c.form);
  }
}

}  // namespace
}  // namespace qh::text
