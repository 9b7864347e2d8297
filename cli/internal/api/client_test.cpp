/*
 * Exercises the request core end to end against local test servers, so each check covers real
 * libcurl behaviour as well as the client's own code. A typical test scripts an answer with
 * `svc.on`, builds a client on that server's URL, sends a request, and then checks both the
 * returned status and the request the server recorded. The answer must be scripted before the
 * request that asks for it. Error texts are mostly compared whole, including the part libcurl or
 * the JSON reader supplies, so a library that words them differently makes these tests fail.
 */
#include "cli/internal/api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "cli/testutil/fake_service.h"
#include "cli/testutil/raw_service.h"
#include "cli/testutil/service_fixture.h"

namespace qh::api {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testutil::Answer;
using testutil::FakeService;
using testutil::Filler;
using testutil::Json;
using testutil::Redirect;

// The smallest record an answer can be decoded into. An empty `Text` after a failed request shows
// that nothing was decoded.
struct Greeting {
  std::string Text;
};
// Ties the JSON member "text" to the field as a string; `{"text":5}` is therefore a decoding
// failure and not the text "5".
void Describe(codec::Fields& f, Greeting& g) { f.add("text", g.Text); }

// Sets an environment variable for one test, restoring the old state after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before `setenv` runs, because the pointer from `getenv` may dangle
    // once the variable changes.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that did not exist before is removed, not left empty, since other code in the
    // process may tell the two apart.
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass string
  // literals.
  const char* name_;
  // Without a value when the variable was unset, which differs from one that was set to "".
  std::optional<std::string> old_;
};

// Keeps the order of `r.headers`. The callers compare with `ElementsAre`, which is strict about
// order and about extra names, so a header that libcurl adds unasked makes them fail.
std::vector<std::string> headerNames(const testutil::Request& r) {
  std::vector<std::string> names;
  for (const auto& [name, _] : r.headers) names.push_back(name);
  return names;
}

// The cause's text, or "" without one.
std::string causeOf(const Err& e) { return e.cause ? e.cause->message : ""; }

// GoogleTest builds a new fixture for each test, so scripted answers and recorded requests do not
// carry over from one test to the next.
class ClientTest : public testutil::ServiceTest {
 protected:
  Client client(const std::string& token = "tok") { return New(svc.url(), token); }

  // Passing a record picks the template overload of `doRequest`, so success here also means that
  // the body was decoded into `g`.
  Status get(Client& c, const std::string& path, Greeting& g) {
    return c.doRequest("GET", path, nullptr, g);
  }
};

TEST(NewTest, StripsEveryTrailingSlashAndKeepsTheToken) {
  for (auto [given, want] : std::vector<std::pair<std::string, std::string>>{
           {"https://q.dev", "https://q.dev"},
           {"https://q.dev/", "https://q.dev"},
           {"https://q.dev///", "https://q.dev"},
           {"https://q.dev/prefix//", "https://q.dev/prefix"},
           {"", ""},
       }) {
    SCOPED_TRACE(given);
    Client c = New(given, " tok ");
    EXPECT_EQ(c.Server, want);
    EXPECT_EQ(c.Token, " tok ");
  }
}

// With the suffix "//" both slashes go and the target is "/api/v1/me"; with "/prefix/" one goes
// and the path lands behind the prefix. The path brings its own leading slash, since `doRequest`
// adds none.
TEST_F(ClientTest, PathIsAppendedToTheServerAsText) {
  for (auto [suffix, target] : std::vector<std::pair<std::string, std::string>>{
           {"//", "/api/v1/me"},
           {"/prefix/", "/prefix/api/v1/me"},
       }) {
    SCOPED_TRACE(suffix);
    svc.on("GET", target, Json(200, R"({"text":"hi"})"));
    Client c = New(svc.url() + suffix, "tok");
    Greeting g;
    ASSERT_TRUE(get(c, "/api/v1/me", g));
    EXPECT_EQ(g.Text, "hi");
  }
  EXPECT_EQ(svc.requests().size(), 2u);
}

TEST_F(ClientTest, GetSendsNoBodyNoContentTypeAndTheBearerToken) {
  svc.on("GET", "/api/v1/me", Json(200, R"({"text":"hi"})"));
  Client c = client("tok-1");
  Greeting g;
  ASSERT_TRUE(get(c, "/api/v1/me", g));

  auto r = svc.requests().at(0);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.body, "");
  // The full list matters for what is missing: "Content-Type:" and "Expect:" are set without a
  // value, which tells libcurl to leave those headers out. Host and Accept-Encoding are added by
  // libcurl itself.
  EXPECT_THAT(headerNames(r),
              ElementsAre("Accept", "Accept-Encoding", "Authorization", "Host", "User-Agent"));
  EXPECT_EQ(r.header("Accept"), "application/json");
  EXPECT_EQ(r.header("User-Agent"), "qh");
  EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
}

TEST_F(ClientTest, PostWithoutTokenSendsTheCompactBodyAndNoAuthorization) {
  svc.on("POST", "/api/v1/things", Json(200, R"({"text":"made"})"));
  Client c = client("");
  // The members are given out of order on purpose: title, base, files must be written as base,
  // files, title.
  codec::Value body =
      codec::Sorted{{"title", "a <b> & c"}, {"base", "main"}, {"files", codec::Sorted::array()}};
  Greeting g;
  ASSERT_TRUE(c.doRequest("POST", "/api/v1/things", &body, g));
  EXPECT_EQ(g.Text, "made");

  auto r = svc.requests().at(0);
  EXPECT_EQ(r.body, R"({"base":"main","files":[],"title":"a \u003cb\u003e \u0026 c"})");
  EXPECT_THAT(headerNames(r), ElementsAre("Accept", "Accept-Encoding", "Content-Length",
                                          "Content-Type", "Host", "User-Agent"));
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
}

TEST_F(ClientTest, OneClientReusesItsConnection) {
  svc.on("GET", "/a", Json(200, "{}"));
  svc.on("GET", "/b", Json(200, "{}"));
  Client c = client();
  // A null fourth argument cannot bind to the template's `T&`, so this calls the overload that
  // takes a `Decoder`, with an empty one. The body is then not looked at.
  ASSERT_TRUE(c.doRequest("GET", "/a", nullptr, nullptr));
  ASSERT_TRUE(c.doRequest("GET", "/b", nullptr, nullptr));
  auto rs = svc.requests();
  ASSERT_EQ(rs.size(), 2u);
  // The same client-side port on both requests means one TCP connection. It survives because the
  // client keeps its handle and `curl_easy_reset` leaves open connections alone.
  EXPECT_EQ(rs[0].remotePort, rs[1].remotePort);
}

TEST_F(ClientTest, ErrorStatusesBecomeTheServiceError) {
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  // The text falls back from detail to code to status, and an empty detail counts as absent. In
  // the 422 row the detail is a number, so decoding fails as a whole and the half-read record is
  // dropped; even "bad" is not used. "{}" does decode, but leaves both texts empty.
  for (const auto& tc : std::vector<Case>{
           {404, R"({"error":"not_found","detail":"no such stack"})", "no such stack"},
           {404, R"({"error":"not_found"})", "not_found"},
           {404, R"({"error":"not_found","detail":""})", "not_found"},
           {404, "<html><body>Not Found</body></html>", "the server returned 404"},
           {422, R"({"error":"bad","detail":7})", "the server returned 422"},
           {500, "", "the server returned 500"},
           {400, "{}", "the server returned 400"},
       }) {
    SCOPED_TRACE(tc.body);
    svc.on("GET", "/x", Json(tc.status, tc.body));
    Client c = client();
    Greeting g;
    auto s = get(c, "/x", g);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, tc.text);
    EXPECT_EQ(s.error().status, tc.status);
    // The service's error is the outermost one, not wrapped in any context, because `Unauthorized`
    // reads the status of the error it is given.
    EXPECT_EQ(s.error().cause, nullptr);
    EXPECT_EQ(g.Text, "");
  }
}

TEST_F(ClientTest, OnlyA401IsUnauthorized) {
  svc.on("GET", "/401", Json(401, R"({"error":"unauthorized","detail":"token expired"})"));
  svc.on("GET", "/403", Json(403, R"({"error":"forbidden"})"));
  Client c = client();
  auto s401 = c.doRequest("GET", "/401", nullptr, nullptr);
  auto s403 = c.doRequest("GET", "/403", nullptr, nullptr);
  ASSERT_FALSE(s401);
  ASSERT_FALSE(s403);
  EXPECT_EQ(s401.error().message, "token expired");
  EXPECT_TRUE(Unauthorized(s401.error()));
  EXPECT_FALSE(Unauthorized(s403.error()));
  // Asked of the error itself: wrapping one hides it.
  EXPECT_FALSE(Unauthorized(Wrap("outer: token expired", s401.error())));
}

TEST_F(ClientTest, A202IsThePendingValueWhateverItsBody) {
  svc.on("POST", "/poll", Json(202, "<not json>"));
  Client c = client();
  codec::Value body = codec::Sorted{{"device_code", "dc"}};
  Greeting g{"untouched"};
  // `doRequest` returns for 202 before it reaches the decoder, so a body that is not JSON does no
  // harm and `g` keeps its value.
  auto s = c.doRequest("POST", "/poll", &body, g);
  ASSERT_FALSE(s);
  EXPECT_TRUE(IsPending(s.error()));
  EXPECT_EQ(s.error().message, "pending");
  EXPECT_EQ(g.Text, "untouched");
  // The tag decides, not the text: an error with the same message has no such tag, and wrapping
  // the real one does not pass the tag on.
  EXPECT_FALSE(IsPending(qh::Error("pending")));
  EXPECT_FALSE(IsPending(Wrap("pending", s.error())));
}

TEST_F(ClientTest, SuccessWithoutARecordIgnoresTheBody) {
  svc.on("POST", "/fire", Json(200, "not json at all"));
  Client c = client();
  EXPECT_TRUE(c.doRequest("POST", "/fire", nullptr, nullptr));
  auto r = svc.requests().at(0);
  EXPECT_EQ(r.body, "");
  // A POST without a body is still sent through libcurl's form interface, which would add a form
  // content type of its own without the empty "Content-Type:" line.
  EXPECT_FALSE(r.has("Content-Type"));
}

// With no Location header there is no address to follow, so the loop ends with this answer. Its
// status is below 400 and not 202, so it is decoded like any success.
TEST_F(ClientTest, ARedirectWithoutATargetIsTheAnswer) {
  svc.on("GET", "/nowhere", Json(302, R"({"text":"stay"})"));
  Client c = client();
  Greeting g;
  ASSERT_TRUE(get(c, "/nowhere", g));
  EXPECT_EQ(g.Text, "stay");
}

TEST_F(ClientTest, AnswersThatDoNotDecodeAreUnexpected) {
  struct Case {
    std::string body;
    std::string cause;
  };
  using namespace std::string_literals;
  // The positions count from 1. `{"text":"hi"` has 12 characters, so the missing brace is reported
  // at column 13; the whole object has 13, which puts the NUL at byte 14 and, after a space, the
  // second object at column 15. The `s` suffix is needed for the NUL row: a string built from a
  // plain literal would stop before it.
  for (const auto& tc : std::vector<Case>{
           {"",
            "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
            "input; "
            "expected '[', '{', or a literal"},
           {R"({"text":"hi")",
            "parse error at line 1, column 13: syntax error while parsing object - unexpected end "
            "of input; "
            "expected '}'"},
           {"<html></html>",
            "parse error at line 1, column 1: syntax error while parsing value - invalid literal; "
            "last read: '<'"},
           {R"({"text":5})", R"(member "text": expected a string, found a number)"},
           {R"([{"text":"hi"}])", "expected an object, found an array"},
           {"{\"text\":\"hi\"}\0"s, "invalid character NUL at byte 14"},
           {R"({"text":"hi"} {})",
            "parse error at line 1, column 15: syntax error while parsing value - unexpected '{'; "
            "expected end of input"},
       }) {
    SCOPED_TRACE(tc.body);
    svc.on("GET", "/x", Json(200, tc.body));
    Client c = client();
    Greeting g;
    auto s = get(c, "/x", g);
    ASSERT_FALSE(s);
    // Wrapping keeps the decoder's error as the cause and also repeats its text after the context,
    // so both places are checked.
    EXPECT_EQ(causeOf(s.error()), tc.cause);
    EXPECT_EQ(s.error().message, "the server sent something unexpected: " + tc.cause);
  }
}

// An empty CURLOPT_ACCEPT_ENCODING makes libcurl offer every encoding it was built with and unpack
// the answer before `onBody` sees it. The test therefore needs a libcurl with gzip support.
TEST_F(ClientTest, DecodesAGzipAnswer) {
  Answer a = Json(200, R"({"text":"squeezed"})");
  a.gzip = true;
  svc.on("GET", "/z", a);
  Client c = client();
  Greeting g;
  ASSERT_TRUE(get(c, "/z", g));
  EXPECT_EQ(g.Text, "squeezed");
  EXPECT_THAT(svc.requests().at(0).header("Accept-Encoding"), HasSubstr("gzip"));
}

// Whether the cap keeps exactly maxAnswerBytes is seen through the NUL check of
// the JSON reader, which reports the first NUL's place without reading the rest
// (reading 32 MiB of JSON would take far longer than the transfer).
TEST_F(ClientTest, ReadsExactlyTheFirst32MiBOfALongerBody) {
  // What the reader says when no NUL was kept: it starts parsing and stops at the first filler
  // byte.
  const std::string invalid =
      "parse error at line 1, column 1: syntax error while parsing value - "
      "invalid literal; last read: 'a'";
  struct Case {
    size_t nulAt;  // bytes before the NUL
    std::string cause;
  };
  // Plain, chunked and gzip answers reach `onBody` in different pieces, and the cap has to fall on
  // the same decoded byte in each.
  for (auto [chunked, gzip] :
       std::vector<std::pair<bool, bool>>{{false, false}, {true, false}, {false, true}}) {
    // The cap is 32 * 1024 * 1024 = 33554432 bytes. With 33554431 bytes before it, the NUL is byte
    // 33554432 and just fits; with one more it is the first byte dropped.
    for (const auto& tc : std::vector<Case>{
             {maxAnswerBytes - 1, "invalid character NUL at byte 33554432"},  // last byte kept
             {maxAnswerBytes, invalid},                                       // first byte dropped
         }) {
      SCOPED_TRACE(fmt::format("chunked={} gzip={} nulAt={}", chunked, gzip, tc.nulAt));
      // The extra MiB after the NUL puts both rows over the cap. The transfer thus ends through
      // the short count from `onBody`, which libcurl reports as a write error and `exchange` turns
      // back into success.
      Answer a = Json(200, Filler(tc.nulAt) + '\0' + Filler(1024 * 1024));
      a.chunked = chunked;
      a.gzip = gzip;
      svc.on("GET", "/big", a);
      Client c = client();
      Greeting g;
      auto s = get(c, "/big", g);
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message, "the server sent something unexpected: " + tc.cause);
    }
  }
}

// Stopping at the cap must not hide the status. The kept part is not JSON, so the message falls
// back to the status; had the write error come through, it would read "could not read the
// response".
TEST_F(ClientTest, AnErrorWithABodyOverTheCapKeepsItsStatus) {
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked);
    Answer a = Json(500, Filler(maxAnswerBytes + 4096, '<'));
    a.chunked = chunked;
    svc.on("GET", "/big", a);
    Client c = client();
    auto s = c.doRequest("GET", "/big", nullptr, nullptr);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "the server returned 500");
    EXPECT_EQ(s.error().status, 500);
  }
}

// The token follows a redirect to the first host and its subdomains, on any
// port, and never goes over plain HTTP once the exchange has used TLS.
TEST(ClientRedirectTest, TheTokenGoesToTheSameSiteAndNeverInTheClear) {
  FakeService plain, other, secure(true);
  // `setTransport` reads the variable on every hop, so it has to stay set for the whole test, not
  // just while a client is built.
  ScopedEnv trust("SSL_CERT_FILE", secure.certFile());
  auto at = [](FakeService& svc, const std::string& host) {
    std::string url = svc.url();
    return url.substr(0, url.find("127.0.0.1")) + host + ":" + std::to_string(svc.port());
  };
  struct Case {
    std::string name;
    FakeService* from;
    std::string fromBase;
    FakeService* to;
    std::string toBase;
    bool kept;
  };
  for (const auto& tc : std::vector<Case>{
           {"same host", &plain, at(plain, "localhost"), &plain, at(plain, "localhost"), true},
           {"another port", &plain, at(plain, "localhost"), &other, at(other, "localhost"), true},
           {"subdomain", &plain, at(plain, "localhost"), &other, at(other, "api.localhost"), true},
           {"letter case", &plain, at(plain, "api.localhost"), &other, at(other, "API.Localhost"),
            true},
           {"parent domain", &plain, at(plain, "api.localhost"), &other, at(other, "localhost"),
            false},
           {"look-alike", &plain, at(plain, "api.localhost"), &other, at(other, "xapi.localhost"),
            false},
           {"another host", &plain, at(plain, "localhost"), &other, at(other, "127.0.0.1"), false},
           {"http to https", &plain, at(plain, "localhost"), &secure, at(secure, "localhost"),
            true},
           {"https to http", &secure, at(secure, "localhost"), &plain, at(plain, "localhost"),
            false},
       }) {
    SCOPED_TRACE(tc.name);
    tc.from->on("GET", "/old", Redirect(308, tc.toBase + "/new"));
    tc.to->on("GET", "/new", Json(200, R"({"text":"moved"})"));
    Client c = New(tc.fromBase, "tok");
    Greeting g;
    auto s = c.doRequest("GET", "/old", nullptr, g);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(g.Text, "moved");
    // The servers are shared by all rows and remember earlier requests, so only the last one for
    // the path belongs to this row.
    EXPECT_EQ(tc.from->requests("GET", "/old").back().header("Authorization"), "Bearer tok");
    auto r = tc.to->requests("GET", "/new").back();
    EXPECT_EQ(r.header("Authorization"), tc.kept ? "Bearer tok" : "");
    // Only the token depends on the target; the other headers go along on every hop.
    EXPECT_EQ(r.header("Accept"), "application/json");
  }
  // Once dropped for going back to plain HTTP, it stays dropped on the way home.
  secure.on("GET", "/a", Redirect(302, at(plain, "localhost") + "/b"));
  // The hop to /c stays on one host and one scheme, so taken alone it would carry the token. It
  // does not, because `wasSecure` stays true for the rest of the exchange once /a was fetched over
  // TLS.
  plain.on("GET", "/b", Redirect(302, at(plain, "localhost") + "/c"));
  plain.on("GET", "/c", Json(200, R"({"text":"home"})"));
  Client c = New(at(secure, "localhost"), "tok");
  Greeting g;
  ASSERT_TRUE(c.doRequest("GET", "/a", nullptr, g));
  EXPECT_FALSE(plain.requests("GET", "/b").back().has("Authorization"));
  EXPECT_FALSE(plain.requests("GET", "/c").back().has("Authorization"));
  for (auto* svc : {&plain, &other, &secure}) EXPECT_THAT(svc->unused(), IsEmpty());
}

TEST_F(ClientTest, RedirectsOfAPostKeepTheBodyOnlyFor307And308) {
  struct Case {
    int status;
    std::string method, body, contentType;
  };
  // For 301 to 303 the hop becomes a GET and loses `hasBody`, which also drops the JSON content
  // type; the handle is reset between hops, so nothing of the POST lingers.
  for (const auto& tc : std::vector<Case>{
           {301, "GET", "", ""},
           {302, "GET", "", ""},
           {303, "GET", "", ""},
           {307, "POST", R"({"a":1})", "application/json"},
           {308, "POST", R"({"a":1})", "application/json"},
       }) {
    SCOPED_TRACE(tc.status);
    // The target is relative; libcurl resolves it against the current URL before `exchange` hands
    // it on.
    svc.on("POST", "/old", Redirect(tc.status, "/new"));
    svc.on(tc.method, "/new", Json(200, R"({"text":"done"})"));
    Client c = client();
    codec::Value body = codec::Value(codec::Sorted{{"a", 1}});
    Greeting g;
    ASSERT_TRUE(c.doRequest("POST", "/old", &body, g));
    EXPECT_EQ(g.Text, "done");
    auto r = svc.requests().back();
    EXPECT_EQ(r.method + " " + r.target, tc.method + " /new");
    EXPECT_EQ(r.body, tc.body);
    EXPECT_EQ(r.header("Content-Type"), tc.contentType);
    EXPECT_EQ(r.header("Authorization"), "Bearer tok");
  }
}

TEST_F(ClientTest, RedirectsStopAfterTen) {
  svc.on("GET", "/loop", Redirect(302, svc.url() + "/loop"));
  Client c = client();
  auto s = c.doRequest("GET", "/loop", nullptr, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message,
            "could not reach " + svc.url() + ": Maximum (10) redirects followed");
  EXPECT_EQ(causeOf(s.error()), "Maximum (10) redirects followed");
  // The first request is sent with `followed` at 0. The eleventh has it at 10, and its redirect is
  // the one refused, so ten redirects mean eleven requests.
  EXPECT_EQ(svc.requests().size(), 11u);
}

TEST_F(ClientTest, RedirectToAnotherSchemeIsRefused) {
  svc.on("GET", "/old", Redirect(302, "ftp://127.0.0.1:1/file"));
  Client c = client();
  auto s = c.doRequest("GET", "/old", nullptr, nullptr);
  ASSERT_FALSE(s);
  // The refusal comes from libcurl, which is limited to http and https, when the second hop
  // starts. `answer` is cleared before each hop; otherwise the complete 302 would make this "could
  // not read the response". The message names the configured server, not the redirect's target.
  EXPECT_EQ(s.error().message, "could not reach " + svc.url() +
                                   ": Protocol \"ftp\" not supported or disabled in libcurl");
}

TEST_F(ClientTest, AServiceThatNeverAnswersRunsIntoTheLimit) {
  Answer a;
  a.hang = true;
  svc.on("GET", "/slow", a);
  // The slash is there to show that the message uses the trimmed server address.
  Client c = New(svc.url() + "/", "tok");
  c.timeout = std::chrono::milliseconds(300);
  auto s = c.doRequest("GET", "/slow", nullptr, nullptr);
  ASSERT_FALSE(s);
  // Only the start is compared, because libcurl appends the elapsed milliseconds, which vary.
  EXPECT_THAT(s.error().message,
              StartsWith("could not reach " + svc.url() + ": Operation timed out after "));
  EXPECT_THAT(causeOf(s.error()), StartsWith("Operation timed out after "));
}

// The run asked to stop (a held signal): a request that waits on a silent
// service is given up at once instead of running into the limit.
TEST_F(ClientTest, AnInterruptedRequestIsGivenUpBeforeTheLimit) {
  Answer a;
  a.hang = true;
  svc.on("GET", "/slow", a);
  Client c = client();
  const auto start = std::chrono::steady_clock::now();
  // The callback holds `start` by reference, so both must live until the request returns. It
  // answers true only after 200 ms, which leaves time for the request to go out first.
  c.interrupted = [&] {
    return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(200);
  };
  auto s = c.doRequest("GET", "/slow", nullptr, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "could not reach " + svc.url() + ": interrupted");
  // The default limit is 60 seconds, so ending within 5 can only come from the callback. The gap
  // leaves room for libcurl's roughly once-a-second progress calls and a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The request did arrive, so it was given up while waiting for the answer, and it was not sent
  // again.
  EXPECT_EQ(svc.requests().size(), 1u);
}

TEST_F(ClientTest, ABodyThatStopsComingIsAReadFailure) {
  struct Case {
    std::string name;
    bool chunked;
    bool hang;
    std::string cause;
  };
  // Of 100 announced bytes 10 arrive, hence "90 bytes remaining"; a chunked answer announces no
  // length, so libcurl words it differently. The stalled row hits the same limit as a service that
  // never answers, but here the headers had ended, which makes it a read failure and not an
  // unreachable server.
  for (const auto& tc : std::vector<Case>{
           {"closed", false, false, "transfer closed with 90 bytes remaining to read"},
           {"closed chunked", true, false, "transfer closed with outstanding read data remaining"},
           {"stalled", false, true, "Operation timed out after"},
       }) {
    SCOPED_TRACE(tc.name);
    Answer a = Json(200, Filler(100));
    a.cutAfter = 10;
    a.chunked = tc.chunked;
    a.hang = tc.hang;
    svc.on("GET", "/cut", a);
    Client c = client();
    c.timeout = std::chrono::milliseconds(300);
    auto s = c.doRequest("GET", "/cut", nullptr, nullptr);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message, StartsWith("could not read the response: " + tc.cause));
    EXPECT_THAT(causeOf(s.error()), StartsWith(tc.cause));
  }
}

// libcurl takes a connection closed inside the headers for a whole answer
// with an empty body; no answer arrived.
TEST(ClientReachTest, AnAnswerCutOffInsideItsHeadersIsNoAnswer) {
  // The replies stop inside a header line, after the status line, and after a whole 1xx block. The
  // last one checks that the blank line ending the 100 block does not count, since `onHeader` sets
  // `answered` only for a code of 200 or more.
  for (std::string reply : {"HTTP/1.1 200 OK\r\nContent-Len", "HTTP/1.1 200 OK\r\n",
                            "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"}) {
    SCOPED_TRACE(reply);
    testutil::RawService raw(reply);
    Client c = New(raw.url(), "tok");
    Greeting g;
    auto s = c.doRequest("GET", "/api/v1/me", nullptr, g);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "could not reach " + raw.url() +
                                     ": the connection closed before the answer's headers ended");
    EXPECT_EQ(causeOf(s.error()), "the connection closed before the answer's headers ended");
    EXPECT_EQ(raw.served(), 1);
  }
}

TEST(ClientReachTest, ARefusedConnectionNamesTheServer) {
  std::string server;
  {
    // The server lives only in this block, so its address is a real one that nothing listens on by
    // the time of the request.
    FakeService gone;
    server = gone.url() + "/prefix";
  }
  Client c = New(server, "");
  auto s = c.doRequest("GET", "/api/v1/me", nullptr, nullptr);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message,
              StartsWith("could not reach " + server + ": Failed to connect to 127.0.0.1 port"));
  EXPECT_EQ(s.error().message, "could not reach " + server + ": " + causeOf(s.error()));
}

TEST(ClientBuildTest, RequestsThatCannotBeBuiltAreNotSent) {
  FakeService svc;
  struct Case {
    std::string server;
    std::string token;
    std::string cause;
  };
  // `checkRequest` looks at the URL, then the token, then the extra headers, and the first failure
  // is reported. An empty server leaves just "/api/v1/me", which has no scheme. The first three
  // causes are libcurl's own wording, the last two the client's.
  for (const auto& tc : std::vector<Case>{
           {"", "", "Bad scheme"},
           {"127.0.0.1:1", "", "Unsupported URL scheme"},
           {"http://exa mple.com", "", "Bad hostname"},
           {svc.url(), "tok\r\nX-Evil: 1", "the token contains a control character"},
           {svc.url(), "", "a header contains a control character"},
       }) {
    SCOPED_TRACE(tc.server);
    Client c = New(tc.server, tc.token);
    // A header of the caller's with a line break would start another header.
    Client::HeaderLines extra;
    // The expected cause doubles as the switch: only the last row sends the extra header, and its
    // token is empty so that the token check passes.
    if (tc.cause.starts_with("a header")) extra.push_back("Idempotency-Key: k\r\nX-Evil: 1");
    auto s = c.doRequest("GET", "/api/v1/me", nullptr, nullptr, extra);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "could not build the request: " + tc.cause);
    EXPECT_EQ(causeOf(s.error()), tc.cause);
  }
  // Two rows point at a running server, so an empty list proves that the check came before any
  // sending.
  EXPECT_THAT(svc.requests(), IsEmpty());
}

TEST(ClientTlsTest, TrustsTheCertificatesNamedBySslCertFileOrDir) {
  FakeService svc(true);
  svc.on("GET", "/api/v1/me", Json(200, R"({"text":"secure"})"));
  testutil::TempDir store;
  testutil::WriteFile(store / "test.pem", testutil::ReadFile(svc.certFile()));
  // OpenSSL looks certificates up in a directory by hashed file names, which `openssl rehash`
  // creates; test.pem alone would not be found. The test needs the `openssl` program on the PATH.
  auto rehash = testutil::RunProgram({"openssl", "rehash", store.path()},
                                     {std::string("PATH=") + std::getenv("PATH")}, "/");
  ASSERT_EQ(rehash.status, 0) << rehash.err;

  struct Case {
    std::string file, dir, error;
  };
  // An empty variable counts as unset in `envValue`, so each of the first two rows tests one
  // source alone. The third falls back to the default store, which does not know this self-signed
  // certificate.
  for (const auto& tc : std::vector<Case>{
           {svc.certFile(), "", ""},
           {"", store.path(), ""},
           {"", "", "SSL certificate problem: self-signed certificate"},
       }) {
    SCOPED_TRACE(tc.file + "|" + tc.dir);
    ScopedEnv file("SSL_CERT_FILE", tc.file);
    ScopedEnv dir("SSL_CERT_DIR", tc.dir);
    // A new client per row forces a new TLS handshake; a reused connection would skip the
    // certificate check.
    Client c = New(svc.url(), "tok");
    Greeting g;
    auto s = c.doRequest("GET", "/api/v1/me", nullptr, g);
    if (tc.error.empty()) {
      ASSERT_TRUE(s) << s.error().message;
      EXPECT_EQ(g.Text, "secure");
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message, "could not reach " + svc.url() + ": " + tc.error);
    }
  }
  // The third row fails during the handshake, before any HTTP request is sent.
  EXPECT_EQ(svc.requests().size(), 2u);
}

}  // namespace
}  // namespace qh::api
