// The engine under the edge: asio and Beast's streams, kept to this file.
// Two I/O threads read requests and write answers for every connection; a
// pool of workers runs the handlers. A connection costs a socket and a timer
// while it waits, never a worker.
//
// Requests are read by the Reader (reader.h), which does no I/O: a session
// feeds it what arrives and keeps the deadlines and the socket.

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
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "common/text/text.h"
#include "server/internal/http/reader.h"
#include "server/internal/http/server.h"

namespace qhd::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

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
  type = TrimOWS(type);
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
      !HasToken(req.headers, "Accept-Encoding", "gzip") ||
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
    if (qh::text::EqualFold(name, "Content-Length")) continue;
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
  std::string source;  // the pattern as written, which names the route in logs and metrics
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
    headBegun_ = admitted_ = false;
    const Reader::Step step = reader_.Next();
    if (!reader_.begun()) {
      if (!e_.move(*this, Stage::kIdle)) return close();
      lowest().expires_after(e_.o.limits.idle);
    }
    proceed(step);
  }

  // Does what the reader needs next.
  void proceed(Reader::Step step) {
    if (!headBegun_ && reader_.begun()) {
      headBegun_ = true;
      if (!e_.move(*this, Stage::kHead)) return close();
      // One deadline for the whole head, however it trickles in.
      lowest().expires_after(e_.o.limits.headers);
    }
    switch (step) {
      case Reader::Step::kBytes:
        // The minimum rate over the whole body so far: a chunked body's
        // deadline grows with each chunk.
        if (reader_.inBody())
          lowest().expires_at(bodyStarted_ + transferTime(e_.o.limits, reader_.bodyBudget()));
        return readMore();
      case Reader::Step::kHead:
        return admit();
      case Reader::Step::kContinue:
        return sendContinue();
      case Reader::Step::kRequest:
        return dispatch();
      case Reader::Step::kRefuse:
        return refuse();
    }
  }

  // The head is read: the request is in flight, and the edge may refuse it
  // before its body is read.
  void admit() {
    started_ = Clock::now();
    admitted_ = true;
    if (!e_.move(*this, Stage::kActive)) return close();
    fillAddresses();
    const bool refused = e_.hooks.refuses && e_.hooks.refuses(reader_.request());
    bodyStarted_ = Clock::now();
    proceed(reader_.Admit(refused));
  }

  void sendContinue() {
    interim_ = "HTTP/1.1 100 Continue\r\n\r\n";
    lowest().expires_after(e_.o.limits.transfer);
    asio::async_write(stream_, asio::buffer(interim_),
                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->close();
                        self->proceed(self->reader_.Continued());
                      });
  }

  void readMore() {
    stream_.async_read_some(
        asio::buffer(in_), [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
          // The deadline, the client's close, or a close from outside.
          if (ec) return self->close();
          self->proceed(self->reader_.Feed(std::string_view(self->in_.data(), n)));
        });
  }

  void fillAddresses() {
    beast::error_code ec;
    auto local = lowest().socket().local_endpoint(ec);
    auto remote = lowest().socket().remote_endpoint(ec);
    Request& req = reader_.request();
    req.local_addr = local.address().to_string();
    req.local_port = local.port();
    req.remote_addr = remote.address().to_string();
    req.remote_port = remote.port();
  }

  // A request the reader refused: answered, then closed.
  void refuse() {
    if (!admitted_) started_ = Clock::now();
    if (!e_.move(*this, Stage::kActive)) return close();
    dispatch();
  }

  // Hands the request to a worker; the answer comes back on this strand.
  void dispatch() {
    asio::post(e_.workers, [self = this->shared_from_this()] { self->work(); });
  }

  void work() {
    Request& req = reader_.request();
    Response res;
    if (reader_.status() != 0)
      res = e_.errorAnswer(req, reader_.status());
    else
      e_.serve(req, reader_.TakeBody(), res);
    e_.finish(req, res, started_);
    const bool close =
        !reader_.keepAlive() || HasToken(res.headers, "Connection", "close") || stopping();
    if (close)
      res.set_header("Connection", "close");
    else if (req.version == "HTTP/1.0")
      res.set_header("Connection", "keep-alive");
    std::string out = serialize(res, req.method == "HEAD");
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
  Reader reader_{e_.o.limits.maxHeaderBytes, e_.o.limits.maxBodyBytes};
  std::string out_, interim_;
  Clock::time_point started_, bodyStarted_;
  bool headBegun_ = false, admitted_ = false, closed_ = false;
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
        req.route = r.source;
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
  engine_->routes.push_back({std::string(method), pattern, std::regex(pattern), std::move(serve)});
}

std::int64_t Server::Connections() const {
  std::lock_guard lock(engine_->mu);
  return std::int64_t(engine_->connections.size());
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
