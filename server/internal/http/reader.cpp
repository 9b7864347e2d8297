#include "server/internal/http/reader.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <utility>

#include "common/text/text.h"

namespace qhd::http {

namespace {

Params parseQuery(std::string_view q) {
  Params out;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    out.emplace(qh::text::PercentDecode(key, true), qh::text::PercentDecode(value, true));
  }
  return out;
}

bool isToken(std::string_view s) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kExtra.find(c) != std::string_view::npos;
  });
}

// No control byte but the tab: what a field value, a chunk extension or a
// trailer may hold. A lone CR or LF in one is how a proxy in front and this
// reader would come to disagree on where a line ends.
bool plainText(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// A header (or trailer) line's name and trimmed value; nothing when it is not one.
std::optional<std::pair<std::string_view, std::string_view>> field(std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return std::nullopt;
  std::string_view value = TrimOWS(line.substr(colon + 1));
  if (!plainText(value)) return std::nullopt;
  return std::pair{line.substr(0, colon), value};
}

// The request line and the header fields, without the blank line that ends
// them; false when they are not well formed.
bool parseHead(std::string_view head, Request& req) {
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == sp2) return false;
  std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                   version = line.substr(sp2 + 1);
  if (!isToken(method) || target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0"))
    return false;
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7f) return false;
  req.method = method;
  req.target = target;
  req.version = version;
  std::string_view path = target.substr(0, target.find('?'));
  req.path = qh::text::PercentDecode(path, false);
  if (path.size() < target.size()) req.params = parseQuery(target.substr(path.size() + 1));
  while (!head.empty()) {
    eol = head.find("\r\n");
    line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    auto f = field(line);
    if (!f) return false;
    req.headers.emplace(std::string(f->first), std::string(f->second));
  }
  return true;
}

}  // namespace

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool HasToken(const Headers& headers, std::string_view name, std::string_view token) {
  auto [first, last] = headers.equal_range(name);
  for (auto it = first; it != last; ++it) {
    std::string_view rest = it->second;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      if (qh::text::EqualFold(TrimOWS(rest.substr(0, comma)), token)) return true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return false;
}

Reader::Reader(std::size_t maxHeaderBytes, std::size_t maxBodyBytes)
    : maxHeaderBytes_(maxHeaderBytes), maxBodyBytes_(maxBodyBytes) {}

// The framing the request gives; kBad when it gives more than one, which
// the edge refuses with its own words.
Reader::Framing Reader::framingOf(const Request& req) {
  const bool chunked = req.has_header("Transfer-Encoding");
  std::optional<std::string> length;
  for (std::size_t i = 0, n = req.get_header_value_count("Content-Length"); i < n; ++i) {
    std::string v = req.get_header_value("Content-Length", i);
    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos ||
        (length && *length != v))
      return {Framing::kBad};
    length = v;
  }
  if (chunked && length) return {Framing::kBad};
  if (chunked)
    return HasToken(req.headers, "Transfer-Encoding", "chunked") &&
                   req.get_header_value_count("Transfer-Encoding") == 1 &&
                   qh::text::EqualFold(TrimOWS(req.get_header_value("Transfer-Encoding")),
                                       "chunked")
               ? Framing{Framing::kChunked}
               : Framing{Framing::kBad};
  if (!length) return {};
  std::string_view digits = *length;
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.size() > 15) return {Framing::kLength, std::size_t(1) << 50};
  std::size_t n = digits.empty() ? 0 : std::stoull(std::string(digits));
  return n == 0 ? Framing{} : Framing{Framing::kLength, n};
}

Reader::Step Reader::Feed(std::string_view bytes) {
  // What was taken is dropped here, once per arrival rather than per line.
  if (at_ > 0) {
    buf_.erase(0, at_);
    dropped_ += at_;
    at_ = 0;
  }
  buf_.append(bytes);
  return advance();
}

Reader::Step Reader::Next() {
  if (phase_ == Phase::kRefused) return Step::kRefuse;
  req_ = Request{};
  body_.clear();
  framing_ = {};
  expects_ = false;
  keepAlive_ = true;
  left_ = trailerBytes_ = scanned_ = 0;
  phase_ = Phase::kIdle;
  return advance();
}

bool Reader::begun() const { return phase_ != Phase::kIdle; }

bool Reader::inBody() const {
  switch (phase_) {
    case Phase::kLength:
    case Phase::kDiscard:
    case Phase::kChunkSize:
    case Phase::kChunkData:
    case Phase::kChunkEnd:
    case Phase::kTrailers:
      return true;
    default:
      return false;
  }
}

std::size_t Reader::bodyBudget() const {
  // A chunked body's grows with each chunk announced, the one being read included.
  return framing_.kind == Framing::kLength ? framing_.length : body_.size() + left_;
}

Reader::Step Reader::refuse(int status) {
  status_ = status;
  keepAlive_ = false;
  phase_ = Phase::kRefused;
  return Step::kRefuse;
}

Reader::Step Reader::advance() {
  switch (phase_) {
    case Phase::kIdle:
      // Blank lines before a request are allowed and skipped; a lone CR
      // may be the start of one.
      while (buf_.size() - at_ >= 2 && buf_.compare(at_, 2, "\r\n") == 0) at_ += 2;
      if (buf_.size() == at_ || (buf_.size() - at_ == 1 && buf_[at_] == '\r')) return Step::kBytes;
      phase_ = Phase::kHead;
      scanned_ = 0;
      return readHead();
    case Phase::kHead:
      return readHead();
    case Phase::kEdge:
      return Step::kHead;
    case Phase::kContinue:
      return Step::kContinue;
    case Phase::kLength:
      if (buf_.size() - at_ < framing_.length) return Step::kBytes;
      body_.assign(buf_, at_, framing_.length);
      at_ += framing_.length;
      phase_ = Phase::kRead;
      return Step::kRequest;
    case Phase::kDiscard: {
      // A body over the limit is dropped as it arrives, then refused.
      const std::size_t take = std::min(left_, buf_.size() - at_);
      at_ += take;
      left_ -= take;
      return left_ > 0 ? Step::kBytes : refuse(413);
    }
    case Phase::kChunkSize:
    case Phase::kChunkData:
    case Phase::kChunkEnd:
    case Phase::kTrailers:
      return readChunks();
    case Phase::kRead:
      return Step::kRequest;
    case Phase::kRefused:
      return Step::kRefuse;
  }
  return Step::kRefuse;
}

Reader::Step Reader::readHead() {
  // Only what arrived since the last look is searched (and the three bytes
  // before it), so a head that trickles in costs its length, not its square.
  const auto end = buf_.find("\r\n\r\n", at_ + (scanned_ > 3 ? scanned_ - 3 : 0));
  if (end == std::string::npos) {
    scanned_ = buf_.size() - at_;
    // Refused once no end to come can be within the limit, so that where
    // the bytes were split does not decide.
    return scanned_ > maxHeaderBytes_ + 3 ? refuse(431) : Step::kBytes;
  }
  if (end - at_ > maxHeaderBytes_) return refuse(431);
  const bool parsed = parseHead(std::string_view(buf_).substr(at_, end - at_), req_);
  at_ = end + 4;
  if (!parsed) return refuse(400);
  keepAlive_ = req_.version == "HTTP/1.1" ? !HasToken(req_.headers, "Connection", "close")
                                          : HasToken(req_.headers, "Connection", "keep-alive");
  expects_ = HasToken(req_.headers, "Expect", "100-continue") && req_.version == "HTTP/1.1";
  framing_ = framingOf(req_);
  phase_ = Phase::kEdge;
  return Step::kHead;
}

Reader::Step Reader::Admit(bool refused) {
  if (phase_ != Phase::kEdge) return advance();
  // A request refused on its head keeps its body unread; the connection
  // closes after the answer so that the body is never taken for a request.
  if (framing_.kind == Framing::kBad || refused || framing_.kind == Framing::kNone) {
    if (framing_.kind != Framing::kNone) keepAlive_ = false;
    phase_ = Phase::kRead;
    return Step::kRequest;
  }
  if (framing_.kind == Framing::kLength && framing_.length > maxBodyBytes_) {
    // A client that waits for 100 Continue is told at once. One that sends
    // regardless is read to the end before the answer (up to twice the
    // limit), so that it is not cut off while still sending and sees why.
    if (expects_ || framing_.length / 2 > maxBodyBytes_) return refuse(413);
    left_ = framing_.length;
    phase_ = Phase::kDiscard;
    return advance();
  }
  if (expects_) {
    phase_ = Phase::kContinue;
    return Step::kContinue;
  }
  return startBody();
}

Reader::Step Reader::Continued() { return phase_ == Phase::kContinue ? startBody() : advance(); }

Reader::Step Reader::startBody() {
  phase_ = framing_.kind == Framing::kLength ? Phase::kLength : Phase::kChunkSize;
  scanned_ = 0;
  return advance();
}

bool Reader::findLine(std::string_view& line) {
  const auto eol = buf_.find("\r\n", at_ + (scanned_ > 1 ? scanned_ - 1 : 0));
  if (eol == std::string::npos) {
    scanned_ = buf_.size() - at_;
    return false;
  }
  line = std::string_view(buf_).substr(at_, eol - at_);
  return true;
}

void Reader::takeLine(std::string_view line) {
  at_ += line.size() + 2;
  scanned_ = 0;
}

// Decodes what has arrived of a chunked body. A line that is refused is left
// untaken, so that where the bytes were split does not move the refusal.
Reader::Step Reader::readChunks() {
  for (;;) {
    if (phase_ == Phase::kChunkSize || phase_ == Phase::kTrailers) {
      // What the line holds so far, at the least (its last byte may be the CR).
      const std::size_t before = phase_ == Phase::kTrailers ? trailerBytes_ : 0;
      std::string_view line;
      if (!findLine(line))
        return before + scanned_ > maxHeaderBytes_ + 1 ? refuse(400) : Step::kBytes;
      if (before + line.size() > maxHeaderBytes_ || !plainText(line)) return refuse(400);
      if (phase_ == Phase::kTrailers) {
        if (!line.empty() && !field(line)) return refuse(400);
        takeLine(line);
        if (line.empty()) {
          phase_ = Phase::kRead;
          return Step::kRequest;
        }
        trailerBytes_ += line.size();
        continue;
      }
      std::string_view size = TrimOWS(line.substr(0, line.find(';')));
      if (size.empty() || size.size() > 15) return refuse(400);
      std::size_t n = 0;
      for (char c : size) {
        if (qh::text::HexDigit(c) < 0) return refuse(400);
        n = n * 16 + std::size_t(qh::text::HexDigit(c));
      }
      if (body_.size() + n > maxBodyBytes_) return refuse(413);
      takeLine(line);
      if (n == 0) {
        phase_ = Phase::kTrailers;
        continue;
      }
      left_ = n;
      phase_ = Phase::kChunkData;
    }
    if (phase_ == Phase::kChunkData) {
      const std::size_t take = std::min(left_, buf_.size() - at_);
      body_.append(buf_, at_, take);
      at_ += take;
      left_ -= take;
      if (left_ > 0) return Step::kBytes;
      phase_ = Phase::kChunkEnd;
    }
    if (phase_ == Phase::kChunkEnd) {
      if (buf_.size() - at_ < 2) return Step::kBytes;
      if (buf_.compare(at_, 2, "\r\n") != 0) return refuse(400);
      at_ += 2;
      phase_ = Phase::kChunkSize;
      scanned_ = 0;
    }
  }
}

}  // namespace qhd::http
