/*
 * Exercises the scripted service through httplib clients over real loopback connections. The tests
 * cover how answer sequences are used up, what is recorded and reported as unused, how stopping
 * treats open connections, and delays and TLS. The timing tests compare a steady clock with bounds
 * chosen to tell a prompt release from a timeout.
 */
#include "cli/testutil/fake_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>

namespace qh::testutil {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;

// The read timeout turns an answer that never comes into a failed request after 5 seconds instead
// of a test that blocks.
httplib::Client clientFor(const FakeService& svc) {
  httplib::Client c("127.0.0.1", svc.port());
  c.set_read_timeout(5, 0);
  return c;
}

TEST(FakeServiceTest, ASequenceIsConsumedInOrderThenTheRouteIsUnscripted) {
  FakeService svc;
  svc.on("POST", "/poll", {Json(202, "1"), Json(202, "2"), Json(200, "3")}, false);
  auto c = clientFor(svc);
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto r = c.Post("/poll", "x", "text/plain");
    ASSERT_TRUE(r);
    seen.push_back(std::to_string(r->status) + " " + r->body);
  }
  // The fourth request finds the sequence used up. "detail" precedes "error" because
  // nlohmann::json keeps object keys sorted.
  EXPECT_THAT(
      seen,
      ElementsAre(
          "202 1", "202 2", "200 3",
          R"(404 {"detail":"the fake service has no answer for POST /poll","error":"not scripted"})"));
  // The unscripted fourth request is counted too.
  EXPECT_EQ(svc.requests().size(), 4u);
  EXPECT_THAT(svc.unused(), IsEmpty());
}

TEST(FakeServiceTest, TheLastAnswerRepeatsByDefault) {
  FakeService svc;
  svc.on("GET", "/a", {Json(500, "x"), Json(200, "y")});
  auto c = clientFor(svc);
  for (auto want : {500, 200, 200}) EXPECT_EQ(c.Get("/a")->status, want);
}

TEST(FakeServiceTest, AnEmptySequenceAnswersLikeAnUnscriptedRoute) {
  FakeService svc;
  // The vector type is spelled out to select the overload that takes a sequence.
  svc.on("GET", "/a", std::vector<Answer>{});
  auto r = clientFor(svc).Get("/a");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_THAT(r->body, ::testing::HasSubstr("no answer for GET /a"));
}

TEST(FakeServiceTest, UnusedNamesEveryAnswerNeverAskedFor) {
  FakeService svc;
  svc.on("GET", "/used", Json(200, "{}"));
  svc.on("GET", "/never", Json(200, "{}"));
  svc.on("POST", "/seq?x=1", {Json(202, ""), Json(202, ""), Json(200, "")});
  auto c = clientFor(svc);
  EXPECT_EQ(c.Get("/used")->status, 200);
  EXPECT_EQ(c.Post("/seq?x=1", "", "text/plain")->status, 202);
  EXPECT_EQ(c.Get("/seq?x=1")->status, 404);  // another method is another route
  // Lines come in the order of the route keys, not in the order of scripting.
  EXPECT_THAT(svc.unused(),
              ElementsAre("GET /never (answer 1 of 1)", "POST /seq?x=1 (answer 2 of 3)",
                          "POST /seq?x=1 (answer 3 of 3)"));
}

TEST(FakeServiceTest, RecordsTheRawTargetHeadersAndBody) {
  FakeService svc;
  svc.on("POST", "/a%2Fb/c?scope=a+b", Json(201, "{}"));
  auto c = clientFor(svc);
  // Keeps the client from encoding the path itself, since the target must match the scripted one
  // byte for byte.
  c.set_url_encode(false);
  auto r =
      c.Post("/a%2Fb/c?scope=a+b", httplib::Headers{{"X-Thing", "1"}}, "body", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  auto rs = svc.requests("POST", "/a%2Fb/c?scope=a+b");
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].body, "body");
  EXPECT_EQ(rs[0].header("x-thing"), "1");
  EXPECT_TRUE(rs[0].has("CONTENT-TYPE"));
  EXPECT_FALSE(rs[0].has("REMOTE_ADDR"));
  EXPECT_EQ(rs[0].header("Missing"), "");
}

TEST(FakeServiceTest, StoppingReleasesAHeldConnectionAtOnce) {
  FakeService svc;
  Answer hang;
  hang.hang = true;
  svc.on("GET", "/hold", hang);
  // The request runs on a thread of its own because it blocks until stop(). Waiting for it to be
  // recorded makes sure the server has received it before the clock starts.
  auto pending = std::async(std::launch::async, [&svc] { return clientFor(svc).Get("/hold"); });
  while (svc.requests().empty()) std::this_thread::yield();
  auto start = Clock::now();
  svc.stop();
  // Well under the client's 5-second read timeout, so a release by that timeout would fail here.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  pending.get();
}

TEST(FakeServiceTest, StoppingDoesNotWaitForAnIdleKeptAliveConnection) {
  FakeService svc;
  svc.on("GET", "/a", Json(200, "{}"));
  auto c = clientFor(svc);
  // Leaves the connection open and idle after the answer, the state that stop() must end by
  // shutting the socket down.
  c.set_keep_alive(true);
  ASSERT_EQ(c.Get("/a")->status, 200);
  auto start = Clock::now();
  svc.stop();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
}

TEST(FakeServiceTest, ADelayedAnswerComesAfterItsDelay) {
  FakeService svc;
  Answer a = Json(200, "late");
  a.delay = std::chrono::milliseconds(100);
  svc.on("GET", "/slow", a);
  auto start = Clock::now();
  auto r = clientFor(svc).Get("/slow");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "late");
  // Only a lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));
}

TEST(FakeServiceTest, TlsServiceHasACertificateAndAnHttpsUrl) {
  FakeService svc(true);
  EXPECT_EQ(svc.url(), "https://127.0.0.1:" + std::to_string(svc.port()));
  httplib::SSLClient c("127.0.0.1", svc.port());
  // The certificate is self-signed, so it must itself be the trust anchor for verification to
  // succeed.
  c.set_ca_cert_path(svc.certFile().c_str());
  c.enable_server_certificate_verification(true);
  svc.on("GET", "/x", Json(200, "ok"));
  auto r = c.Get("/x");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->body, "ok");
}

}  // namespace
}  // namespace qh::testutil
