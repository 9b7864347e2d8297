#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/internal/http/server.h"
#include "server/internal/review/review.h"

// The HTTP edge that the API (routes) and the pages (web) both stand on: what
// every request passes before any route (its framing, its Host and Origin, a
// page address with doubled slashes), the headers on every answer, JSON
// answers for what the engine answers on its own (no route, an over-size
// body, too many connections, a failure), the request log, and the mounting
// of a table of routes. The engine itself is in server.h.
namespace qhd::http {

// How log lines are written: text for a person, or one JSON object a line
// for a log collector.
enum class LogFormat { kText, kJSON };

// What the edge is told besides the service's address and names.
struct Edge {
  // Takes one line per request (method, path, status, time; in JSON: time,
  // level, method, route pattern, status, duration, request id); none when
  // empty. /healthz and /readyz are not logged.
  std::function<void(std::string_view)> log;
  // Writes the page for a request refused before routing, outside /api/ (the
  // pages' own); a JSON error record when unset.
  std::function<void(Response&, int status, const std::string& message)> refusalPage;
  LogFormat format = LogFormat::kText;
  // Why the service cannot serve requests now (its store does not answer),
  // which /readyz tells with a 503; empty when it can. Unset: always ready.
  std::function<std::string()> unready;
};

// Installs the edge on `server`: the checks before routing, the headers
// after it, the body limit, the error and exception answers and the log.
// `service` must outlive the server's run.
void Install(Server& server, const review::Service& service, const Edge& edge);

// A message of the service's own as a line of `format`: "qhd: TEXT" (with
// "warning: " before a warning's text), or a JSON object with the time, the
// level ("info", "warning" or "error") and the message.
std::string LogMessage(LogFormat format, std::string_view level, std::string_view text);

// The request id an answer carries in X-Request-Id: the request's own when it
// is 1 to 64 letters, digits, dots, underscores and hyphens, else a new one.
std::string RequestID(const Request& req);

// Serves `method` ("GET", "POST" or "DELETE") of the paths `pattern` matches
// with `serve` (a route of a table), once any body is read whole. Every
// method but GET and HEAD passes the Origin check, DELETE as POST does.
void Mount(Server& server, std::string_view method, const char* pattern, const Serve& serve);

// The address the service hands out (approval links): its own, with the
// first of its hostnames in place of its host when there is one, and
// `localAddr`, the address a connection came to, in place of a wildcard one.
std::string PublicURL(const review::Service& s, std::string_view localAddr);

// The handle a trusted proxy named in the header of the header sign-in mode;
// empty in another mode, from an untrusted peer (the header is then
// ignored, whatever it says) or without the header.
std::string ProxiedHandle(const review::Service& s, const Request& req);

// Whether `host` can be reached only from this machine.
bool IsLoopback(std::string_view host);

// The API's error record, {"error": word, "detail": detail}, as JSON.
std::string ErrorBody(int status, const char* word, std::string detail);

}  // namespace qhd::http
