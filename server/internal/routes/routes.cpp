#include "server/internal/routes/routes.h"

#include <httplib.h>

#include <chrono>
#include <optional>

#include "cli/internal/api/client.h"
#include "cli/internal/text/text.h"
#include "server/internal/fault/fault.h"
#include "server/internal/routes/handlers.h"
#include "server/internal/routes/operations.h"

namespace qhd::routes {
namespace {

using fault::Kind;

struct Route {
  const char* method;
  const char* pattern;  // the identifier, when there is one, is the first group
  bool signedIn;
  Handler handler;
};

// Every call of the API.
constexpr Route kRoutes[] = {
    {"POST", "/api/v1/auth/device/start", false, DeviceStart},
    {"POST", "/api/v1/auth/device/token", false, DeviceToken},
    {"POST", "/api/v1/auth/device/approve", false, DeviceApprove},
    {"GET", "/api/v1/me", true, Me},
    {"GET", "/api/v1/stacks", true, ListStacks},
    {"POST", "/api/v1/stacks", true, CreateStack},
    {"GET", "/api/v1/stacks/([^/]+)/changes", true, StackChanges},
    {"POST", "/api/v1/changes", true, CreateChange},
    {"GET", "/api/v1/changes/([^/]+)", true, ViewChange},
    {"POST", "/api/v1/changes/([^/]+)/revisions", true, PushRevision},
    {"POST", "/api/v1/changes/([^/]+)/reviews", true, PostReview},
    {"GET", "/api/v1/reviews/pending", true, PendingReviews},
};

struct Answer {
  int status;
  const char* word;
};

Answer answerFor(Kind k) {
  switch (k) {
    case Kind::BadRequest:
      return {400, "bad_request"};
    case Kind::Unauthorized:
      return {401, "unauthorized"};
    case Kind::Forbidden:
      return {403, "forbidden"};
    case Kind::NotFound:
      return {404, "not_found"};
    case Kind::Conflict:
      return {409, "conflict"};
    case Kind::Expired:
      return {400, "expired_token"};
    case Kind::Internal:
      break;
  }
  return {500, "internal"};
}

void write(httplib::Response& res, const Reply& r) {
  res.status = r.status;
  res.set_content(r.body, "application/json");
}

Reply errorReply(int status, const char* word, std::string detail) {
  return {status,
          qh::codec::Compact(qh::codec::Encode(qh::api::Error{status, word, std::move(detail)}))};
}

// The token of an "Authorization: Bearer <token>" header; empty without one.
std::string bearer(const httplib::Request& req) {
  std::string h = req.get_header_value("Authorization");
  constexpr std::string_view scheme = "Bearer ";
  if (!qh::text::HasPrefixFold(h, scheme)) return "";
  return std::string(qh::text::TrimSpace(std::string_view(h).substr(scheme.size())));
}

// Where the caller reached the service: the Host header when it is a plain
// host and port, else the service's own address.
std::string origin(const Service& s, const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  bool plain = !host.empty() && host.size() <= 255;
  for (char c : host)
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == ':' || c == '[' || c == ']');
  if (!plain) return s.url;
  return s.url.substr(0, s.url.find("://") + 3) + host;
}

// The log's form of a path: as it is when printable, quoted when not.
std::string printable(std::string_view path) {
  for (unsigned char c : path)
    if (c < 0x21 || c >= 0x7f) return qh::text::Quote(path);
  return std::string(path);
}

// When the request on this thread started; set before its body is read.
thread_local std::optional<std::chrono::steady_clock::time_point> started;

void serve(Service& s, const Route& route, const httplib::Request& req, std::string body,
           httplib::Response& res) {
  Input in;
  if (req.matches.size() > 1) in.id = req.matches[1].str();
  in.body = std::move(body);
  if (req.has_param("scope")) in.scope = req.get_param_value("scope");
  in.origin = origin(s, req);
  in.key = req.get_header_value("Idempotency-Key");
  if (route.signedIn) {
    auto who = s.signIn.Authenticate(bearer(req));
    if (!who) return write(res, Failed(who.error()));
    in.caller = std::move(*who);
  }
  write(res, route.handler(s, in));
}

}  // namespace

Reply Failed(const qh::Err& e) {
  Answer a = answerFor(fault::KindOf(e));
  return errorReply(a.status, a.word, e.message);
}

int StatusOf(const qh::Err& e) { return answerFor(fault::KindOf(e)).status; }

qh::Err BadBody(const qh::Err& cause) {
  return fault::Makef(Kind::BadRequest, "the request body is not what this call takes: {}",
                      cause.message);
}

std::optional<std::string> ReadBody(const httplib::ContentReader& read, httplib::Response& res) {
  std::string body;
  bool whole = read([&body](const char* data, std::size_t n) {
    body.append(data, n);
    return true;
  });
  if (whole) return body;
  // The library set the status of a body over the limit; a cut one is a bad request.
  if (res.status < 400) res.status = 400;
  return std::nullopt;
}

void Install(httplib::Server& server, Service& s) {
  for (const Route& r : kRoutes) {
    if (std::string_view(r.method) == "GET") {
      server.Get(r.pattern, [&s, &r](const httplib::Request& req, httplib::Response& res) {
        serve(s, r, req, "", res);
      });
      continue;
    }
    // A body over the limit or cut short: the error handler writes the answer.
    server.Post(r.pattern, [&s, &r](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& read) {
      if (auto body = ReadBody(read, res)) serve(s, r, req, std::move(*body), res);
    });
  }
  server.set_payload_max_length(kMaxBodyBytes);
  // Answers the server library makes itself (no route, a body too large, a
  // request it cannot read) get a JSON body like every other error.
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        Reply r;
        switch (res.status) {
          case 404:
            r = errorReply(404, "not_found",
                           fmt::format("there is no call {} {}", req.method, printable(req.path)));
            break;
          case 413:
            r = errorReply(413, "too_large", "the request body is larger than 64 MiB");
            break;
          default:
            r = errorReply(res.status, res.status < 500 ? "bad_request" : "internal",
                           fmt::format("the request could not be served ({})", res.status));
        }
        write(res, r);
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown failure";
        try {
          std::rethrow_exception(std::move(ep));
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
          what = "an exception of unknown type";
        }
        write(res, errorReply(500, "internal", "the service failed: " + what));
      });
  server.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    started = std::chrono::steady_clock::now();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  if (s.log)
    server.set_logger([&s](const httplib::Request& req, const httplib::Response& res) {
      // A request refused before routing has no start time: it took no time here.
      double ms = started ? std::chrono::duration<double, std::milli>(
                                std::chrono::steady_clock::now() - *started)
                                .count()
                          : 0.0;
      started.reset();
      s.log(fmt::format("{} {} {} {:.1f}ms", printable(req.method), printable(req.path), res.status,
                        ms));
    });
}

}  // namespace qhd::routes
