#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cli/testutil/qh.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

// A scripted stand-in for the service: a real HTTP(S) server on 127.0.0.1 on a
// port the system picks. Tests script answers per method and request target
// (path with query, exactly as sent), then check the recorded requests and that
// every scripted answer was asked for.
//
//   FakeService svc;
//   svc.on("GET", "/api/v1/me", Json(200, R"({"handle":"ana"})"));
//   qh.setEnv("QUILLHOUSE_SERVER", svc.url());
//   ... run ...
//   EXPECT_THAT(svc.unused(), IsEmpty());
namespace qh::testutil {

// One scripted answer. Defaults: 200, no body, Content-Type application/json.
struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";              // empty: no Content-Type header
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
  std::chrono::milliseconds delay{0};                        // wait before answering
  // Never answer (with `cutAfter`: stop sending after those bytes); the
  // connection is held until the service stops.
  bool hang = false;
  bool chunked = false;  // chunked transfer encoding instead of Content-Length
  bool gzip = false;     // body sent gzip-compressed with Content-Encoding: gzip
  // When set, the full length is announced (or chunks are used) but only this
  // many body bytes are sent before the connection is closed.
  std::optional<std::size_t> cutAfter;
};

// An answer with `status` and a JSON (or any) body.
Answer Json(int status, std::string body);
// A redirect answer to `location` (an absolute URL, e.g. another service's url()).
Answer Redirect(int status, std::string location);
// `size` bytes of `fill`, e.g. a body larger than the client's cap.
std::string Filler(std::size_t size, char fill = 'a');

// One request as the service received it.
struct Request {
  std::string method;
  std::string target;                                        // path with query, undecoded
  std::vector<std::pair<std::string, std::string>> headers;  // sorted by name, ignoring case
  std::string body;
  int remotePort = 0;  // the client's side of the connection, to see reuse

  bool has(std::string_view name) const;  // header names compare ignoring case
  // The first value of the header, or "".
  std::string header(std::string_view name) const;
};

class FakeService {
 public:
  // Starts listening; with `tls`, over HTTPS with a certificate for
  // 127.0.0.1 and localhost made for this service (see certFile()).
  explicit FakeService(bool tls = false);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>", no trailing "/".
  std::string url() const;
  int port() const { return port_; }
  // The PEM certificate that the TLS service presents (for SSL_CERT_FILE); "" without TLS.
  std::string certFile() const { return cert_; }

  // Scripts `method` + `target` (e.g. "GET", "/api/v1/changes/x?scope=incremental").
  // One answer repeats for every request; a sequence is consumed in order, its
  // last answer repeating when `repeatLast`, else the route then answers like an
  // unscripted one. Scripting a route again replaces its answers.
  void on(const std::string& method, const std::string& target, Answer answer);
  void on(const std::string& method, const std::string& target, std::vector<Answer> answers,
          bool repeatLast = true);

  // Every request so far, in arrival order (unscripted ones included).
  std::vector<Request> requests() const;
  // The requests to one method and target.
  std::vector<Request> requests(const std::string& method, const std::string& target) const;
  // One line per scripted answer never asked for: "GET /x (answer 2 of 3)".
  std::vector<std::string> unused() const;

  // Stops the service, releasing held connections; the destructor calls it.
  void stop();

 private:
  struct Route {
    std::vector<std::shared_ptr<const Answer>> answers;  // bodies already encoded
    bool repeatLast = true;
    std::size_t served = 0;
  };

  // The next answer for the request, or nullptr when unscripted or used up.
  std::shared_ptr<const Answer> take(const std::string& method, const std::string& target);
  void serve(const httplib::Request& req, httplib::Response& res);

  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<TempDir> certDir_;
  std::string cert_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable stopping_;
  bool stopped_ = false;
  std::map<std::string, Route> routes_;  // key: method + " " + target
  std::vector<Request> requests_;
};

}  // namespace qh::testutil
