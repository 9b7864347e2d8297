// The service's HTTP edge, through HTTP against the real qhd: the names it
// answers to, the origins it takes posts from, framing it refuses, whole
// answers, compression, headers, addresses, connections held open, 100
// Continue and its TLS start-up errors.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>
#include <vector>

#include "common/codec/codec.h"
#include "common/testutil/testutil.h"
#include "common/wire/wire.h"
#include "server/testutil/qhd.h"

namespace qhd {
namespace {

using namespace std::chrono_literals;
using qh::testutil::TempDir;
using testutil::Call;
using testutil::Qhd;
namespace wire = qh::wire;
namespace codec = qh::codec;

int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// A connection to the service at `url`; -1 when refused.
int connectTo(const std::string& url) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(std::uint16_t(portOf(url)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // The limit applies to each recv, so it starts anew whenever bytes arrive. When it runs out recv
  // gives -1, which ends the reading loops below.
  timeval wait{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return fd;
}

// Sends `request` byte for byte to the service at `url`, then `then` after a
// pause (its own packet, so the service cannot have read it with the first),
// and gives everything the service answers until it closes the connection or
// two seconds pass.
std::string converse(const std::string& url, const std::string& request,
                     const std::string& then = "") {
  int fd = connectTo(url);
  // An empty answer fails the callers' status line checks, so a refused connection shows up as a
  // failed expectation.
  if (fd < 0) return "";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  if (!then.empty()) {
    std::this_thread::sleep_for(200ms);
    ::send(fd, then.data(), then.size(), MSG_NOSIGNAL);
  }
  std::string answer;
  char buf[65536];
  // Ends on 0 when the service closes and on -1 at the timeout. A request that leaves the
  // connection open therefore costs the full two seconds, which is why most requests here ask for
  // "Connection: close".
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, std::size_t(n));
  ::close(fd);
  return answer;
}

// MSG_NOSIGNAL makes a write to a closed connection fail quietly instead of raising SIGPIPE, which
// would end the whole test program. The slow connections below keep writing while the service
// stops, so they depend on it.
void sendAll(int fd, std::string_view bytes) {
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// What arrives on `fd` until `until` is in it, the connection closes or two seconds pass.
std::string readUntil(int fd, std::string_view until) {
  std::string got;
  char buf[4096];
  // Searches all that has arrived, so a marker split between two packets is still found. The
  // result may run past the marker.
  while (got.find(until) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, std::size_t(n));
  }
  return got;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  // Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
  // in "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

httplib::Result get(const std::string& url, const std::string& path,
                    httplib::Headers headers = {}) {
  httplib::Client c(url);
  c.set_read_timeout(60s);
  // Leaves a compressed body as it was sent, so that tests can compare its size on the wire.
  // Redirects are not followed either, which is the client's default, so a 308 is seen as such.
  c.set_decompress(false);
  return c.Get(path, headers);
}

TEST(Edge, AnswersOnlyItsOwnNamesAndAddsNothingForAnother) {
  // The order of the two names matters: approval links are expected to carry the first.
  Qhd svc({"--memory", "--hostname", "team.example", "--hostname", "qh.internal"});
  const std::string port = std::to_string(portOf(svc.url()));
  const std::string alice = testutil::SignIn(svc.url(), "alice");
  struct Case {
    std::string host;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + port, true},
      {"localhost:" + port, true},
      {"LocalHost", true},
      {"[::1]:" + port, true},
      {"127.0.0.2:" + port, true},
      {"team.example", true},
      {"qh.internal:" + port, true},
      {"evil.example:" + port, false},
      {"127.0.0.1.evil.example", false},
      {"team.example.evil.example", false},
      {"localhost.", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // A sign-in start, a stack made with a valid token, and a page.
    const std::string host = c.host.empty() ? "" : "Host: " + c.host + "\r\n";
    const std::string start = R"({"client":"test"})";
    // Written out by hand because an HTTP client would add a Host line of its own, and the last
    // case needs none.
    std::string api = converse(
        svc.url(), fmt::format("POST /api/v1/auth/device/start HTTP/1.1\r\n{}Content-Length: "
                               "{}\r\nConnection: close\r\n\r\n{}",
                               host, start.size(), start));
    const std::string stack = R"({"name":"S","repo":"a/b","base":"main","description":""})";
    // The token is valid in every case, so a refusal here can only come from the host name. This
    // request also leaves something behind that can be counted at the end.
    std::string made =
        converse(svc.url(), fmt::format("POST /api/v1/stacks HTTP/1.1\r\n{}Authorization: Bearer "
                                        "{}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                        host, alice, stack.size(), stack));
    std::string page = converse(
        svc.url(), fmt::format("GET /explore HTTP/1.1\r\n{}Connection: close\r\n\r\n", host));
    if (c.answered) {
      EXPECT_TRUE(api.starts_with("HTTP/1.1 200 ")) << api;
      EXPECT_TRUE(made.starts_with("HTTP/1.1 200 ")) << made;
      EXPECT_TRUE(page.starts_with("HTTP/1.1 200 ")) << page;
      // The approval link names the service's first name, whatever the request said.
      EXPECT_NE(api.find(R"("verification_uri":"http://team.example:)" + port + "/device?code="),
                std::string::npos)
          << api;
      continue;
    }
    // The API answers with JSON and the page with HTML, though both are refused for the same
    // reason with the same status.
    EXPECT_TRUE(api.starts_with("HTTP/1.1 421 ")) << api;
    EXPECT_TRUE(made.starts_with("HTTP/1.1 421 ")) << made;
    EXPECT_NE(made.find("Content-Type: application/json"), std::string::npos) << made;
    EXPECT_NE(made.find(R"({"error":"misdirected","detail":")"), std::string::npos) << made;
    EXPECT_TRUE(page.starts_with("HTTP/1.1 421 ")) << page;
    EXPECT_NE(page.find("Content-Type: text/html"), std::string::npos) << page;
    EXPECT_NE(page.find("<p class=\"message\" id=\"message\">"), std::string::npos) << page;
  }
  // Only the answered names made stacks.
  auto stacks = Call(svc.url(), "GET", "/api/v1/stacks", "", alice);
  wire::StackList list;
  ASSERT_TRUE(codec::DecodeText(stacks.body, list)) << stacks.body;
  // Seven of the twelve cases are answered and each makes one stack. A refused request that was
  // carried out all the same would raise the number.
  EXPECT_EQ(list.Stacks.size(), 7u);
}

TEST(Edge, ApprovalLinksNameTheServiceNotTheRequest) {
  // No host name is given here, so links are expected to carry the service's own URL, port
  // included, even when the request says plain "localhost".
  Qhd svc;
  auto started = Call(svc.url(), "POST", "/api/v1/auth/device/start", R"({"client":"t"})");
  std::string viaLocalhost =
      converse(svc.url(),
               "POST /api/v1/auth/device/start HTTP/1.1\r\nHost: localhost\r\nContent-Length: "
               "2\r\nConnection: close\r\n\r\n{}");
  for (const std::string& answer : {started.body, viaLocalhost})
    EXPECT_NE(answer.find(R"("verification_uri":")" + svc.url() + "/device?code="),
              std::string::npos)
        << answer;
}

TEST(Edge, PostsFromAnotherSitesPageAreRefused) {
  Qhd svc({"--memory", "--hostname", "team.example"});
  const std::string port = std::to_string(portOf(svc.url()));
  struct Case {
    std::string origin;
    bool taken;
  };
  // An empty origin means that no Origin header is sent, as by a client that is not a browser. A
  // configured name is taken with either scheme, and with no port or the service's own, but port 1
  // makes it a different origin. "null" is what browsers send for an origin they will not name.
  const std::vector<Case> cases = {
      {"", true},
      {svc.url(), true},
      {"http://team.example", true},
      {"https://team.example", true},
      {"http://team.example:" + port, true},
      {"http://evil.example", false},
      {"http://127.0.0.1:1", false},
      {"http://team.example:1", false},
      {"https://127.0.0.1:" + port + ".evil.example", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    // Each case starts its own sign-in, so an approval from an earlier case cannot answer this
    // one's poll.
    auto start = Call(svc.url(), "POST", "/api/v1/auth/device/start", R"({"client":"t"})");
    wire::DeviceStart started;
    ASSERT_TRUE(codec::DecodeText(start.body, started)) << start.body;
    // A cross-site form may send text/plain without a preflight.
    httplib::Client client(svc.url());
    httplib::Headers headers;
    if (!c.origin.empty()) headers.emplace("Origin", c.origin);
    auto approve = client.Post(
        "/api/v1/auth/device/approve", headers,
        codec::Compact(codec::Sorted{{"user_code", started.UserCode}, {"handle", "mallory"}}),
        "text/plain");
    ASSERT_TRUE(approve);
    // Looks at the effect and not just the status: the poll gives 200 once the sign-in is approved
    // and 202 while it waits, so an approval that was refused but still recorded would be noticed.
    auto poll = Call(svc.url(), "POST", "/api/v1/auth/device/token",
                     codec::Compact(codec::Sorted{{"device_code", started.DeviceCode}}));
    // The sign-in page's form, whose token check comes after this one.
    auto form = client.Post("/device", headers, "csrf=x&code=" + started.UserCode,
                            "application/x-www-form-urlencoded");
    ASSERT_TRUE(form);
    if (c.taken) {
      EXPECT_EQ(approve->status, 200) << approve->body;
      EXPECT_EQ(poll.status, 200) << poll.body;
      EXPECT_EQ(form->status, 403);  // no session, so no form token
      // Both outcomes for the form are 403, so only the text tells which check refused it: here it
      // must be the missing form token, not the origin.
      EXPECT_EQ(form->body.find("another site"), std::string::npos) << form->body;
      continue;
    }
    EXPECT_EQ(approve->status, 403);
    EXPECT_EQ(approve->body,
              R"({"error":"forbidden","detail":"a request from another site's page ()" + c.origin +
                  R"() is refused"})");
    EXPECT_EQ(poll.status, 202) << poll.body;  // still waiting for approval
    EXPECT_EQ(form->status, 403);
    // The page escapes the apostrophe as &#39;, while the JSON detail above carries it as it is.
    EXPECT_NE(form->body.find("a request from another site&#39;s page"), std::string::npos)
        << form->body;
  }
}

TEST(Edge, RefusesAmbiguousFramingAndMultipartAndClosesTheConnection) {
  Qhd svc;
  // A complete request of its own. If the service misjudged where the first body ends, or kept the
  // connection, this would get an answer too.
  const std::string smuggled = "GET /api/v1/me HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    std::string name, head;
    int status;
    std::string detail;
  };
  // Each head gives a body length that two parsers could read differently, or a body where none is
  // taken. The body sent is "abcd", four bytes, so a length of 4 is true to it and the refusal
  // comes from the head alone.
  const std::vector<Case> cases = {
      {"two lengths", "POST /api/v1/stacks HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 5\r\n",
       400, "the request's Content-Length is not one number"},
      {"a list of lengths", "POST /api/v1/stacks HTTP/1.1\r\nContent-Length: 4, 5\r\n", 400,
       "the request's Content-Length is not one number"},
      {"length and chunks",
       "POST /api/v1/stacks HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n", 400,
       "the request gives both Content-Length and Transfer-Encoding"},
      {"chunks after gzip", "POST /api/v1/stacks HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n",
       400, "the request's Transfer-Encoding is not chunked alone"},
      {"a GET with a body", "GET /api/v1/me HTTP/1.1\r\nContent-Length: 4\r\n", 400,
       "a GET request carries no body"},
      {"a HEAD with a body", "HEAD /api/v1/me HTTP/1.1\r\nContent-Length: 4\r\n", 400,
       "a HEAD request carries no body"},
      {"multipart",
       "POST /api/v1/stacks HTTP/1.1\r\nContent-Type: multipart/form-data; "
       "boundary=x\r\nContent-Length: 4\r\n",
       415, "the service takes no multipart bodies"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request's own body, then a second request that must not be served.
    std::string answer = converse(svc.url(), c.head + "Host: 127.0.0.1\r\n\r\nabcd", smuggled);
    EXPECT_TRUE(answer.starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    // The detail has to be the last thing received, so nothing may follow the error body.
    EXPECT_TRUE(answer.ends_with(R"(","detail":")" + c.detail + R"("})")) << answer;
    // Each answer has one status line starting with "HTTP/1.1 ", so a count of 1 means that the
    // second request went unserved.
    EXPECT_EQ(count(answer, "HTTP/1.1 "), 1) << answer;
  }
  // A multipart page form is refused the same way, with the message page.
  httplib::Client client(svc.url());
  auto form = client.Post("/device", httplib::MultipartFormDataItems{{"csrf", "x", "", ""}});
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 415);
  EXPECT_NE(form->body.find("the service takes no multipart bodies"), std::string::npos);
}

TEST(Edge, AnswersAreWholeWhateverRangesAreAsked) {
  Qhd svc;
  auto page = get(svc.url(), "/explore");
  ASSERT_TRUE(page);
  // Built with fmt: GCC 12 warns falsely (-Wrestrict) on "/" + a temporary at -O3.
  const std::string stylesheet =
      fmt::format("/{}", page->body.substr(page->body.find("href=\"&#x2F;style-") + 12, 22));
  // The 12 characters skipped are `href="` and the escaped slash, six each. The 22 taken are
  // "style-" (6), the twelve characters that vary and ".css" (4), and this check catches a change
  // in that layout before the address is used.
  ASSERT_TRUE(stylesheet.starts_with("/style-") && stylesheet.ends_with(".css")) << stylesheet;
  // Builds 2000 ranges that each cover the whole body. A service that honoured them would send the
  // body 2000 times over.
  std::string ranges = "bytes=0-";
  for (int i = 1; i < 2000; ++i) ranges += ",0-";
  for (const std::string& path : {stylesheet, std::string("/style.css"), std::string("/explore"),
                                  std::string("/api/v1/nothing")}) {
    SCOPED_TRACE(path);
    auto whole = get(svc.url(), path);
    auto ranged = get(svc.url(), path, {{"Range", ranges}});
    ASSERT_TRUE(whole && ranged);
    // The answer without a Range header is the measure, so the same check works for a stylesheet,
    // a page and a 404.
    EXPECT_EQ(ranged->status, whole->status);
    EXPECT_FALSE(ranged->has_header("Content-Range"));
    EXPECT_EQ(ranged->body.size(), whole->body.size());
  }
  auto one = get(svc.url(), stylesheet, {{"Range", "bytes=0-9"}});
  ASSERT_TRUE(one);
  // A single, well-formed range is ignored as well: 200 with the full body, not 206 with ten
  // bytes.
  EXPECT_EQ(one->status, 200);
  EXPECT_GT(one->body.size(), 10u);
}

TEST(Edge, LargePagesAskedForBrotliComeQuicklyInGzip) {
  Qhd svc;
  const std::string alice = testutil::SignIn(svc.url(), "alice");
  auto stack = Call(svc.url(), "POST", "/api/v1/stacks",
                    R"({"name":"S","repo":"alice/demo","base":"main","description":""})", alice);
  // An id is the four characters "stk_" and twelve more, 16 in all; the change's id below has the
  // same shape.
  std::string stackID = stack.body.substr(stack.body.find("stk_"), 16);
  auto change = Call(svc.url(), "POST", "/api/v1/changes",
                     R"({"stack_id":")" + stackID + R"(","title":"Big","summary":""})", alice);
  std::string changeID = change.body.substr(change.body.find("chg_"), 16);
  // 20 files of 40 lines each: 800 lines, a page of a few hundred kilobytes.
  codec::Value files = codec::Value::array();
  for (int f = 0; f < 20; ++f) {
    std::string content;
    for (int line = 0; line < 40; ++line)
      content += fmt::format("int value_{}_{} = compute({}, \"{}\");\n", f, line, line * f, f);
    files.push_back(codec::Value{{"path", fmt::format("src/file{}.cc", f)}, {"content", content}});
  }
  auto pushed = Call(svc.url(), "POST", "/api/v1/changes/" + changeID + "/revisions",
                     codec::Compact(codec::Value{{"message", "big"}, {"files", files}}), alice);
  ASSERT_EQ(pushed.status, 200) << pushed.body;

  // Times the uncompressed page first, since the limit further down is this time plus an
  // allowance. That keeps the test about the cost of compression and not the speed of the machine.
  auto t0 = std::chrono::steady_clock::now();
  auto plain = get(svc.url(), "/change/" + changeID);
  const auto uncompressed = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(plain);
  ASSERT_GT(plain->body.size(), 100'000u);
  struct Case {
    std::string accept, encoding;
  };
  // Gzip is used when it is named or covered by "*", and Brotli is never chosen: "br" alone gets
  // an uncompressed page. With "gzip;q=0" the client rules gzip out, so that page is uncompressed
  // too. An empty `encoding` stands for no Content-Encoding header, which reads back as an empty
  // string.
  for (const Case& c : std::vector<Case>{{"gzip, deflate, br", "gzip"},
                                         {"br", ""},
                                         {"br;q=1, gzip;q=0", ""},
                                         {"*", "gzip"},
                                         {"br, *;q=0.5", "gzip"}}) {
    SCOPED_TRACE(c.accept);
    t0 = std::chrono::steady_clock::now();
    auto r = get(svc.url(), "/change/" + changeID, {{"Accept-Encoding", c.accept}});
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Encoding"), c.encoding);
    // Brotli at quality 11 took seconds on pages like this; gzip adds
    // milliseconds to making the page (the bound leaves room for a sanitizer
    // build on a busy machine).
    EXPECT_LT(took, uncompressed + 400ms);
    if (c.encoding == "gzip") {
      // Compares sizes on the wire, which works only because get() does not decompress.
      EXPECT_LT(r->body.size(), plain->body.size() / 4);
      EXPECT_EQ(r->get_header_value("Vary"), "Accept-Encoding");
    } else {
      EXPECT_GT(r->body.size(), 100'000u);
    }
  }
}

TEST(Edge, CarriesTheSecurityHeadersOnEveryKindOfAnswer) {
  Qhd svc;
  const std::string csp =
      "default-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";
  // Takes in a page that does not exist and an icon, so the headers are checked on errors and on
  // files as well as on pages.
  for (const std::string path : {"/", "/explore", "/nothing", "/favicon.ico"}) {
    SCOPED_TRACE(path);
    auto r = get(svc.url(), path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"), csp);
    // Counts the header instead of reading it, because a header added twice would still read back
    // correctly.
    EXPECT_EQ(r->get_header_value_count("X-Content-Type-Options"), 1u);
  }
  for (const std::string path : {"/api/v1/me", "/api/v1/nothing"}) {
    SCOPED_TRACE(path);
    auto r = get(svc.url(), path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(r->has_header("Strict-Transport-Security"));  // not over TLS
  }
}

TEST(Edge, ServesAFaviconAndAStylesheetNamedByItsContent) {
  Qhd svc;
  auto icon = get(svc.url(), "/favicon.ico");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->status, 200);
  EXPECT_EQ(icon->get_header_value("Content-Type"), "image/x-icon");
  // The length is given because the bytes contain zeros. Made from the literal alone, the string
  // would end at the first zero and be empty, and every body starts with an empty string.
  EXPECT_TRUE(icon->body.starts_with(std::string("\0\0\1\0", 4)));

  auto page = get(svc.url(), "/");
  ASSERT_TRUE(page);
  auto at = page->body.find("<link rel=\"stylesheet\" href=\"&#x2F;style-");
  ASSERT_NE(at, std::string::npos) << page->body;
  // The 35 characters skipped run from "<link" to the end of the escaped slash, so the 22 taken
  // begin at "style-". The plain slash is put back in front.
  const std::string address = fmt::format("/{}", page->body.substr(at + 35, 22));
  auto versioned = get(svc.url(), address);
  auto plain = get(svc.url(), "/style.css");
  ASSERT_TRUE(versioned && plain);
  EXPECT_EQ(versioned->status, 200) << address;
  // A year of caching without asking again suits an address that changes along with the content
  // behind it.
  EXPECT_EQ(versioned->get_header_value("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(versioned->get_header_value("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->body, versioned->body);
  // An address with another content name gets 404, not the current stylesheet, which a cache could
  // otherwise keep for a year under the wrong name.
  auto stale = get(svc.url(), "/style-000000000000.css");
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 404);
}

TEST(Edge, PagePathsWithRepeatedSlashesRedirectAndTheApiStaysExact) {
  Qhd svc;
  const std::string token = testutil::SignIn(svc.url(), "alice");
  struct Case {
    std::string target;
    int status;
    std::string location;
  };
  // Only the path of a page is collapsed: the "a//b" in the query stays as it was. API paths are
  // not redirected, so a doubled slash there is simply not found. Browsers read a backslash as a
  // slash, so sending "//\evil.example" on to "/\evil.example" could lead to another host; it gets
  // 404 instead.
  const std::vector<Case> cases = {
      {"//explore", 308, "/explore"},
      {"//stack//stk_000000000000", 308, "/stack/stk_000000000000"},
      {"///search?q=a//b", 308, "/search?q=a//b"},
      {"/explore", 200, ""},
      {"//api/v1/me", 404, ""},
      {"/api//v1/me", 404, ""},
      {"//\\evil.example", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The token is valid, so the 404 for the API paths is about the path and not about signing in.
    auto r = get(svc.url(), c.target, {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->get_header_value("Location"), c.location);
  }
  // A form posted to a doubled address is sent on, body and all, once its
  // unread body is off the connection.
  std::string answer = converse(svc.url(),
                                "POST //signout HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                                "6\r\n\r\ncsrf=x",
                                "GET /api/v1/me HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 308 ")) << answer;
  EXPECT_NE(answer.find("Location: /signout\r\n"), std::string::npos) << answer;
  // The GET that follows on the same connection gets no answer.
  EXPECT_EQ(count(answer, "HTTP/1.1 "), 1) << answer;
}

// Connections that hold a socket and nothing else, or send their head a
// byte at a time, take no worker away: a GET beside them is answered at once,
// and SIGTERM ends the service at once.
TEST(Edge, HeldConnectionsNeitherDelayOthersNorTheStop) {
  Qhd svc;
  std::vector<int> idle, slow;
  const std::string ask = "GET /api/v1/nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Each of these completes one request first, so the service is left holding a connection that is
  // open between requests.
  for (int i = 0; i < 50; ++i) {
    idle.push_back(connectTo(svc.url()));
    sendAll(idle.back(), ask);
    ASSERT_TRUE(readUntil(idle.back(), "\"}").starts_with("HTTP/1.1 404 "));
  }
  // A single "G" begins a request without finishing its first line, which leaves the service
  // waiting for the rest of the head.
  for (int i = 0; i < 20; ++i) {
    slow.push_back(connectTo(svc.url()));
    sendAll(slow.back(), "G");
  }
  std::atomic<bool> done = false;
  // Sends each slow connection one more byte about every half second (50 sleeps of 10 ms). Once
  // `rest` is used up it sends "x" for good, so the X-Slow value never ends and the head is never
  // complete. Looking at `done` between the short sleeps lets the thread end soon after it is set.
  std::thread drip([&] {
    const std::string rest = "ET /api/v1/me HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    for (std::size_t i = 0; !done; ++i) {
      for (int fd : slow) sendAll(fd, std::string(1, i < rest.size() ? rest[i] : 'x'));
      for (int t = 0; t < 50 && !done; ++t) std::this_thread::sleep_for(10ms);
    }
  });
  // Long enough for about three rounds of bytes, at 0, 500 and 1000 ms, so the slow requests are
  // under way before the timing starts.
  std::this_thread::sleep_for(1200ms);
  auto worst = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = get(svc.url(), "/api/v1/nothing");
    // Keeps the slowest of five requests, because an average could hide a single one that had to
    // wait for a worker.
    worst = std::max(worst, std::chrono::steady_clock::now() - t0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
  }
  EXPECT_LT(worst, 100ms);
  const auto t0 = std::chrono::steady_clock::now();
  // Stops the service while all 70 connections are still open and the slow ones are still sending,
  // which is why `done` is set only afterwards.
  EXPECT_EQ(svc.stop(SIGTERM), 0) << svc.log();
  const auto stopping = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(stopping, 2s);
  done = true;
  // The thread has to end before the descriptors are closed, or it could write to a number that
  // has been closed or given to something else.
  drip.join();
  for (int fd : idle) ::close(fd);
  for (int fd : slow) ::close(fd);
  std::printf(
      "GET beside 50 idle and 20 slow connections: %.1f ms at worst; SIGTERM to exit: %.0f ms\n",
      std::chrono::duration<double, std::milli>(worst).count(),
      std::chrono::duration<double, std::milli>(stopping).count());
}

// A client that asks before it sends a body (libcurl does, for large ones)
// is told to go on at once, then answered.
TEST(Edge, AnswersExpectContinueBeforeTheBodyComes) {
  Qhd svc;
  const std::string body = R"({"client":"test"})";
  int fd = connectTo(svc.url());
  ASSERT_GE(fd, 0);
  const auto t0 = std::chrono::steady_clock::now();
  sendAll(fd, fmt::format("POST /api/v1/auth/device/start HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Content-Length: {}\r\nExpect: 100-continue\r\n\r\n",
                          body.size()));
  // The body has not been sent yet. A service that waited for it would stay silent until the
  // two-second limit, and both checks below would fail.
  const std::string interim = readUntil(fd, "\r\n\r\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  // The interim answer must be exactly this: no headers of its own, and no final answer before the
  // body has come.
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  sendAll(fd, body);
  const std::string answer = readUntil(fd, "}");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  EXPECT_NE(answer.find("\"device_code\""), std::string::npos) << answer;
  ::close(fd);
}

// A certificate and its key made with openssl, and a second, unrelated key.
struct Certs {
  Certs() {
    const char* path = std::getenv("PATH");
    const std::string env = std::string("PATH=") + (path ? path : "/usr/bin:/bin");
    // "-nodes" leaves the key without a passphrase, so neither openssl nor the service has to ask
    // for one. PATH is passed along so that openssl can be found.
    auto made = qh::testutil::RunProgram(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1"},
        {env}, "/");
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return from the function and
    // cannot be used in a constructor.
    EXPECT_EQ(made.status, 0) << made.err;
    auto other = qh::testutil::RunProgram({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                                           "ec_paramgen_curve:prime256v1", "-out", otherKey},
                                          {env}, "/");
    EXPECT_EQ(other.status, 0) << other.err;
  }
  // Has to be declared before the paths: members are initialised in the order of declaration, and
  // the paths are built from it. All of them are ready before the constructor's body runs openssl.
  TempDir dir;
  const std::string cert = dir / "cert.pem", key = dir / "key.pem", otherKey = dir / "other.pem";
};

TEST(Edge, OverTlsEveryAnswerAsksForHttpsOnly) {
  Certs certs;
  Qhd svc({"--memory", "--tls-cert", certs.cert, "--tls-key", certs.key});
  httplib::SSLClient c("127.0.0.1", portOf(svc.url()));
  // The certificate is self-signed, so verifying it would fail before any header could be read.
  c.enable_server_certificate_verification(false);
  // Covers pages, the API, missing addresses and a redirect. Over plain HTTP the same header must
  // be absent, which an earlier test checks.
  for (const std::string path : {"/", "/nothing", "/api/v1/me", "/api/v1/nothing", "//explore"}) {
    SCOPED_TRACE(path);
    auto r = c.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Strict-Transport-Security"), "max-age=31536000");
  }
}

TEST(Edge, TlsStartUpErrorsSayWhy) {
  Certs certs;
  const std::string garbage = certs.dir / "garbage.pem";
  qh::testutil::WriteFile(garbage, "not a certificate\n");
  struct Case {
    std::string cert, key, why;
  };
  // Each case gets one step further than the one before: no file, a path that cannot be read as a
  // file, no certificate inside, no key inside, and finally two good files that do not belong
  // together. The last three reasons in parentheses are OpenSSL's own words, so they can change
  // with that library.
  const std::vector<Case> cases = {
      {certs.dir / "missing.pem", certs.key, certs.dir / "missing.pem" + " does not exist"},
      {certs.dir.path(), certs.key, "read " + certs.dir.path() + ": Is a directory"},
      {garbage, certs.key, garbage + " holds no PEM certificate (no start line)"},
      {certs.cert, garbage, garbage + " holds no PEM private key (unsupported)"},
      {certs.cert, certs.otherKey, "the key does not match the certificate (key values mismatch)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Port 0 lets the system pick a free port, so only the certificate or key can be the reason
    // for failing. The program has to exit by itself for the run to finish.
    auto o = qh::testutil::RunProgram({QHD_BINARY, "--memory", "--listen", "127.0.0.1:0",
                                       "--tls-cert", c.cert, "--tls-key", c.key},
                                      {}, "/");
    EXPECT_EQ(o.status, 1);
    // Compares the whole error output, so a second line or a stray library message would fail the
    // test too.
    EXPECT_EQ(o.err, fmt::format("qhd: could not load the TLS certificate {} with the key {}: {}\n",
                                 c.cert, c.key, c.why));
    EXPECT_EQ(o.out, "");
  }
}

}  // namespace
}  // namespace qhd
