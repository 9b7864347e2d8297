#include "server/internal/web/web.h"

#include "server/internal/device/device.h"
#include "server/internal/fault/fault.h"
#include "server/internal/http/http.h"
#include "server/internal/review/accounts.h"
#include "server/internal/web/diffview.h"
#include "server/internal/web/embedded.h"
#include "server/internal/web/pages.h"
#include "server/internal/web/render.h"
#include "server/internal/web/session.h"

namespace qhd::web {
namespace {

struct Route {
  const char* method;
  // The identifier, when there is one, is the first group; a second one
  // inside it (a note's), the second.
  const char* pattern;
  // A browser without a session gets one, so that its form carries a token.
  bool visitorSession;
  PageHandler handler;
};

// Every page and form. A POST is served only with the session's form token.
constexpr Route kPages[] = {
    {"GET", "/", false, Home},
    {"GET", "/device", true, DeviceForm},
    {"POST", "/device", false, Approve},
    {"POST", "/signout", false, SignOut},
    {"GET", "/explore", false, Explore},
    {"GET", "/stack/([^/]+)", false, StackPage},
    {"GET", "/change/([^/]+)", false, ChangePage},
    {"POST", "/change/([^/]+)/review", false, SendReview},
    {"POST", "/change/([^/]+)/state", false, Close},
    {"POST", "/change/([^/]+)/notes/([^/]+)/replies", false, ReplyForm},
    {"POST", "/change/([^/]+)/notes/([^/]+)", false, ResolveNoteForm},
    {"POST", "/stack/([^/]+)/reviewers", false, ReviewersForm},
    {"GET", "/search", false, Search},
    {"GET", "/settings", false, SettingsPage},
    {"GET", "/settings/audit", false, AuditPage},
    {"POST", "/settings/tokens/([^/]+)/revoke", false, RevokeTokenForm},
    {"POST", "/settings/sessions/([^/]+)/end", false, EndSessionForm},
    {"POST", "/settings/signout-all", false, SignOutEverywhere},
    {"POST", "/settings/users/([^/]+)/disable", false, DisableUser},
    {"POST", "/settings/users/([^/]+)/enable", false, EnableUser},
};

// Headers on every page: nothing runs but what the service serves, forms go
// only to it, the pages are never framed, and no address leaves for another
// site.
void secure(http::Response& res) {
  res.set_header("Content-Security-Policy",
                 "default-src 'self'; form-action 'self'; base-uri 'none'; "
                 "frame-ancestors 'none'");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "same-origin");
  res.set_header("X-Frame-Options", "DENY");
}

void write(http::Response& res, const Page& p) {
  secure(res);
  res.set_header("Cache-Control", "no-store");
  if (!p.cookie.empty()) res.set_header("Set-Cookie", p.cookie);
  if (p.retryAfter > 0) res.set_header("Retry-After", std::to_string(p.retryAfter));
  if (!p.location.empty()) {
    res.status = 303;
    res.set_header("Location", p.location);
    return;
  }
  res.status = p.status;
  res.set_content(p.html, "text/html; charset=utf-8");
}

FormFields queryOf(const http::Request& req) {
  FormFields out;
  for (const auto& [k, v] : req.params) out.emplace_back(k, v);
  return out;
}

constexpr char kCSS[] = "text/css; charset=utf-8";

std::string titleFor(int status) {
  return status == 404   ? "Not found"
         : status == 403 ? "Not allowed"
         : status == 429 ? "Too many requests"
         : status >= 500 ? "Something went wrong"
                         : "That did not work";
}

// The embedded file `name` as a cached answer.
void serveFile(http::Response& res, std::string_view name, const char* type, const char* caching) {
  secure(res);
  res.set_header("Cache-Control", caching);
  res.set_content(std::string(Embedded(name)), type);
}

bool isTLS(const review::Service& s) { return s.url.starts_with("https://"); }

// Gives a visitor without a session a new one and its cookie, each counted
// against the address's limit; the page to answer with when that fails.
std::optional<Page> startVisitor(review::Service& s, Visit& v, std::string& cookie) {
  if (auto refused = review::AdmitAnonymous(s, v.address)) return Refused(v, *refused);
  auto started = StartSession(s.store, s.clock(), "");
  if (!started) return Trouble(v, started.error());
  v.session = started->session;
  cookie = SessionCookie(started->secret, kVisitorSeconds, v.tls);
  return std::nullopt;
}

// Signs the browser in as the user a trusted proxy named, with a session of
// their own (for the forms' token) unless it has one already.
std::optional<Page> startProxied(review::Service& s, Visit& v, const std::string& handle,
                                 std::string& cookie) {
  if (auto ok = review::AdmitProxied(s, handle, v.address); !ok) return Trouble(v, ok.error());
  if (v.session && v.session->Handle == handle) return std::nullopt;
  auto started = StartSession(s.store, s.clock(), handle, device::Describe(v.userAgent, v.address),
                              v.session ? v.session->Digest : "");
  if (!started) return Trouble(v, started.error());
  v.session = started->session;
  cookie = SessionCookie(started->secret, kSignedInSeconds, v.tls);
  return std::nullopt;
}

void serve(review::Service& s, const Route& route, const http::Request& req,
           const std::string& body, http::Response& res) {
  Visit v;
  if (req.matches.size() > 1) v.id = req.matches[1].str();
  if (req.matches.size() > 2) v.sub = req.matches[2].str();
  v.query = queryOf(req);
  v.tls = isTLS(s);
  v.address = req.remote_addr;
  v.userAgent = req.get_header_value("User-Agent");
  // Only a known layout: the kept pages are keyed on it.
  if (CookieValue(req.get_header_value("Cookie"), kLayoutCookie) == "split") v.layout = "split";
  auto session = FindSession(s.store, s.clock(), req.get_header_value("Cookie"));
  if (!session) return write(res, Trouble(v, session.error()));
  v.session = std::move(*session);

  std::string cookie;
  if (const std::string proxied = http::ProxiedHandle(s, req); !proxied.empty()) {
    if (auto failed = startProxied(s, v, proxied, cookie)) return write(res, *failed);
  } else if (route.visitorSession && !v.session) {
    if (auto failed = startVisitor(s, v, cookie)) return write(res, *failed);
  }
  if (std::string_view(route.method) == "POST") {
    v.form = ParseForm(body);
    // A form from another site, another session or an old page changes nothing.
    if (!v.session || !ValidToken(*v.session, Field(v.form, "csrf")))
      return write(res, Trouble(v, fault::Make(fault::Kind::Forbidden,
                                               "This form is out of date or was not sent from "
                                               "this browser's page. Reload the page and try "
                                               "again.")));
  }
  Page p = route.handler(s, v);
  if (p.cookie.empty()) p.cookie = cookie;
  write(res, p);
}

}  // namespace

void Install(http::Server& server, review::Service& s) {
  for (const Route& r : kPages)
    http::Mount(server, r.method, r.pattern,
                [&s, &r](const http::Request& req, const std::string& body, http::Response& res) {
                  serve(s, r, req, body, res);
                });
  // The pages name the stylesheet by its content, so a browser keeps it as
  // long as it likes; the plain address still serves the current one.
  std::string stylePattern = StylesheetAddress();
  stylePattern.replace(stylePattern.rfind('.'), 1, "\\.");
  server.Get(stylePattern, [](const http::Request&, const std::string&, http::Response& res) {
    serveFile(res, "style.css", kCSS, "public, max-age=31536000, immutable");
  });
  server.Get("/style.css", [](const http::Request&, const std::string&, http::Response& res) {
    serveFile(res, "style.css", kCSS, "max-age=3600");
  });
  server.Get("/favicon.ico", [](const http::Request&, const std::string&, http::Response& res) {
    serveFile(res, "favicon.ico", "image/x-icon", "public, max-age=86400");
  });
  // Last: what no page above serves, outside the API, is a page that says so.
  static constexpr Route kMissing{"GET", "", false, NotFound};
  server.Get(R"(/(?!api/).*)", [&s](const http::Request& req, const std::string&,
                                    http::Response& res) { serve(s, kMissing, req, "", res); });
}

void RefusalPage(http::Response& res, int status, const std::string& message) {
  write(res, Show(Visit{}, status, titleFor(status), "message.html", {{"message", Text(message)}}));
}

Page Show(const Visit& v, int status, const std::string& title, const std::string& name,
          mstch::map context) {
  context.emplace("title", Text(title));
  if (v.session) context.emplace("csrf", Text(v.session->CSRF));
  if (!SignedIn(v).empty()) context.emplace("me", Text(SignedIn(v)));
  return Page{status, Render(name, std::move(context)), "", ""};
}

Page Trouble(const Visit& v, const qh::Err& e) {
  const int status = fault::StatusOf(e);
  return Show(v, status, titleFor(status), "message.html", {{"message", Text(e.message)}});
}

Page Refused(const Visit& v, const review::Refusal& refusal) {
  Page p = Trouble(v, refusal.error);
  p.retryAfter = refusal.retryAfter;
  return p;
}

}  // namespace qhd::web
