#include "server/internal/http/http.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <random>
#include <utility>

#include "common/codec/codec.h"
#include "common/text/text.h"
#include "common/wire/wire.h"
#include "server/internal/metrics/metrics.h"

namespace qhd::http {
namespace {

void writeError(Response& res, int status, const char* word, std::string detail) {
  res.status = status;
  res.set_content(ErrorBody(status, word, std::move(detail)), "application/json");
}

// The log's form of a path: as it is when printable, quoted when not.
std::string printable(std::string_view path) {
  for (unsigned char c : path)
    if (c < 0x21 || c >= 0x7f) return qh::text::Quote(path);
  return std::string(path);
}

// The edge: what every request passes before any route, the API's and the
// pages' alike.

// A request refused before routing: its status, error word and detail.
struct Refusal {
  int status;
  const char* word;
  std::string detail;
};

// Every value of the header `name`, split at commas and trimmed.
std::vector<std::string> headerValues(const Request& req, const char* name) {
  std::vector<std::string> out;
  for (std::size_t i = 0, n = req.get_header_value_count(name); i < n; ++i) {
    const std::string value = req.get_header_value(name, i);
    for (std::string_view part : qh::text::Split(value, ','))
      out.emplace_back(qh::text::TrimSpace(part));
  }
  return out;
}

bool digits(std::string_view v) {
  return !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos;
}

// The methods whose body the library reads; any other leaves it on the
// connection, where it would be read as the next request.
bool takesBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" ||
         method == "PRI";
}

// Whether the request announces a body: one that is still unread before routing.
bool announcesBody(const Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  for (const std::string& v : headerValues(req, "Content-Length"))
    if (v.find_first_not_of('0') != std::string::npos) return true;
  return false;
}

// The body's length told one way only, so that a proxy in front cannot find
// the request's end elsewhere than the service does (request smuggling).
std::optional<Refusal> badFraming(const Request& req) {
  auto bad = [](std::string detail) { return Refusal{400, "bad_request", std::move(detail)}; };
  auto lengths = headerValues(req, "Content-Length");
  auto codings = headerValues(req, "Transfer-Encoding");
  if (!lengths.empty() && !codings.empty())
    return bad("the request gives both Content-Length and Transfer-Encoding");
  for (const std::string& l : lengths)
    if (!digits(l) || l != lengths.front())
      return bad("the request's Content-Length is not one number");
  if (!codings.empty() && (codings.size() > 1 || !qh::text::EqualFold(codings[0], "chunked")))
    return bad("the request's Transfer-Encoding is not chunked alone");
  if (!takesBody(req.method) && announcesBody(req))
    return bad(fmt::format("a {} request carries no body", printable(req.method)));
  return std::nullopt;
}

// The name and the port of "name", "name:port" or "[v6]:port"; an empty
// name when it is none of these.
std::pair<std::string_view, std::string_view> splitAuthority(std::string_view a) {
  std::string_view name = a, port;
  bool hasPort = false;
  if (a.starts_with('[')) {
    auto close = a.find(']');
    if (close == std::string_view::npos) return {};
    name = a.substr(1, close - 1);
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return {};
    hasPort = !rest.empty();
    port = hasPort ? rest.substr(1) : rest;
  } else {
    auto colon = a.find(':');
    if (colon != std::string_view::npos) {
      name = a.substr(0, colon);
      port = a.substr(colon + 1);
      hasPort = true;
    }
    if (name.find_first_of("/@") != std::string_view::npos) return {};
  }
  if (name.empty() || (hasPort && !digits(port))) return {};
  return {name, port};
}

std::string_view authorityOf(std::string_view url) {
  auto sep = url.find("://");
  return sep == std::string_view::npos ? url : url.substr(sep + 3);
}

// DNS rebinding: another site's page, its name now pointing here, sends that
// name as Host. Only this service's own names are answered: its address, the
// address the connection came to (an address cannot be rebound), localhost
// and the loopback addresses, and --hostname's names.
bool ownHost(const review::Service& s, const Request& req, std::string_view name) {
  if (name.empty()) return false;
  if (qh::text::EqualFold(name, splitAuthority(authorityOf(s.url)).first) || IsLoopback(name) ||
      name == req.local_addr)
    return true;
  for (const std::string& h : s.hostnames)
    if (qh::text::EqualFold(name, h)) return true;
  return false;
}

// A page of this service: an origin with the authority the request was sent
// to (already one of the service's names), the service's own address, or a
// --hostname name on the service's port or its scheme's own (behind a proxy).
bool ownOrigin(const review::Service& s, const Request& req, std::string_view origin) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view scheme = origin.substr(0, sep), authority = origin.substr(sep + 3);
  if (scheme != "http" && scheme != "https") return false;
  auto [name, port] = splitAuthority(authority);
  if (name.empty()) return false;
  if (qh::text::EqualFold(authority, req.get_header_value("Host")) ||
      qh::text::EqualFold(origin, s.url))
    return true;
  std::string_view ownPort = splitAuthority(authorityOf(s.url)).second;
  for (const std::string& h : s.hostnames)
    if (qh::text::EqualFold(name, h) && (port.empty() || port == ownPort)) return true;
  return false;
}

std::optional<Refusal> refusal(const review::Service& s, const Request& req) {
  if (auto bad = badFraming(req)) return bad;
  const std::string host = req.get_header_value("Host");
  const std::string_view name = splitAuthority(host).first;
  if (!ownHost(s, req, name))
    return Refusal{421, "misdirected",
                   host.empty() ? std::string("the request names no host")
                                : fmt::format("this service does not answer to the name {}: "
                                              "start qhd with --hostname to add a name",
                                              printable(name.empty() ? host : name))};
  const bool changes = req.method != "GET" && req.method != "HEAD";
  if (changes && req.has_header("Origin") && !ownOrigin(s, req, req.get_header_value("Origin")))
    return Refusal{403, "forbidden",
                   fmt::format("a request from another site's page ({}) is refused",
                               printable(req.get_header_value("Origin")))};
  const std::string type = req.get_header_value("Content-Type");
  if (takesBody(req.method) && qh::text::HasPrefixFold(qh::text::TrimSpace(type), "multipart/"))
    return Refusal{415, "unsupported_media_type", "the service takes no multipart bodies"};
  return std::nullopt;
}

// Whether a parameter of Accept-Encoding is "q=0" (refused).
bool zeroQuality(std::string_view param) {
  param = qh::text::TrimSpace(param);
  if (!qh::text::HasPrefixFold(param, "q=")) return false;
  std::string_view q = param.substr(2);
  return !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
}

// The library answers with Brotli at its highest quality whenever the client
// names "br", which takes seconds on a large page where gzip takes
// milliseconds: the header is narrowed to gzip when the client takes it, and
// dropped when not.
void onlyGzip(Headers& headers) {
  bool gzip = false, gzipRefused = false, any = false;
  auto range = headers.equal_range("Accept-Encoding");
  for (auto it = range.first; it != range.second; ++it)
    for (std::string_view item : qh::text::Split(it->second, ',')) {
      auto params = qh::text::Split(item, ';');
      std::string_view coding = qh::text::TrimSpace(params.front());
      bool refused = false;
      for (std::size_t i = 1; i < params.size(); ++i) refused = refused || zeroQuality(params[i]);
      if (qh::text::EqualFold(coding, "gzip")) (refused ? gzipRefused : gzip) = true;
      if (coding == "*" && !refused) any = true;
    }
  headers.erase("Accept-Encoding");
  if (gzip || (any && !gzipRefused)) headers.emplace("Accept-Encoding", "gzip");
}

// A page address with repeated slashes ("//explore", from a server address
// configured with a trailing slash): the same address with single slashes.
// The API answers only its exact paths.
std::optional<std::string> singleSlashed(const Request& req) {
  std::string_view target = req.target;
  std::string_view path = target.substr(0, target.find('?'));
  std::string_view query = target.substr(path.size());
  if (!path.starts_with('/') || path.find("//") == std::string_view::npos ||
      path.starts_with("/api/"))
    return std::nullopt;
  std::string out;
  for (char c : path)
    if (c != '/' || !out.ends_with('/')) out += c;
  // "/\host" is another site's address to a browser.
  if (out.starts_with("/api/") || out.find('\\') != std::string::npos) return std::nullopt;
  return out + std::string(query);
}

bool beforeRouting(const review::Service& s, const Edge& edge, Request& req, Response& res) {
  // Every answer is whole: a range of a generated page is of no use, and
  // 2,000 ranges of one answer made it 2,000 times its size.
  req.headers.erase("Range");
  onlyGzip(req.headers);
  if (auto r = refusal(s, req)) {
    if (edge.refusalPage && !req.path.starts_with("/api/"))
      edge.refusalPage(res, r->status, r->detail);
    else
      writeError(res, r->status, r->word, std::move(r->detail));
  } else if (auto to = singleSlashed(req)) {
    res.status = 308;
    res.set_header("Location", *to);
    res.set_content("moved to " + *to + "\n", "text/plain; charset=utf-8");
  } else {
    return false;
  }
  if (announcesBody(req)) {
    // The body was left unread, or taken for a request not served: what
    // follows on the connection must not be taken for another request.
    // A refused HEAD is answered as a GET, so that it says why.
    if (req.method == "HEAD") req.method = "GET";
    res.set_header("Connection", "close");
  }
  return true;
}

// One JSON log line. Only what the edge knows without reading the request's
// contents goes in: no query, header or body, which may carry a token or a code.
struct LogLine {
  std::string Time, Level;
  std::optional<std::string> Method, Route;
  std::optional<std::int64_t> Status, DurationUs;
  std::optional<std::string> RequestID, Message;
};

void Describe(qh::codec::Fields& f, LogLine& r) {
  f.add("time", r.Time)
      .add("level", r.Level)
      .add("method", r.Method)
      .add("route", r.Route)
      .add("status", r.Status)
      .add("duration_us", r.DurationUs)
      .add("request_id", r.RequestID)
      .add("message", r.Message);
}

// Now, in RFC 3339 with milliseconds, in UTC.
std::string timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms);
}

bool wellFormedID(std::string_view id) {
  return !id.empty() && id.size() <= 64 &&
         id.find_first_not_of(
             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") ==
             std::string_view::npos;
}

// The routes that a load balancer and systemd ask many times a minute: not logged.
bool probe(const Request& req) { return req.route == "/healthz" || req.route == "/readyz"; }

// One log line for an answered request.
std::string requestLine(LogFormat format, const Request& req, const Response& res,
                        std::chrono::steady_clock::duration took) {
  if (format == LogFormat::kText)
    return fmt::format("{} {} {} {:.1f}ms", printable(req.method), printable(req.path), res.status,
                       std::chrono::duration<double, std::milli>(took).count());
  LogLine line;
  line.Time = timestamp();
  line.Level = res.status >= 500 ? "error" : "info";
  line.Method = req.method;
  line.Route = req.route;
  line.Status = res.status;
  line.DurationUs = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  line.RequestID = res.get_header_value("X-Request-Id");
  return qh::codec::Compact(qh::codec::Encode(line));
}

// The probes: /healthz says the process serves; /readyz that it can serve
// requests, with the reason when it cannot.
void installProbes(Server& server, const Edge& edge) {
  server.Get("/healthz", [](const Request&, const std::string&, Response& res) {
    res.set_content("ok\n", "text/plain; charset=utf-8");
  });
  server.Get("/readyz", [unready = edge.unready](const Request&, const std::string&,
                                                 Response& res) {
    const std::string why = unready ? unready() : "";
    res.status = why.empty() ? 200 : 503;
    res.set_content(why.empty() ? std::string("ok\n") : why + "\n", "text/plain; charset=utf-8");
  });
}

// Headers on every answer: no type guessing, and HTTPS only once seen over TLS.
void afterRouting(const review::Service& s, Response& res) {
  if (!res.has_header("X-Content-Type-Options"))
    res.set_header("X-Content-Type-Options", "nosniff");
  if (res.has_header("Content-Encoding")) res.set_header("Vary", "Accept-Encoding");
  if (s.url.starts_with("https://"))
    res.set_header("Strict-Transport-Security", "max-age=31536000");
}

}  // namespace

std::string ErrorBody(int status, const char* word, std::string detail) {
  return qh::codec::Compact(qh::codec::Encode(qh::wire::Error{status, word, std::move(detail)}));
}

std::string PublicURL(const review::Service& s, std::string_view localAddr) {
  std::string_view name = splitAuthority(authorityOf(s.url)).first;
  // A service listening on every address is reached at the one the
  // connection came to: a wildcard address is no place to send a browser.
  if (name == "0.0.0.0" || name == "::") name = localAddr;
  if (!s.hostnames.empty()) name = s.hostnames.front();
  bool v6 = name.find(':') != std::string_view::npos;
  return fmt::format("{}://{}{}{}:{}", s.url.substr(0, s.url.find("://")), v6 ? "[" : "", name,
                     v6 ? "]" : "", splitAuthority(authorityOf(s.url)).second);
}

std::string ProxiedHandle(const review::Service& s, const Request& req) {
  if (s.auth.mode != review::AuthMode::Header || !s.auth.trusted || s.auth.header.empty() ||
      !s.auth.trusted(req.remote_addr))
    return "";
  return std::string(qh::text::TrimSpace(req.get_header_value(s.auth.header)));
}

bool IsLoopback(std::string_view host) {
  if (qh::text::EqualFold(host, "localhost")) return true;
  std::string h(host);
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return ::inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string LogMessage(LogFormat format, std::string_view level, std::string_view text) {
  if (format == LogFormat::kText)
    return fmt::format("qhd: {}{}", level == "warning" ? "warning: " : "", text);
  LogLine line;
  line.Time = timestamp();
  line.Level = std::string(level);
  line.Message = std::string(text);
  return qh::codec::Compact(qh::codec::Encode(line));
}

std::string RequestID(const Request& req) {
  std::string given = req.get_header_value("X-Request-Id");
  if (wellFormedID(given)) return given;
  thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format("{:016x}{:016x}", random(), random());
}

void Mount(Server& server, std::string_view method, const char* pattern, const Serve& serve) {
  server.Route(method, pattern, serve);
}

void Install(Server& server, const review::Service& s, const Edge& edge) {
  Hooks hooks;
  hooks.refuses = [&s](const Request& req) { return refusal(s, req).has_value(); };
  hooks.before = [&s, edge](Request& req, Response& res) {
    return beforeRouting(s, edge, req, res);
  };
  hooks.after = [&s](const Request& req, Response& res) {
    res.set_header("X-Request-Id", RequestID(req));
    afterRouting(s, res);
  };
  // Answers the engine makes itself (no route, a body too large, a request
  // it cannot read, too many connections) get a JSON body like every other error.
  hooks.error = [](const Request& req, Response& res) {
    switch (res.status) {
      case 404:
        writeError(res, 404, "not_found",
                   fmt::format("there is no call {} {}", req.method, printable(req.path)));
        break;
      case 413:
        writeError(res, 413, "too_large", "the request body is larger than 64 MiB");
        break;
      case 431:
        writeError(res, 431, "too_large", "the request's headers are larger than 64 KiB");
        break;
      case 503:
        writeError(res, 503, "unavailable",
                   "the service is holding as many connections as it takes; try again shortly");
        break;
      default:
        writeError(res, res.status, res.status < 500 ? "bad_request" : "internal",
                   fmt::format("the request could not be served ({})", res.status));
    }
  };
  hooks.failed = [](Response& res, const std::string& what) {
    writeError(res, 500, "internal", "the service failed: " + what);
  };
  hooks.log = [log = edge.log, format = edge.format](const Request& req, const Response& res,
                                                     std::chrono::steady_clock::duration took) {
    metrics::Request(req.route, res.status, std::chrono::duration<double>(took).count());
    if (log && !probe(req)) log(requestLine(format, req, res, took));
  };
  server.SetHooks(std::move(hooks));
  installProbes(server, edge);
}

}  // namespace qhd::http
