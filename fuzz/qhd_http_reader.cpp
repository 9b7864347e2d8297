// The service's request reader (qhd::http::Reader) on any bytes from a
// connection, driven the way the engine drives it, with small limits.
//
// The first input byte chooses split points; the rest is the connection. Fed
// whole, one byte at a time, or in the chosen pieces, the bytes must give the
// same requests, refusals and "100 Continue"s at the same places. A request
// is well formed, its body within the limit and exactly the bytes its
// Content-Length names; a body whose framing is ambiguous is never read. What
// follows a request reads the same from a new reader.
// Accepted requests, written out again (with a length, or chunked) one after
// another, read back as the same requests, each exactly once.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "common/text/text.h"
#include "server/internal/http/reader.h"

namespace qh::fuzz {
namespace {

using qhd::http::Headers;
using qhd::http::Reader;
using qhd::http::Request;

constexpr std::size_t kMaxHead = 256, kMaxBody = 64;

// One thing the reader said, and where in the connection it said it.
struct Event {
  char kind = 0;  // 'C' 100 Continue, 'R' a request, 'X' a refusal
  std::size_t taken = 0;
  int status = 0;
  bool refusedByEdge = false, keepAlive = false;
  std::size_t headEnd = 0;  // 'R': where its head ended
  std::string method, target, version, path, body;
  qhd::http::Params params;
  Headers headers;
  bool operator==(const Event&) const = default;
};

// All it said, and where it stopped.
struct Transcript {
  std::vector<Event> events;
  bool begun = false, inBody = false;
  std::size_t budget = 0, taken = 0;
  bool operator==(const Transcript&) const = default;
};

Event Mark(char kind, std::size_t taken, int status = 0) {
  Event e;
  e.kind = kind;
  e.taken = taken;
  e.status = status;
  return e;
}

std::string Describe(const Event& e) {
  std::string out = fmt::format("{} at {}", e.kind, e.taken);
  if (e.kind == 'X') return out + fmt::format(" status {}", e.status);
  if (e.kind == 'R') {
    out += fmt::format(" {} {} {} head to {} keep-alive {} edge-refused {}", Show(e.method),
                       Show(e.target), Show(e.version), e.headEnd, e.keepAlive, e.refusedByEdge);
    for (const auto& [n, v] : e.headers) out += fmt::format(" [{}: {}]", Show(n), Show(v));
    out += " body " + Show(e.body);
  }
  return out;
}

std::string Describe(const Transcript& t) {
  std::string out;
  for (const Event& e : t.events) out += "\n  " + Describe(e);
  return out + fmt::format("\n  then: begun {} in body {} budget {} taken {}", t.begun, t.inBody,
                           t.budget, t.taken);
}

// The edge's stand-in: it refuses what asks for it.
bool Refuses(const Request& req) { return req.has_header("X-Refuse"); }

// The harness's own reading of the framing rules: a body announced one way
// only, a Content-Length of digits, a Transfer-Encoding of "chunked" alone.
enum class Framing : std::uint8_t { kNone, kLength, kChunked, kBad };
Framing FramingOf(const Request& req) {
  const std::size_t lengths = req.headers.count("Content-Length"),
                    codings = req.headers.count("Transfer-Encoding");
  if (lengths && codings) return Framing::kBad;
  if (codings)
    return codings == 1 &&
                   text::EqualFold(qhd::http::TrimOWS(req.get_header_value("Transfer-Encoding")),
                                   "chunked")
               ? Framing::kChunked
               : Framing::kBad;
  if (!lengths) return Framing::kNone;
  const std::string first = req.get_header_value("Content-Length");
  for (std::size_t i = 0; i < lengths; ++i) {
    const std::string v = req.get_header_value("Content-Length", i);
    if (v != first || v.empty() || v.find_first_not_of("0123456789") != std::string::npos)
      return Framing::kBad;
  }
  return first.find_first_not_of('0') == std::string::npos ? Framing::kNone : Framing::kLength;
}

bool IsToken(std::string_view s) {
  constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && kExtra.find(c) == std::string_view::npos)
      return false;
  return true;
}

// What any request the reader hands over must be.
void CheckWellFormed(const Request& req) {
  QH_CHECK(IsToken(req.method), "the method {} is not a token", Show(req.method));
  QH_CHECK(!req.target.empty(), "an empty target");
  for (unsigned char c : req.target)
    QH_CHECK(c > 0x20 && c != 0x7f, "the target {} holds a space or control", Show(req.target));
  QH_CHECK(req.version == "HTTP/1.1" || req.version == "HTTP/1.0", "the version {}",
           Show(req.version));
  for (const auto& [name, value] : req.headers) {
    QH_CHECK(IsToken(name), "the header name {} is not a token", Show(name));
    QH_CHECK(qhd::http::TrimOWS(value) == value, "the value of {} is not trimmed: {}", Show(name),
             Show(value));
    for (unsigned char c : value)
      QH_CHECK((c >= 0x20 || c == '\t') && c != 0x7f, "the value of {} holds a control: {}",
               Show(name), Show(value));
  }
}

// Reads `stream` fed in pieces of the sizes `pieces` gives (the rest at once
// when it runs out), as the engine does: the edge asked at each head,
// "100 Continue" sent when asked for, the next request read after an answer
// that keeps the connection.
template <class Pieces>
Transcript Read(std::string_view stream, std::size_t maxHead, Pieces pieces) {
  Reader r(maxHead, kMaxBody);
  Transcript t;
  std::size_t fed = 0, headEnd = 0;
  bool refused = false;
  auto stop = [&] {
    t.begun = r.begun();
    t.inBody = r.inBody();
    t.budget = t.inBody ? r.bodyBudget() : 0;
    t.taken = r.taken();
    return t;
  };
  for (Reader::Step step = r.Next();;) {
    switch (step) {
      case Reader::Step::kBytes: {
        if (fed == stream.size()) return stop();
        const std::size_t n = std::min(pieces(), stream.size() - fed);
        QH_CHECK(n > 0, "a piece of nothing");
        step = r.Feed(stream.substr(fed, n));
        fed += n;
        QH_CHECK(r.taken() <= fed, "{} bytes taken of {} fed", r.taken(), fed);
        break;
      }
      case Reader::Step::kHead:
        CheckWellFormed(r.request());
        headEnd = r.taken();
        refused = Refuses(r.request());
        step = r.Admit(refused);
        break;
      case Reader::Step::kContinue:
        t.events.push_back(Mark('C', r.taken()));
        step = r.Continued();
        break;
      case Reader::Step::kRequest: {
        const Request& req = r.request();
        Event e = Mark('R', r.taken());
        e.refusedByEdge = refused;
        e.keepAlive = r.keepAlive();
        e.headEnd = headEnd;
        e.method = req.method;
        e.target = req.target;
        e.version = req.version;
        e.path = req.path;
        e.body = r.TakeBody();
        e.params = req.params;
        e.headers = req.headers;
        t.events.push_back(std::move(e));
        if (!r.keepAlive()) return stop();
        step = r.Next();
        break;
      }
      case Reader::Step::kRefuse:
        t.events.push_back(Mark('X', r.taken(), r.status()));
        QH_CHECK(!r.keepAlive(), "a refusal keeps the connection");
        return stop();
    }
  }
}

Transcript ReadWhole(std::string_view stream, std::size_t maxHead = kMaxHead) {
  return Read(stream, maxHead, [&] { return stream.size(); });
}

// What each request and refusal says of the bytes around it.
void CheckAgainstBytes(std::string_view stream, const Transcript& t) {
  for (const Event& e : t.events) {
    if (e.kind == 'X') {
      QH_CHECK(e.status == 400 || e.status == 413 || e.status == 431, "refused with {}", e.status);
      if (e.status == 431) {
        // Taken up to the head's start: no end of it within the limit.
        const auto end = stream.find("\r\n\r\n", e.taken);
        QH_CHECK(end == std::string_view::npos ? stream.size() - e.taken > kMaxHead + 3
                                               : end - e.taken > kMaxHead,
                 "a head from {} refused as too large, its end at {} of {} bytes", e.taken,
                 end == std::string_view::npos ? "none" : std::to_string(end), stream.size());
      }
      continue;
    }
    if (e.kind != 'R') continue;
    QH_CHECK(e.body.size() <= kMaxBody, "a body of {} bytes", e.body.size());
    Request req;
    req.headers = e.headers;
    req.method = e.method;
    const Framing framing = FramingOf(req);
    if (e.refusedByEdge || framing == Framing::kBad) {
      // Its body is never read, and nothing after it either.
      QH_CHECK(e.body.empty() && e.taken == e.headEnd,
               "a refused or ambiguous request took {} bytes past its head as {}",
               e.taken - e.headEnd, Show(e.body));
      QH_CHECK(!e.keepAlive || framing == Framing::kNone,
               "the connection stays open after an unread body");
    } else if (framing == Framing::kLength) {
      // Exactly the bytes its length names, right after the head.
      QH_CHECK(
          e.taken == e.headEnd + e.body.size() && stream.substr(e.headEnd, e.body.size()) == e.body,
          "a body of {} bytes after a head ending at {}, taken to {}", e.body.size(), e.headEnd,
          e.taken);
      const std::string length = req.get_header_value("Content-Length");
      const std::string digits =
          length.substr(std::min(length.find_first_not_of('0'), length.size()));
      QH_CHECK(digits == std::to_string(e.body.size()), "Content-Length {} read as {} bytes",
               Show(length), e.body.size());
    } else if (framing == Framing::kNone) {
      QH_CHECK(e.body.empty() && e.taken == e.headEnd, "a request without a body took {}",
               Show(e.body));
    }
  }
}

// What follows each request reads the same from a new reader: nothing a
// request leaves behind (a count, a position) changes how the next is read.
// The first few requests only, so that a long pipeline costs its length.
void CheckEachAlone(std::string_view stream, const Transcript& whole) {
  for (std::size_t i = 0; i < std::min<std::size_t>(whole.events.size(), 8); ++i) {
    const Event& e = whole.events[i];
    if (e.kind != 'R' || !e.keepAlive) continue;
    Transcript rest = ReadWhole(stream.substr(e.taken));
    for (Event& r : rest.events) {
      r.taken += e.taken;
      if (r.kind == 'R') r.headEnd += e.taken;
    }
    rest.taken += e.taken;
    Transcript want = whole;
    want.events.erase(want.events.begin(), want.events.begin() + std::ptrdiff_t(i) + 1);
    QH_CHECK(rest == want, "after a request ending at {}, read with it:{}\nread alone:{}", e.taken,
             Describe(want), Describe(rest));
  }
}

// A request as a client would send it: its head, its framing headers dropped,
// and its body with a length or, when `chunked`, in chunks of up to `size`
// bytes with an extension and a trailer.
std::string Write(const Event& e, bool chunked, std::size_t size) {
  std::string out = e.method + " " + e.target + " " + e.version + "\r\n";
  for (const auto& [name, value] : e.headers)
    if (!text::EqualFold(name, "Content-Length") && !text::EqualFold(name, "Transfer-Encoding"))
      out += name + ": " + value + "\r\n";
  if (!chunked) {
    if (!e.body.empty()) out += fmt::format("Content-Length: {}\r\n", e.body.size());
    return out + "\r\n" + e.body;
  }
  out += "Transfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < e.body.size(); at += size) {
    const std::string_view piece = std::string_view(e.body).substr(at, size);
    out += fmt::format("{:x};n={}\r\n", piece.size(), at);
    out += piece;
    out += "\r\n";
  }
  return out + "0\r\nT: 1\r\n\r\n";
}

// The accepted requests written out again and read back, one after another.
void CheckRoundTrip(const Transcript& t, std::uint8_t seed) {
  std::vector<const Event*> accepted;
  std::string pipeline;
  for (const Event& e : t.events) {
    if (e.kind != 'R' || e.refusedByEdge) continue;
    Request req;
    req.headers = e.headers;
    if (FramingOf(req) == Framing::kBad) continue;
    pipeline += Write(e, (seed + accepted.size()) % 2 == 1, 1 + (seed >> 1) % 16);
    accepted.push_back(&e);
  }
  // The head written out again may be longer than the one read.
  const Transcript back = ReadWhole(pipeline, 2 * kMaxHead + 64);
  std::size_t i = 0;
  for (const Event& b : back.events) {
    if (b.kind == 'C') continue;
    QH_CHECK(i < accepted.size(), "{} requests written out read back as more:{}", accepted.size(),
             Describe(back));
    const Event& a = *accepted[i++];
    QH_CHECK(b.kind == 'R', "{} written out was refused with {}:{}", Describe(a), b.status,
             Describe(back));
    Headers want = a.headers, got = b.headers;
    for (Headers* h : {&want, &got}) {
      h->erase("Content-Length");
      h->erase("Transfer-Encoding");
    }
    QH_CHECK(b.method == a.method && b.target == a.target && b.version == a.version &&
                 b.path == a.path && b.params == a.params && want == got && b.body == a.body &&
                 b.keepAlive == a.keepAlive,
             "{}\nwritten out reads back as\n{}", Describe(a), Describe(b));
  }
  // After the last: nothing begun, unless the connection closes there.
  const bool closes = !accepted.empty() && !accepted.back()->keepAlive;
  QH_CHECK(i == accepted.size() && (closes || !back.begun) && back.taken == pipeline.size(),
           "{} requests written out read back as {}, {} of {} bytes taken:{}", accepted.size(), i,
           back.taken, pipeline.size(), Describe(back));
}

}  // namespace
}  // namespace qh::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qh::fuzz;
  if (size == 0) return 0;
  const std::uint8_t seed = data[0];
  const std::string_view stream = Input(data + 1, size - 1);

  const Transcript whole = ReadWhole(stream);
  CheckAgainstBytes(stream, whole);
  CheckEachAlone(stream, whole);

  const Transcript bytes = Read(stream, kMaxHead, [] { return std::size_t(1); });
  QH_CHECK(bytes == whole, "fed whole:{}\nfed a byte at a time:{}", Describe(whole),
           Describe(bytes));
  // Pieces of 1 to 32 bytes, from a generator the first byte starts.
  std::uint32_t state = seed * 2654435761u + 1;
  const Transcript pieces = Read(stream, kMaxHead, [&] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return std::size_t(1 + state % 32);
  });
  QH_CHECK(pieces == whole, "fed whole:{}\nfed in pieces (seed {}):{}", Describe(whole), seed,
           Describe(pieces));

  CheckRoundTrip(whole, seed);
  return 0;
}
