#include "server/internal/http/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace qhd::http {
namespace {

constexpr std::size_t kMaxHead = 64, kMaxBody = 32;

// What the reader says of `pieces` fed one after another, in short: "C" for
// 100 Continue, "R:body" for each request, "X:status" for a refusal, and "+"
// when it stops part way through a request.
std::string Read(const std::vector<std::string_view>& pieces) {
  Reader r(kMaxHead, kMaxBody);
  std::string out;
  std::size_t next = 0;
  for (Reader::Step step = r.Next();;) {
    switch (step) {
      case Reader::Step::kBytes:
        if (next == pieces.size()) return out + (r.begun() ? "+" : "");
        step = r.Feed(pieces[next++]);
        break;
      case Reader::Step::kHead:
        step = r.Admit(false);
        break;
      case Reader::Step::kContinue:
        out += "C ";
        step = r.Continued();
        break;
      case Reader::Step::kRequest:
        out += "R:" + r.TakeBody() + " ";
        if (!r.keepAlive()) return out;
        step = r.Next();
        break;
      case Reader::Step::kRefuse:
        return out + "X:" + std::to_string(r.status());
    }
  }
}

// The same bytes, fed whole, split in two at every point, and a byte at a
// time, read alike: where a read ends never decides what is read.
TEST(Reader, ReadsTheSameWhereverTheBytesAreSplit) {
  const std::string post = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string trailer = "T: " + std::string(37, 't') + "\r\n";  // 40 bytes of trailer
  // A head (without its end) of 20 bytes and `n` more.
  auto head = [](std::size_t n) { return "GET /" + std::string(n, 'a') + " HTTP/1.1\r\nA: b"; };
  struct Case {
    std::string name, bytes, want;
  };
  const std::vector<Case> cases = {
      {"a chunked body with an extension and a trailer, then a GET",
       post + "3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\nT: 1\r\n\r\nGET / HTTP/1.1\r\n\r\n",
       "R:abc0123456789 R: "},
      {"chunk sizes with spaces and upper case",
       post + " 1 \r\nx\r\n1F\r\n" + std::string(31, 'y') + "\r\n0\r\n\r\n",
       "R:x" + std::string(31, 'y') + " "},
      {"trailers counted per request, not per connection",
       post + "1\r\na\r\n0\r\n" + trailer + "\r\n" + post + "1\r\nb\r\n0\r\n" + trailer + "\r\n",
       "R:a R:b "},
      {"blank lines, one of them split, before a request", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", "R: "},
      // 64 bytes of head, then its end: the end still to come, three bytes of it are not too many.
      {"a head the limit's size, its end on the way", head(44) + "\r\n\r", "+"},
      {"a head the limit's size", head(44) + "\r\n\r\n", "R: "},
      {"a head one byte over the limit", head(45) + "\r\n\r\n", "X:431"},
      {"a head over the limit, its end not come", head(48), "X:431"},
      {"a body sent without waiting for 100 Continue",
       "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello", "C R:hello "},
      {"a body over the limit, read to its end", "POST / HTTP/1.1\r\nContent-Length: 33\r\n\r\n",
       "+"},
      {"a chunk line longer than the limit", post + "1;" + std::string(63, 'e') + "\r\n", "X:400"},
      {"a chunk line the limit's length", post + "1;" + std::string(62, 'e') + "\r\nz\r\n0\r\n\r\n",
       "R:z "},
      {"a chunk extension with a lone LF", post + "1;a\nb\r\nz\r\n0\r\n\r\n", "X:400"},
      {"a chunk extension with a lone CR", post + "1;a\rb\r\nz\r\n0\r\n\r\n", "X:400"},
      {"a trailer that is not a field", post + "1\r\nz\r\n0\r\nnot a field\r\n\r\n", "X:400"},
      {"trailers over the limit", post + "0\r\n" + trailer + trailer, "X:400"},
      {"chunks past the body limit", post + "20\r\n" + std::string(32, 'z') + "\r\n1\r\n", "X:413"},
      {"chunk data not ended by CRLF", post + "1\r\nzz\r\n", "X:400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string_view bytes = c.bytes;
    EXPECT_EQ(Read({bytes}), c.want);
    for (std::size_t at = 1; at < bytes.size(); ++at) {
      SCOPED_TRACE(at);
      ASSERT_EQ(Read({bytes.substr(0, at), bytes.substr(at)}), c.want);
    }
    std::vector<std::string_view> each;
    for (std::size_t i = 0; i < bytes.size(); ++i) each.push_back(bytes.substr(i, 1));
    EXPECT_EQ(Read(each), c.want);
  }
}

// The body's deadline covers its length, or the chunks announced so far.
TEST(Reader, TheBodysBudgetGrowsWithEachChunk) {
  Reader r(kMaxHead, kMaxBody);
  ASSERT_EQ(r.Feed("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"), Reader::Step::kHead);
  EXPECT_FALSE(r.inBody());
  ASSERT_EQ(r.Admit(false), Reader::Step::kBytes);
  EXPECT_TRUE(r.inBody());
  EXPECT_EQ(r.bodyBudget(), 0U);
  ASSERT_EQ(r.Feed("3\r\na"), Reader::Step::kBytes);
  EXPECT_EQ(r.bodyBudget(), 3U);
  ASSERT_EQ(r.Feed("bc\r\nA\r\n"), Reader::Step::kBytes);
  EXPECT_EQ(r.bodyBudget(), 13U);

  // A body over the limit (but within twice it) is dropped as it comes.
  Reader over(kMaxHead, kMaxBody);
  ASSERT_EQ(over.Feed("POST / HTTP/1.1\r\nContent-Length: 60\r\n\r\n"), Reader::Step::kHead);
  ASSERT_EQ(over.Admit(false), Reader::Step::kBytes);
  EXPECT_EQ(over.bodyBudget(), 60U);
  EXPECT_EQ(over.Feed(std::string(59, 'x')), Reader::Step::kBytes);
  EXPECT_EQ(over.Feed("x"), Reader::Step::kRefuse);
  EXPECT_EQ(over.status(), 413);
}

}  // namespace
}  // namespace qhd::http
