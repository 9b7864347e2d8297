// The engine under the edge: asio and Beast's streams, kept to this file.
// Two I/O threads read requests and write answers for every connection; a
// pool of workers runs the handlers. A connection costs a socket and a timer
// while it waits, never a worker.
//
// The request head and the body's framing are read here rather than by
// Beast's parser: the edge refuses ambiguous framing with its own words, and
// Beast's parser would fail such a request before the edge could see it.

// Boost 1.74's asio/awaitable.hpp uses std::exchange without including
// <utility> (a build error from C++20 on), so it comes first.
// clang-format off
#include <utility>
// clang-format on
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "server/internal/http/server.h"

namespace qhd::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool FoldLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) <
           std::tolower(static_cast<unsigned char>(y));
  });
}

namespace {

std::string valueAt(const Headers& h, std::string_view name, std::size_t i) {
  auto [first, last] = h.equal_range(name);
  for (auto it = first; it != last; ++it, --i)
    if (i == 0) return it->second;
  return "";
}

}  // namespace

bool Request::has_header(std::string_view name) const { return headers.contains(name); }
std::string Request::get_header_value(std::string_view name, std::size_t i) const {
  return valueAt(headers, name, i);
}
std::size_t Request::get_header_value_count(std::string_view name) const {
  return headers.count(name);
}
bool Request::has_param(const std::string& key) const { return params.contains(key); }
std::string Request::get_param_value(const std::string& key, std::size_t i) const {
  auto [first, last] = params.equal_range(key);
  for (auto it = first; it != last; ++it, --i)
    if (i == 0) return it->second;
  return "";
}

bool Response::has_header(std::string_view name) const { return headers.contains(name); }
std::string Response::get_header_value(std::string_view name, std::size_t i) const {
  return valueAt(headers, name, i);
}
void Response::set_header(std::string_view name, std::string value) {
  headers.erase(headers.lower_bound(name), headers.upper_bound(name));
  headers.emplace(std::string(name), std::move(value));
}
void Response::set_content(std::string content, std::string_view type) {
  body = std::move(content);
  set_header("Content-Type", std::string(type));
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out += char(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else if (plusIsSpace && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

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
    out.emplace(percentDecode(key, true), percentDecode(value, true));
  }
  return out;
}

bool isToken(std::string_view s) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kExtra.find(c) != std::string_view::npos;
  });
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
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
  req.path = percentDecode(path, false);
  if (path.size() < target.size()) req.params = parseQuery(target.substr(path.size() + 1));
  while (!head.empty()) {
    eol = head.find("\r\n");
    line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return false;
    std::string_view value = trimOWS(line.substr(colon + 1));
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    req.headers.emplace(std::string(line.substr(0, colon)), std::string(value));
  }
  return true;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && !FoldLess{}(a, b) && !FoldLess{}(b, a);
}

// Whether a comma-separated header holds `token`.
bool hasToken(const Headers& headers, std::string_view name, std::string_view token) {
  auto [first, last] = headers.equal_range(name);
  for (auto it = first; it != last; ++it) {
    std::string_view rest = it->second;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view item = trimOWS(rest.substr(0, comma));
      if (equalFold(item, token)) return true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return false;
}

// How a request's body is delimited.
struct Framing {
  enum Kind : std::uint8_t { kNone, kLength, kChunked, kBad } kind = kNone;
  std::size_t length = 0;  // kLength: its length, capped just past any limit
};

// The framing the request gives; kBad when it gives more than one, which
// the edge refuses with its own words before this is asked.
Framing framingOf(const Request& req) {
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
    return hasToken(req.headers, "Transfer-Encoding", "chunked") &&
                   req.get_header_value_count("Transfer-Encoding") == 1 &&
                   equalFold(trimOWS(req.get_header_value("Transfer-Encoding")), "chunked")
               ? Framing{Framing::kChunked}
               : Framing{Framing::kBad};
  if (!length) return {};
  std::string_view digits = *length;
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.size() > 15) return {Framing::kLength, std::size_t(1) << 50};
  std::size_t n = digits.empty() ? 0 : std::stoull(std::string(digits));
  return n == 0 ? Framing{} : Framing{Framing::kLength, n};
}

const char* reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 507:
      return "Insufficient Storage";
    default:
      return status < 300   ? "OK"
             : status < 400 ? "Redirect"
             : status < 500 ? "Client Error"
                            : "Server Error";
  }
}

// Text compresses well; images and archives are compressed already.
bool compressible(std::string_view type) {
  type = type.substr(0, type.find(';'));
  type = trimOWS(type);
  if (type.starts_with("text/")) return type != "text/event-stream";
  return type == "application/json" || type == "application/xml" ||
         type == "application/javascript" || type == "application/xhtml+xml" ||
         type == "image/svg+xml";
}

std::optional<std::string> gzip(const std::string& in) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
  std::string out(deflateBound(&z, uLong(in.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));  // NOLINT: zlib's API
  z.avail_in = uInt(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  const int done = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (done != Z_STREAM_END) return std::nullopt;
  return out;
}

// Compresses the answer when the client takes gzip and the type gains from it.
void compress(const Request& req, Response& res) {
  if (res.body.empty() || res.has_header("Content-Encoding") ||
      !hasToken(req.headers, "Accept-Encoding", "gzip") ||
      !compressible(res.get_header_value("Content-Type")))
    return;
  if (auto packed = gzip(res.body)) {
    res.body = std::move(*packed);
    res.set_header("Content-Encoding", "gzip");
    res.set_header("Vary", "Accept-Encoding");
  }
}

// The answer's bytes; no body for HEAD, but the length a GET would have.
std::string serialize(const Response& res, bool head) {
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
  for (const auto& [name, value] : res.headers) {
    if (equalFold(name, "Content-Length")) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  const bool bodiless = res.status < 200 || res.status == 204 || res.status == 304;
  if (!bodiless) out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  out += "\r\n";
  if (!head && !bodiless) out += res.body;
  return out;
}

// A deadline for moving `bytes` at the minimum rate.
milliseconds transferTime(const Limits& l, std::size_t bytes) {
  return l.transfer + milliseconds(bytes * 1000 / std::max<std::size_t>(l.bytesPerSecond, 1));
}

struct RouteEntry {
  std::string method;
  std::regex pattern;
  Serve serve;
};

// Where a connection is: waiting for a request (idle), reading a request's
// head, or with a request in flight (its head read, its answer not yet
// written). Closing takes an idle one, or one still reading a head, only.
enum class Stage : std::uint8_t { kIdle, kHead, kActive, kClosing };

class Connection {
 public:
  virtual ~Connection() = default;
  // Closes the connection on its own strand.
  virtual void postClose() = 0;
  Stage stage = Stage::kIdle;   // guarded by the engine's mutex
  Clock::time_point idleSince;  // likewise
};

}  // namespace

struct Server::Engine {
  explicit Engine(Options opts)
      : o(std::move(opts)), io(o.ioThreads), workers(std::size_t(o.workers)) {
    if (o.tls) {
      ssl.emplace(asio::ssl::context::tls_server);
      tlsValid = o.tls(ssl->native_handle());
    }
  }

  Options o;
  Hooks hooks;
  std::vector<RouteEntry> routes;
  asio::io_context io;
  asio::thread_pool workers;
  std::optional<asio::ssl::context> ssl;
  bool tlsValid = true;
  tcp::acceptor acceptor{io};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
  bool started = false, stopped = false;

  std::mutex mu;
  std::condition_variable changed;
  std::list<Connection*> connections;  // guarded by mu
  bool stopping = false;               // likewise

  // Moves `c` to `to` unless it is being closed; false when it is.
  bool move(Connection& c, Stage to) {
    std::lock_guard lock(mu);
    if (c.stage == Stage::kClosing) return false;
    if (stopping && to != Stage::kActive) return false;
    c.stage = to;
    if (to == Stage::kIdle) c.idleSince = Clock::now();
    return true;
  }

  std::list<Connection*>::iterator enroll(Connection* c) {
    std::lock_guard lock(mu);
    c->idleSince = Clock::now();
    return connections.insert(connections.end(), c);
  }

  void leave(std::list<Connection*>::iterator at) {
    std::lock_guard lock(mu);
    connections.erase(at);
    changed.notify_all();
  }

  void accept();
  void serve(Request& req, std::string body, Response& res);
  Response errorAnswer(const Request& req, int status);
  void finish(const Request& req, Response& res, Clock::time_point started);
};

namespace {

template <class Stream>
class Session : public Connection, public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTLS = !std::is_same_v<Stream, beast::tcp_stream>;

  template <class... Args>
  explicit Session(Server::Engine& e, Args&&... args)
      : e_(e), stream_(std::forward<Args>(args)...), at_(e.enroll(this)) {}
  ~Session() override { e_.leave(at_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start(bool busy) {
    beast::error_code ignored;
    lowest().socket().set_option(tcp::no_delay(true), ignored);
    if constexpr (kTLS) {
      lowest().expires_after(e_.o.limits.handshake);
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this(), busy](beast::error_code ec) {
                                if (ec) return self->close();
                                busy ? self->refuseBusy() : self->next();
                              });
    } else {
      busy ? refuseBusy() : next();
    }
  }

  // Called with the engine's mutex held, which keeps a session that is being
  // destroyed (and waits for the mutex to leave the list) in memory. The
  // reference moves into the handler: were it dropped here, last, the
  // session would leave the list under the mutex.
  void postClose() override {
    if (auto self = this->weak_from_this().lock())
      asio::post(stream_.get_executor(), [self = std::move(self)] { self->close(); });
  }

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  // Past the connection limit with none idle to close: a 503, then the close.
  void refuseBusy() {
    Request none;
    Response res = e_.errorAnswer(none, 503);
    res.set_header("Connection", "close");
    write(serialize(res, false), true);
  }

  // Waits for the next request: idle until its first byte.
  void next() {
    req_ = Request{};
    body_.clear();
    closeAfter_ = false;
    // Blank lines before a request are allowed and skipped.
    while (buf_.starts_with("\r\n")) buf_.erase(0, 2);
    if (!buf_.empty()) return beginHead();
    if (!e_.move(*this, Stage::kIdle)) return close();
    lowest().expires_after(e_.o.limits.idle);
    readMore(&Session::beginHead);
  }

  void beginHead() {
    while (buf_.starts_with("\r\n")) buf_.erase(0, 2);
    if (buf_.empty()) return readMore(&Session::beginHead);
    if (!e_.move(*this, Stage::kHead)) return close();
    // One deadline for the whole head, however it trickles in.
    lowest().expires_after(e_.o.limits.headers);
    headScanned_ = 0;
    readHead();
  }

  void readHead() {
    // Only what arrived since the last look is searched (and the three bytes
    // before it), so a head that trickles in costs its length, not its square.
    const auto end = buf_.find("\r\n\r\n", headScanned_ > 3 ? headScanned_ - 3 : 0);
    if (end == std::string::npos) {
      headScanned_ = buf_.size();
      if (buf_.size() > e_.o.limits.maxHeaderBytes) return refuse(431);
      return readMore(&Session::readHead);
    }
    if (end > e_.o.limits.maxHeaderBytes) return refuse(431);
    started_ = Clock::now();
    const bool parsed = parseHead(std::string_view(buf_).substr(0, end), req_);
    buf_.erase(0, end + 4);
    if (!parsed) return refuse(400);
    if (!e_.move(*this, Stage::kActive)) return close();
    fillAddresses();
    keepAlive_ = req_.version == "HTTP/1.1" ? !hasToken(req_.headers, "Connection", "close")
                                            : hasToken(req_.headers, "Connection", "keep-alive");
    framing_ = framingOf(req_);
    // A request the edge refuses on its head keeps its body unread; the
    // connection closes after the answer so that the body is never taken
    // for a request.
    if (framing_.kind == Framing::kBad || (e_.hooks.refuses && e_.hooks.refuses(req_))) {
      if (framing_.kind != Framing::kNone) closeAfter_ = true;
      return dispatch();
    }
    if (framing_.kind == Framing::kNone) return dispatch();
    bodyStarted_ = Clock::now();
    const bool expects =
        hasToken(req_.headers, "Expect", "100-continue") && req_.version == "HTTP/1.1";
    if (framing_.kind == Framing::kLength && framing_.length > e_.o.limits.maxBodyBytes) {
      // A client that waits for 100 Continue is told at once. One that sends
      // regardless is read to the end before the answer (up to twice the
      // limit), so that it is not cut off while still sending and sees why.
      if (expects || framing_.length / 2 > e_.o.limits.maxBodyBytes) return refuseLater(413);
      lowest().expires_at(bodyStarted_ + transferTime(e_.o.limits, framing_.length));
      left_ = framing_.length;
      return discard();
    }
    if (expects) {
      interim_ = "HTTP/1.1 100 Continue\r\n\r\n";
      lowest().expires_after(e_.o.limits.transfer);
      asio::async_write(stream_, asio::buffer(interim_),
                        [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                          if (ec) return self->close();
                          self->startBody();
                        });
      return;
    }
    startBody();
  }

  void startBody() {
    if (framing_.kind == Framing::kLength) {
      lowest().expires_at(bodyStarted_ + transferTime(e_.o.limits, framing_.length));
      return readLength();
    }
    chunk_ = ChunkStage::kSize;
    lowest().expires_at(bodyStarted_ + e_.o.limits.transfer);
    readChunks();
  }

  void readLength() {
    if (buf_.size() < framing_.length) return readMore(&Session::readLength);
    body_ = buf_.substr(0, framing_.length);
    buf_.erase(0, framing_.length);
    dispatch();
  }

  // Drops a body over the limit as it arrives, then refuses it.
  void discard() {
    const std::size_t take = std::min(left_, buf_.size());
    buf_.erase(0, take);
    left_ -= take;
    if (left_ > 0) return readMore(&Session::discard);
    refuseLater(413);
  }

  enum class ChunkStage : std::uint8_t { kSize, kData, kDataEnd, kTrailers };

  // Decodes what has arrived of a chunked body; reads more until its end.
  void readChunks() {
    const Limits& l = e_.o.limits;
    for (;;) {
      if (chunk_ == ChunkStage::kSize || chunk_ == ChunkStage::kTrailers) {
        const auto eol = buf_.find("\r\n");
        if (eol == std::string::npos) {
          if (buf_.size() > l.maxHeaderBytes) return refuse(400);
          return readMore(&Session::readChunks);
        }
        std::string line = buf_.substr(0, eol);
        buf_.erase(0, eol + 2);
        if (chunk_ == ChunkStage::kTrailers) {
          trailerBytes_ += line.size();
          if (trailerBytes_ > l.maxHeaderBytes) return refuse(400);
          if (line.empty()) return dispatch();
          continue;
        }
        std::string_view size = trimOWS(std::string_view(line).substr(0, line.find(';')));
        if (size.empty() || size.size() > 15) return refuse(400);
        std::size_t n = 0;
        for (char c : size) {
          if (hexDigit(c) < 0) return refuse(400);
          n = n * 16 + std::size_t(hexDigit(c));
        }
        if (n == 0) {
          chunk_ = ChunkStage::kTrailers;
          continue;
        }
        if (body_.size() + n > l.maxBodyBytes) return refuseLater(413);
        // The minimum rate over the whole body so far, this chunk included.
        lowest().expires_at(bodyStarted_ + transferTime(l, body_.size() + n));
        left_ = n;
        chunk_ = ChunkStage::kData;
      }
      if (chunk_ == ChunkStage::kData) {
        const std::size_t take = std::min(left_, buf_.size());
        body_.append(buf_, 0, take);
        buf_.erase(0, take);
        left_ -= take;
        if (left_ > 0) return readMore(&Session::readChunks);
        chunk_ = ChunkStage::kDataEnd;
      }
      if (chunk_ == ChunkStage::kDataEnd) {
        if (buf_.size() < 2) return readMore(&Session::readChunks);
        if (!buf_.starts_with("\r\n")) return refuse(400);
        buf_.erase(0, 2);
        chunk_ = ChunkStage::kSize;
      }
    }
  }

  void readMore(void (Session::*then)()) {
    stream_.async_read_some(asio::buffer(in_), [self = this->shared_from_this(), then](
                                                   beast::error_code ec, std::size_t n) {
      // The deadline, the client's close, or a close from outside.
      if (ec) return self->close();
      self->buf_.append(self->in_.data(), n);
      ((*self).*then)();
    });
  }

  void fillAddresses() {
    beast::error_code ec;
    auto local = lowest().socket().local_endpoint(ec);
    auto remote = lowest().socket().remote_endpoint(ec);
    req_.local_addr = local.address().to_string();
    req_.local_port = local.port();
    req_.remote_addr = remote.address().to_string();
    req_.remote_port = remote.port();
  }

  // A request the engine itself cannot take: answered, then closed.
  void refuse(int status) {
    closeAfter_ = true;
    errorStatus_ = status;
    if (!e_.move(*this, Stage::kActive)) return close();
    dispatch();
  }
  // The same once the head was read (the request is already in flight).
  void refuseLater(int status) {
    closeAfter_ = true;
    errorStatus_ = status;
    dispatch();
  }

  // Hands the request to a worker; the answer comes back on this strand.
  void dispatch() {
    asio::post(e_.workers, [self = this->shared_from_this()] { self->work(); });
  }

  void work() {
    Response res;
    if (errorStatus_ != 0) {
      res = e_.errorAnswer(req_, errorStatus_);
      errorStatus_ = 0;
    } else {
      e_.serve(req_, std::move(body_), res);
    }
    e_.finish(req_, res, started_);
    const bool close =
        closeAfter_ || !keepAlive_ || hasToken(res.headers, "Connection", "close") || stopping();
    if (close)
      res.set_header("Connection", "close");
    else if (req_.version == "HTTP/1.0")
      res.set_header("Connection", "keep-alive");
    std::string out = serialize(res, req_.method == "HEAD");
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), out = std::move(out),
                                        close]() mutable { self->write(std::move(out), close); });
  }

  bool stopping() {
    std::lock_guard lock(e_.mu);
    return e_.stopping;
  }

  void write(std::string out, bool close) {
    out_ = std::move(out);
    lowest().expires_after(transferTime(e_.o.limits, out_.size()));
    asio::async_write(stream_, asio::buffer(out_),
                      [self = this->shared_from_this(), close](beast::error_code ec, std::size_t) {
                        self->out_.clear();
                        if (ec || close) return self->close();
                        self->next();
                      });
  }

  void close() {
    {
      std::lock_guard lock(e_.mu);
      stage = Stage::kClosing;
    }
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close();
  }

  Server::Engine& e_;
  Stream stream_;
  std::list<Connection*>::iterator at_;
  std::array<char, 16384> in_{};
  std::string buf_;              // received and not yet taken
  std::size_t headScanned_ = 0;  // how much of buf_ was searched for the head's end
  std::string out_, interim_;
  Request req_;
  std::string body_;
  Framing framing_;
  ChunkStage chunk_ = ChunkStage::kSize;
  std::size_t left_ = 0, trailerBytes_ = 0;
  Clock::time_point started_, bodyStarted_;
  bool keepAlive_ = true, closeAfter_ = false, closed_ = false;
  int errorStatus_ = 0;
};

}  // namespace

void Server::Engine::accept() {
  acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (!acceptor.is_open()) return;  // stopped
      return accept();                  // out of descriptors, say: try the next one
    }
    bool busy = false;
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      if (connections.size() >= o.limits.maxConnections) {
        // The connection idle longest makes room; none idle, the new one is told.
        Connection* oldest = nullptr;
        for (Connection* c : connections)
          if (c->stage == Stage::kIdle && (!oldest || c->idleSince < oldest->idleSince)) oldest = c;
        if (oldest) {
          oldest->stage = Stage::kClosing;
          oldest->postClose();
        } else {
          busy = true;
        }
      }
    }
    if (ssl) {
      auto s = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
          *this, std::move(socket), *ssl);
      s->start(busy);
    } else {
      auto s = std::make_shared<Session<beast::tcp_stream>>(*this, std::move(socket));
      s->start(busy);
    }
    accept();
  });
}

void Server::Engine::serve(Request& req, std::string body, Response& res) {
  try {
    if (hooks.before && hooks.before(req, res)) return;
    const std::string_view method =
        req.method == "HEAD" ? std::string_view("GET") : std::string_view(req.method);
    for (const RouteEntry& r : routes)
      if (r.method == method && std::regex_match(req.path, req.matches, r.pattern)) {
        r.serve(req, std::move(body), res);
        if (res.status == -1) res.status = 200;
        if (res.status >= 400 && !res.has_header("Content-Type") && hooks.error)
          hooks.error(req, res);
        return;
      }
    res = errorAnswer(req, 404);
  } catch (const std::exception& ex) {
    res = Response{};
    res.status = 500;
    if (hooks.failed) hooks.failed(res, ex.what());
  } catch (...) {
    res = Response{};
    res.status = 500;
    if (hooks.failed) hooks.failed(res, "an exception of unknown type");
  }
}

Response Server::Engine::errorAnswer(const Request& req, int status) {
  Response res;
  res.status = status;
  if (hooks.error) hooks.error(req, res);
  return res;
}

void Server::Engine::finish(const Request& req, Response& res, Clock::time_point started) {
  if (res.status == -1) res.status = 200;
  compress(req, res);  // for HEAD too, so that its headers are a GET's
  if (hooks.after) hooks.after(req, res);
  if (hooks.log && !req.method.empty()) hooks.log(req, res, Clock::now() - started);
}

Server::Server(Options o) : engine_(std::make_unique<Engine>(std::move(o))) {}

Server::~Server() {
  if (engine_->started && !engine_->stopped) Stop(milliseconds(0));
}

bool Server::valid() const { return engine_->tlsValid; }

void Server::Route(std::string_view method, const std::string& pattern, Serve serve) {
  engine_->routes.push_back({std::string(method), std::regex(pattern), std::move(serve)});
}

void Server::SetHooks(Hooks hooks) { engine_->hooks = std::move(hooks); }

int Server::Listen(const std::string& host, int port) {
  Engine& e = *engine_;
  beast::error_code ec;
  tcp::resolver resolver(e.io);
  auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
  if (ec) return -1;
  for (const auto& entry : found) {
    tcp::acceptor a(e.io);
    if (a.open(entry.endpoint().protocol(), ec)) continue;
    // Address reuse lets a restart bind at once; no port sharing, so a
    // second qhd cannot take half of this one's connections.
    if (a.set_option(asio::socket_base::reuse_address(true), ec) || a.bind(entry.endpoint(), ec) ||
        a.listen(asio::socket_base::max_listen_connections, ec))
      continue;
    e.acceptor = std::move(a);
    return e.acceptor.local_endpoint().port();
  }
  return -1;
}

void Server::Start() {
  Engine& e = *engine_;
  e.started = true;
  e.guard.emplace(e.io.get_executor());
  asio::post(e.io, [&e] { e.accept(); });
  for (int i = 0; i < e.o.ioThreads; ++i) e.threads.emplace_back([&e] { e.io.run(); });
}

int Server::Stop(milliseconds grace) {
  Engine& e = *engine_;
  if (!e.started || e.stopped) return 0;
  e.stopped = true;
  asio::post(e.io, [&e] {
    beast::error_code ignored;
    std::ignore = e.acceptor.close(ignored);
  });
  std::unique_lock lock(e.mu);
  e.stopping = true;
  // What has no request in flight goes at once; the rest close after their answer.
  for (Connection* c : e.connections)
    if (c->stage != Stage::kActive && c->stage != Stage::kClosing) {
      c->stage = Stage::kClosing;
      c->postClose();
    }
  e.changed.wait_for(lock, grace, [&e] { return e.connections.empty(); });
  int cut = 0;
  for (Connection* c : e.connections) {
    if (c->stage == Stage::kActive) ++cut;
    c->stage = Stage::kClosing;
    c->postClose();
  }
  // A handler still running holds its connection until it returns.
  e.changed.wait(lock, [&e] { return e.connections.empty(); });
  lock.unlock();
  e.workers.join();
  e.guard.reset();
  e.io.stop();
  for (std::thread& t : e.threads) t.join();
  return cut;
}

}  // namespace qhd::http
