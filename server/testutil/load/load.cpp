/*
 * Seeds a running service over HTTP, then puts load on it from many threads at once and turns the
 * outcomes into figures. One thread looks after all the held connections over raw sockets, while
 * each reader and writer has an HTTP client of its own and repeats requests until a shared stop
 * flag is set. Outcomes go into one locked tally, and a sampling thread records the process's
 * peaks. The figures are put together after all threads are joined, so what they left behind is
 * read without further locking. Seeding must come first, since the read mix needs its identifiers
 * and tokens.
 */
#include "server/testutil/load/load.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/codec/codec.h"
#include "common/wire/wire.h"
#include "server/testutil/qhd.h"

namespace qhd::testutil {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A held connection sends its next byte this often.
constexpr auto kTrickle = 500ms;
// At a byte every 500 ms this would take about 50,000 s, nearly 14 hours, so a slow body stays
// unfinished for any run of ordinary length.
constexpr std::size_t kSlowBodyBytes = 100000;
// Errors and stalls past this number are still counted, but their texts are dropped, which keeps a
// report on a failing service short.
constexpr std::size_t kFailureExamples = 8;

// Gives the answer's body as a T. Throws with `what`, the status and the body on anything but a
// 200 that decodes, so seeding stops at the first refused step instead of going on with an empty
// identifier.
template <class T>
T decoded(const Answer& a, const char* what) {
  T record{};
  if (a.status != 200 || !qh::codec::DecodeText(a.body, record))
    throw std::runtime_error(fmt::format("{}: {} {}", what, a.status, a.body));
  return record;
}

std::string json(const auto& record) { return qh::codec::Compact(qh::codec::Encode(record)); }

// The port of "http://127.0.0.1:<port>".
int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// Every request's time and outcome, by kind.
class Tally {
 public:
  // Called from the reader and writer threads, hence the lock. A failed request that was also slow
  // counts both as an error and as a stall; one that took exactly `stall` is no stall.
  void add(const std::string& kind, double ms, bool ok, std::chrono::milliseconds stall,
           const std::string& what) {
    std::lock_guard lock(mu_);
    // The map sorts by name, so a kind's first appearance is noted in `order_`, which gives the
    // report its order.
    auto [it, fresh] = byKind_.try_emplace(kind);
    if (fresh) order_.push_back(kind);
    it->second.times.push_back(ms);
    if (!ok) ++it->second.errors;
    bool stalled = ms > double(stall.count());
    if (stalled) ++it->second.stalls;
    if ((!ok || stalled) && failures_.size() < kFailureExamples)
      failures_.push_back(fmt::format("{}: {} ({:.0f} ms)", kind, what, ms));
  }

  // Needs `r.seconds` set beforehand, as the rates divide by it. A kind is in `order_` only once
  // `add` has been called for it, and its time is stored under the same lock, so `times` is not
  // empty here and both `size() - 1` and `back()` hold.
  void fill(LoadResult& r) {
    std::lock_guard lock(mu_);
    for (const std::string& kind : order_) {
      auto& k = byKind_[kind];
      std::sort(k.times.begin(), k.times.end());
      // The index is cut down to a whole number: of 10 sorted times, p50 is index 4 (from 4.5) and
      // p99 is index 8 (from 8.91), so with few requests p99 lies below the maximum.
      auto at = [&](double q) { return k.times[std::size_t(q * double(k.times.size() - 1))]; };
      r.kinds.push_back({kind, k.times.size(), k.errors, k.stalls,
                         double(k.times.size()) / r.seconds, at(0.5), at(0.99), k.times.back()});
    }
    r.failures = failures_;
  }

 private:
  struct Kind {
    std::vector<double> times;
    std::size_t errors = 0, stalls = 0;
  };
  std::mutex mu_;
  std::map<std::string, Kind> byKind_;
  std::vector<std::string> order_;
  std::vector<std::string> failures_;
};

// One timed request on a kept-alive connection.
void timed(httplib::Client& c, const Target& t, const std::string& token, Tally& tally,
           std::chrono::milliseconds stall) {
  // A page is asked for without the token, as by a visitor who is not signed in; an API request
  // carries it when there is one.
  httplib::Headers h;
  if (t.page) {
    h.emplace("Accept", "text/html");
  } else if (!token.empty()) {
    h.emplace("Authorization", "Bearer " + token);
  }
  auto start = Clock::now();
  // Any method other than "GET" is sent as a POST.
  httplib::Result r =
      t.method == "GET" ? c.Get(t.path, h) : c.Post(t.path, h, t.body, "application/json");
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // `r` is false when no answer came at all, such as a refused connection or a timeout. A redirect
  // counts as an error too, since only 2xx passes.
  bool ok = r && r->status >= 200 && r->status < 300;
  std::string what =
      r ? fmt::format("{} {} answered {}", t.method, t.path, r->status)
        : fmt::format("{} {} failed: {}", t.method, t.path, httplib::to_string(r.error()));
  tally.add(t.kind, ms, ok, stall, what);
}

// The timeouts are far above the default stall limit of 1 s, so an answer that takes 5 s is
// recorded as a stall with its real time rather than cut off as an error.
httplib::Client client(const std::string& url) {
  httplib::Client c(url);
  c.set_keep_alive(true);
  c.set_connection_timeout(10s);
  c.set_read_timeout(30s);
  c.set_write_timeout(30s);
  return c;
}

// The connections held open throughout: each is connected again when the
// service closes it, as a browser or a stubborn client would.
class Holders {
 public:
  // Connects everything before returning, so the held connections are in place before RunLoad
  // starts its readers and writers.
  Holders(const LoadOptions& o) : port_(portOf(o.url)) {
    const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port_);
    idle_ = "GET / HTTP/1.1\r\n" + host + "Accept: text/html\r\n\r\n";
    // Stops inside a header's value with no blank line after it, so the request's headers stay
    // unfinished however many bytes `run` adds.
    slowHeader_ = fmt::format("GET {} HTTP/1.1\r\n", qh::wire::kExplorePage) + host +
                  "Accept: text/html\r\nX-Slow: ";
    // The body opens a JSON string that is left unclosed; the bytes `run` adds only make the name
    // longer. The doubled braces are fmt's way to write one.
    slowBody_ = fmt::format(
        "POST /api/v1/stacks HTTP/1.1\r\n{}Authorization: Bearer {}\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{{\"name\":\"",
        host, o.writerToken, kSlowBodyBytes);
    for (int i = 0; i < o.idle; ++i) conns_.push_back({Mode::Idle});
    for (int i = 0; i < o.slowHeaders; ++i) conns_.push_back({Mode::SlowHeader});
    for (int i = 0; i < o.slowBodies; ++i) conns_.push_back({Mode::SlowBody});
    for (auto& c : conns_) open(c);
  }
  ~Holders() {
    for (auto& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
  }
  // A copy would close the same descriptors a second time.
  Holders(const Holders&) = delete;
  Holders& operator=(const Holders&) = delete;

  // Holds them until `stop`.
  void run(const std::atomic<bool>& stop) {
    // The next tick is counted from the last one, not from the present, so time spent sending does
    // not stretch the interval. Between ticks `drain` waits in poll for up to 20 ms a turn, which
    // keeps the loop from spinning and lets it notice `stop` soon.
    auto tick = Clock::now();
    while (!stop) {
      tick += kTrickle;
      while (Clock::now() < tick && !stop) drain();
      for (auto& c : conns_) {
        // Connecting again waits for the tick, so a service that closes a connection at once meets
        // one new attempt per half second. A failed attempt leaves -1 and is made again at the
        // next tick.
        if (c.fd < 0) {
          open(c);
          continue;
        }
        if (c.mode == Mode::Idle) continue;
        const std::string& text = c.mode == Mode::SlowHeader ? slowHeader_ : slowBody_;
        // Once the prepared text is used up, 'a' goes on for as long as the connection lasts. A
        // slow body is at that point right after `open`, which sends its whole text.
        const char next = c.sent < text.size() ? text[c.sent] : 'a';
        // MSG_NOSIGNAL turns a write to a connection the service closed into an error; without it
        // SIGPIPE would end the whole process.
        if (::send(c.fd, &next, 1, MSG_NOSIGNAL) == 1) ++c.sent;
      }
    }
  }

  std::size_t slowClosed() const { return slowClosed_; }
  std::size_t idleClosed() const { return idleClosed_; }

 private:
  enum class Mode { Idle, SlowHeader, SlowBody };
  struct Conn {
    Mode mode;
    // -1 means not connected: poll skips it, the destructor leaves it alone and `run` opens it
    // again.
    int fd = -1;
    std::size_t sent = 0;
  };

  void open(Conn& c) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(std::uint16_t(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (c.fd < 0 || ::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (c.fd >= 0) ::close(c.fd);
      c.fd = -1;
      return;
    }
    c.sent = 0;
    std::string_view first;
    if (c.mode == Mode::Idle) first = idle_;
    if (c.mode == Mode::SlowHeader) first = std::string_view(slowHeader_).substr(0, 1);
    // A slow body's headers go at once, and then its first byte.
    if (c.mode == Mode::SlowBody) first = slowBody_;
    if (::send(c.fd, first.data(), first.size(), MSG_NOSIGNAL) > 0) c.sent = first.size();
  }

  // Reads what the service sent; a connection it closed is closed here too.
  void drain() {
    // Built anew each time in the order of `conns_`, so that index i means the same connection in
    // both. An entry with -1 is ignored by poll.
    std::vector<pollfd> fds;
    for (auto& c : conns_) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 20) <= 0) return;
    char buffer[65536];
    for (std::size_t i = 0; i < conns_.size(); ++i) {
      Conn& c = conns_[i];
      if (c.fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // An answer to a slow connection is the service giving up on it.
      ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
      // For an idle connection these bytes are the page it asked for, read and thrown away. What
      // doesn't fit the buffer makes the next poll return again.
      if (n > 0 && c.mode == Mode::Idle) continue;
      ::close(c.fd);
      c.fd = -1;
      ++(c.mode == Mode::Idle ? idleClosed_ : slowClosed_);
    }
  }

  int port_;
  std::string idle_, slowHeader_, slowBody_;
  std::vector<Conn> conns_;
  std::size_t slowClosed_ = 0, idleClosed_ = 0;
};

// The service's resident memory (KiB) and open descriptors, now.
std::pair<long, int> sample(pid_t pid) {
  long rss = 0;
  // For "VmRSS:    5120 kB" stol skips the blanks and stops before the unit, giving 5120. A
  // process that is gone has no such file, so the figure stays 0, which cannot lower a peak.
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6));
  int fds = 0;
  std::error_code ec;
  // The error_code forms end the count instead of throwing when the process goes away in the
  // middle of it.
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++fds;
  return {rss, fds};
}

}  // namespace

// The steps build on each other: the stack needs the author's token, the change the stack's
// identifier, and the revision the change's. The reviewer is only signed in here.
Seed SeedService(const std::string& url, int files, int lines) {
  Seed s;
  s.author = SignIn(url, "alice");
  s.reviewer = SignIn(url, "bob");
  s.stackID = decoded<qh::wire::StackAnswer>(
                  Call(url, "POST", "/api/v1/stacks",
                       json(qh::wire::StackRequest{"main", "", "load", "example/load"}), s.author),
                  "making the stack")
                  .Stack.ID;
  s.changeID =
      decoded<qh::wire::CreatedChangeAnswer>(
          Call(url, "POST", "/api/v1/changes",
               json(qh::wire::ChangeRequest{std::nullopt, s.stackID, "", "Load the service"}),
               s.author),
          "making the change")
          .Change.ID;
  qh::wire::RevisionRequest revision{{}, "Load the service"};
  for (int f = 0; f < files; ++f) {
    std::string content;
    for (int l = 0; l < lines; ++l) content += fmt::format("line {} of file {}\n", l, f);
    revision.Files.push_back({fmt::format("src/file{}.txt", f), content});
  }
  // Decoded only to throw on a refusal; the record itself is not needed.
  decoded<qh::wire::PushAnswer>(
      Call(url, "POST", "/api/v1/changes/" + s.changeID + "/revisions", json(revision), s.author),
      "pushing the revision");
  return s;
}

std::vector<Target> ReadMix(const Seed& seed) {
  return {
      {"api change", "GET", "/api/v1/changes/" + seed.changeID, "", false},
      {"api queue", "GET", "/api/v1/reviews/pending", "", false},
      {"page change", "GET", qh::wire::ChangeURL("", seed.changeID), "", true},
      {"page explore", "GET", qh::wire::kExplorePage, "", true},
      {"page search", "GET", std::string(qh::wire::kSearchPage) + "?q=load", "", true},
  };
}

// Closed held connections don't matter here. Without any kinds this is true, so a caller that
// expects requests has to check `kinds` as well.
bool LoadResult::ok() const {
  return std::all_of(kinds.begin(), kinds.end(),
                     [](const KindFigures& k) { return k.errors == 0 && k.stalls == 0; });
}

LoadResult RunLoad(const LoadOptions& o) {
  Tally tally;
  std::atomic<bool> stop = false;
  LoadResult result;
  // Atomic because the sampler writes them while this thread exists alongside; with a single
  // writer, the separate load and store in its max lose nothing.
  std::atomic<long> peakRss = 0;
  std::atomic<int> peakFds = 0;

  Holders holders(o);
  std::vector<std::thread> threads;
  threads.emplace_back([&] { holders.run(stop); });
  if (o.server > 0)
    threads.emplace_back([&] {
      while (!stop) {
        auto [rss, fds] = sample(o.server);
        peakRss = std::max(peakRss.load(), rss);
        peakFds = std::max(peakFds.load(), fds);
        // A peak that comes and goes within these 100 ms can be missed.
        std::this_thread::sleep_for(100ms);
      }
    });
  // Readers start at different places in the mix, so every kind is asked at once.
  for (int i = 0; i < o.readers && !o.reads.empty(); ++i)
    threads.emplace_back([&, i] {
      auto c = client(o.url);
      // With five targets, reader 3 asks for 3, 4, 0, 1 and so on; reader 5 would begin at 0
      // again.
      for (std::size_t n = std::size_t(i); !stop; ++n)
        timed(c, o.reads[n % o.reads.size()], o.readerToken, tally, o.stall);
    });
  for (int i = 0; i < o.writers && o.pushes; ++i)
    threads.emplace_back([&, i] {
      auto c = client(o.url);
      httplib::Headers h{{"Authorization", "Bearer " + o.writerToken}};
      std::string name = fmt::format("push-{}", i);
      // The stack and the change are made once per writer and not tallied, so "push" covers
      // revisions alone.
      auto stack = c.Post("/api/v1/stacks", h,
                          json(qh::wire::StackRequest{"main", "", name, "example/load"}),
                          "application/json");
      qh::wire::StackAnswer s;
      if (!stack || stack->status != 200 || !qh::codec::DecodeText(stack->body, s)) return;
      auto change = c.Post("/api/v1/changes", h,
                           json(qh::wire::ChangeRequest{std::nullopt, s.Stack.ID, "", name}),
                           "application/json");
      qh::wire::CreatedChangeAnswer made;
      if (!change || change->status != 200 || !qh::codec::DecodeText(change->body, made)) return;
      // `n` goes into the file's content, "0", "1", "2", so each revision differs from the one
      // before.
      for (int n = 0; !stop; ++n)
        timed(c,
              {"push", "POST", "/api/v1/changes/" + made.Change.ID + "/revisions",
               json(qh::wire::RevisionRequest{{{"f.txt", fmt::format("{}\n", n)}},
                                              fmt::format("r{}", n)})},
              o.writerToken, tally, o.stall);
    });
  for (int i = 0; i < o.writers && !o.pushes; ++i)
    threads.emplace_back([&, i] {
      auto c = client(o.url);
      for (int n = 0; !stop; ++n) {
        std::string name = fmt::format("load-{}-{}", i, n);
        const std::string body = json(qh::wire::StackRequest{"main", "", name, "example/load"});
        httplib::Headers h{{"Authorization", "Bearer " + o.writerToken}};
        // Timed here rather than by `timed`: the change needs the stack's identifier.
        auto start = Clock::now();
        auto r = c.Post("/api/v1/stacks", h, body, "application/json");
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        qh::wire::StackAnswer made;
        // The body must decode too, because the change below is made in the stack it names.
        bool ok = r && r->status == 200 && qh::codec::DecodeText(r->body, made);
        tally.add("write", ms, ok, o.stall,
                  r ? fmt::format("POST /api/v1/stacks answered {}", r->status)
                    : "POST /api/v1/stacks failed");
        if (!ok) continue;
        // Tallied under the same kind as the stack, so one full turn adds two "write" requests.
        timed(c,
              {"write", "POST", "/api/v1/changes",
               json(qh::wire::ChangeRequest{std::nullopt, made.Stack.ID, "", name})},
              o.writerToken, tally, o.stall);
      }
    });

  auto started = Clock::now();
  std::this_thread::sleep_for(o.duration);
  // The threads look at the flag between requests, so those under way are finished and counted.
  stop = true;
  for (auto& t : threads) t.join();
  // Taken after the joins, so the rates cover the last requests as well: 3 s of load whose last
  // answer takes 0.2 s more is divided by about 3.2.
  result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  tally.fill(result);
  result.peakRssKiB = peakRss;
  result.peakFds = peakFds;
  result.slowClosed = holders.slowClosed();
  result.idleClosed = holders.idleClosed();
  return result;
}

std::string Report(const LoadResult& r) {
  std::string out =
      fmt::format("{:<14} {:>8} {:>9} {:>9} {:>9} {:>9} {:>7} {:>7}\n", "kind", "requests", "per s",
                  "p50 ms", "p99 ms", "max ms", "errors", "stalls");
  // The column widths repeat those of the heading above; change both together.
  for (const auto& k : r.kinds)
    out += fmt::format("{:<14} {:>8} {:>9.1f} {:>9.1f} {:>9.1f} {:>9.1f} {:>7} {:>7}\n", k.kind,
                       k.count, k.perSecond, k.p50, k.p99, k.max, k.errors, k.stalls);
  out += fmt::format(
      "{:.1f} s; service peak {:.1f} MiB resident, {} open descriptors; held connections the "
      "service closed: {} slow, {} idle\n",
      r.seconds, double(r.peakRssKiB) / 1024, r.peakFds, r.slowClosed, r.idleClosed);
  for (const auto& f : r.failures) out += "  " + f + "\n";
  return out;
}

}  // namespace qhd::testutil
