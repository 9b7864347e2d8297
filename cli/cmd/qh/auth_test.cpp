#include "cli/cmd/qh/auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "cli/testutil/fake_service.h"
#include "cli/testutil/qh.h"
#include "cli/testutil/raw_service.h"
#include "cli/testutil/service_fixture.h"
#include "common/codec/codec.h"

namespace qh {
namespace {

using testing::IsEmpty;
using testutil::FakeService;
using testutil::Json;
using testutil::TempDir;
using namespace std::chrono_literals;

// Stands in for the desktop's opener: records its argument count and
// arguments, talks on both streams, and when a "hold" file exists stays
// running until a "release" file appears.
constexpr char kOpener[] = R"(#!/bin/sh
dir=$(dirname "$0")
printf '%s\n' "$#" "$@" >> "$dir/opened"
echo opener-out
echo opener-err >&2
if [ -e "$dir/hold" ]; then
  i=0
  while [ ! -e "$dir/release" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
  echo done >> "$dir/opened"
fi
)";

// The leading newline is the blank line between the address and this text.
const std::string waitingLines =
    "\n"
    "  Waiting for you to approve. Press Ctrl-C to stop.\n";

// `more` is spliced in just before the closing brace, so it must be empty or begin with a comma,
// as in `,"interval":1`. Neither argument is escaped: a quote or backslash in `uri` would break
// the JSON.
std::string startBody(const std::string& uri, const std::string& more) {
  return R"({"device_code":"dc-1","user_code":"WDJB-MJHT","verification_uri":")" + uri + "\"" +
         more + "}";
}

// What every sign-in prints before it starts waiting.
std::string codeLines(const std::string& uri) {
  // The newline after `uri` ends its line, and the one that opens waitingLines makes the blank
  // line.
  return "\n  Your code is WDJB-MJHT\n  Approve it at " + uri + "\n" + waitingLines;
}

// The decoder's complaint about `data` as a configuration file.
std::string configDecodeError(const std::string& data) {
  // Runs the real decoder, so the tests don't fix its wording. If the data decodes after all, the
  // placeholder text makes the caller's comparison fail.
  config::Config scratch;
  auto s = codec::DecodeText(data, scratch);
  return s ? "(decoded)" : s.error().message;
}

// The file's bytes once `done` holds for them, or what it holds after ten seconds.
std::string waitForFile(const std::string& path, bool (*done)(const std::string&)) {
  // 200 rounds of 50 ms make the ten seconds. While the file is missing, `done` is given an empty
  // string, so it must reject that or the wait ends at once. On a timeout the caller's comparison
  // fails and shows what was there.
  std::string data;
  for (int i = 0; i < 200; ++i) {
    if (std::filesystem::exists(path)) data = testutil::ReadFile(path);
    if (done(data)) break;
    std::this_thread::sleep_for(50ms);
  }
  return data;
}

// Signing in is what these tests look at, so they start signed out; the
// desktop's opener on PATH is the stand-in above.
class Auth : public testutil::SignedInTest {
 protected:
  // With both variables unset, the server and token come from the file a test writes, from a flag
  // or from the built-in default; tests that need the variables set them again.
  Auth() {
    qh.unsetEnv("QUILLHOUSE_SERVER");
    qh.unsetEnv("QUILLHOUSE_TOKEN");
    testutil::WriteFile(bin / "xdg-open", kOpener);
    ::chmod((bin / "xdg-open").c_str(), 0755);
    const char* path = std::getenv("PATH");
    qh.setEnv("PATH", bin.path() + ":" + (path ? path : "/usr/bin:/bin"));
  }

  std::string configFile() const { return qh.configDir() + "/config.json"; }
  std::string opened() const { return bin / "opened"; }
  void writeConfig(const std::string& data) const { testutil::WriteFile(configFile(), data); }
  // Scripts the start of a sign-in whose approval page is `uri`.
  void scriptStart(const std::string& uri, const std::string& more) {
    svc.on("POST", "/api/v1/auth/device/start", Json(200, startBody(uri, more)));
  }
  std::string approvePage() const { return svc.url() + "/device"; }

  // Holds the opener and the files it shares with the tests: `opened`, `hold` and `release`. The
  // script finds them through its own path.
  TempDir bin;
};

// Covers the whole path of a sign-in: one start, one pending poll, one approved poll, then the
// save.
TEST_F(Auth, SignInPollsUntilApprovedAndSavesWhatWasTyped) {
  // Already signed in: the stored token is neither sent nor kept.
  writeConfig(R"({"server": "http://127.0.0.1:1", "token": "old", "handle": "old"})");
  scriptStart(approvePage(), R"(,"expires_in":30,"interval":1)");
  // The first answer's body is not JSON, so the 202 status alone has to mean "pending". The second
  // answer carries an extra `status` field, which must not disturb the decoding.
  svc.on("POST", "/api/v1/auth/device/token",
         {Json(202, "not json"), Json(200, R"({"token":"tok-new","handle":"ana","status":"x"})")});

  auto begin = std::chrono::steady_clock::now();
  // The second --server wins and is saved as typed, trailing "/" included.
  auto r = qh.run({"auth", "login", "--server", "http://127.0.0.1:1", "--server", svc.url() + "/"});
  auto took = std::chrono::steady_clock::now() - begin;

  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, codeLines(approvePage()) + "\nok Signed in as ana.\nToken saved to " +
                       configFile() + "\n");
  // Two polls, each after a one-second sleep, take at least two seconds; a poll sent before the
  // first sleep would finish in about one.
  EXPECT_GE(took, 2s) << "each poll comes one whole wait after the one before";
  EXPECT_EQ(testutil::ReadFile(configFile()), "{\n  \"server\": \"" + svc.url() +
                                                  "/\",\n  \"token\": \"tok-new\",\n"
                                                  "  \"handle\": \"ana\"\n}\n");
  EXPECT_EQ(testutil::FileMode(configFile()), 0600);

  auto requests = svc.requests();
  // One start and two polls, in that order; the loops below rely on these positions.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/api/v1/auth/device/start");
  EXPECT_EQ(requests[0].body, R"({"client":"qh"})");
  for (const auto& req : requests) {
    EXPECT_FALSE(req.has("Authorization")) << req.target;
  }
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(requests[i].target, "/api/v1/auth/device/token");
    EXPECT_EQ(requests[i].body, R"({"device_code":"dc-1"})");
  }
  // The leading 1 is the opener's argument count, which shows the address arrived as a single
  // argument.
  EXPECT_EQ(waitForFile(opened(), [](const std::string& s) { return !s.empty(); }),
            "1\n" + approvePage() + "\n");
}

TEST_F(Auth, CodeWithoutLifetimeExpiresBeforeAnyPoll) {
  // A lone --server in last place leaves the configured server in force.
  const std::string stored = "{\n  \"server\": \"" + svc.url() + "\",\n  \"token\": \"old\"\n}\n";
  writeConfig(stored);
  // Without `expires_in` the lifetime is zero: deadlineAfter returns its starting point, the loop
  // in awaitApproval is never entered, and the start is the only request.
  scriptStart(approvePage(), R"(,"interval":1)");

  auto r = qh.run({"auth", "login", "--server"});

  EXPECT_EQ(r.out, codeLines(approvePage()));
  EXPECT_EQ(r.err, "error: that code expired before it was approved. Run qh auth login again.\n");
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(svc.requests().size(), 1u);
  EXPECT_FALSE(svc.requests()[0].has("Authorization"));
  // A sign-in that fails leaves the earlier token in place, because the file is written only after
  // approval.
  EXPECT_EQ(testutil::ReadFile(configFile()), stored);
  // The browser is still started.
  EXPECT_EQ(waitForFile(opened(), [](const std::string& s) { return !s.empty(); }),
            "1\n" + approvePage() + "\n");
}

TEST_F(Auth, PollAfterTheDeadlineStillCounts) {
  // The one-second wait crosses the one-second lifetime; the poll after it
  // decides. An empty handle asks the user to finish in the browser.
  qh.setEnv("QUILLHOUSE_SERVER", svc.url());
  scriptStart(approvePage(), R"(,"expires_in":1,"interval":1)");
  svc.on("POST", "/api/v1/auth/device/token", Json(200, R"({"token":"tok-new","handle":""})"));

  auto r = qh.run({"auth", "login"});

  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, codeLines(approvePage()) +
                       "\nok Signed in. Finish picking a handle in your browser.\n"
                       "Token saved to " +
                       configFile() + "\n");
  // The server from the environment is saved with the token.
  EXPECT_EQ(testutil::ReadFile(configFile()),
            "{\n  \"server\": \"" + svc.url() + "\",\n  \"token\": \"tok-new\"\n}\n");
  // The deadline is tested at 0 s, the poll goes out after 1 s, and its token is returned before
  // the deadline is tested again.
  EXPECT_EQ(svc.requests("POST", "/api/v1/auth/device/token").size(), 1u);
}

// The counterpart of the test above: the same single poll past the deadline, but the answer is
// still pending, so the next deadline test ends the loop.
TEST_F(Auth, StillPendingAtTheDeadlineExpires) {
  qh.setEnv("QUILLHOUSE_SERVER", svc.url());
  scriptStart(approvePage(), R"(,"expires_in":1,"interval":1)");
  svc.on("POST", "/api/v1/auth/device/token", Json(202, ""));

  auto r = qh.run({"auth", "login"});

  EXPECT_EQ(r.out, codeLines(approvePage()));
  EXPECT_EQ(r.err, "error: that code expired before it was approved. Run qh auth login again.\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(svc.requests("POST", "/api/v1/auth/device/token").size(), 1u);
  // There was no file before the run, and an expired code must not create one.
  EXPECT_FALSE(std::filesystem::exists(configFile()));
}

TEST_F(Auth, FailedPollEndsTheSignInAndSavesNothing) {
  struct Case {
    std::string name;
    testutil::Answer answer;
    std::string err;
  };
  // With a body the message is its `detail`; without one it is made from the status. The escape
  // character U+001B comes out as the two characters `^[`, so the terminal prints it instead of
  // acting on it.
  std::vector<Case> cases{
      {"service error, its control characters shown",
       Json(400, R"({"error":"expired_token","detail":"code \u001b[31mrefused"})"),
       "error: code ^[[31mrefused\n"},
      {"error without a body", Json(500, ""), "error: the server returned 500\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case, so that the request counts and the unused answers start from
    // nothing.
    FakeService service;
    const std::string page = service.url() + "/device";
    qh.setEnv("QUILLHOUSE_SERVER", service.url());
    // A lifetime of 30 seconds leaves room for many more polls, so the single poll counted below
    // shows that the error ended the loop, not the deadline.
    service.on("POST", "/api/v1/auth/device/start",
               Json(200, startBody(page, R"(,"expires_in":30,"interval":1)")));
    service.on("POST", "/api/v1/auth/device/token", c.answer);
    auto begin = std::chrono::steady_clock::now();
    auto r = qh.run({"auth", "login"});
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 1s) << "the first poll waits once";
    EXPECT_EQ(r.out, codeLines(page));
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(service.requests("POST", "/api/v1/auth/device/token").size(), 1u) << "no retry";
    EXPECT_FALSE(std::filesystem::exists(configFile()));
    EXPECT_THAT(service.unused(), IsEmpty());
  }
}

TEST_F(Auth, FailedStartEndsBeforeAnythingIsShown) {
  struct Case {
    testutil::Answer answer;
    std::string err;
  };
  // The words before the second colon are the context authLogin passes to `must`; the rest is the
  // service's own failure, with U+0007 shown as `^G`.
  std::vector<Case> cases{
      {Json(503, ""), "error: could not start signing in: the server returned 503\n"},
      {Json(404, R"({"error":"not_found","detail":"no \u0007device sign-in here"})"),
       "error: could not start signing in: no ^Gdevice sign-in here\n"},
  };
  qh.setEnv("QUILLHOUSE_SERVER", svc.url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    svc.on("POST", "/api/v1/auth/device/start", c.answer);
    auto r = qh.run({"auth", "login"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(std::filesystem::exists(configFile()));
  }
  // The run ends before the browser step, so the opener never leaves a record in either case.
  EXPECT_FALSE(std::filesystem::exists(opened()));
}

TEST_F(Auth, CorruptConfigurationWarnsThenSignsIn) {
  writeConfig("{not json");
  scriptStart(approvePage(), R"(,"expires_in":30,"interval":1)");
  svc.on("POST", "/api/v1/auth/device/token", Json(200, R"({"token":"tok-new","handle":"ana"})"));

  // The server has to come from the flag, since the broken file cannot supply one.
  auto r = qh.run({"auth", "login", "--server", svc.url()});

  // Only the warning reaches the error stream; the sign-in then goes on and exits with 0.
  EXPECT_EQ(r.err, "warning: " + configFile() +
                       " is not valid JSON: " + configDecodeError("{not json") + "\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, codeLines(approvePage()) + "\nok Signed in as ana.\nToken saved to " +
                       configFile() + "\n");
  // The new file replaces the broken text completely.
  EXPECT_EQ(testutil::ReadFile(configFile()),
            "{\n  \"server\": \"" + svc.url() +
                "\",\n  \"token\": \"tok-new\",\n  \"handle\": \"ana\"\n}\n");
}

TEST_F(Auth, BrowserOpensOnlyWebAddressesAndIsNeverWaitedFor) {
  qh.setEnv("QUILLHOUSE_SERVER", svc.url());
  // A lifetime of zero ends each run right after the browser step.
  for (std::string uri : {"file:///etc/passwd", "javascript:alert(1)", "ssh://host/x", "-https://x",
                          "httpx://host", "FILE:///tmp/x"}) {
    SCOPED_TRACE(uri);
    scriptStart(uri, "");
    auto r = qh.run({"auth", "login"});
    // An address that is not handed to the browser is still printed for the user to judge.
    EXPECT_EQ(r.out, codeLines(uri));
    EXPECT_EQ(r.status, 1);
  }

  // The opener stays running until released: the run must not wait for it,
  // nor show what it prints. The address reaches it as one argument, no shell.
  testutil::WriteFile(bin / "hold", "");
  // The upper-case scheme must pass the address check, and the space, `;` and `$(id)` would be
  // split or run if a shell ever saw them.
  const std::string web = "HTTPS://127.0.0.1:1/device?code=A B;echo $(id)";
  scriptStart(web, "");
  auto r = qh.run({"auth", "login"});
  EXPECT_EQ(r.out, codeLines(web));
  EXPECT_EQ(r.err, "error: that code expired before it was approved. Run qh auth login again.\n");

  std::string seen = waitForFile(opened(), [](const std::string& s) { return !s.empty(); });
  std::this_thread::sleep_for(300ms);  // time for any wrongly opened address to show up too
  // One record means none of the six addresses above was opened. The missing `done` line shows the
  // opener was still held after the run had already returned.
  EXPECT_EQ(testutil::ReadFile(opened()), "1\n" + web + "\n");
  // Lets the opener finish now; without this file it would give up by itself after 100 sleeps of
  // 0.1 s.
  testutil::WriteFile(bin / "release", "");
  EXPECT_EQ(waitForFile(opened(), [](const std::string& s) { return s.ends_with("done\n"); }),
            "1\n" + web + "\ndone\n");
}

TEST(OpenBrowser, WebAddressRule) {
  for (std::string url : {"http://x", "https://x", "HTTP://x", "hTTpS://x"}) {
    EXPECT_TRUE(isWebAddress(url)) << url;
  }
  // Near misses: a scheme without both slashes or with a space in front is refused, because the
  // prefix must match from the very first character.
  for (std::string url : {"", "http", "http:/x", "https:x", "file:///x", " https://x",
                          "data:text/html,hi", "mailto:a@b"}) {
    EXPECT_FALSE(isWebAddress(url)) << url;
  }
}

TEST(Deadline, SaturatesInsteadOfOverflowing) {
  using std::chrono::steady_clock;
  auto now = steady_clock::now();
  // An ordinary lifetime is simply added; the three lines after it cover the two early returns and
  // the clock's limit.
  EXPECT_EQ(deadlineAfter(now, 5), now + 5s);
  EXPECT_EQ(deadlineAfter(now, 0), now);
  // The huge negative value returns `from` before any arithmetic, and the huge positive one is
  // held at max(); adding either to a nanosecond clock would overflow.
  EXPECT_EQ(deadlineAfter(now, -9'000'000'000'000'000'000), now);
  EXPECT_EQ(deadlineAfter(now, 9'000'000'000'000'000'000), steady_clock::time_point::max());
}

TEST_F(Auth, LogoutForgetsTokenAndHandleButKeepsTheServer) {
  writeConfig(R"({"server": "https://qh.example/", "token": "tok", "handle": "ana"})");
  // The extra word is ignored, as authLogout does not look at its arguments.
  auto r = qh.run({"auth", "logout", "extra"});
  EXPECT_EQ(r.out,
            "ok Signed out on this machine.\n"
            "Revoke the token itself under Settings on the website.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // An empty token and handle are left out of the file rather than written as empty strings, and
  // the server keeps its trailing "/".
  EXPECT_EQ(testutil::ReadFile(configFile()), "{\n  \"server\": \"https://qh.example/\"\n}\n");
}

TEST_F(Auth, LogoutWithTheEnvironmentsTokenWritesTheLoadedConfiguration) {
  qh.setEnv("QUILLHOUSE_TOKEN", "env-tok");
  qh.setEnv("QUILLHOUSE_SERVER", "https://env.example");
  auto r = qh.run({"auth", "logout"});
  EXPECT_EQ(r.out,
            "ok Signed out on this machine.\n"
            "Revoke the token itself under Settings on the website.\n");
  EXPECT_EQ(r.status, 0);
  // No file existed before. Signing out creates one that holds the environment's server but not
  // its token; the variable itself stays set, so a later run in this environment would be signed
  // in again.
  EXPECT_EQ(testutil::ReadFile(configFile()), "{\n  \"server\": \"https://env.example\"\n}\n");
}

TEST_F(Auth, LogoutWhenNotSignedInWritesNothing) {
  auto r = qh.run({"auth", "logout"});
  EXPECT_EQ(r.out, "You are not signed in.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // authLogout returns before Clear, so a machine that was never signed in gets no file.
  EXPECT_FALSE(std::filesystem::exists(configFile()));
}

TEST_F(Auth, LogoutAndStatusStopOnAnUnreadableConfiguration) {
  // An empty file is not treated like a missing one: a missing file loads as signed out, while an
  // empty one fails to decode.
  writeConfig("");
  for (std::string word : {"logout", "status"}) {
    auto r = qh.run({"auth", word});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "error: " + configFile() + " is not valid JSON: " + configDecodeError("") + "\n");
    EXPECT_EQ(r.status, 1);
  }
  // Neither command repairs or replaces the file it could not read.
  EXPECT_EQ(testutil::ReadFile(configFile()), "");
}

TEST_F(Auth, StatusNotSignedIn) {
  auto r = qh.run({"auth", "status"});
  // With no file and no variables the built-in server is shown. Being signed out is an answer, not
  // a failure, so the exit status is 0 and nothing goes to the error stream.
  EXPECT_EQ(r.out,
            "Server  https://quillhouse.dev\n"
            "Status  not signed in\n"
            "Run qh auth login.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(Auth, StatusSignedInThroughTheEnvironment) {
  // The file holds only a server and the environment only a token, so the request succeeds just
  // when the two sources are combined.
  writeConfig("{\"server\": \"" + svc.url() + "/\"}");
  qh.setEnv("QUILLHOUSE_TOKEN", "env-tok");
  svc.on("GET", "/api/v1/me",
         Json(200, R"({"handle":"ana","display_name":"Ana \u001b]0;x\u0007L","email":"a@b.c"})"));

  auto r = qh.run({"auth", "status"});

  // The server is printed as configured, with its "/". The display name carries a sequence that
  // would set a terminal's title; its control characters appear as `^[` and `^G` instead.
  EXPECT_EQ(r.out, "Server  " + svc.url() +
                       "/\n"
                       "Status  signed in\n"
                       "Account ana (Ana ^[]0;x^GL)\n"
                       "Email   a@b.c\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(svc.requests().size(), 1u);
  EXPECT_EQ(svc.requests()[0].header("Authorization"), "Bearer env-tok");
}

TEST_F(Auth, StatusTellsARejectedTokenFromOtherRefusals) {
  const std::string stored =
      "{\n  \"server\": \"" + svc.url() + "\",\n  \"token\": \"tok\",\n  \"handle\": \"ana\"\n}\n";
  writeConfig(stored);

  svc.on("GET", "/api/v1/me", Json(401, R"({"error":"unauthorized"})"));
  auto r = qh.run({"auth", "status"});
  EXPECT_EQ(r.out, "Server  " + svc.url() +
                       "\n"
                       "Status  token rejected\n"
                       "Run qh auth login to get a new one.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // A rejected token is reported but stays stored; only a new sign-in or a sign-out changes the
  // file.
  EXPECT_EQ(testutil::ReadFile(configFile()), stored);

  // A 403 is not taken for a rejected token, so the run ends with the service's own `detail`. The
  // server line is already printed by then, which is why it still appears in the output.
  svc.on("GET", "/api/v1/me", Json(403, R"({"error":"forbidden","detail":"account suspended"})"));
  r = qh.run({"auth", "status"});
  EXPECT_EQ(r.out, "Server  " + svc.url() + "\n");
  EXPECT_EQ(r.err, "error: account suspended\n");
  EXPECT_EQ(r.status, 1);
}

// A server configured over plain HTTP that moves to HTTPS keeps the token.
TEST_F(Auth, StatusFollowsARedirectToHttpsWithTheToken) {
  FakeService secure(true);
  // Both addresses use localhost, so the two services differ only in scheme and port.
  std::string from = "http://localhost:" + std::to_string(svc.port());
  std::string to = "https://localhost:" + std::to_string(secure.port());
  svc.on("GET", "/api/v1/me", testutil::Redirect(308, to + "/api/v1/me"));
  secure.on("GET", "/api/v1/me",
            Json(200, R"({"handle":"ana","display_name":"Ana","email":"a@b.c"})"));
  // Makes the client accept the test service's certificate; otherwise the TLS handshake would fail
  // before any request was sent.
  qh.setEnv("SSL_CERT_FILE", secure.certFile());
  qh.setEnv("QUILLHOUSE_SERVER", from);
  qh.setEnv("QUILLHOUSE_TOKEN", "tok");

  auto r = qh.run({"auth", "status"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Server  " + from + "\nStatus  signed in\nAccount ana (Ana)\nEmail   a@b.c\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(secure.requests().at(0).header("Authorization"), "Bearer tok");

  // Back to plain HTTP the token is not sent, and the service says so.
  secure.on("GET", "/api/v1/me", testutil::Redirect(302, from + "/api/v1/me2"));
  svc.on("GET", "/api/v1/me2", Json(401, R"({"error":"unauthorized"})"));
  // Now the run starts at the HTTPS service, which redirects down to plain HTTP.
  qh.setEnv("QUILLHOUSE_SERVER", to);
  r = qh.run({"auth", "status"});
  EXPECT_EQ(r.out,
            "Server  " + to + "\nStatus  token rejected\nRun qh auth login to get a new one.\n");
  // at(0) also proves that the redirect was followed: with no such request it would throw.
  EXPECT_FALSE(svc.requests("GET", "/api/v1/me2").at(0).has("Authorization"));
  // Both scripted answers of the HTTPS service were used, one in each run.
  EXPECT_THAT(secure.unused(), IsEmpty());
}

TEST_F(Auth, StatusOfAServiceThatClosesInsideTheHeaders) {
  // The answer breaks off in the middle of a header name, so the blank line that ends the headers
  // never comes, even though the status line already said 200.
  testutil::RawService raw("HTTP/1.1 200 OK\r\nContent-Len");
  qh.setEnv("QUILLHOUSE_SERVER", raw.url());
  qh.setEnv("QUILLHOUSE_TOKEN", "tok");
  auto r = qh.run({"auth", "status"});
  EXPECT_EQ(r.out, "Server  " + raw.url() + "\n");
  // A broken connection is neither a signed-in nor a rejected state, so authStatus ends the run
  // with the reason.
  EXPECT_EQ(r.err, "error: could not reach " + raw.url() +
                       ": the connection closed before the answer's headers ended\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(Auth, StatusColoursOnlyTheState) {
  svc.on("GET", "/api/v1/me",
         Json(200, R"({"handle":"ana","display_name":"Ana","email":"a@b.c"})"));
  qh.setEnv("QUILLHOUSE_SERVER", svc.url());
  qh.setEnv("QUILLHOUSE_TOKEN", "tok");
  // runTerminal is what brings the colours out: the tests that use run expect the same words
  // without escape sequences.
  auto r = qh.runTerminal({"auth", "status"});
  // `\x1b[32m` switches to green and `\x1b[0m` resets it right after the state, so the label
  // before it and the account lines after it stay plain.
  EXPECT_EQ(r.out, "Server  " + svc.url() +
                       "\n"
                       "Status  \x1b[32msigned in\x1b[0m\n"
                       "Account ana (Ana)\n"
                       "Email   a@b.c\n");
}

}  // namespace
}  // namespace qh
