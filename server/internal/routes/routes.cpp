/*
 * Connects each method and path of the API to its handler and does the work the calls share.
 * Install mounts the rows of kRoutes; for each request, serve fills an Input, settles who is
 * calling when the route needs it, runs the handler and hands its Reply to write. Failed, Refused
 * and BadBody turn errors into the common answer form, for serve and for the handlers alike.
 */
#include "server/internal/routes/routes.h"

#include <string>
#include <string_view>

#include "common/text/text.h"
#include "server/internal/fault/fault.h"
#include "server/internal/http/http.h"
#include "server/internal/review/accounts.h"
#include "server/internal/routes/handlers.h"

namespace qhd::routes {
namespace {

struct Route {
  const char* method;
  // The identifier, when there is one, is the first group; a second one
  // inside it (a note's), the second.
  const char* pattern;
  // When true, serve calls the handler only after a proxied handle was admitted or a token
  // accepted; when false, the caller stays empty.
  bool signedIn;
  Handler handler;
};

// Every call of the API.
constexpr Route kRoutes[] = {
    {"POST", "/api/v1/auth/device/start", false, DeviceStart},
    {"POST", "/api/v1/auth/device/token", false, DeviceToken},
    {"POST", "/api/v1/auth/device/approve", false, DeviceApprove},
    {"GET", "/api/v1/me", true, WhoAmI},
    {"GET", "/api/v1/auth/tokens", true, ListTokens},
    {"DELETE", "/api/v1/auth/tokens/([^/]+)", true, RevokeToken},
    {"GET", "/api/v1/stacks", true, ListStacks},
    {"POST", "/api/v1/stacks", true, CreateStack},
    {"GET", "/api/v1/stacks/([^/]+)/changes", true, StackChanges},
    {"GET", "/api/v1/stacks/([^/]+)/reviewers", true, GetStackReviewers},
    {"POST", "/api/v1/stacks/([^/]+)/reviewers", true, PostStackReviewers},
    {"POST", "/api/v1/changes", true, CreateChange},
    {"GET", "/api/v1/changes/([^/]+)", true, ViewChange},
    {"POST", "/api/v1/changes/([^/]+)/revisions", true, PushRevision},
    {"POST", "/api/v1/changes/([^/]+)/reviews", true, PostReview},
    {"GET", "/api/v1/changes/([^/]+)/landable", true, ChangeLandable},
    {"POST", "/api/v1/changes/([^/]+)/land", true, LandChange},
    {"POST", "/api/v1/changes/([^/]+)/notes/([^/]+)", true, ResolveNote},
    {"GET", "/api/v1/reviews/pending", true, PendingReviews},
};

void write(http::Response& res, const Reply& r) {
  res.status = r.status;
  // A wait of 0 sends no header, which is how replies not made by Refused go out.
  if (r.retryAfter > 0) res.set_header("Retry-After", std::to_string(r.retryAfter));
  res.set_content(r.body, "application/json");
}

// The token of an "Authorization: Bearer <token>" header; empty without one.
std::string bearer(const http::Request& req) {
  std::string h = req.get_header_value("Authorization");
  constexpr std::string_view scheme = "Bearer ";
  // The scheme matches in any letter case, and spaces around the token are dropped: "bearer  abc "
  // gives "abc".
  if (!qh::text::HasPrefixFold(h, scheme)) return "";
  return std::string(qh::text::TrimSpace(std::string_view(h).substr(scheme.size())));
}

void serve(review::Service& s, const Route& route, const http::Request& req, std::string body,
           http::Response& res) {
  Input in;
  // Group 0 is the whole match, so identifiers start at 1: /api/v1/changes/chg_1/notes/n2 gives
  // the id "chg_1" and the sub "n2".
  if (req.matches.size() > 1) in.id = req.matches[1].str();
  if (req.matches.size() > 2) in.sub = req.matches[2].str();
  in.body = std::move(body);
  // Left unset when the parameter is absent, so a handler can tell that from an empty value.
  if (req.has_param("scope")) in.scope = req.get_param_value("scope");
  in.origin = http::PublicURL(s, req.local_addr);
  in.key = req.get_header_value("Idempotency-Key");
  in.address = req.remote_addr;
  in.userAgent = req.get_header_value("User-Agent");
  // Filled in on sign-in routes too, because DeviceApprove reads it.
  in.proxied = http::ProxiedHandle(s, req);
  // A proxied handle comes before any token: the Authorization header is then not read, and
  // tokenID stays empty.
  if (route.signedIn && !in.proxied.empty()) {
    if (auto ok = review::AdmitProxied(s, in.proxied, in.address); !ok)
      return write(res, Failed(ok.error()));
    in.caller = in.proxied;
  } else if (route.signedIn) {
    auto who = s.signIn.Authenticate(bearer(req), in.address);
    if (!who) return write(res, Failed(who.error()));
    in.caller = std::move(who->Handle);
    in.tokenID = std::move(who->TokenID);
  }
  write(res, route.handler(s, in));
}

}  // namespace

Reply Failed(const qh::Err& e) {
  // The same status goes into the reply and into the error body, so the two agree.
  const int status = fault::StatusOf(e);
  return {status, http::ErrorBody(status, fault::WordOf(e), e.message)};
}

Reply Refused(const review::Refusal& refusal) {
  Reply r = Failed(refusal.error);
  r.retryAfter = refusal.retryAfter;
  return r;
}

qh::Err BadBody(const qh::Err& cause) {
  // Only the cause's message is kept; its kind is replaced by BadRequest.
  return fault::Makef(fault::Kind::BadRequest, "the request body is not what this call takes: {}",
                      cause.message);
}

void Install(http::Server& server, review::Service& s) {
  // The handler below keeps references to `s` and `r` and runs long after this loop. `r` must
  // therefore stay a reference into kRoutes, which lives as long as the program, and the Service
  // must outlive the server's use of these routes.
  for (const Route& r : kRoutes)
    http::Mount(server, r.method, r.pattern,
                [&s, &r](const http::Request& req, std::string body, http::Response& res) {
                  serve(s, r, req, std::move(body), res);
                });
}

}  // namespace qhd::routes
