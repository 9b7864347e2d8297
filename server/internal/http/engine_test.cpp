// The engine on 127.0.0.1 with short deadlines and low limits, over raw
// sockets: what it reads, when it closes a connection, and how it stops.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/internal/http/http.h"
#include "server/internal/http/server.h"

namespace qhd::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One client connection, byte for byte.
class Raw {
 public:
  // `window`, when not 0, is the receive buffer: how much the service can
  // write before the client reads.
  explicit Raw(int port, int window = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // Set before connect, because the window a TCP connection offers is settled from this buffer
    // during the handshake.
    if (window) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(std::uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failure is only recorded here: tests that need the connection assert connected()
    // themselves.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Raw() { ::close(fd_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a connection the service has closed into an error, which is
  // ignored; otherwise SIGPIPE would end the test process. The drip thread below may write after
  // such a close.
  void send(std::string_view bytes) const { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // What arrives until `until` is in it, the connection closes, or `wait` passes.
  std::string read(std::string_view until, std::chrono::milliseconds wait = 2s) {
    const auto end = Clock::now() + wait;
    while (got_.find(until) == std::string::npos && !closed_ && Clock::now() < end) pull(end);
    auto at = got_.find(until);
    // The text up to and including `until` is taken out and what follows stays in got_, so
    // successive reads walk through pipelined answers in order. Without a match the whole buffer
    // is returned and emptied.
    std::string out = got_.substr(0, at == std::string::npos ? got_.size() : at + until.size());
    got_.erase(0, out.size());
    return out;
  }
  // Whether the service closes the connection within `wait` (reading what it sends).
  bool closedWithin(std::chrono::milliseconds wait) {
    const auto end = Clock::now() + wait;
    while (!closed_ && Clock::now() < end) pull(end);
    // Bytes received meanwhile stay in got_, so a read() after this still shows whatever the
    // service sent before it closed.
    return closed_;
  }

 private:
  // One recv, waiting no longer than the time left until `end`; both loops above call it again
  // until their condition holds.
  void pull(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - Clock::now());
    // A timeval of zero would mean waiting without limit, so the microseconds are at least 1000.
    // With 1,000,200 us left the timeout is 1 s and 1000 us: a wait can overrun its end by about a
    // millisecond.
    timeval tv{long(left.count() / 1000000), long(std::max<long>(left.count() % 1000000, 1000))};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) got_.append(buf, std::size_t(n));
    // 0 is an orderly close, and an error such as a reset counts as closed too. A timeout (EAGAIN)
    // leaves the connection open.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed_ = true;
  }

  int fd_;
  bool connected_ = false, closed_ = false;
  std::string got_;
};

// A service over an in-memory store, for the edge's checks and error bodies.
struct Parts {
  // Declared first because signIn and service are built from a reference to it: members are built
  // in this order and destroyed in reverse.
  std::unique_ptr<store::Store> store = [] {
    store::SQLiteOptions o;
    o.memory = true;
    return std::move(*store::OpenSQLite(o));
  }();
  device::SignIn signIn{*store, [] { return clock::Time{}; }};
  repos::Repos repos{""};
  review::Service service{
      *store, signIn, repos, [] { return clock::Time{}; }, 5, "http://127.0.0.1:8420", {}};
};

// The engine with the edge and three routes: /echo answers with what it
// got, /hold waits until the test lets it go, /big is 16 MB of an image.
struct Served {
  explicit Served(Limits limits) : server(options(limits)) {
    Install(server, parts.service, {});
    Mount(server, "POST", "/echo", [](const Request& req, std::string body, Response& res) {
      res.set_content(req.path + "|" + req.get_param_value("q") + "|" + body, "text/plain");
    });
    Mount(server, "GET", "/echo", [](const Request& req, std::string, Response& res) {
      res.set_content(req.path + "|" + req.get_param_value("q"), "text/plain");
    });
    Mount(server, "GET", "/hold", [this](const Request&, std::string, Response& res) {
      // Counted before the wait, so a test that sees the number knows the request is in flight. It
      // never goes down.
      ++holding;
      released.wait();
      res.set_content("held", "text/plain");
    });
    Mount(server, "GET", "/big", [](const Request&, std::string, Response& res) {
      res.set_content(std::string(16 << 20, 'b'), "image/png");  // not compressed
    });
    // Port 0 has the system pick a free one. Hooks and routes are in place before Start, so no
    // request can find them missing.
    port = server.Listen("127.0.0.1", 0);
    server.Start();
  }
  ~Served() {
    // Release comes first, since a handler still in /hold would keep Stop waiting. Stop is called
    // here, not left to the server's destructor, because `holding` and `released`, which handlers
    // use, are destroyed before the server.
    release();
    server.Stop(0ms);
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  static Server::Options options(Limits limits) {
    Server::Options o;
    o.limits = limits;
    return o;
  }

  void release() {
    // The exchange lets the test and the destructor both call this: a second set_value on the
    // promise would throw.
    if (!let.exchange(true)) go.set_value();
  }

  // Install's hooks keep a reference to parts.service, so parts must stay declared before the
  // server and outlive it.
  Parts parts;
  Server server;
  int port = 0;
  std::atomic<int> holding = 0;
  std::atomic<bool> let = false;
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
};

// A transfer gets 300 ms plus its size over the rate: the 16 MiB of /big may take 1 s + 300 ms.
// The cases below are built around these numbers, so a change here means checking their sizes and
// times.
Limits quick() {
  Limits l;
  l.idle = 300ms;
  l.headers = 500ms;
  l.transfer = 300ms;
  l.bytesPerSecond = 16 << 20;
  l.maxHeaderBytes = 2048;
  l.maxBodyBytes = 1000;
  return l;
}

constexpr std::string_view kHost = "Host: 127.0.0.1\r\n";

TEST(Engine, ReadsWhatClientsSendAndKeepsConnectionsAsAsked) {
  Served s(quick());
  struct Case {
    std::string name;
    std::vector<std::string> sent;  // each its own packet
    std::vector<std::string> answers;
    bool closes;
  };
  const std::string post = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // Sizes sit just past the limits: 600 + 401 = 1001 bytes, and chunk size 3E9 is 1001 in hex,
  // against 1000. HEAD's length 9 is "/echo|abc". The 64 MiB in the 413 text is fixed wording in
  // the error hook, not this test's limit. The case answered with 100 Continue never sends its two
  // bytes, so it closes at the transfer deadline.
  const std::vector<Case> cases = {
      {"a decoded path and query",
       {"GET /ec%68o?q=a+b%2Bc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
       {"200 OK", "\r\n\r\n/echo|a b+c"},
       false},
      {"a chunked body, in pieces, with an extension and a trailer",
       {post + "Transfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n", "A\r\n0123456789\r\n0\r\n",
        "T: 1\r\n\r\n"},
       {"\r\n\r\n/echo||abc0123456789"},
       false},
      {"two requests in one packet",
       {post + "Content-Length: 2\r\n\r\nhi" + post + "Content-Length: 3\r\n\r\nyou"},
       {"/echo||hi", "/echo||you"},
       false},
      {"HEAD: a GET's headers, no body",
       {"HEAD /echo?q=abc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
       {"Content-Length: 9\r\n\r\n"},
       false},
      {"HTTP/1.0 closes",
       {"GET /echo HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"},
       {"Connection: close"},
       true},
      {"HTTP/1.0 with keep-alive stays",
       {"GET /echo HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n"},
       {"Connection: keep-alive"},
       false},
      {"Connection: close",
       {post + "Content-Length: 1\r\nConnection: close\r\n\r\nx"},
       {"/echo||x"},
       true},
      {"a body over the limit, read before the answer",
       {post + "Content-Length: 1001\r\n\r\n" + std::string(600, 'x'), std::string(401, 'x')},
       {"HTTP/1.1 413 ",
        R"({"error":"too_large","detail":"the request body is larger than 64 MiB"})"},
       true},
      {"a body over the limit, expecting 100 Continue",
       {post + "Content-Length: 1001\r\nExpect: 100-continue\r\n\r\n"},
       {"HTTP/1.1 413 "},
       true},
      {"a body to come after 100 Continue",
       {post + "Content-Length: 2\r\nExpect: 100-continue\r\n\r\n"},
       {"HTTP/1.1 100 Continue\r\n\r\n"},
       true},
      {"a chunked body over the limit",
       {post + "Transfer-Encoding: chunked\r\n\r\n3E9\r\n"},
       {"HTTP/1.1 413 "},
       true},
      {"headers over the limit",
       {"GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + std::string(3000, 'c') + "\r\n\r\n"},
       {"HTTP/1.1 431 ", R"({"error":"too_large","detail")"},
       true},
      {"a request line that is not one", {"GET\r\n\r\n"}, {"HTTP/1.1 400 "}, true},
      {"a bad chunk size",
       {post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n"},
       {"HTTP/1.1 400 "},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw r(s.port);
    ASSERT_TRUE(r.connected());
    for (const std::string& piece : c.sent) {
      r.send(piece);
      // TCP keeps no packet boundaries; the pause gives the service time to read each piece by
      // itself.
      std::this_thread::sleep_for(20ms);
    }
    std::string all;
    for (const std::string& a : c.answers) {
      std::string got = r.read(a);
      EXPECT_NE(got.find(a), std::string::npos) << all + got;
      all += got;
    }
    if (c.name.starts_with("HEAD")) {
      EXPECT_EQ(r.read("/echo", 50ms), "");  // no body
    }
    // Keep-alive connections outlive a pause well short of the idle deadline.
    EXPECT_EQ(r.closedWithin(c.closes ? 1000ms : 100ms), c.closes) << all;
  }
}

TEST(Engine, ClosesIdleSlowAndUnreadConnectionsAtTheirDeadlines) {
  Served s(quick());
  struct Case {
    std::string name;
    std::string head;  // sent first
    std::string drip;  // then one byte of it each 50 ms, for as long as it lasts
    std::chrono::milliseconds after, before;  // when the service closes, from the start
  };
  // 100 bytes at 50 ms each last 5 s, longer than any `before`, so the client is still sending
  // when the deadline falls. Chunk size 384 is 900 in hex, so neither body is ever complete.
  const std::vector<Case> cases = {
      {"idle from the start", "", "", 250ms, 800ms},
      {"idle after an answer", "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "", 250ms, 800ms},
      // The header deadline runs from the first byte, however often more come.
      {"headers one byte at a time", "G", std::string(100, 'x'), 450ms, 1200ms},
      // 300 ms plus 900 bytes at 16 MiB/s: about 300 ms for the whole body.
      {"a body one byte at a time",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 900\r\n\r\n",
       std::string(100, 'x'), 250ms, 1000ms},
      {"a chunked body one byte at a time",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n384\r\n",
       std::string(100, 'x'), 250ms, 1000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw r(s.port);
    ASSERT_TRUE(r.connected());
    // Taken after connecting, so the service's own clock may have started slightly earlier;
    // `after` is 50 ms under each deadline to allow for that.
    const auto t0 = Clock::now();
    r.send(c.head);
    std::atomic<bool> done = false;
    // A thread of its own, because closedWithin blocks this one while it reads.
    std::thread drip([&] {
      for (char ch : c.drip) {
        if (done) return;
        std::this_thread::sleep_for(50ms);
        r.send(std::string(1, ch));
      }
    });
    const bool closed = r.closedWithin(c.before);
    const auto took = Clock::now() - t0;
    done = true;
    // Joined before `r` goes out of scope, as the thread still sends on its socket.
    drip.join();
    EXPECT_TRUE(closed);
    EXPECT_GE(took, c.after);
  }
  // A reader that never reads its answer: 16 MB at 16 MiB/s plus 300 ms.
  Raw unread(s.port, 4096);
  unread.send("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Well past the 1.3 s allowed. With nothing read, the socket buffers fill and the service's
  // write stalls.
  std::this_thread::sleep_for(2500ms);
  // "never" does not occur in the answer, so this collects everything up to the close.
  std::string got = unread.read("never", 3s);
  EXPECT_LT(got.size(), std::size_t(16 << 20)) << "the whole answer was written";
  EXPECT_TRUE(unread.closedWithin(100ms));
}

TEST(Engine, PastTheLimitTheOldestIdleConnectionGoesElseA503) {
  Limits l = quick();
  // Long enough that the idle deadline cannot be what closes `first` below.
  l.idle = 10s;
  l.maxConnections = 2;
  Served s(l);
  const std::string get = "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  Raw first(s.port), second(s.port);
  first.send(get);
  ASSERT_NE(first.read("/echo|").find("200 OK"), std::string::npos);
  // Makes `first` clearly the one idle longest.
  std::this_thread::sleep_for(20ms);
  second.send(get);
  ASSERT_NE(second.read("/echo|").find("200 OK"), std::string::npos);
  // A third: the first, idle longest, makes room.
  Raw third(s.port);
  third.send(get);
  EXPECT_NE(third.read("/echo|").find("200 OK"), std::string::npos);
  EXPECT_TRUE(first.closedWithin(500ms));
  EXPECT_FALSE(second.closedWithin(50ms));

  // Both held by requests in flight: a fourth is told, and closed.
  second.send("GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  third.send("GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  while (s.holding < 2) std::this_thread::sleep_for(1ms);
  Raw fourth(s.port);
  // The fourth sends no request: the 503 comes for the connection alone.
  std::string busy = fourth.read("}");
  EXPECT_TRUE(busy.starts_with("HTTP/1.1 503 ")) << busy;
  EXPECT_NE(busy.find("Connection: close\r\n"), std::string::npos) << busy;
  EXPECT_NE(busy.find(R"({"error":"unavailable","detail":")"), std::string::npos) << busy;
  EXPECT_TRUE(fourth.closedWithin(500ms));
  s.release();
  EXPECT_NE(second.read("held").find("200 OK"), std::string::npos);
}

TEST(Engine, StopFinishesRequestsInFlightAndCountsThoseTheGraceCutOff) {
  for (bool inTime : {true, false}) {
    SCOPED_TRACE(inTime ? "finished in time" : "cut off");
    Served s(quick());
    Raw idle(s.port), slow(s.port), busy(s.port);
    slow.send("GET /echo HTTP/1.1\r\nHost");
    busy.send("GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    while (s.holding < 1) std::this_thread::sleep_for(1ms);
    const auto t0 = Clock::now();
    // Stop blocks until it is done, so it runs aside while the test watches the connections.
    auto stopped =
        std::async(std::launch::async, [&] { return s.server.Stop(inTime ? 5s : 200ms); });
    // What has no request in flight is closed at once.
    EXPECT_TRUE(idle.closedWithin(200ms));
    // 200 ms is less than the idle and header deadlines, so the close comes from Stop.
    EXPECT_TRUE(slow.closedWithin(200ms));
    // Whether it connects is not checked: after a refused connect, recv fails and pull counts that
    // as closed.
    Raw late(s.port);
    EXPECT_TRUE(late.closedWithin(200ms));
    EXPECT_EQ(late.read("HTTP"), "");
    if (inTime) {
      s.release();
      std::string answer = busy.read("held");
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
      EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
      EXPECT_EQ(stopped.get(), 0);
      // Far below the 5 s grace: Stop returns once the last request is done.
      EXPECT_LT(Clock::now() - t0, 1s);
    } else {
      EXPECT_TRUE(busy.closedWithin(1s));
      EXPECT_EQ(busy.read("HTTP"), "");
      s.release();  // the handler still runs to its end before Stop returns
      // The release has to come before get(), which would otherwise wait on a handler that nothing
      // lets go.
      EXPECT_EQ(stopped.get(), 1);
    }
  }
}

}  // namespace
}  // namespace qhd::http
