/*
 * Runs a real HTTP or HTTPS server on loopback inside the test process, answering from a script
 * and recording what it is asked. Each request enters serve(), which records it, has take() pick
 * the next answer for its method and target, and then waits, holds the connection or passes the
 * answer to respond(). The routes, the recorded requests and the stop flag are shared between the
 * test's thread and the server's threads, and mu_ guards them. Stopping has a fixed order: waiting
 * handlers are released and connections shut down before the listening thread is joined.
 */
#include "cli/testutil/fake_service.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/text/text.h"

namespace qh::testutil {
namespace {

std::string gzip(const std::string& data) {
  std::string out;
  httplib::detail::gzip_compressor compressor;
  // The `true` marks the only block as the last one, so the gzip stream is finished within this
  // call; the callback collects the output piece by piece.
  bool ok = compressor.compress(data.data(), data.size(), true, [&out](const char* p, size_t n) {
    out.append(p, n);
    return true;
  });
  if (!ok) throw std::runtime_error("fake service: gzip failed");
  return out;
}

// A certificate for 127.0.0.1 and localhost with its key, made by the openssl tool.
void makeCertificate(const std::string& cert, const std::string& key) {
  const char* path = std::getenv("PATH");
  Output o = RunProgram(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
       "subjectAltName=IP:127.0.0.1,DNS:localhost"},
      {std::string("PATH=") + (path ? path : "/usr/bin:/bin")}, "/");
  if (o.status != 0) throw std::runtime_error("fake service: openssl failed: " + o.err);
}

// Wakes the server's threads that wait on idle kept-alive connections to
// `port`, which the server library would otherwise hold for seconds.
void shutDownConnections(int port) {
  // Each entry is named after a descriptor number. getsockname fails for whatever is not a socket,
  // which skips files and pipes.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        addr.sin_family != AF_INET)
      continue;
    // Compares the local port, so a client in this same process is not matched: its local port is
    // another one. shutdown, unlike close, leaves the descriptor to the server library, which
    // still has to close it.
    if (ntohs(addr.sin_port) == port) ::shutdown(fd, SHUT_RDWR);
  }
}

// Headers the server library adds to a request for its own use.
bool synthetic(const std::string& name) {
  for (const char* s : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"})
    if (name == s) return true;
  return false;
}

Request record(const httplib::Request& req) {
  Request r{req.method, req.target, {}, req.body, req.remote_port};
  for (const auto& [name, value] : req.headers)
    if (!synthetic(name)) r.headers.emplace_back(name, value);
  return r;
}

// Sends the prepared body, cut short after `a.cutAfter` bytes when set: then
// the connection is closed, or with `a.hang` held until `hold` returns.
bool provide(const Answer& a, size_t offset, httplib::DataSink& sink,
             const std::function<void()>& hold) {
  // With a 10-byte body and `cutAfter` 4, the call at offset 0 writes 4 bytes and the call at
  // offset 4 takes the branch below. A cut beyond the body is capped at the body's size.
  size_t end = std::min(a.body.size(), a.cutAfter.value_or(a.body.size()));
  if (offset >= end) {
    if (a.cutAfter && a.hang) hold();
    // False tells the server library to give up on the response, so it drops the connection
    // without a final chunk; done() is the regular end of a chunked body.
    if (a.cutAfter) return false;
    sink.done();
    return true;
  }
  // At most 64 KiB go out per call, and the library calls again with the new offset: 100,000 bytes
  // leave as 65,536 and then 34,464.
  size_t n = std::min<size_t>(end - offset, 64 * 1024);
  return sink.write(a.body.data() + offset, n);
}

// The providers capture the shared pointer because the library calls them after the handler has
// returned, when the route may already have been scripted anew.
void respond(std::shared_ptr<const Answer> a, httplib::Response& res, std::function<void()> hold) {
  res.status = a->status;
  for (const auto& [name, value] : a->headers) res.set_header(name, value);
  if (a->gzip) res.set_header("Content-Encoding", "gzip");
  if (a->chunked) {
    res.set_chunked_content_provider(a->contentType,
                                     [a, hold](size_t offset, httplib::DataSink& sink) {
                                       return provide(*a, offset, sink, hold);
                                     });
  } else if (a->cutAfter) {
    // Announces the whole body's size while provide() stops at the cut, so the client sees a body
    // shorter than its Content-Length.
    res.set_content_provider(a->body.size(), a->contentType,
                             [a, hold](size_t offset, size_t, httplib::DataSink& sink) {
                               return provide(*a, offset, sink, hold);
                             });
  } else if (!a->body.empty()) {
    // An answer with an empty body does not come here, so its contentType is not sent.
    res.set_content(a->body, a->contentType);
  }
}

}  // namespace

Answer Json(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

Answer Redirect(int status, std::string location) {
  Answer a;
  a.status = status;
  a.headers.emplace_back("Location", std::move(location));
  return a;
}

std::string Filler(std::size_t size, char fill) { return std::string(size, fill); }

bool Request::has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return text::EqualFold(h.first, name); });
}

std::string Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (text::EqualFold(n, name)) return v;
  return "";
}

FakeService::FakeService(bool tls) {
  if (tls) {
    // The directory is a member because certFile() hands out a path inside it, which has to exist
    // as long as the service does. A non-empty cert_ is also what makes url() say https.
    certDir_ = std::make_unique<TempDir>();
    cert_ = *certDir_ / "cert.pem";
    std::string key = *certDir_ / "key.pem";
    makeCertificate(cert_, key);
    server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("fake service: server setup failed");
  // Headers and body leave in separate writes; with Nagle's algorithm the body
  // would wait for the client's delayed acknowledgement, 40 ms a request.
  server_->set_tcp_nodelay(true);

  auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
  // Unlike ".", this class also matches line breaks, so a path that decodes to one still reaches
  // the handler.
  const std::string any = "[\\s\\S]*";
  server_->Get(any, handler).Post(any, handler).Put(any, handler).Patch(any, handler);
  server_->Delete(any, handler).Options(any, handler);

  // Binding before the thread starts fixes the port, so url() is right once the constructor
  // returns. The constructor also waits until the server runs, so that an early stop() finds a
  // running server to stop.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake service: no port to listen on");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
}

FakeService::~FakeService() { stop(); }

std::string FakeService::url() const {
  return fmt::format("{}://127.0.0.1:{}", cert_.empty() ? "http" : "https", port_);
}

void FakeService::on(const std::string& method, const std::string& target, Answer answer) {
  on(method, target, std::vector<Answer>{std::move(answer)});
}

void FakeService::on(const std::string& method, const std::string& target,
                     std::vector<Answer> answers, bool repeatLast) {
  // A new Route starts with `served` at 0, so scripting a route again restarts its sequence.
  Route route;
  route.repeatLast = repeatLast;
  for (auto& a : answers) {
    // Compressed once, here, so Content-Length and `cutAfter` both count compressed bytes.
    if (a.gzip) a.body = gzip(a.body);
    route.answers.push_back(std::make_shared<const Answer>(std::move(a)));
  }
  std::lock_guard lock(mu_);
  routes_[method + " " + target] = std::move(route);
}

std::vector<Request> FakeService::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<Request> FakeService::requests(const std::string& method,
                                           const std::string& target) const {
  std::vector<Request> out;
  // requests() takes mu_ itself and returns a copy. Holding mu_ here as well would deadlock.
  for (auto& r : requests())
    if (r.method == method && r.target == target) out.push_back(r);
  return out;
}

std::vector<std::string> FakeService::unused() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  // `served` is the index of the first answer not yet handed out: with 3 answers and `served` 1,
  // answers 2 and 3 are listed. The map's order sorts the lines by method and target.
  for (const auto& [key, route] : routes_)
    for (size_t i = route.served; i < route.answers.size(); ++i)
      out.push_back(fmt::format("{} (answer {} of {})", key, i + 1, route.answers.size()));
  return out;
}

void FakeService::stop() {
  {
    // Set under the lock so that a handler between testing stopped_ and going to sleep cannot miss
    // the notification.
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  stopping_.notify_all();
  server_->stop();
  shutDownConnections(port_);
  // Already joined when a test called stop() itself and the destructor calls it again.
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<const Answer> FakeService::take(const std::string& method,
                                                const std::string& target) {
  std::lock_guard lock(mu_);
  auto it = routes_.find(method + " " + target);
  if (it == routes_.end()) return nullptr;
  Route& r = it->second;
  // Repeats do not advance `served`. With answers 500 and 200 it goes 0, 1, 2; from then on the
  // third line returns the 200 again or, without `repeatLast`, nullptr.
  if (r.served < r.answers.size()) return r.answers[r.served++];
  return r.repeatLast && !r.answers.empty() ? r.answers.back() : nullptr;
}

void FakeService::serve(const httplib::Request& req, httplib::Response& res) {
  {
    std::lock_guard lock(mu_);
    // Recorded before Accept-Encoding is erased, so tests see the header the client sent, and
    // before any waiting, so a held request is visible at once.
    requests_.push_back(record(req));
  }
  // Every answer's encoding is the script's choice, never the server library's.
  const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");

  auto answer = take(req.method, req.target);
  if (!answer) {
    auto text = fmt::format("the fake service has no answer for {} {}", req.method, req.target);
    res.status = 404;
    res.set_content(nlohmann::json{{"error", "not scripted"}, {"detail", text}}.dump(),
                    "application/json");
    return;
  }
  // Captures only `this`, since provide() may call it after serve() has returned. The wait
  // releases mu_, so other requests and stop() can proceed meanwhile.
  auto hold = [this] {
    std::unique_lock lock(mu_);
    stopping_.wait(lock, [this] { return stopped_; });
  };
  // With `cutAfter` the holding happens in provide() instead, after the partial body has been
  // sent.
  if (answer->hang && !answer->cutAfter) {
    hold();
    res.status = 503;
    return;
  }
  if (answer->delay.count() > 0) {
    std::unique_lock lock(mu_);
    // stop() ends the delay early, and the answer is then sent without the rest of the wait.
    stopping_.wait_for(lock, answer->delay, [this] { return stopped_; });
  }
  respond(answer, res, hold);
}

}  // namespace qh::testutil
