#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/internal/review/review.h"

namespace httplib {
class Server;
class ContentReader;
struct Request;
struct Response;
}  // namespace httplib

// The HTTP edge that the API (routes) and the pages (web) both stand on: what
// every request passes before any route (its framing, its Host and Origin, a
// page address with doubled slashes), the headers on every answer, JSON
// answers for what the server library would answer on its own (no route, an
// over-size body, a failure), the request log, and the mounting of a table of
// routes.
namespace qhd::http {

// The largest request body taken; a larger one is refused with 413.
inline constexpr std::size_t kMaxBodyBytes = std::size_t(64) << 20;

// What the edge is told besides the service's address and names.
struct Edge {
  // Takes one line per request (method, path, status, time); none when empty.
  std::function<void(std::string_view)> log;
  // Writes the page for a request refused before routing, outside /api/ (the
  // pages' own); a JSON error record when unset.
  std::function<void(httplib::Response&, int status, const std::string& message)> refusalPage;
};

// Installs the edge on `server`: the checks before routing, the headers
// after it, the body limit, the error and exception answers and the log.
// `service` must outlive the server's run.
void Install(httplib::Server& server, const review::Service& service, const Edge& edge);

// What a route of a table runs: the request and its whole body (empty for a GET).
using Serve = std::function<void(const httplib::Request&, std::string body, httplib::Response&)>;

// Serves `method` ("GET" or "POST") of the paths `pattern` matches with
// `serve`, a POST once its body is read whole (ReadBody).
void Mount(httplib::Server& server, std::string_view method, const char* pattern,
           const Serve& serve);

// The address the service hands out (approval links): its own, with the
// first of its hostnames in place of its host when there is one, and
// `localAddr`, the address a connection came to, in place of a wildcard one.
std::string PublicURL(const review::Service& s, std::string_view localAddr);

// Whether `host` can be reached only from this machine.
bool IsLoopback(std::string_view host);

// A POST's whole body, read raw whatever its Content-Type says (the library
// would otherwise parse a body labelled as form data, and refuse one over
// 8 KiB); nothing, with an error status set, when the body was over the limit
// or cut short.
std::optional<std::string> ReadBody(const httplib::ContentReader& read, httplib::Response& res);

// The API's error record, {"error": word, "detail": detail}, as JSON.
std::string ErrorBody(int status, const char* word, std::string detail);

}  // namespace qhd::http
