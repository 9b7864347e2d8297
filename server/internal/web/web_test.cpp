/*
 * Tests the web pages from the outside, with the service running in the same process. Tests mostly
 * seed stacks, changes and revisions through the JSON API, then read pages and post forms with a
 * small cookie-keeping browser and search the HTML for exact fragments, so a change of a
 * template's markup can fail them. The API and the pages share one store: what one side writes
 * must show on the other. A form is accepted with the csrf value of its own session, so a page is
 * fetched before a form is posted. Time is a variable of the fixture that tests move forward.
 */
#include "server/internal/web/web.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include "common/codec/codec.h"
#include "common/testutil/gitrepo.h"
#include "common/testutil/testutil.h"
#include "common/text/text.h"
#include "common/wire/wire.h"
#include "server/internal/diff/diff.h"
#include "server/internal/web/diffview.h"
#include "server/internal/web/embedded.h"
#include "server/internal/web/forms.h"
#include "server/internal/web/pages.h"
#include "server/internal/web/render.h"
#include "server/internal/web/session.h"
#include "server/testutil/inprocess.h"

namespace qhd::web {
namespace {

using namespace std::chrono_literals;
namespace wire = qh::wire;
namespace codec = qh::codec;

// Status 0 means that no answer came at all: keep() returns these defaults when the request itself
// failed, so a test's status check fails instead of reading a result that is not there.
struct BrowserAnswer {
  int status = 0;
  std::string body, location, setCookie;
  httplib::Headers headers;
};

// The value of the first `name="<field>" value="..."` in a page.
std::string valueOf(const std::string& html, const std::string& field) {
  // The two attributes must stand in this order with one space between them, as the templates
  // write them. From `name="csrf" value="abc"` it takes `abc`. The value comes back as the page
  // holds it, entities still escaped, and a field that is absent gives an empty string, so tests
  // that need a token compare or check it.
  const std::string marker = "name=\"" + field + "\" value=\"";
  auto at = html.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return html.substr(at, html.find('"', at) - at);
}

// A browser: keeps the session cookie that the pages hand it.
class Browser {
 public:
  explicit Browser(std::string url) : url_(std::move(url)) {}

  // Redirects are not followed, which is httplib's default, so a test sees the 303 and its
  // Location and asks for the next page itself.
  BrowserAnswer get(const std::string& path) { return keep(client().Get(path, headers())); }
  BrowserAnswer post(const std::string& path, const FormFields& fields) {
    std::string body;
    // Names may repeat and the order is kept, which the review form needs for its rows of notes.
    // Names and values are both encoded, so a `&` or `=` inside a value cannot start another
    // field.
    for (const auto& [k, v] : fields) {
      if (!body.empty()) body += '&';
      body += qh::text::PercentEncode(k) + "=" + qh::text::PercentEncode(v);
    }
    return keep(client().Post(path, headers(), body, "application/x-www-form-urlencoded"));
  }
  const std::string& cookie() const { return cookie_; }

 private:
  httplib::Client client() const {
    // A new client for each request, so nothing but `cookie_` carries over from one to the next. A
    // page slower than the read timeout ends as an answer with status 0.
    httplib::Client c(url_);
    c.set_read_timeout(30s);
    return c;
  }
  httplib::Headers headers() const {
    // Until a page hands out a session cookie no Cookie header is sent, so a new Browser looks to
    // the service like a visitor without a session.
    if (cookie_.empty()) return {};
    return {{"Cookie", std::string(kCookieName) + "=" + cookie_}};
  }
  BrowserAnswer keep(const httplib::Result& r) {
    if (!r) return {};
    BrowserAnswer a{r->status, r->body, r->get_header_value("Location"),
                    r->get_header_value("Set-Cookie"), r->headers};
    const std::string prefix = std::string(kCookieName) + "=";
    // Just the session cookie is kept: another one, such as the layout's, shows in `setCookie` but
    // is not sent back. The value runs from the `=` to the first `;`. Max-Age is not acted on
    // here, so a test that finds a session expired has learned it from the service and not from
    // this client.
    if (a.setCookie.starts_with(prefix))
      cookie_ = a.setCookie.substr(prefix.size(), a.setCookie.find(';') - prefix.size());
    return a;
  }

  std::string url_;
  std::string cookie_;
};

// The API and the pages in this process.
class Pages : public testing::Test {
 protected:
  testutil::Answer call(const std::string& method, const std::string& path,
                        const std::string& body = "", const std::string& token = "") const {
    return qhd_.call(method, path, body, token);
  }
  // An API token for `handle`. Two calls for one handle give two separate tokens, which the test
  // of signing out everywhere counts on.
  std::string token(const std::string& handle) const { return qhd_.signIn(handle); }
  wire::DeviceStart startDevice() const {
    wire::DeviceStart started;
    // EXPECT and not ASSERT, here and in the other helpers that return a value: gtest's ASSERT
    // returns from the function without one, so it needs a void function.
    EXPECT_TRUE(codec::DecodeText(call("POST", "/api/v1/auth/device/start", "{}").body, started));
    return started;
  }
  // A browser signed in as `handle` through the device page.
  Browser browserOf(const std::string& handle) const {
    // The GET must come first: the device page is the route that starts a session for a visitor,
    // and the form's token belongs to that session. The POST then replaces the cookie with a
    // signed-in one, which `b` keeps. The code is approved but not polled for here, so the sign-in
    // leaves a browser session and no API token.
    Browser b(url_);
    const std::string code = startDevice().UserCode;
    const std::string csrf = valueOf(b.get("/device?code=" + code).body, "csrf");
    auto approved = b.post("/device", {{"csrf", csrf}, {"code", code}, {"handle", handle}});
    EXPECT_EQ(approved.status, 200) << approved.body;
    return b;
  }
  // alice's stack with one change titled `title` and two revisions of a.txt.
  std::pair<std::string, std::string> seed(const std::string& alice, const std::string& title,
                                           const std::string& path = "a.txt") const {
    auto stack =
        call("POST", "/api/v1/stacks",
             R"({"name":"Widgets","repo":"alice/demo","base":"main","description":""})", alice);
    // An identifier is a four-character prefix and twelve more characters, 16 in all, cut straight
    // out of the answer's text. The change's identifier below is taken the same way.
    const std::string stackID = stack.body.substr(stack.body.find("stk_"), 16);
    auto change = call("POST", "/api/v1/changes",
                       codec::Compact(codec::Sorted{
                           {"stack_id", stackID}, {"title", title}, {"summary", "Why: <b>"}}),
                       alice);
    const std::string changeID = change.body.substr(change.body.find("chg_"), 16);
    for (const std::string content : {"one\ntwo\n", "one\n2\nthree\n"}) {
      codec::Value files = codec::Value::array();
      files.push_back({{"path", path}, {"content", content}});
      auto pushed = call("POST", "/api/v1/changes/" + changeID + "/revisions",
                         codec::Compact(codec::Sorted{{"files", files}, {"message", "m"}}), alice);
      EXPECT_EQ(pushed.status, 200) << pushed.body;
    }
    return {stackID, changeID};
  }
  // A new revision of `change` holding `files`, pushed as `token`.
  void push(const std::string& token, const std::string& change,
            const std::vector<std::pair<std::string, std::string>>& files) const {
    // Files go out in the order given, and the file list test relies on that order. Each push adds
    // one revision to the change, so a test can work out the numbers it puts in `base` and `head`.
    codec::Value list = codec::Value::array();
    for (const auto& [path, content] : files)
      list.push_back({{"path", path}, {"content", content}});
    auto pushed = call("POST", "/api/v1/changes/" + change + "/revisions",
                       codec::Compact(codec::Sorted{{"files", list}, {"message", "m"}}), token);
    EXPECT_EQ(pushed.status, 200) << pushed.body;
  }
  // Reads the change back through the API, so that what a form did is checked apart from how a
  // page shows it.
  wire::ChangeDetail detail(const std::string& token, const std::string& change) const {
    wire::ChangeDetail d;
    EXPECT_TRUE(codec::DecodeText(call("GET", "/api/v1/changes/" + change, "", token).body, d));
    return d;
  }

  // Declared before the two members below because they are initialised from it, and members are
  // initialised in the order they are declared.
  testutil::InProcess qhd_;
  // A reference to the service's own clock and not a copy: adding to it moves time for codes,
  // sessions and the "ago" texts at once.
  clock::Time& now_ = qhd_.now;
  const std::string url_ = qhd_.url();
};

// mstch escapes a plain `{{name}}` for HTML, while `{{{name}}}` and `{{&name}}` write the value as
// it is. Ruling out both openings in every embedded file keeps user text escaped wherever a
// template puts it. The check for empty text catches a name that has no content behind it.
TEST(Templates, NoTemplateWritesAValueUnescaped) {
  for (std::string_view name : EmbeddedNames()) {
    SCOPED_TRACE(std::string(name));
    std::string_view text = Embedded(name);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find("{{{"), std::string_view::npos);
    EXPECT_EQ(text.find("{{&"), std::string_view::npos);
  }
}

TEST_F(Pages, EveryAnswerCarriesTheSecurityHeaders) {
  const std::string alice = token("alice");
  auto [stack, change] = seed(alice, "T");
  // Not signed in. The visit to /device below gives it a session without a user, so the pages
  // after it are read by a visitor with a session and must still say "Not signed in".
  Browser b(url_);
  struct Case {
    std::string path;
    int status;
  };
  // One row for each kind of answer: pages, embedded files, unknown identifiers, a path that no
  // route matches, and revisions that make no sense. The seeded change has two revisions, so
  // `base=x` is no number, `base=2&head=1` runs backwards and `head=3` is past the end; each is a
  // 400 and not a 404.
  const std::vector<Case> cases = {
      {"/", 200},
      {"/device", 200},
      {"/explore", 200},
      {"/stack/" + stack, 200},
      {"/change/" + change, 200},
      {"/search?q=state:open", 200},
      {"/style.css", 200},
      {StylesheetAddress(), 200},
      {"/favicon.ico", 200},
      {"/stack/stk_missing", 404},
      {"/change/chg_missing", 404},
      {"/no/such/page", 404},
      {"/change/" + change + "?base=x", 400},
      {"/change/" + change + "?base=2&head=1", 400},
      {"/change/" + change + "?head=3", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    BrowserAnswer a = b.get(c.path);
    EXPECT_EQ(a.status, c.status) << a.body;
    // A header that is absent reads as "(none)", so the comparison fails with a readable message
    // instead of dereferencing the end iterator.
    auto header = [&](const char* name) {
      auto it = a.headers.find(name);
      return it == a.headers.end() ? std::string("(none)") : it->second;
    };
    EXPECT_EQ(header("Content-Security-Policy"),
              "default-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'");
    EXPECT_EQ(header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header("Referrer-Policy"), "same-origin");
    EXPECT_EQ(header("X-Frame-Options"), "DENY");
    // The stylesheet and the icon carry the same security headers but are not HTML. The error
    // answers are pages too, so they go through the checks below like the rest.
    if (!c.path.ends_with(".css") && !c.path.ends_with(".ico")) {
      EXPECT_TRUE(header("Content-Type").starts_with("text/html")) << header("Content-Type");
      EXPECT_NE(a.body.find("id=\"signed-in\">Not signed in"), std::string::npos);
    }
  }
  // The API keeps answering in JSON, unknown calls included.
  auto api404 = call("GET", "/api/v1/nothing");
  // The pages' last route matches every path except those under /api/. Were that exception lost, a
  // client of the API would get an HTML page for a mistyped call.
  EXPECT_EQ(api404.status, 404);
  EXPECT_TRUE(api404.body.starts_with("{\"error\":\"not_found\"")) << api404.body;
}

TEST_F(Pages, TheDevicePageSignsInQhAndTheBrowser) {
  auto started = startDevice();
  Browser b(url_);
  BrowserAnswer form = b.get("/device?code=" + started.UserCode);
  ASSERT_EQ(form.status, 200);
  EXPECT_EQ(valueOf(form.body, "code"), started.UserCode);
  // The flag follows the scheme of the service's own address, plain http in this test. Browsers
  // refuse a Secure cookie that arrives over http, so setting it here would leave nobody able to
  // sign in.
  EXPECT_EQ(form.setCookie.find("Secure"), std::string::npos) << "no TLS here";
  EXPECT_NE(form.setCookie.find("; HttpOnly; SameSite=Lax"), std::string::npos) << form.setCookie;
  const std::string visitor = b.cookie();

  // Unknown, badly formed and expired codes say so on the page and sign nobody in.
  const std::string csrf = valueOf(form.body, "csrf");
  struct Case {
    std::string code, handle;
    int status;
    std::string says;
  };
  // All three rows use the one csrf value, because a refused approval must leave the visitor's
  // session as it was. The last row's code is a real waiting one with a bad handle, and it must
  // still be waiting when the sign-in below uses it.
  const std::vector<Case> cases = {
      {"BBBB-BBBB", "alice", 404, "no sign-in is waiting on the code BBBB-BBBB"},
      {"nonsense", "alice", 400, "a user code is 8 letters"},
      {started.UserCode, "-bad-", 400, "a handle is 1 to 39 letters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + " " + c.handle);
    BrowserAnswer a = b.post("/device", {{"csrf", csrf}, {"code", c.code}, {"handle", c.handle}});
    EXPECT_EQ(a.status, c.status);
    EXPECT_NE(a.body.find(c.says), std::string::npos) << a.body;
    // The refusal shows the form again with the code as it was typed, so that the reader can
    // correct it.
    EXPECT_EQ(valueOf(a.body, "code"), c.code);
    // Nobody was signed in, so the browser still holds the visitor's secret.
    EXPECT_EQ(b.cookie(), visitor);
  }

  // The code in lower case and without its hyphen is the same code.
  std::string typed = started.UserCode.substr(0, 4) + started.UserCode.substr(5);
  // The code is written as four letters, a hyphen and four letters, so the line above joins
  // characters 0 to 3 with those from 5 on. Adding 'a' - 'A' lowers a letter and would garble
  // anything else; it works because a user code has letters alone.
  for (char& ch : typed) ch = char(ch - 'A' + 'a');
  BrowserAnswer ok = b.post("/device", {{"csrf", csrf}, {"code", typed}, {"handle", "alice"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_NE(ok.body.find("Signed in as <strong>alice</strong>"), std::string::npos) << ok.body;
  EXPECT_NE(ok.setCookie.find("Max-Age=" + std::to_string(kSignedInSeconds) + "; HttpOnly"),
            std::string::npos)
      << ok.setCookie;
  // A secret that was known before the sign-in must not become a signed-in one, so the session
  // gets a new one at that moment.
  EXPECT_NE(b.cookie(), visitor) << "a new secret once signed in";
  // qh polls with the device code, which the browser is not shown, and the approval made with the
  // user code is what lets this poll answer with a token for alice.
  auto polled = call("POST", "/api/v1/auth/device/token",
                     codec::Compact(codec::Sorted{{"device_code", started.DeviceCode}}));
  EXPECT_EQ(polled.status, 200) << polled.body;
  EXPECT_NE(polled.body.find("\"handle\":\"alice\""), std::string::npos) << polled.body;

  // Approved once is approved; the old visitor secret signs nobody in.
  BrowserAnswer again =
      b.post("/device", {{"csrf", valueOf(ok.body, "csrf")}, {"code", typed}, {"handle", "alice"}});
  // The csrf value was read from the new page because the sign-in replaced the session and its
  // token with it. The form is therefore accepted, and the refusal is about the code, which is no
  // longer waiting.
  EXPECT_NE(again.body.find("no sign-in is waiting"), std::string::npos) << again.body;
  EXPECT_NE(b.get("/").body.find("Signed in as <strong>alice</strong>"), std::string::npos);

  // A code that outlived its ten minutes says so.
  auto late = startDevice();
  Browser c(url_);
  // Read before the clock moves. The visitor's session must outlast the 601 seconds, or the form
  // would be refused for its token and the expired code would not be looked at.
  const std::string lateCsrf = valueOf(c.get("/device").body, "csrf");
  // One second past the code's ten minutes.
  now_ += 601s;
  BrowserAnswer expired =
      c.post("/device", {{"csrf", lateCsrf}, {"code", late.UserCode}, {"handle", "bob"}});
  EXPECT_EQ(expired.status, 400);
  EXPECT_NE(expired.body.find("that code expired before it was approved"), std::string::npos)
      << expired.body;

  // A session ends with its lifetime.
  now_ += std::chrono::seconds(kSignedInSeconds);
  // This browser signed in before both jumps of the clock, so its session is kSignedInSeconds +
  // 601 seconds old: past its lifetime whether or not the last second still counts.
  EXPECT_NE(b.get("/").body.find("Not signed in"), std::string::npos);
}

TEST_F(Pages, AFormWithoutThisSessionsTokenIsRefusedAndChangesNothing) {
  const std::string alice = token("alice");
  auto [stack, change] = seed(alice, "T");
  Browser bob = browserOf("bob"), owner = browserOf("alice"), visitor(url_);
  const std::string bobCsrf = valueOf(bob.get("/change/" + change).body, "csrf");
  const std::string aliceCsrf = valueOf(owner.get("/change/" + change).body, "csrf");
  const std::string visitorCsrf = valueOf(visitor.get("/device").body, "csrf");
  ASSERT_FALSE(bobCsrf.empty());
  ASSERT_NE(bobCsrf, aliceCsrf);
  // The change and its stack's list as the API words them, compared as text. A review or a new
  // state that slipped through would alter the text, without the test having to name the field.
  auto snapshot = [&] {
    return call("GET", "/api/v1/changes/" + change, "", alice).body +
           call("GET", "/api/v1/stacks/" + stack + "/changes", "", alice).body;
  };
  const std::string before = snapshot();

  struct Case {
    std::string name;
    Browser* who;
    std::string path;
    FormFields form;
  };
  const FormFields review{{"verdict", "approve"}, {"body", "ok"}};
  // Takes the fields by value, so `review` itself stays without a token for the rows that need it
  // so.
  auto with = [](FormFields f, std::string csrf) {
    f.emplace_back("csrf", std::move(csrf));
    return f;
  };
  // Visits no page, so it has no session. Sending bob's token from here shows that the token
  // counts for nothing without the cookie it belongs to.
  Browser noCookie(url_);
  // A token is good for one session. Bob's cookie is tried with no token, an empty one, alice's
  // and a visitor's; then the merge, the sign-out and the device approval are each tried with a
  // token of somebody else, as they share the same check before their handlers run.
  const std::vector<Case> cases = {
      {"a review without a token", &bob, "/change/" + change + "/review", review},
      {"a review with an empty token", &bob, "/change/" + change + "/review", with(review, "")},
      {"a review with alice's token", &bob, "/change/" + change + "/review",
       with(review, aliceCsrf)},
      {"a review with a visitor's token", &bob, "/change/" + change + "/review",
       with(review, visitorCsrf)},
      {"a review without a session", &noCookie, "/change/" + change + "/review",
       with(review, bobCsrf)},
      {"merging with bob's token",
       &owner,
       "/change/" + change + "/state",
       {{"state", "merged"}, {"csrf", bobCsrf}}},
      {"merging without a token", &owner, "/change/" + change + "/state", {{"state", "merged"}}},
      {"signing out with alice's token", &bob, "/signout", {{"csrf", aliceCsrf}}},
      {"approving a code with bob's token",
       &visitor,
       "/device",
       {{"csrf", bobCsrf}, {"code", startDevice().UserCode}, {"handle", "mallory"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrowserAnswer a = c.who->post(c.path, c.form);
    EXPECT_EQ(a.status, 403) << a.body;
    // The wording tells this 403 from the one for a person who may not do something, so the
    // refusal is known to come from the token check.
    EXPECT_NE(a.body.find("This form is out of date"), std::string::npos) << a.body;
    // A refused form neither starts a session nor ends one; the refused sign-out in particular
    // must not clear bob's cookie.
    EXPECT_TRUE(a.setCookie.empty()) << a.setCookie;
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_NE(bob.get("/").body.find("Signed in as <strong>bob</strong>"), std::string::npos);

  // With its own token each form works.
  EXPECT_EQ(bob.post("/change/" + change + "/review", with(review, bobCsrf)).status, 303);
  // Bob's approval above comes first because the rules hold a merge back with a 409 until the
  // change has one.
  EXPECT_EQ(owner.post("/change/" + change + "/state", {{"state", "merged"}, {"csrf", aliceCsrf}})
                .location,
            "/change/" + change);
  BrowserAnswer out = bob.post("/signout", {{"csrf", bobCsrf}});
  EXPECT_EQ(out.status, 303);
  EXPECT_NE(out.setCookie.find("Max-Age=0"), std::string::npos) << out.setCookie;
  EXPECT_NE(bob.get("/").body.find("Not signed in"), std::string::npos);
}

// The change page is kept for repeated reads: each session still gets its
// own form token, however many share the kept page, and a write shows at once.
TEST_F(Pages, AKeptChangePageCarriesEachSessionsOwnTokenAndFollowsWrites) {
  const std::string alice = token("alice");
  auto [stack, change] = seed(alice, "T");
  // Two sessions of one user, so that user and change are the same for both and the form token is
  // the thing that must differ.
  Browser first = browserOf("bob"), second = browserOf("bob"), visitor(url_);
  const std::string page = fmt::format("/change/{}", change);
  const std::string firstCsrf = valueOf(first.get(page).body, "csrf");
  BrowserAnswer again = first.get(page);
  // A second read by the same session, which the kept page may answer, gives the token of the
  // first read again.
  EXPECT_EQ(valueOf(again.body, "csrf"), firstCsrf);
  BrowserAnswer kept = second.get(page);
  const std::string secondCsrf = valueOf(kept.body, "csrf");
  EXPECT_FALSE(secondCsrf.empty());
  EXPECT_NE(secondCsrf, firstCsrf);
  // Comparing the two values alone would miss a page that carries both tokens, so the other
  // session's token is searched for in the whole page.
  EXPECT_EQ(kept.body.find(firstCsrf), std::string::npos) << "another session's token leaked";
  // The visitor reads the same change after signed-in users did and must not get the page with
  // their form on it.
  EXPECT_EQ(visitor.get(page).body.find("id=\"review-form\""), std::string::npos);

  // The kept page's form works for its own session, and the review shows.
  BrowserAnswer sent = second.post(
      page + "/review", {{"csrf", secondCsrf}, {"verdict", "comment"}, {"body", "Seen it all"}});
  ASSERT_EQ(sent.status, 303) << sent.body;
  // Read by the other session, which had the kept page before the review: the write must replace
  // what is kept, and not just for the browser that made it.
  EXPECT_NE(first.get(page).body.find("Seen it all"), std::string::npos);
  // A push must replace the kept page as a review does. The word "four" stands nowhere in the
  // earlier revisions, so finding it proves that the new one is shown.
  push(alice, change, {{"a.txt", "one\n2\nthree\nfour\n"}});
  EXPECT_NE(first.get(page).body.find("four"), std::string::npos);
}

TEST_F(Pages, TheReviewFormAndTheStateButtonsFollowTheApisRules) {
  const std::string alice = token("alice"), bobToken = token("bob");
  auto [stack, change] = seed(alice, "T");
  Browser bob = browserOf("bob"), owner = browserOf("alice");
  BrowserAnswer page = bob.get("/change/" + change);
  const std::string csrf = valueOf(page.body, "csrf");
  EXPECT_NE(page.body.find("id=\"review-form\""), std::string::npos);
  EXPECT_EQ(page.body.find("id=\"merge\""), std::string::npos) << "only the author closes";
  BrowserAnswer own = owner.get("/change/" + change);
  EXPECT_EQ(own.body.find("id=\"review-form\""), std::string::npos) << "no review of one's own";
  EXPECT_NE(own.body.find("id=\"merge\""), std::string::npos);
  const std::string ownerCsrf = valueOf(own.body, "csrf");

  // A review with two notes (a third row left blank) is what the API then gives.
  BrowserAnswer sent = bob.post("/change/" + change + "/review", {{"csrf", csrf},
                                                                  {"verdict", "request_changes"},
                                                                  {"body", "Needs work"},
                                                                  {"note_path", "a.txt"},
                                                                  {"note_side", "new"},
                                                                  {"note_line", " 2 "},
                                                                  {"note_body", "Why 2?"},
                                                                  {"note_path", "a.txt"},
                                                                  {"note_side", "old"},
                                                                  {"note_line", "2"},
                                                                  {"note_body", "was two"},
                                                                  {"note_path", "a.txt"},
                                                                  {"note_side", "new"},
                                                                  {"note_line", ""},
                                                                  {"note_body", "  "}});
  // Each row repeats the same four note fields, and they are matched by position. " 2 " is read as
  // 2 with its spaces dropped. The third row arrives with its path and side filled in, as an
  // unused row of the form does, and is skipped because line and text are blank; the count of two
  // notes below shows it.
  EXPECT_EQ(sent.status, 303) << sent.body;
  EXPECT_EQ(sent.location, "/change/" + change + "#reviews");
  auto d = detail(bobToken, change);
  ASSERT_EQ(d.Reviews.size(), 1u);
  EXPECT_EQ(d.Reviews[0].Reviewer, "bob");
  EXPECT_EQ(d.Reviews[0].Verdict, "request_changes");
  ASSERT_EQ(d.Reviews[0].Notes.size(), 2u);
  EXPECT_EQ(d.Reviews[0].Notes[0].Line, 2);
  EXPECT_EQ(d.Reviews[0].Notes[1].Side, "old");
  // Each note sits right after its line of the diff.
  BrowserAnswer shown = bob.get("/change/" + change);
  const auto line2 = shown.body.find("<span class=\"marker\">+</span>2</td>");
  const auto note = shown.body.find("<strong>bob</strong>: Why 2?");
  ASSERT_NE(line2, std::string::npos) << shown.body;
  ASSERT_NE(note, std::string::npos) << shown.body;
  EXPECT_LT(line2, note);
  // The first row of any kind after the line and the first note row after it are at the same
  // position, so no other row stands between them. A plain "comes later" check would also accept a
  // note at the end of the table.
  EXPECT_EQ(shown.body.find("<tr", line2), shown.body.find("<tr class=\"note\"", line2));

  // Refusals come from the same rules as the API's.
  struct Case {
    std::string name;
    Browser* who;
    std::string path;
    FormFields form;
    int status;
  };
  // 400 is for input that makes no sense, 403 for a person who may not do it, 409 for a step that
  // the change's present state rules out. The long reason has 65537 bytes, one over 64 KiB, and a
  // reason of two spaces counts as none.
  const std::vector<Case> cases = {
      {"an unknown verdict", &bob, "/review", {{"csrf", csrf}, {"verdict", "lgtm"}}, 400},
      {"a note without a line",
       &bob,
       "/review",
       {{"csrf", csrf},
        {"verdict", "comment"},
        {"note_path", "a.txt"},
        {"note_side", "new"},
        {"note_line", "x"},
        {"note_body", "n"}},
       400},
      {"a review of one's own change",
       &owner,
       "/review",
       {{"csrf", ownerCsrf}, {"verdict", "approve"}},
       403},
      {"closing another's change", &bob, "/state", {{"csrf", csrf}, {"state", "merged"}}, 403},
      {"an unknown state", &owner, "/state", {{"csrf", ownerCsrf}, {"state", "closed"}}, 400},
      {"restoring an open change", &owner, "/state", {{"csrf", ownerCsrf}, {"state", "open"}}, 409},
      {"abandoning with a reason over 64 KiB",
       &owner,
       "/state",
       {{"csrf", ownerCsrf}, {"state", "abandoned"}, {"reason", std::string(65537, 'r')}},
       400},
      {"abandoning without a reason",
       &owner,
       "/state",
       {{"csrf", ownerCsrf}, {"state", "abandoned"}, {"reason", "  "}},
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.who->post("/change/" + change + c.path, c.form).status, c.status);
  }
  // Still the one review from above: none of the refused forms stored anything.
  EXPECT_EQ(detail(bobToken, change).Reviews.size(), 1u);

  // Once abandoned, the change takes no review, from the page or the API.
  EXPECT_EQ(owner
                .post("/change/" + change + "/state",
                      {{"csrf", ownerCsrf}, {"state", "abandoned"}, {"reason", "Superseded."}})
                .status,
            303);
  EXPECT_EQ(detail(bobToken, change).Change.State, "abandoned");
  const std::string abandoned = owner.get("/change/" + change).body;
  EXPECT_NE(abandoned.find("id=\"restore\""), std::string::npos);
  EXPECT_NE(abandoned.find("Abandoned because: Superseded."), std::string::npos) << abandoned;
  // The restore button is the author's, as the merge button is. The 403 that bob gets further down
  // shows that the rule is kept by the form's handler too and not just by leaving out the button.
  EXPECT_EQ(bob.get("/change/" + change).body.find("id=\"restore\""), std::string::npos);
  EXPECT_EQ(
      bob.post("/change/" + change + "/review", {{"csrf", csrf}, {"verdict", "approve"}}).status,
      409);
  // The same review sent through the API gets the same 409 as the form did, so a client cannot go
  // round what the page refuses.
  EXPECT_EQ(
      call("POST", "/api/v1/changes/" + change + "/reviews", R"({"verdict":"approve"})", bobToken)
          .status,
      409);
  // An abandoned change cannot be merged directly; it has to be restored to open first.
  EXPECT_EQ(
      owner.post("/change/" + change + "/state", {{"csrf", ownerCsrf}, {"state", "merged"}}).status,
      409);
  EXPECT_EQ(bob.get("/change/" + change).body.find("id=\"review-form\""), std::string::npos);

  // A restore undoes it: the change is open and takes reviews again.
  EXPECT_EQ(bob.post("/change/" + change + "/state", {{"csrf", csrf}, {"state", "open"}}).status,
            403);
  EXPECT_EQ(
      owner.post("/change/" + change + "/state", {{"csrf", ownerCsrf}, {"state", "open"}}).status,
      303);
  EXPECT_EQ(detail(bobToken, change).Change.State, "open");
  const std::string restored = bob.get("/change/" + change).body;
  EXPECT_NE(restored.find("id=\"review-form\""), std::string::npos);
  // The reason belongs to the abandoned state and leaves the page with it.
  EXPECT_EQ(restored.find("Abandoned because"), std::string::npos);
}

TEST_F(Pages, AReviewIsOfTheRevisionItsFormShowedAndSaysSoOnceTheChangeMovesOn) {
  const std::string alice = token("alice");
  auto [stack, change] = seed(alice, "T");  // a.txt: "one\ntwo\n", then "one\n2\nthree\n"
  Browser bob = browserOf("bob");
  const std::string path = "/change/" + change;
  BrowserAnswer old = bob.get(path + "?head=1");
  // The form carries the shown revision in a field of its own. Without it, a review written while
  // reading revision 1 would be filed under whatever is newest when it is sent.
  EXPECT_EQ(valueOf(old.body, "revision"), "1");
  EXPECT_NE(old.body.find("This review is of revision 1"), std::string::npos) << old.body;
  EXPECT_EQ(valueOf(bob.get(path).body, "revision"), "2");
  const std::string csrf = valueOf(old.body, "csrf");
  // Builds a review with a single note on a.txt's new side; the three arguments are the parts in
  // which the cases below differ.
  auto form = [&](std::string revision, std::string line, std::string note) {
    return FormFields{{"csrf", csrf},         {"verdict", "comment"}, {"revision", revision},
                      {"note_path", "a.txt"}, {"note_side", "new"},   {"note_line", line},
                      {"note_body", note}};
  };

  // Notes are checked against the revision the form names, not the newest.
  struct Refusal {
    std::string name;
    FormFields form;
    std::string says;
  };
  const std::vector<Refusal> refusals = {
      {"line 3 of revision 1", form("1", "3", "n"),
       "revision 1 has no line 3 on the new side of &quot;a.txt&quot; for a note"},
      {"a revision the change lacks", form("3", "1", "n"), "has no revision 3"},
      {"a revision that is no number", form("x", "1", "n"), "has no revision 0"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    BrowserAnswer a = bob.post(path + "/review", c.form);
    EXPECT_EQ(a.status, 400);
    EXPECT_NE(a.body.find(c.says), std::string::npos) << a.body;
  }
  EXPECT_TRUE(detail(alice, change).Reviews.empty());

  // Bob read revision 1 and noted its line 2 while revision 2 was pushed.
  ASSERT_EQ(bob.post(path + "/review", form("1", "2", "Why two?")).status, 303);
  ASSERT_EQ(bob.post(path + "/review", form("2", "3", "And three?")).status, 303);
  BrowserAnswer now = bob.get(path);
  const std::string stale =
      "<small class=\"stale\">on revision 1; the change is now at revision 2</small>";
  // The search starts again behind the first mark and must find nothing, so exactly one of the two
  // reviews is marked.
  const auto mark = now.body.find(stale);
  ASSERT_NE(mark, std::string::npos) << now.body;
  EXPECT_EQ(now.body.find("class=\"stale\"", mark + stale.size()), std::string::npos)
      << "the review of the head is not marked";

  // Each note sits right after its line, in the revision it was written on;
  // a later revision's note is not in an earlier one's view. (Revision 1's
  // note, its line since changed, is listed above the file in revision 2's.)
  struct Shown {
    std::string query, line, note, absent;
  };
  // The second row's `absent` is the start of a whole note row and not just the note's text: the
  // old note may still be listed above the file in the newest view, but it must not stand beside a
  // line.
  const std::vector<Shown> shown = {
      {"?head=1", "+</span>two</td>", "<strong>bob</strong>: Why two?", "And three?</div>"},
      {"", "+</span>three</td>", "<strong>bob</strong>: And three?",
       "<tr class=\"note\"><td colspan=\"3\"><div class=\"thread\"><div class=\"note "
       "comment\"><strong>bob</strong>: Why two?"},
  };
  for (const auto& c : shown) {
    SCOPED_TRACE(c.query);
    const std::string html = bob.get(path + c.query).body;
    const auto line = html.find(c.line);
    ASSERT_NE(line, std::string::npos) << html;
    // The note must be in the very next row after its line, and the text is then looked for inside
    // that row alone, up to its closing tag.
    const auto row = html.find("<tr", line);
    ASSERT_EQ(row, html.find("<tr class=\"note\"", line)) << html;
    EXPECT_NE(html.substr(row, html.find("</tr>", row) - row).find(c.note), std::string::npos);
    EXPECT_EQ(html.find(c.absent), std::string::npos);
  }
}

TEST_F(Pages, FilesThatAreNotTextAndBidiControlsShowForWhatTheyAre) {
  const std::string alice = token("alice");
  auto [stack, change] = seed(alice, "T");
  const std::string fffd = "\xef\xbf\xbd";  // what an invalid byte became on the way in
  // Ten bytes: three for the replacement character, three letters, and four control characters.
  // The second push below appends two more replacement characters, six bytes, which makes the 16
  // that the page is to report.
  const std::string logo = fffd + "PNG\r\n\x1a\n";
  // U+202E, U+2066 and U+2069 in UTF-8. They are invisible and change the order in which the text
  // around them is displayed, so code can read differently from what a compiler sees.
  const std::string trojan = "if (admin\xe2\x80\xae) { \xe2\x81\xa6x\xe2\x81\xa9\n";
  // Revision 3, followed by revision 4 in which logo.png alone differs, so that comparing the two
  // gives an old and a new size to show. The file with the NUL is built with its length, as a C
  // string would end at the NUL.
  push(alice, change,
       {{"a.txt", "one\n"},
        {"logo.png", logo},
        {"nul.bin", std::string("a\0b", 3)},
        {"trojan.c", trojan}});
  push(alice, change,
       {{"a.txt", "one\n"},
        {"logo.png", logo + fffd + fffd},
        {"nul.bin", std::string("a\0b", 3)},
        {"trojan.c", trojan}});
  Browser bob = browserOf("bob");
  const std::string page = bob.get("/change/" + change).body;

  // Neither replacement characters nor a NUL reach the page; the sizes do.
  EXPECT_EQ(page.find(fffd), std::string::npos);
  EXPECT_EQ(page.find('\0'), std::string::npos);
  EXPECT_NE(page.find("logo.png</h3>\n    <p class=\"meta unshown\">binary or not UTF-8: not shown "
                      "(16 bytes)</p>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("nul.bin</h3>\n    <p class=\"meta unshown\">binary or not UTF-8: not shown "
                      "(3 bytes)</p>"),
            std::string::npos);
  EXPECT_NE(bob.get("/change/" + change + "?base=3&head=4")
                .body.find("binary or not UTF-8: not shown (10 bytes \xe2\x86\x92 16 bytes)"),
            std::string::npos);
  // No note can be put on a file the page does not show.
  EXPECT_EQ(page.find("<option>logo.png</option>"), std::string::npos);
  // Shows that the note form does list the files whose text is shown, so the missing logo.png
  // above is no accident of an empty list.
  EXPECT_NE(page.find("<option>trojan.c</option>"), std::string::npos);
  // The API still gives every line; what a client makes of them is its own affair.
  const auto files = detail(alice, change).Files;
  auto sent =
      std::find_if(files.begin(), files.end(), [](const auto& f) { return f.Path == "logo.png"; });
  ASSERT_NE(sent, files.end());
  // The line feeds cut the content into three: the text up to the first one, the short piece up to
  // the second, and the two appended characters, which have no line feed after them.
  EXPECT_EQ(sent->Lines.size(), 3u);

  // Each bidirectional control is marked by its code point, under a warning
  // that only its file gets.
  EXPECT_EQ(page.find("\xe2\x80\xae"), std::string::npos);
  EXPECT_EQ(page.find("\xe2\x81\xa6"), std::string::npos);
  auto mark = [](std::string code) {
    // What the page puts in place of a control: a visible code point in a marked span, with the
    // raw character gone.
    return "<span class=\"bidi\" title=\"bidirectional control " + code + "\">" + code + "</span>";
  };
  const auto line = page.find("+</span>if (admin" + mark("U+202E") + ") { " + mark("U+2066") + "x" +
                              mark("U+2069") + "</td>");
  ASSERT_NE(line, std::string::npos) << page;
  const std::string warns = "<p class=\"warning bidi-warning\">";
  const auto warning = page.find(warns);
  // The warning stands between its own file's heading and the line it is about, and the search
  // after it finds no second one, so the files without such characters get none.
  EXPECT_GT(warning, page.find("<h3 class=\"path\">trojan.c "));
  EXPECT_LT(warning, line);
  EXPECT_EQ(page.find("bidi-warning", warning + warns.size()), std::string::npos);
}

// However large the files, the change page shows a bounded amount of diff,
// says what it left out, and links each left-out file to a page of its own,
// which is bounded too.
TEST_F(Pages, LargeDiffsShowCollapsedWithALinkToTheFileAlone) {
  const std::string alice = token("alice");
  auto [stack, change] = seed(alice, "T");
  // "é" straddles the point where a shown line is cut.
  const std::string longLine = fmt::format("<{}\xc3\xa9{}", std::string(kDiffLineBytes - 2, 'x'),
                                           std::string(kDiffFileBytes, 'y'));
  std::string manyLines, tooMany;
  // Both loops run one step past their limit: many.txt has kDiffAloneLines + 1 lines, and
  // nodiff.txt one more than diff::kMaxDiffLines. The first can still be compared and is cut when
  // shown; the second is too large to compare at all.
  for (std::size_t i = 0; i <= kDiffAloneLines; ++i) manyLines += fmt::format("l{}\n", i);
  for (std::int64_t i = 0; i <= diff::kMaxDiffLines; ++i) tooMany += "\n";
  push(alice, change,
       {{"a.txt", "one\n"},
        {"long.js", longLine},
        {"many.txt", manyLines},
        {"nodiff.txt", tooMany}});
  Browser bob = browserOf("bob");
  const std::string href = "/change/" + change;
  const std::string page = bob.get(href).body;

  // long.js alone holds more than kDiffFileBytes on one line and many.txt thousands of short ones,
  // yet the page stays under 64 KiB.
  EXPECT_LT(page.size(), std::size_t(64) << 10);
  EXPECT_NE(page.find("id=\"diff-cut\">Some files&#39; diffs are too large"), std::string::npos);
  for (const std::string path : {"long.js", "many.txt"}) {
    SCOPED_TRACE(path);
    // A file shown collapsed keeps its heading with the counts of added and removed lines, so the
    // reader can judge it before following the link.
    EXPECT_NE(page.find(path + " <small><span class=\"added\">+"), std::string::npos);
    EXPECT_NE(
        page.find("This file&#39;s diff is too large to show here. <a href=\"&#x2F;change&#x2F;" +
                  change + "?head=3&amp;file=" + path + "\""),
        std::string::npos)
        << page;
  }
  // nodiff.txt is made of nothing but line feeds, so its count of lines and its size in bytes are
  // the same number. The counts are still given although its lines are not compared.
  EXPECT_NE(page.find("nodiff.txt <small><span class=\"added\">+50001</span> "
                      "<span class=\"removed\">-0</span></small></h3>\n    <p class=\"meta "
                      "unshown\">too large to diff: not shown (50001 bytes)</p>"),
            std::string::npos)
      << page;
  // A small file beside the large ones is still shown in full.
  EXPECT_NE(page.find("<td class=\"code\"><span class=\"marker\">+</span>one</td>"),
            std::string::npos);

  // Alone, the long line shows cut before a character that would not fit,
  // and says how much it left out.
  const std::string alone = bob.get(href + "?head=3&file=long.js").body;
  // The bound is the one cut line plus 64 KiB for the rest of the page, however long the file is.
  EXPECT_LT(alone.size(), kDiffLineBytes + (std::size_t(64) << 10));
  EXPECT_NE(alone.find("id=\"alone\">Only long.js is shown."), std::string::npos);
  EXPECT_EQ(alone.find("a.txt</h3>"), std::string::npos);
  // What is kept is `<` and kDiffLineBytes - 2 times x, so kDiffLineBytes - 1 bytes. The next
  // character takes two bytes and would end one past the limit, so it is left out whole. The rest
  // is therefore the line's size - kDiffLineBytes + 1. The limit counts bytes of the file: the
  // escaped `&lt;` counts as one.
  const std::string kept = fmt::format("&lt;{}", std::string(kDiffLineBytes - 2, 'x'));
  EXPECT_NE(alone.find(fmt::format("</span>{}<span class=\"cut\">\u2026 {} more bytes</span>", kept,
                                   longLine.size() - kDiffLineBytes + 1)),
            std::string::npos);
  // The many lines alone: the first kDiffAloneLines, and a word on the rest.
  const std::string many = bob.get(href + "?file=many.txt").body;
  // Lines are numbered from l0, so the last one shown is l(kDiffAloneLines - 1), and the line
  // numbered kDiffAloneLines must be missing. The closing tag in the search keeps a shorter number
  // from matching the start of a longer one.
  const std::string last = fmt::format("l{}</td>", kDiffAloneLines - 1);
  EXPECT_NE(many.find(last), std::string::npos);
  EXPECT_EQ(many.find(fmt::format("l{}</td>", kDiffAloneLines)), std::string::npos);
  EXPECT_NE(many.find(fmt::format("Only the first {} of this file&#39;s {} diff lines are shown.",
                                  kDiffAloneLines, kDiffAloneLines + 1)),
            std::string::npos);
  EXPECT_EQ(bob.get(href + "?file=none.txt").status, 404);
}

// Files each small enough share the page's budget: once it is spent, the
// rest show collapsed.
TEST_F(Pages, TheChangePageHasOneBudgetForAllItsFiles) {
  const std::string alice = token("alice");
  auto [stack, change] = seed(alice, "T");
  // Each file is one line under the limit for a single file, so none is collapsed for its own
  // size, and `fit` is how many of them the page's budget holds. Were the limits 10 and 35 lines,
  // a file would have 9, three would fit, and the fourth would bring the page to 36. The loop
  // below makes fit + 1 files, so exactly the last is collapsed.
  const std::size_t perFile = kDiffFileLines - 1, fit = kDiffPageLines / perFile;
  std::string text;
  for (std::size_t i = 0; i < perFile; ++i) text += "y\n";
  std::vector<std::pair<std::string, std::string>> files;
  for (std::size_t i = 0; i <= fit; ++i) files.emplace_back(fmt::format("f{:02}.txt", i), text);
  push(alice, change, files);
  const std::string page = browserOf("bob").get("/change/" + change).body;
  std::size_t collapsed = 0;
  // Counts the collapsed files by their message; the step of one in the loop's head moves the
  // search off the match just found.
  for (std::size_t at = 0; (at = page.find("too large to show here", at)) != std::string::npos;
       ++at)
    ++collapsed;
  EXPECT_EQ(collapsed, 1u);
  EXPECT_NE(page.find(fmt::format("file=f{:02}.txt", fit)), std::string::npos);
}

TEST_F(Pages, TextFromUsersIsEscapedWhereverItLands) {
  const std::string alice = token("alice");
  // Two values that would break out if written as they are: a title that is a tag with a script
  // handler, and a path that first closes an attribute and its tag. With the `<b>` that seed()
  // puts in the summary they give the three fragments searched for below.
  const std::string title = "<img src=x onerror=alert(1)>";
  const std::string path = "dir/\"><script>x</script>.txt";
  auto [stack, change] = seed(alice, title, path);
  Browser bob = browserOf("bob");
  const std::vector<std::string> pages = {"/change/" + change, "/stack/" + stack,
                                          "/search?q=onerror", "/explore", "/"};
  for (const auto& p : pages) {
    SCOPED_TRACE(p);
    BrowserAnswer a = bob.get(p);
    EXPECT_EQ(a.status, 200);
    // The whole page is searched, so the templates of these pages cannot use these tags themselves
    // without failing the test.
    EXPECT_EQ(a.body.find("<img"), std::string::npos) << a.body;
    EXPECT_EQ(a.body.find("<script"), std::string::npos) << a.body;
    EXPECT_EQ(a.body.find("<b>"), std::string::npos) << a.body;
  }
  BrowserAnswer page = bob.get("/change/" + change);
  // The title must be there in its escaped form: text that was merely dropped would pass the
  // checks above.
  EXPECT_NE(page.body.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  // In a link's address the path is escaped for the URL, then for the attribute.
  EXPECT_NE(page.body.find("path=dir%2F%22%3E%3Cscript%3Ex%3C%2Fscript%3E.txt&amp;side=new"),
            std::string::npos)
      << page.body;
  // What the search box shows back is escaped too.
  BrowserAnswer search = bob.get("/search?q=" + qh::text::PercentEncode("\"><script>"));
  // The query closes an attribute and opens a tag, as it is written back into the search box's
  // value.
  EXPECT_NE(search.body.find("value=\"&quot;&gt;&lt;script&gt;\""), std::string::npos)
      << search.body;
}

// Explore shows a page of the newest stacks and links to the older ones; the
// search takes a few short words and keeps its query in the older link.
TEST_F(Pages, ListsComeInPagesAndASearchTakesAFewShortWords) {
  const std::string alice = token("alice");
  // One more than the 100 that a page shows, so the second page holds exactly one. The doubled
  // braces are fmt's way of writing a single one in the JSON.
  for (int i = 1; i <= 101; ++i)
    ASSERT_EQ(
        call("POST", "/api/v1/stacks",
             fmt::format(R"({{"name":"Stack {}.","repo":"alice/demo","base":"main"}})", i), alice)
            .status,
        200);
  Browser b(url_);
  // The numbers of the stacks on a page, in page order. `at` moves past the marker's seven
  // characters to the digits, and stoi stops at the period that ends each name.
  auto shown = [](const std::string& html) {
    std::vector<int> out;
    for (std::size_t at = 0; (at = html.find(">Stack ", at)) != std::string::npos;)
      out.push_back(std::stoi(html.substr(at += 7)));
    return out;
  };
  // The address of the page's "older" link, unescaped; empty when it has none.
  auto older = [](const std::string& html) {
    const std::string marker = "<a id=\"older\" href=\"";
    auto at = html.find(marker);
    if (at == std::string::npos) return std::string();
    at += marker.size();
    std::string href = html.substr(at, html.find('"', at) - at);
    // The address is written in an attribute, where slashes and ampersands are escaped; both have
    // to be turned back before the address can be requested, or the query would not be read as
    // one.
    for (auto [escaped, plain] : {std::pair{"&#x2F;", "/"}, {"&amp;", "&"}})
      for (std::size_t at; (at = href.find(escaped)) != std::string::npos;)
        href.replace(at, std::string_view(escaped).size(), plain);
    return href;
  };
  BrowserAnswer first = b.get("/explore");
  ASSERT_EQ(first.status, 200);
  auto newest = shown(first.body);
  // Newest first: stacks 101 down to 2 fill the page and leave stack 1 for the next, which is the
  // last and so has no link to an older one.
  ASSERT_EQ(newest.size(), 100u);
  EXPECT_EQ(newest.front(), 101);
  EXPECT_EQ(newest.back(), 2);
  const std::string next = older(first.body);
  ASSERT_TRUE(next.starts_with("/explore?before=")) << next;
  BrowserAnswer second = b.get(next);
  EXPECT_EQ(shown(second.body), std::vector<int>{1});
  EXPECT_EQ(older(second.body), "");
  EXPECT_EQ(b.get("/explore?before=x").status, 400);

  // Too many words, or one too long, is refused with the limits named.
  for (const std::string& q : std::vector<std::string>{"a b c d e f g h i", std::string(65, 'w')}) {
    SCOPED_TRACE(q);
    // Each query is just one over a limit: nine words of one letter, and one word of 65 bytes. The
    // answer names both limits whichever was passed.
    BrowserAnswer refused = b.get("/search?q=" + qh::text::PercentEncode(q));
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(refused.body.find("A search takes at most 8 words of at most 64 bytes each."),
              std::string::npos)
        << refused.body;
  }
  // Eight words is exactly the limit and is accepted. Nothing matches, which is an ordinary page
  // with a count of 0 and no older link.
  BrowserAnswer eight = b.get("/search?q=" + qh::text::PercentEncode("a b c d e f g h"));
  EXPECT_EQ(eight.status, 200);
  EXPECT_NE(eight.body.find("<p id=\"count\">0 changes</p>"), std::string::npos) << eight.body;
  EXPECT_EQ(older(eight.body), "");
}

// The search counts its matches up to a thousand and says "more than" past it.
TEST_F(Pages, TheSearchCountsAThousandAtMost) {
  const std::string alice = token("alice");
  auto stack = call("POST", "/api/v1/stacks",
                    R"({"name":"Many","repo":"alice/demo","base":"main","description":""})", alice);
  const std::string stackID = stack.body.substr(stack.body.find("stk_"), 16);
  for (int i = 1; i <= 1001; ++i) {
    // A thousand titles hold the word "Change" and the last one does not. The search for open
    // changes thus meets 1001 and must say "more than 1000", while the word alone meets exactly
    // 1000 and must not.
    const std::string title = i == 1001 ? "The last one" : fmt::format("Change {}", i);
    auto made = call(
        "POST", "/api/v1/changes",
        codec::Compact(codec::Sorted{{"stack_id", stackID}, {"title", title}, {"summary", ""}}),
        alice);
    ASSERT_EQ(made.status, 200) << made.body;
  }
  Browser b(url_);
  // The last query needs both words in one title, which "Change 1000" alone has. The words are
  // typed in lower case, so matching does not depend on case. The count and the number shown are
  // separate limits: 1000 counted, 500 listed.
  for (auto [q, count] : {std::pair{"state:open", "more than 1000 changes, the newest 500 shown"},
                          {"change", "1000 changes, the newest 500 shown"},
                          {"change 1000", "1 change"}}) {
    SCOPED_TRACE(q);
    BrowserAnswer a = b.get("/search?q=" + qh::text::PercentEncode(q));
    ASSERT_EQ(a.status, 200);
    // On a failure just the start of the page is printed, as a page of 500 results would bury the
    // message.
    EXPECT_NE(a.body.find(fmt::format("<p id=\"count\">{}</p>", count)), std::string::npos)
        << a.body.substr(0, 2000);
  }
}

TEST_F(Pages, TheChangePageComparesTheRevisionsAsked) {
  const std::string alice = token("alice");
  auto [stack, change] = seed(alice, "T");
  Browser b(url_);
  struct Case {
    std::string query, scope;
    std::vector<std::string> shows, hides;
  };
  // No repository is set up here, so nothing is known of the file before the change and the whole
  // change has added lines alone; that is why "-" must be missing from those rows. Revision 2
  // against 1 shows the real edit: "two" out, "2" and "three" in. A base of 0 means the state
  // before the change and gives the same view as no base.
  const std::vector<Case> cases = {
      {"",
       "The whole change at revision 2",
       {"+</span>2</td>", "+</span>three</td>"},
       {"-</span>"}},
      {"?head=1", "The whole change at revision 1", {"+</span>two</td>"}, {"+</span>2</td>"}},
      {"?base=1&head=2",
       "Revision 2 against revision 1",
       {"-</span>two</td>", "+</span>2</td>", "+</span>three</td>"},
       {}},
      {"?base=0&head=2", "The whole change at revision 2", {"+</span>three</td>"}, {"-</span>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    BrowserAnswer a = b.get("/change/" + change + c.query);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.body.find(c.scope), std::string::npos) << a.body;
    for (const auto& s : c.shows) EXPECT_NE(a.body.find(s), std::string::npos) << s;
    for (const auto& s : c.hides) EXPECT_EQ(a.body.find(s), std::string::npos) << s;
  }
  BrowserAnswer stackPage = b.get("/stack/" + stack);
  EXPECT_NE(stackPage.body.find("class=\"count\">2</td>"), std::string::npos) << stackPage.body;
}

TEST_F(Pages, TheChangePageSaysFirstWhereItStandsAndOpensOnWhatIsNewToTheReader) {
  const std::string alice = token("alice"), bobToken = token("bob");
  auto [stack, change] = seed(alice, "First");  // two revisions of a.txt
  // A second change in the stack, so that the first has a place to state: 1 of 2, with a link to
  // the next and none to a previous one.
  auto second =
      call("POST", "/api/v1/changes",
           codec::Compact(codec::Sorted{{"stack_id", stack}, {"title", "Second"}}), alice);
  const std::string secondID = second.body.substr(second.body.find("chg_"), 16);
  Browser owner = browserOf("alice"), bob = browserOf("bob");
  const std::string path = "/change/" + change;
  auto has = [](const BrowserAnswer& a, const std::string& s) {
    return a.body.find(s) != std::string::npos;
  };

  // Before any review: where it sits, and that it waits on a review.
  BrowserAnswer first = owner.get(path);
  EXPECT_TRUE(has(first, ">Widgets</a> · <span id=\"place\">change 1 of 2</span>")) << first.body;
  EXPECT_TRUE(has(first, "href=\"&#x2F;change&#x2F;" + secondID + "\" rel=\"next\""));
  EXPECT_FALSE(has(first, "rel=\"prev\""));
  EXPECT_TRUE(has(first, "<p class=\"waits\" id=\"waits-on\">waits on a review</p>"));
  EXPECT_TRUE(has(first, "No reviews yet."));

  // bob asks for changes on revision 1 with a note; the author's move, and
  // his verdict is outdated by revision 2.
  const std::string csrf = valueOf(bob.get(path + "?head=1").body, "csrf");
  // Sent with revision 1 although the change is already at 2, so the verdict is outdated from the
  // start and bob has something new to look at.
  ASSERT_EQ(bob.post(path + "/review", {{"csrf", csrf},
                                        {"verdict", "request_changes"},
                                        {"revision", "1"},
                                        {"note_path", "a.txt"},
                                        {"note_side", "new"},
                                        {"note_line", "2"},
                                        {"note_body", "Why two?"}})
                .status,
            303);
  // Moves the service's clock, so that the review's time is worded as three hours ago.
  now_ += std::chrono::hours(3);
  BrowserAnswer after = owner.get(path);
  EXPECT_TRUE(has(after, "waits on alice: 1 open note")) << after.body;
  // The verdict is marked because it was given on revision 1, which is lower than the newest, 2.
  EXPECT_TRUE(has(after,
                  "<strong>bob</strong> <span class=\"verdict request\">requested "
                  "changes</span> on revision 1 <span class=\"stale\">outdated</span>"));
  EXPECT_TRUE(has(after, ">3 hours ago</time>"));
  EXPECT_TRUE(has(after, "title=\""));

  // bob opens it on what is new since his review, and can see it whole.
  BrowserAnswer since = bob.get(path);
  // No revisions are asked for in the address, so the page picks them: from the one bob reviewed
  // last to the newest. Asking for base 0 below overrides that choice, and the author, who has no
  // review of her own, gets the whole change by default.
  EXPECT_TRUE(has(since, "Since your review of revision 1: revision 2 against revision 1"))
      << since.body;
  EXPECT_TRUE(has(since, "id=\"whole\""));
  BrowserAnswer whole = bob.get(path + "?base=0&head=2");
  EXPECT_TRUE(has(whole, "The whole change at revision 2"));
  // The author, who reviews nothing, sees the whole change.
  EXPECT_TRUE(has(owner.get(path), "The whole change at revision 2"));

  // "Add a note row" keeps what was typed and offers one more row.
  BrowserAnswer more = bob.post(path + "/review", {{"csrf", csrf},
                                                   {"verdict", "approve"},
                                                   {"revision", "2"},
                                                   {"body", "Nearly."},
                                                   {"note_path", "a.txt"},
                                                   {"note_side", "new"},
                                                   {"note_line", "3"},
                                                   {"note_body", "Three?"},
                                                   {"more", "1"}});
  // The `more` field turns the submission into a request to draw the form again, so the answer is
  // a page with status 200 and not the 303 of a stored review.
  ASSERT_EQ(more.status, 200) << more.body;
  EXPECT_TRUE(has(more, "value=\"approve\" checked"));
  EXPECT_TRUE(has(more, ">Nearly.</textarea>"));
  EXPECT_TRUE(has(more, "value=\"Three?\""));
  std::size_t rows = 0;
  // The row that was filled in and one blank row after it make two.
  for (std::size_t at = more.body.find("class=\"note-row\""); at != std::string::npos;
       at = more.body.find("class=\"note-row\"", at + 1))
    ++rows;
  EXPECT_EQ(rows, 2u);
  EXPECT_EQ(detail(bobToken, change).Reviews.size(), 1u);  // nothing was submitted
}

// The numbered lines "l1".."l<n>", with line `edited` (when not 0) as `as`.
std::string numbered(int n, int edited = 0, const std::string& as = "") {
  // numbered(3, 2, "x") gives l1, x and l3, each with a line feed. The count starts at 1, so an
  // `edited` of 0 meets no line.
  std::string out;
  for (int i = 1; i <= n; ++i) out += (i == edited ? as : fmt::format("l{}", i)) + "\n";
  return out;
}

// How often `what` occurs in `html`.
std::size_t count(const std::string& html, const std::string& what) {
  // Moves on one character after each match, so occurrences that overlap would be counted
  // separately.
  std::size_t n = 0;
  for (auto at = html.find(what); at != std::string::npos; at = html.find(what, at + 1)) ++n;
  return n;
}

// An 800-line file edited in the middle shows one hunk with three lines of
// context each side and its header; the rest is folded in place, in either
// layout, which the browser remembers.
TEST_F(Pages, HunksShowThreeLinesOfContextAndFoldTheRest) {
  const std::string alice = token("alice");
  auto [stack, change] = seed(alice, "T");
  push(alice, change, {{"big.c", numbered(800)}});
  push(alice, change, {{"big.c", numbered(800, 400, "edited")}});
  Browser bob = browserOf("bob");
  const std::string path = "/change/" + change + "?base=3&head=4";

  const std::string unified = bob.get(path).body;
  EXPECT_EQ(count(unified, "<caption class=\"hunk\">"), 1u) << unified;
  EXPECT_NE(unified.find("<caption class=\"hunk\">@@ -397,7 +397,7 @@</caption>"),
            std::string::npos);
  EXPECT_NE(unified.find("<summary>396 unchanged lines (lines 1\u2013396)</summary>"),
            std::string::npos);
  EXPECT_NE(unified.find("<summary>397 unchanged lines (lines 404\u2013800)</summary>"),
            std::string::npos);
  // Folded lines are in their fold; the context and the change in the hunk.
  struct Line {
    std::string text;
    bool folded;
  };
  const std::vector<Line> lines = {{"l1", true},      {"l396", true}, {"l397", false},
                                   {"l403", false},   {"l404", true}, {"l800", true},
                                   {"edited", false}, {"l400", false}};
  for (const auto& l : lines) {
    SCOPED_TRACE(l.text);
    const auto at = unified.find("</span>" + l.text + "</td>");
    ASSERT_NE(at, std::string::npos);
    // A line is inside a fold when the nearest opening `<details` before it comes after the
    // nearest closing tag, or when nothing has been closed yet.
    const auto opened = unified.rfind("<details", at), closed = unified.rfind("</details>", at);
    EXPECT_EQ(opened != std::string::npos && (closed == std::string::npos || closed < opened),
              l.folded);
  }
  EXPECT_NE(unified.find("-</span>l400</td>"), std::string::npos);
  // Every diff table has its header cells, and each line number its label.
  EXPECT_EQ(count(unified, "<table class=\"diff\">"), 3u);
  EXPECT_EQ(count(unified, "<th scope=\"col\">Old line</th>"), 3u);
  EXPECT_NE(unified.find("aria-label=\"note on big.c line 400 (new)\" tabindex=\"-1\">400</a>"),
            std::string::npos);

  // Side by side: the removed line beside the line that replaced it. The
  // switch is remembered in a cookie, and kept pages follow it.
  BrowserAnswer asked = bob.get(path + "&layout=split");
  EXPECT_NE(asked.setCookie.find("qhd_layout=split;"), std::string::npos) << asked.setCookie;
  for (const std::string& html : {asked.body}) {
    EXPECT_EQ(count(html, "<table class=\"diff split\">"), 3u);
    const auto removed =
        html.find("<td class=\"code del\"><span class=\"marker\">-</span>l400</td>");
    ASSERT_NE(removed, std::string::npos) << html;
    // Cuts out the rest of the table row that holds the removed line. The new text must be in that
    // same row, which is what puts the two side by side.
    const std::string row = html.substr(removed, html.find("</tr>", removed) - removed);
    EXPECT_NE(row.find("<td class=\"code add\"><span class=\"marker\">+</span>edited</td>"),
              std::string::npos)
        << row;
    EXPECT_NE(html.find("<a href=\"&#x2F;change&#x2F;" + change +
                        "?base=3&amp;head=4&amp;layout=unified\" id=\"layout-switch\">Unified "
                        "view</a>"),
              std::string::npos);
  }
  // Browser keeps the session cookie alone, so the layout cookie is sent by hand, together with
  // bob's session.
  httplib::Client raw(url_);
  const std::string cookies = std::string(kCookieName) + "=" + bob.cookie();
  // The same address is read with the cookie saying split, saying unified and absent. The page may
  // be kept between reads, so the three must not get each other's layout.
  for (const auto& [cookie, split] :
       {std::pair{"; qhd_layout=split", true}, {"; qhd_layout=unified", false}, {"", false}}) {
    SCOPED_TRACE(cookie);
    auto remembered = raw.Get(path, {{"Cookie", cookies + cookie}});
    ASSERT_TRUE(remembered);
    EXPECT_EQ(remembered->body.find("<table class=\"diff split\">") != std::string::npos, split);
    // Reading with a remembered layout does not set the cookie again; the request that named the
    // layout in its address did.
    EXPECT_EQ(remembered->get_header_value("Set-Cookie").find("qhd_layout"), std::string::npos);
  }
}

// "Hide whitespace changes" diffs without them, and keeps the rest of the view.
TEST_F(Pages, WhitespaceChangesHideOnRequest) {
  const std::string alice = token("alice");
  auto [stack, change] = seed(alice, "T");
  push(alice, change, {{"w.c", "if (a) {\nx();\n}\n"}});
  // Two edits: x() is indented by four spaces, and y() is new. Hiding whitespace must take the
  // first away and leave the second.
  push(alice, change, {{"w.c", "if (a) {\n    x();\n}\ny();\n"}});
  Browser bob = browserOf("bob");
  const std::string path = "/change/" + change + "?base=3&head=4";
  const std::string shown = bob.get(path).body, hidden = bob.get(path + "&ws=ignore").body;
  EXPECT_NE(shown.find("-</span>x();</td>"), std::string::npos) << shown;
  EXPECT_NE(shown.find("id=\"ws-switch\">Hide whitespace changes</a>"), std::string::npos);
  EXPECT_EQ(hidden.find("-</span>x();</td>"), std::string::npos) << hidden;
  // The line now counts as unchanged and is drawn as context, in the form that the newer revision
  // gives it.
  EXPECT_NE(hidden.find("<span class=\"marker\"> </span>    x();</td>"), std::string::npos);
  EXPECT_NE(hidden.find("+</span>y();</td>"), std::string::npos);
  // The counts beside the name follow the hidden view too: one line added, none removed. That
  // added line is number 4, the one that the note link at the end names.
  EXPECT_NE(hidden.find("w.c <small><span class=\"added\">+1</span> <span class=\"removed\">-0"),
            std::string::npos);
  // The switch back leaves the whitespace choice out of its address and keeps the two revisions.
  EXPECT_NE(hidden.find("?base=3&amp;head=4\" id=\"ws-switch\">Show whitespace changes</a>"),
            std::string::npos);
  // A note picked on a line keeps the whitespace choice.
  EXPECT_NE(hidden.find("?base=3&amp;head=4&amp;ws=ignore&amp;path=w.c&amp;side=new&amp;line=4"),
            std::string::npos);
}

// A note of an earlier revision follows its line while the line stays the
// same; one whose line changed is listed above its file, linked to the view
// it was written on. An old-side note of an earlier revision is listed so too.
TEST_F(Pages, NotesFollowTheirLinesToLaterRevisions) {
  const std::string alice = token("alice");
  const std::string bobToken = token("bob");
  auto [stack, change] = seed(alice, "T");
  // Revision 4 changes line 1, so that a view of it shows the old side too.
  push(alice, change, {{"big.c", numbered(20)}});
  push(alice, change, {{"big.c", numbered(20, 1, "first")}});
  auto note = [](std::int64_t line, const std::string& side, const std::string& body) {
    return codec::Value{{"path", "big.c"}, {"line", line}, {"side", side}, {"body", body}};
  };
  codec::Value notes = codec::Value::array();
  for (const auto& n :
       {note(5, "new", "five stays"), note(10, "new", "ten goes"), note(12, "old", "an old side")})
    notes.push_back(n);
  auto reviewed =
      call("POST", "/api/v1/changes/" + change + "/reviews",
           codec::Compact(codec::Sorted{{"verdict", "comment"}, {"notes", notes}}), bobToken);
  ASSERT_EQ(reviewed.status, 200) << reviewed.body;
  // Two lines added above line 5, line 10 edited.
  std::string next = "first\nnew1\nnew2\n" + numbered(20, 10, "ten!").substr(3);
  push(alice, change, {{"big.c", next}});
  Browser bob = browserOf("bob");
  // Bob's last review was of revision 4, so his page opens on revision 5 against it.
  const std::string html = bob.get("/change/" + change).body;

  const auto line7 = html.find("</span>l5</td>");
  ASSERT_NE(line7, std::string::npos) << html;
  const auto row = html.find("<tr", line7);
  // The note is in the row right after its line, at the line's new place.
  ASSERT_EQ(row, html.find("<tr class=\"note\"", line7)) << html;
  const std::string beside = html.substr(row, html.find("</tr>", row) - row);
  EXPECT_NE(beside.find("<strong>bob</strong>: five stays</div>"), std::string::npos) << beside;
  EXPECT_NE(beside.find("?head=4\" class=\"on-revision\">on revision 4</a>"), std::string::npos);
  // The row of the followed line carries the new number, 7, and not the 5 the note was written on.
  EXPECT_NE(html.find(">7</a></td>", html.rfind("<tr", line7)), std::string::npos);

  const auto earlier = html.find("<div class=\"earlier\">");
  ASSERT_NE(earlier, std::string::npos) << html;
  // The list of notes that lost their line stands above the first hunk, before the code it can no
  // longer point into.
  EXPECT_LT(earlier, html.find("<caption class=\"hunk\">"));
  const std::string listed = html.substr(earlier, html.find("</ul>", earlier) - earlier);
  for (const std::string text :
       {"big.c line 10 (new)</span>", "ten goes</div>", "big.c line 12 (old)</span>",
        "an old side</div>", "on revision 4</a>"})
    EXPECT_NE(listed.find(text), std::string::npos) << text << "\n" << listed;
  // A note that could follow its line must not be listed a second time among those that could not.
  EXPECT_EQ(listed.find("five stays"), std::string::npos);
  // The file list counts the open notes.
  EXPECT_NE(html.find("<span class=\"open-notes\">3 open notes</span>"), std::string::npos);
}

// A change of more than kFilesPerPage files shows their diffs a page at a
// time; its file list names every file and links each to its page.
TEST_F(Pages, ManyFilesShowTheirDiffsInPages) {
  const std::string alice = token("alice");
  auto [stack, change] = seed(alice, "T");
  std::vector<std::pair<std::string, std::string>> files;
  // One file more than a page holds, so the second page shows exactly one. The names are padded
  // with zeros so that none is the beginning of another.
  for (std::size_t i = 1; i <= kFilesPerPage + 1; ++i)
    files.emplace_back(fmt::format("f{:03}.txt", i), fmt::format("file {}\n", i));
  push(alice, change, files);
  Browser bob = browserOf("bob");
  const std::string href = "/change/" + change;
  const std::string first = bob.get(href).body, second = bob.get(href + "?page=2").body;
  const std::string last = fmt::format("f{:03}.txt", kFilesPerPage + 1);
  struct Case {
    const std::string* html;
    std::string shows, hides;
  };
  // An empty `hides` means that the row has nothing to rule out. A file on the shown page is
  // linked by its anchor alone; one on another page by its address with page and anchor. Anchors
  // number the files through the whole list and do not start again on each page, so the last is
  // kFilesPerPage + 1 in both rows.
  const std::vector<Case> cases = {
      {&first, "<h3 class=\"path\">f001.txt", "<h3 class=\"path\">" + last},
      {&first,
       fmt::format("<a href=\"&#x2F;change&#x2F;{}?head=3&amp;page=2#file-{}\">{}</a>", change,
                   kFilesPerPage + 1, last),
       ""},
      {&first, "<a href=\"#file-1\">f001.txt</a>", ""},
      {&second, "<h3 class=\"path\">" + last, "<h3 class=\"path\">f001.txt"},
      {&second, fmt::format("<a href=\"#file-{}\">{}</a>", kFilesPerPage + 1, last), ""},
      {&second, "<span aria-current=\"page\">2</span>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shows);
    EXPECT_NE(c.html->find(c.shows), std::string::npos);
    if (!c.hides.empty()) {
      EXPECT_EQ(c.html->find(c.hides), std::string::npos);
    }
  }
  // Counts links and not headings: the list on the first page names every file, also the one whose
  // diff is on page 2.
  EXPECT_EQ(count(first, ".txt</a>"), kFilesPerPage + 1);
  EXPECT_EQ(bob.get(href + "?page=x").status, 400);
}

// The page of a change of 200 files renders quickly: no work per file that
// costs more than its diff.
TEST_F(Pages, TheFileListSaysWhatHappenedToEachFile) {
  const std::string alice = token("alice");
  // Without repositories nothing says what a file held before the change.
  auto [stack, change] = seed(alice, "T");
  EXPECT_NE(browserOf("bob").get("/change/" + change).body.find("base unknown"), std::string::npos);

  // The base branch of alice/demo holds what the next change edits, deletes and moves.
  qh::testutil::GitRepo source;
  // What the base branch holds: a file to be edited, one to be deleted and one to be moved. The
  // contents matter, since the later push is compared with them.
  source.commit("base\n", {{"kept.c", "k\n"}, {"gone.c", "g\n"}, {"old/name.c", "moved\nwhole\n"}});
  qh::testutil::TempDir dir;
  // The stack's repository is alice/demo, and the service is to find it as a bare clone under that
  // name in its directory.
  source.git({"clone", "-q", "--bare", source.path(), dir / "alice/demo.git"});
  // Set here and not at the start, because the check above needs the service to have no
  // repositories at all.
  qhd_.repos = repos::Repos(dir.path());
  auto next = call("POST", "/api/v1/changes",
                   codec::Compact(codec::Sorted{{"stack_id", stack}, {"title", "Files"}}), alice);
  const std::string files = next.body.substr(next.body.find("chg_"), 16);
  // Empty content here deletes a file. The new path holds exactly what the old one held, and the
  // old one is emptied in the same push; that pair is what shows as a rename.
  push(alice, files,
       {{"kept.c", "k\nmore\n"},
        {"gone.c", ""},
        {"new.c", "n\n"},
        {"new/name.c", "moved\nwhole\n"},
        {"old/name.c", ""}});
  const std::string page = browserOf("bob").get("/change/" + files).body;
  // Each file of the list: its mark and its word, in the order of the list.
  std::vector<std::string> marks;
  for (std::size_t at = page.find("<span class=\"mark "); at != std::string::npos;
       at = page.find("<span class=\"mark ", at + 1)) {
    // 17 is the length of the span's opening tag, so `word` is where the word for screen readers
    // starts; it ends at the colon. The path is the text of the next link, from behind its `">` to
    // the next tag. A row thus becomes "modified kept.c".
    const auto word = page.find("<span class=\"vh\">", at) + 17;
    const auto path = page.find("\">", page.find("<a href=", word)) + 2;
    marks.push_back(page.substr(word, page.find(':', word) - word) + " " +
                    page.substr(path, page.find('<', path) - path));
  }
  // Five files were pushed but four are listed, in the order of the push: the emptied old path is
  // told as part of the rename and gets no row of its own.
  EXPECT_EQ(marks, (std::vector<std::string>{"modified kept.c", "deleted gone.c", "added new.c",
                                             "renamed new&#x2F;name.c"}))
      << page;
  EXPECT_NE(page.find("<small>from old&#x2F;name.c</small>"), std::string::npos);
  EXPECT_NE(page.find("Renamed from old&#x2F;name.c; its content is unchanged."),
            std::string::npos);
  EXPECT_NE(page.find("<small class=\"deleted\">deleted</small>"), std::string::npos);
  EXPECT_EQ(page.find("base unknown"), std::string::npos);
  // The API still answers every file, the moved one's old path too, as lines.
  std::vector<std::string> paths;
  for (const auto& f : detail(alice, files).Files) paths.push_back(f.Path);
  // Sorted first, as the order in which the API gives the files is not what is being checked.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths,
            (std::vector<std::string>{"gone.c", "kept.c", "new.c", "new/name.c", "old/name.c"}));
}

TEST_F(Pages, AnyoneSignedInRepliesToANoteInItsThread) {
  const std::string alice = token("alice"), bobToken = token("bob");
  auto [stack, change] = seed(alice, "T");  // a.txt at revision 2: "one\n2\nthree\n"
  ASSERT_EQ(
      call(
          "POST", "/api/v1/changes/" + change + "/reviews",
          R"({"verdict":"comment","notes":[{"path":"a.txt","line":2,"side":"new","body":"Why 2?"}]})",
          bobToken)
          .status,
      200);
  // The note's identifier comes from the API, because the address that a reply is posted to needs
  // it.
  const std::string note = detail(alice, change).Reviews.at(0).Notes.at(0).ID;
  auto other = seed(alice, "Other");
  Browser carol = browserOf("carol"), owner = browserOf("alice");
  const std::string path = "/change/" + change, replies = path + "/notes/" + note + "/replies";
  const std::string csrf = valueOf(carol.get(path).body, "csrf");

  EXPECT_EQ(carol.post(replies, {{"csrf", csrf}, {"body", "Two is right."}}).status, 303);
  // The thread beside the note's line holds the reply, and a form for the next.
  const std::string page = owner.get(path).body;
  const auto at = page.find("<strong>carol</strong>");
  ASSERT_NE(at, std::string::npos) << page;
  EXPECT_LT(page.find("Why 2?"), at);
  EXPECT_NE(page.find(": Two is right.</div>", at), std::string::npos);
  EXPECT_NE(page.find("<label for=\"reply-" + note + "\">Your reply</label>"), std::string::npos);

  Browser visitor(url_);
  // This visitor has a session and so a valid token. The reply then passes the token check and is
  // refused for want of a user, a 401, and not with the 403 of a bad token.
  const std::string visitorCsrf = valueOf(visitor.get("/device").body, "csrf");
  struct Case {
    std::string name;
    Browser* who;
    std::string address;
    FormFields form;
    int status;
  };
  // The last row uses a real note and a real change that do not belong together: a note has to be
  // looked up within the change of the address, so the answer is a 404.
  const std::vector<Case> cases = {
      {"an empty reply", &carol, replies, {{"csrf", csrf}, {"body", " \n"}}, 400},
      {"without the form's token", &carol, replies, {{"body", "x"}}, 403},
      {"before signing in", &visitor, replies, {{"csrf", visitorCsrf}, {"body", "x"}}, 401},
      {"a note of another change",
       &carol,
       "/change/" + other.second + "/notes/" + note + "/replies",
       {{"csrf", csrf}, {"body", "x"}},
       404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.who->post(c.address, c.form).status, c.status);
  }
  // A closed change takes no more.
  const std::string ownerCsrf = valueOf(owner.get(path).body, "csrf");
  // Abandoning closes the change; it needs a reason to be accepted, whatever the text.
  ASSERT_EQ(
      owner.post(path + "/state", {{"csrf", ownerCsrf}, {"state", "abandoned"}, {"reason", "r"}})
          .status,
      303);
  EXPECT_EQ(carol.post(replies, {{"csrf", csrf}, {"body", "Late."}}).status, 409);
  const std::string closed = owner.get(path).body;
  EXPECT_EQ(closed.find("Late."), std::string::npos);
  // The form goes as well, so that a reader is not offered what the 409 above would refuse.
  EXPECT_EQ(closed.find("reply-form"), std::string::npos);
}

TEST_F(Pages, AChangeOfTwoHundredFilesRendersQuickly) {
  const std::string alice = token("alice");
  auto [stack, change] = seed(alice, "T");
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 200; ++i)
    files.emplace_back(fmt::format("src/f{:03}.c", i), numbered(60, 30, "changed"));
  push(alice, change, files);
  Browser bob = browserOf("bob");
  // The clock starts after the push and the sign-in, so the page alone is timed. It is the first
  // read of this change's page, so the time is that of building it and not of handing out a kept
  // one.
  const auto start = std::chrono::steady_clock::now();
  BrowserAnswer a = bob.get("/change/" + change);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(a.status, 200);
  // Half of the 200 files: the diffs come a page at a time, so the limit below holds for one page
  // of diffs and the full list of files.
  EXPECT_EQ(count(a.body, "<h3 class=\"path\">"), 100u);
  std::cout << "the 200-file change page took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms for "
            << a.body.size() << " bytes\n";
  // Sanitizers make every allocation several times dearer; scripts/test runs
  // this test again in the optimised build, where the page has one second.
#ifdef __SANITIZE_ADDRESS__
  EXPECT_LT(took, 15s);
#else
  // Wall-clock time, so a very busy machine can fail it without any change to the code.
  EXPECT_LT(took, 1s);
#endif
}

}  // namespace
}  // namespace qhd::web

namespace qhd::web {
namespace {

// An address as a page writes it in an attribute, its slashes escaped, as a
// browser would follow it. (Built anew: GCC 12 misreads an in-place replace.)
std::string unescapeSlashes(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    // The entity has six characters. Near the end of the text substr gives a shorter piece, which
    // cannot be equal, so the last characters are copied as they are. Other entities are left
    // alone.
    if (s.substr(i, 6) == "&#x2F;") {
      out += '/';
      i += 6;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// The settings forms' addresses on a page, unescaped, in page order:
// those under /settings/`what`/.
std::vector<std::string> settingsActions(const std::string& html, const std::string& what) {
  std::vector<std::string> out;
  const std::string marker = "action=\"&#x2F;settings&#x2F;" + what + "&#x2F;";
  for (std::size_t at = html.find(marker); at != std::string::npos;
       at = html.find(marker, at + 1)) {
    // The marker begins with the attribute's name, so the address starts right after the opening
    // quote and keeps its own leading slash. It runs to the closing quote and includes the
    // identifier and the action, such as /settings/users/bob/disable.
    const std::size_t from = at + std::string_view("action=\"").size();
    std::string href = html.substr(from, html.find('"', from) - from);
    href = unescapeSlashes(href);
    out.push_back(href);
  }
  return out;
}

// Adds what the settings tests need to the pages' fixture: making a user an administrator, and
// asking the service who a browser is signed in as.
class Settings : public Pages {
 protected:
  void makeAdmin(const std::string& handle) {
    // Written straight to the store, and after the user has signed in. An error inside the
    // transaction is passed out as its status, so that the outer ASSERT reports it.
    ASSERT_TRUE(qhd_.service().store.Transact([&](store::Tx& tx) -> qh::Status {
      auto found = tx.SetAdmin(handle, true);
      if (!found) return qh::Unexpected(found.error());
      EXPECT_TRUE(*found);
      return {};
    }));
  }
  bool signedIn(Browser& b, const std::string& handle) {
    // Loads the home page again on each call, so it reflects a session that was ended from another
    // browser.
    return b.get("/").body.find("Signed in as <strong>" + handle + "</strong>") !=
           std::string::npos;
  }
};

TEST_F(Settings, AVisitorIsSentToSignIn) {
  Browser visitor(url_);
  for (const char* path : {"/settings", "/settings/audit"}) {
    SCOPED_TRACE(path);
    BrowserAnswer a = visitor.get(path);
    EXPECT_EQ(a.status, 303);
    EXPECT_EQ(a.location, "/device");
  }
  const std::string csrf = valueOf(visitor.get("/device").body, "csrf");
  // The token is the visitor's own and valid, so what refuses the form is that nobody is signed
  // in. A page sends the visitor to sign in, while a form gets a plain 401.
  BrowserAnswer a = visitor.post("/settings/signout-all", {{"csrf", csrf}});
  EXPECT_EQ(a.status, 401) << a.body;
}

// Each form works with the page's token only; revoking a token and ending a
// session take effect at once.
TEST_F(Settings, TokensAndSessionsAreRevokedAndEndedWithTheFormsToken) {
  const std::string qh = token("alice"), bobs = token("bob");
  Browser here = browserOf("alice"), there = browserOf("alice");
  BrowserAnswer page = here.get("/settings");
  ASSERT_EQ(page.status, 200);
  const std::string csrf = valueOf(page.body, "csrf");
  auto revoke = settingsActions(page.body, "tokens");
  ASSERT_EQ(revoke.size(), 1u) << page.body;  // alice's qh only: the browsers hold no token
  EXPECT_NE(page.body.find(">never</td>"), std::string::npos);
  auto end = settingsActions(page.body, "sessions");
  // Two browsers signed in as alice. The addresses carry the sessions' identifiers, so they stay
  // usable after the page they were read from is out of date.
  ASSERT_EQ(end.size(), 2u);
  // Newest first, so this browser's own session is the second.
  EXPECT_EQ(page.body.find("(this browser)"), page.body.rfind("(this browser)"));
  // The line above shows that the mark occurs once, and this one that a session's form comes
  // before it: end[0] is the other browser and end[1] this one.
  EXPECT_LT(page.body.find("sessions&#x2F;ses_"), page.body.find("(this browser)"));
  EXPECT_NE(page.body.find("<a href=\"/settings\" id=\"settings\">Settings</a>"),
            std::string::npos);

  // No token at all, then the token of alice's other session. The second is the same user's and is
  // still refused, as a token belongs to a session and not to a person.
  for (const FormFields& form :
       {FormFields{}, FormFields{{"csrf", valueOf(there.get("/settings").body, "csrf")}}}) {
    EXPECT_EQ(here.post(revoke[0], form).status, 403);
    EXPECT_EQ(here.post(end[1], form).status, 403);
  }
  // The refused forms changed nothing: the token still works.
  EXPECT_EQ(call("GET", "/api/v1/me", "", qh).status, 200);

  BrowserAnswer revoked = here.post(revoke[0], {{"csrf", csrf}});
  EXPECT_EQ(revoked.status, 303);
  EXPECT_EQ(revoked.location, "/settings");
  EXPECT_EQ(call("GET", "/api/v1/me", "", qh).status, 401);
  // A token that is revoked already is no longer there to revoke, so a second try gives 404 and
  // not another redirect.
  EXPECT_EQ(here.post(revoke[0], {{"csrf", csrf}}).status, 404);

  // Newest first: the other browser's session, then this one's.
  EXPECT_EQ(here.post(end[0], {{"csrf", csrf}}).location, "/settings");
  // The other browser is out at its next request, while the one that ended it stays signed in.
  EXPECT_FALSE(signedIn(there, "alice"));
  EXPECT_TRUE(signedIn(here, "alice"));
  // Another's session is not there to end.
  Browser bob = browserOf("bob");
  const std::string bobsSession = settingsActions(bob.get("/settings").body, "sessions").at(0);
  // 404 and not 403, so the answer does not tell whether such a session exists. Bob's browser is
  // then checked to be unharmed.
  EXPECT_EQ(here.post(bobsSession, {{"csrf", csrf}}).status, 404);
  EXPECT_TRUE(signedIn(bob, "bob"));
  // Ending this browser's own session signs it out.
  BrowserAnswer out = here.post(end[1], {{"csrf", csrf}});
  // Sent to the home page and not back to the settings, which would need a sign-in now. The cookie
  // is cleared in the same answer.
  EXPECT_EQ(out.location, "/");
  EXPECT_NE(out.setCookie.find("Max-Age=0"), std::string::npos) << out.setCookie;
  EXPECT_FALSE(signedIn(here, "alice"));
  EXPECT_EQ(call("GET", "/api/v1/me", "", bobs).status, 200);
}

TEST_F(Settings, SigningOutEverywhereEndsEveryTokenAndSessionOfTheUserOnly) {
  const std::string first = token("alice"), second = token("alice"), bobs = token("bob");
  Browser here = browserOf("alice"), there = browserOf("alice"), bob = browserOf("bob");
  const std::string csrf = valueOf(here.get("/settings").body, "csrf");
  // Without the page's token nothing is ended, which the call below shows on one of the tokens.
  EXPECT_EQ(here.post("/settings/signout-all", {}).status, 403);
  EXPECT_EQ(call("GET", "/api/v1/me", "", first).status, 200);

  BrowserAnswer out = here.post("/settings/signout-all", {{"csrf", csrf}});
  EXPECT_EQ(out.location, "/");
  EXPECT_NE(out.setCookie.find("Max-Age=0"), std::string::npos);
  // These refused calls also write to the audit trail: each use of a revoked token adds a row, and
  // the rows are checked below.
  for (const std::string& t : {first, second})
    EXPECT_EQ(call("GET", "/api/v1/me", "", t).status, 401);
  EXPECT_FALSE(signedIn(here, "alice"));
  EXPECT_FALSE(signedIn(there, "alice"));
  EXPECT_TRUE(signedIn(bob, "bob"));
  EXPECT_EQ(call("GET", "/api/v1/me", "", bobs).status, 200);
  std::vector<std::string> rows;
  // Reads up to ten of the newest audit rows directly from the store, as alice is no administrator
  // here and could not open the page.
  ASSERT_TRUE(qhd_.service().store.Read([&](store::Tx& tx) -> qh::Status {
    auto events = tx.AuditEvents("", 0, 10);
    if (!events) return qh::Unexpected(events.error());
    for (const auto& e : events->Items)
      rows.push_back(fmt::format("{} {} {} {}", e.Handle, e.Address, e.Event, e.Detail));
    return {};
  }));
  // Newest first: the revoked tokens' refused uses, then the sign-out.
  ASSERT_GE(rows.size(), 3u);
  // 35 is the length of the expected text. What follows it is the row's detail, which is left out
  // of the comparison.
  EXPECT_EQ(rows[0].substr(0, 35), "alice 127.0.0.1 revoked token used ");
  EXPECT_EQ(rows[1].substr(0, 35), "alice 127.0.0.1 revoked token used ");
  EXPECT_EQ(rows[2], "alice 127.0.0.1 signed out everywhere 2 tokens, 2 sessions");
}

// The accounts and the trail are an administrator's; a disabled user's
// browser and tokens stop at once.
TEST_F(Settings, AnAdministratorDisablesAndEnablesOthersAndReadsTheTrail) {
  const std::string bobs = token("bob");
  Browser admin = browserOf("alice"), bob = browserOf("bob");
  // Bob's own valid token, so that the refusal further down is for not being an administrator and
  // not for the form.
  const std::string bobCsrf = valueOf(bob.get("/settings").body, "csrf");
  EXPECT_EQ(bob.get("/settings").body.find("id=\"users\""), std::string::npos);
  EXPECT_EQ(bob.get("/settings/audit").status, 403);
  EXPECT_EQ(bob.post("/settings/users/alice/disable", {{"csrf", bobCsrf}}).status, 403);
  EXPECT_TRUE(signedIn(admin, "alice"));

  makeAdmin("alice");
  BrowserAnswer page = admin.get("/settings");
  const std::string csrf = valueOf(page.body, "csrf");
  // bob's row has a button; alice's own has none.
  EXPECT_EQ(settingsActions(page.body, "users"),
            std::vector<std::string>{"/settings/users/bob/disable"});
  // An administrator cannot disable their own account, even with a valid form; the page offers no
  // button for it either. An unknown handle is a 404, and a form without its token is refused as
  // anywhere else.
  EXPECT_EQ(admin.post("/settings/users/alice/disable", {{"csrf", csrf}}).status, 403);
  EXPECT_EQ(admin.post("/settings/users/nobody/disable", {{"csrf", csrf}}).status, 404);
  EXPECT_EQ(admin.post("/settings/users/bob/disable", {}).status, 403);
  // Bob is still signed in after the refused attempts, so the change seen below comes from the
  // accepted form.
  EXPECT_TRUE(signedIn(bob, "bob"));

  EXPECT_EQ(admin.post("/settings/users/bob/disable", {{"csrf", csrf}}).location, "/settings");
  EXPECT_FALSE(signedIn(bob, "bob"));
  EXPECT_EQ(call("GET", "/api/v1/me", "", bobs).status, 401);
  EXPECT_EQ(settingsActions(admin.get("/settings").body, "users"),
            std::vector<std::string>{"/settings/users/bob/enable"});
  EXPECT_EQ(admin.post("/settings/users/bob/enable", {{"csrf", csrf}}).location, "/settings");
  // The same cookie and the same token work again without a new sign-in: disabling holds them back
  // and does not delete them.
  EXPECT_TRUE(signedIn(bob, "bob"));
  EXPECT_EQ(call("GET", "/api/v1/me", "", bobs).status, 200);

  BrowserAnswer trail = admin.get("/settings/audit");
  ASSERT_EQ(trail.status, 200);
  const auto enabled = trail.body.find(">user enabled</td><td data-label=\"Detail\">bob</td>");
  const auto disabled = trail.body.find(">user disabled</td><td data-label=\"Detail\">bob</td>");
  EXPECT_NE(enabled, std::string::npos) << trail.body;
  // The later event stands higher on the page.
  EXPECT_LT(enabled, disabled);  // newest first
}

TEST_F(Settings, TheTrailComesAHundredEventsAPage) {
  Browser admin = browserOf("alice");
  makeAdmin("alice");
  ASSERT_TRUE(qhd_.service().store.Transact([](store::Tx& tx) -> qh::Status {
    // 150 events make a full page of 100 and part of another. They share one timestamp, so their
    // order has to come from the order in which they were added. The first failure is returned and
    // ends the transaction.
    for (int i = 0; i < 150; ++i)
      if (auto ok =
              tx.AddAuditEvent({0, "2026-12-17T08:00:00Z", "carol", "10.0.0.1",
                                std::string(store::kEventFailedSignIn), fmt::format("n{}", i)});
          !ok)
        return ok;
    return {};
  }));
  auto rows = [](const std::string& html) {
    // Counts table rows by their first cell, which leaves out the header row.
    int n = 0;
    for (auto at = html.find("<tr><td data-label=\"Time\">"); at != std::string::npos;
         at = html.find("<tr><td data-label=\"Time\">", at + 1))
      ++n;
    return n;
  };
  BrowserAnswer first = admin.get("/settings/audit");
  EXPECT_EQ(rows(first.body), 100);
  const std::string marker = "<a id=\"older\" href=\"";
  const auto at = first.body.find(marker);
  ASSERT_NE(at, std::string::npos);
  std::string href = first.body.substr(at + marker.size());
  href = href.substr(0, href.find('"'));
  href = unescapeSlashes(href);
  BrowserAnswer second = admin.get(href);
  EXPECT_EQ(second.status, 200);
  // n0 was added first and so has to be on the older page, while n149, the newest, must not come
  // up again there.
  EXPECT_NE(second.body.find(">n0</td>"), std::string::npos);
  EXPECT_EQ(second.body.find(">n149</td>"), std::string::npos);
  EXPECT_EQ(admin.get("/settings/audit?before=x").status, 400);
}

// Landing from the pages: notes resolved, the merge button, a stack's reviewers.
class Landing : public Settings {
 protected:
  // bob's review of the change's newest revision, with a note on line 1
  // when `note` is given; the note's identifier.
  std::string review(const std::string& token, const std::string& change,
                     const std::string& verdict, const std::string& note = "") const {
    codec::Sorted body{{"verdict", verdict}};
    if (!note.empty())
      body["notes"] =
          codec::Sorted::array({{{"path", "a.txt"}, {"line", 1}, {"side", "new"}, {"body", note}}});
    auto r = call("POST", "/api/v1/changes/" + change + "/reviews", codec::Compact(body), token);
    EXPECT_EQ(r.status, 200) << r.body;
    wire::ReviewAnswer a;
    EXPECT_TRUE(codec::DecodeText(r.body, a)) << r.body;
    // Empty when the review has no note; callers that just want the verdict ignore it.
    return a.Review.Notes.empty() ? "" : a.Review.Notes[0].ID;
  }
  // The audit rows of `event`, as "handle detail", newest first.
  std::vector<std::string> trail(std::string_view event) {
    std::vector<std::string> out;
    // Reads the newest 100 rows and filters them here, so an event further back than that would
    // not be found.
    EXPECT_TRUE(qhd_.service().store.Read([&](store::Tx& tx) -> qh::Status {
      auto events = tx.AuditEvents("", 0, 100);
      if (!events) return qh::Unexpected(events.error());
      for (const auto& e : events->Items)
        if (e.Event == event) out.push_back(e.Handle + " " + e.Detail);
      return {};
    }));
    return out;
  }
  static bool has(const BrowserAnswer& a, const std::string& text) {
    return a.body.find(text) != std::string::npos;
  }
  // A form's action as the page writes it: each slash escaped.
  static std::string actionOf(std::string path) {
    // The replacement holds no slash itself, so each step leaves one fewer and the loop ends.
    for (std::size_t i; (i = path.find('/')) != std::string::npos;) path.replace(i, 1, "&#x2F;");
    return "action=\"" + path + "\"";
  }
};

TEST_F(Landing, TheNotesWriterOrTheChangesAuthorResolvesItWithTheFormsToken) {
  const std::string alice = token("alice"), bobs = token("bob");
  const std::string change = seed(alice, "T").second;
  // An approval with an open note: the approval is enough by itself, so the note is the one thing
  // that keeps the change from landing.
  const std::string note = review(bobs, change, "approve", "why one?");
  Browser author = browserOf("alice"), carol = browserOf("carol");
  const std::string action = "/change/" + change + "/notes/" + note;
  BrowserAnswer page = author.get("/change/" + change);
  EXPECT_TRUE(has(page, "<small class=\"note-id\">" + note + "</small>")) << page.body;
  EXPECT_TRUE(has(page, actionOf(action))) << page.body;
  EXPECT_TRUE(has(page, "<li>1 open note</li>")) << page.body;
  EXPECT_FALSE(has(page, "id=\"landable\""));
  BrowserAnswer other = carol.get("/change/" + change);
  EXPECT_TRUE(has(other, note));
  EXPECT_FALSE(has(other, actionOf(action))) << "only the writer and the author";

  // The author's own browser, but without the form's token.
  EXPECT_EQ(author.post(action, {{"resolved", "true"}}).status, 403);
  EXPECT_EQ(
      carol.post(action, {{"csrf", valueOf(other.body, "csrf")}, {"resolved", "true"}}).status,
      403);
  // Neither refusal resolved the note.
  EXPECT_FALSE(detail(bobs, change).Reviews[0].Notes[0].Resolved);
  const std::string csrf = valueOf(page.body, "csrf");
  BrowserAnswer done = author.post(action, {{"csrf", csrf}, {"resolved", "true"}});
  EXPECT_EQ(done.status, 303) << done.body;
  EXPECT_EQ(done.location, "/change/" + change + "#reviews");
  EXPECT_TRUE(detail(bobs, change).Reviews[0].Notes[0].Resolved);
  page = author.get("/change/" + change);
  EXPECT_TRUE(has(page, "<span class=\"resolved\">resolved</span>")) << page.body;
  EXPECT_TRUE(has(page, "value=\"false\">Reopen</button>")) << page.body;
  // Nothing but the note was in the way, so resolving it makes the change landable. The form on
  // the note now sends "false", which opens it again.
  EXPECT_TRUE(has(page, "<p class=\"landable\" id=\"landable\">Landable</p>")) << page.body;
  // An identifier of the right shape that belongs to no note.
  EXPECT_EQ(author.post("/change/" + change + "/notes/nte_000000000000", {{"csrf", csrf}}).status,
            404);
}

TEST_F(Landing, TheMergeButtonObeysTheRulesUnlessAnAdministratorOverridesThem) {
  const std::string alice = token("alice"), bobs = token("bob");
  const std::string change = seed(alice, "T").second;
  Browser author = browserOf("alice");
  const std::string csrf = valueOf(author.get("/change/" + change).body, "csrf");
  // The same form is sent three times below; what changes in between is the reviews and then
  // alice's role.
  const FormFields merge{{"csrf", csrf}, {"state", "merged"}};
  BrowserAnswer refused = author.post("/change/" + change + "/state", merge);
  EXPECT_EQ(refused.status, 409);
  EXPECT_TRUE(has(refused, "waits for an approval")) << refused.body;
  review(bobs, change, "request_changes");
  refused = author.post("/change/" + change + "/state", merge);
  // Every open reason is given at once, joined by a semicolon, so the author need not find them
  // out one by one.
  EXPECT_TRUE(has(refused, "waits for an approval; bob asked for changes on revision 2"))
      << refused.body;
  EXPECT_EQ(detail(bobs, change).Change.State, "open");
  // Refused merges leave no row in the trail.
  EXPECT_EQ(trail(store::kEventChangeMerged), std::vector<std::string>{});

  makeAdmin("alice");
  // The session is the one from before the role was given, so the role is looked up at each
  // request and not fixed at sign-in.
  EXPECT_EQ(author.post("/change/" + change + "/state", merge).location, "/change/" + change);
  EXPECT_EQ(detail(bobs, change).Change.State, "merged");
  // An override is written down with the reasons that were overridden, in the words that the
  // refusal used.
  EXPECT_EQ(trail(store::kEventChangeMerged),
            std::vector<std::string>{"alice " + change +
                                     " by override: waits for an approval; bob asked for "
                                     "changes on revision 2"});
}

TEST_F(Landing, ALandedChangeSaysAsWhichCommit) {
  const std::string alice = token("alice"), bobs = token("bob");
  const std::string change = seed(alice, "T").second;
  review(bobs, change, "approve");
  Browser reader = browserOf("bob");
  EXPECT_FALSE(has(reader.get("/change/" + change), "id=\"landed\""));
  // A full commit name of 40 characters; the pages show its first seven.
  const std::string sha = "0123456789abcdef0123456789abcdef01234567";
  ASSERT_EQ(
      call("POST", "/api/v1/changes/" + change + "/land", R"({"commit":")" + sha + "\"}", alice)
          .status,
      200);
  BrowserAnswer page = reader.get("/change/" + change);
  EXPECT_TRUE(has(page, "<p class=\"meta\" id=\"landed\">landed as <code>0123456</code></p>"))
      << page.body;
  EXPECT_FALSE(has(page, "id=\"landing\"")) << "a merged change waits on nothing";
  // The stack page names the commit in the same short form beside the change.
  EXPECT_TRUE(has(reader.get("/stack/" + detail(bobs, change).Change.StackID),
                  "landed as <code>0123456</code>"));
}

TEST_F(Landing, TheStackPageSaysWhatEachChangeWaitsOnAndItsOwnerNamesReviewers) {
  const std::string alice = token("alice"), bobs = token("bob");
  const auto [stack, change] = seed(alice, "T");
  Browser owner = browserOf("alice"), bob = browserOf("bob");
  BrowserAnswer page = owner.get("/stack/" + stack);
  // The change has two revisions and no review, so an approval is what it waits for.
  EXPECT_TRUE(has(page, "<small class=\"reason\">waits for an approval</small>")) << page.body;
  EXPECT_TRUE(has(page, "Reviewers: everyone")) << page.body;
  EXPECT_TRUE(has(page, "id=\"add-reviewer\""));
  EXPECT_FALSE(has(bob.get("/stack/" + stack), "id=\"add-reviewer\"")) << "only the owner";

  const std::string csrf = valueOf(page.body, "csrf");
  const std::string action = "/stack/" + stack + "/reviewers";
  EXPECT_EQ(owner.post(action, {{"add", "carol"}}).status, 403);
  EXPECT_EQ(
      bob.post(action, {{"csrf", valueOf(bob.get("/stack/" + stack).body, "csrf")}, {"add", "bob"}})
          .status,
      403);
  // A handle that breaks the rules for handles is a 400. The next line's name has spaces around
  // it, which are dropped before it is checked and stored.
  EXPECT_EQ(owner.post(action, {{"csrf", csrf}, {"add", "-no-"}}).status, 400);
  EXPECT_EQ(owner.post(action, {{"csrf", csrf}, {"add", " carol "}}).location, "/stack/" + stack);
  wire::StackReviewers named;
  ASSERT_TRUE(codec::DecodeText(
      call("GET", "/api/v1/stacks/" + stack + "/reviewers", "", bobs).body, named));
  // Read by bob through the API: the name was stored without its spaces, and the refused attempts
  // added nobody.
  EXPECT_EQ(named.Reviewers, std::vector<std::string>{"carol"});
  page = owner.get("/stack/" + stack);
  EXPECT_TRUE(has(page, "Reviewers: <strong>carol</strong>")) << page.body;
  EXPECT_TRUE(has(page, "name=\"remove\" value=\"carol\">Remove carol</button>")) << page.body;
  EXPECT_EQ(owner.post(action, {{"csrf", csrf}, {"remove", "carol"}}).status, 303);
  // With the last name removed the list is empty, which means everyone again and not nobody.
  EXPECT_TRUE(has(owner.get("/stack/" + stack), "Reviewers: everyone"));

  // The list is empty at this point, so bob's approval counts although he was not named as a
  // reviewer.
  review(bobs, change, "approve");
  EXPECT_TRUE(has(owner.get("/stack/" + stack), "<span class=\"landable\">landable</span>"));
}

}  // namespace
}  // namespace qhd::web
