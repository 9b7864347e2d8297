#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <string_view>

// The service's own HTTP server: its requests, its answers and the engine
// that serves them. The engine holds a connection with a socket and a timer,
// never a thread: two threads read and write every connection, and a pool of
// workers runs the handlers, which may block on the database and on git.
namespace qhd::http {

// The largest request body taken; a larger one is refused with 413.
inline constexpr std::size_t kMaxBodyBytes = std::size_t(64) << 20;

// Header names compare without regard to case.
struct FoldLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
using Headers = std::multimap<std::string, std::string, FoldLess>;
using Params = std::multimap<std::string, std::string>;

struct Request {
  std::string method;
  std::string target;   // as sent: the path and the query
  std::string path;     // percent-decoded, '+' kept
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  Params params;        // the query, decoded with '+' as a space
  Headers headers;
  std::smatch matches;  // the route's pattern against `path`
  std::string route;    // the pattern of the route that took it; empty when none did
  std::string local_addr, remote_addr;
  int local_port = 0, remote_port = 0;

  bool has_header(std::string_view name) const;
  std::string get_header_value(std::string_view name, std::size_t i = 0) const;
  std::size_t get_header_value_count(std::string_view name) const;
  bool has_param(const std::string& key) const;
  std::string get_param_value(const std::string& key, std::size_t i = 0) const;
};

struct Response {
  int status = -1;  // unset: no route answered
  Headers headers;
  std::string body;

  bool has_header(std::string_view name) const;
  std::string get_header_value(std::string_view name, std::size_t i = 0) const;
  // Replaces every value of `name`.
  void set_header(std::string_view name, std::string value);
  void set_content(std::string content, std::string_view type);
};

// A route's handler: the request and its whole body (empty for a GET).
using Serve = std::function<void(const Request&, std::string body, Response&)>;

// How long each stage of a connection may take, and how many connections
// are held. The defaults are the service's; tests shorten them.
struct Limits {
  std::size_t maxConnections = 1000;
  // A connection between requests is closed after this.
  std::chrono::milliseconds idle{5000};
  // From a request's first byte to the end of its headers.
  std::chrono::milliseconds headers{10000};
  // A body, and an answer being written, get this plus the time their size
  // takes at `bytesPerSecond`; a chunked body's deadline grows with each chunk.
  std::chrono::milliseconds transfer{10000};
  std::size_t bytesPerSecond = 64 * 1024;
  std::chrono::milliseconds handshake{10000};
  std::size_t maxHeaderBytes = 64 * 1024;
  std::size_t maxBodyBytes = kMaxBodyBytes;
};

// What the edge adds around routing (Install sets them).
struct Hooks {
  // Whether the request will be refused on its headers alone, so that its
  // body is never read; asked on an I/O thread, so it must be quick.
  std::function<bool(const Request&)> refuses;
  // Runs before routing; true when it answered the request itself.
  std::function<bool(Request&, Response&)> before;
  // Runs on every answer.
  std::function<void(const Request&, Response&)> after;
  // Writes the body of an answer the engine gave: `res.status` is set (404
  // for no route, 413, 431, 400 for a request it could not read).
  std::function<void(const Request&, Response&)> error;
  // Writes the answer to a handler that threw.
  std::function<void(Response&, const std::string& what)> failed;
  // Takes each request with its answer and the time it took.
  std::function<void(const Request&, const Response&, std::chrono::steady_clock::duration)> log;
};

class Server {
 public:
  struct Options {
    Limits limits;
    int ioThreads = 2;
    int workers = 8;
    // Called with OpenSSL's SSL_CTX* to load a certificate; set for TLS.
    // Gives false (and says why through its own means) when it could not.
    std::function<bool(void* sslContext)> tls;
  };

  explicit Server(Options o);
  Server() : Server(Options{}) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Whether the TLS context was made (always true without TLS).
  bool valid() const;

  // Serves `method` ("GET", "POST", "DELETE") of the paths `pattern` matches
  // whole; the first route registered that matches wins. HEAD is served as GET.
  void Route(std::string_view method, const std::string& pattern, Serve serve);
  void Get(const std::string& pattern, Serve serve) { Route("GET", pattern, std::move(serve)); }
  void SetHooks(Hooks hooks);

  // How many connections are open now.
  std::int64_t Connections() const;

  // Binds `host`:`port` (0: a free port); gives the port, or -1.
  int Listen(const std::string& host, int port);
  // Starts serving on its own threads.
  void Start();
  // Stops taking connections, closes the idle ones, lets the requests in
  // flight finish within `grace`, then closes what is left and waits for the
  // handlers still running. Gives how many requests were cut off.
  int Stop(std::chrono::milliseconds grace);

  // Its workings, in the engine's one source file.
  struct Engine;

 private:
  std::unique_ptr<Engine> engine_;
};

}  // namespace qhd::http
