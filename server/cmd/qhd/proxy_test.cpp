// qhd behind a real nginx that signs people in with basic authentication, as
// a team may run it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "common/testutil/testutil.h"
#include "server/testutil/nginx.h"
#include "server/testutil/qhd.h"

namespace qhd {
namespace {

using qh::testutil::TempDir;
using testutil::Nginx;
using testutil::Qhd;

// qhd signs people in by the header of an nginx that authenticates them,
// and believes that header only from nginx's address: nginx connects from
// 127.0.0.2, the only trusted one, so the test's own requests (from
// 127.0.0.1) stand for anyone who reaches qhd directly.
TEST(Proxy, TheHeaderOfTheTrustedProxyAloneSignsPeopleIn) {
  Qhd qhd({"--memory", "--auth", "header", "--auth-header", "X-Remote-User", "--trusted-proxy",
           "127.0.0.2"});
  TempDir dir;
  testutil::WriteHtpasswd(dir / "users", {{"ada", "correct horse"}, {"bob", "battery"}});
  // As a team would write it: qhd as an upstream, and the Host the browser
  // sent (one of the names qhd answers to).
  std::string upstream = qhd.url().substr(qhd.url().find("//") + 2);
  Nginx nginx(fmt::format(R"(
    location / {{
      auth_basic "qhd";
      auth_basic_user_file "{}";
      proxy_pass http://qhd;
      proxy_bind 127.0.0.2;
      proxy_set_header Host $host;
      proxy_set_header X-Remote-User $remote_user;
    }})",
                          dir / "users"),
              fmt::format("upstream qhd {{ server {}; }}", upstream));
  httplib::Client client(nginx.url());

  struct Refused {
    std::string user, password;
  };
  for (const auto& r : {Refused{"", ""}, Refused{"ada", "battery"}, Refused{"eve", "battery"}}) {
    SCOPED_TRACE(r.user + ":" + r.password);
    httplib::Headers headers;
    if (!r.user.empty())
      headers.insert(httplib::make_basic_authentication_header(r.user, r.password));
    auto res = client.Get("/api/v1/me", headers);
    ASSERT_TRUE(res) << nginx.log();
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(res->get_header_value("WWW-Authenticate"), R"(Basic realm="qhd")");
  }

  // Through nginx, ada is signed in on the API and the pages, with no token.
  client.set_basic_auth("ada", "correct horse");
  auto me = client.Get("/api/v1/me");
  ASSERT_TRUE(me) << nginx.log();
  EXPECT_EQ(me->status, 200) << me->body;
  EXPECT_NE(me->body.find(R"("handle":"ada")"), std::string::npos) << me->body;
  auto home = client.Get("/");
  ASSERT_TRUE(home) << nginx.log();
  EXPECT_NE(home->body.find("Signed in as <strong>ada</strong>"), std::string::npos);

  // A device sign-in approved through nginx is ada's, whatever handle the
  // body names.
  auto started =
      client.Post("/api/v1/auth/device/start", R"({"client":"test"})", "application/json");
  ASSERT_TRUE(started && started->status == 200);
  const auto start = nlohmann::json::parse(started->body);
  const std::string userCode = start["user_code"], deviceCode = start["device_code"];
  auto approved = client.Post("/api/v1/auth/device/approve",
                              nlohmann::json{{"user_code", userCode}, {"handle", "mallory"}}.dump(),
                              "application/json");
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->status, 200) << approved->body;
  EXPECT_NE(approved->body.find(R"("handle":"ada")"), std::string::npos) << approved->body;
  auto token = testutil::Call(qhd.url(), "POST", "/api/v1/auth/device/token",
                              nlohmann::json{{"device_code", deviceCode}}.dump());
  EXPECT_NE(token.body.find(R"("handle":"ada")"), std::string::npos) << token.body;

  // Straight to qhd, the same header is a forgery and is ignored.
  httplib::Client direct(qhd.url());
  const httplib::Headers forged = {{"X-Remote-User", "ada"}};
  auto forgedMe = direct.Get("/api/v1/me", forged);
  ASSERT_TRUE(forgedMe);
  EXPECT_EQ(forgedMe->status, 401);
  auto forgedHome = direct.Get("/", forged);
  ASSERT_TRUE(forgedHome);
  EXPECT_EQ(forgedHome->body.find("Signed in as"), std::string::npos);
  auto again =
      direct.Post("/api/v1/auth/device/start", forged, R"({"client":"test"})", "application/json");
  ASSERT_TRUE(again && again->status == 200);
  auto forgedApproval =
      direct.Post("/api/v1/auth/device/approve", forged,
                  nlohmann::json{{"user_code", nlohmann::json::parse(again->body)["user_code"]},
                                 {"handle", "ada"}}
                      .dump(),
                  "application/json");
  ASSERT_TRUE(forgedApproval);
  EXPECT_EQ(forgedApproval->status, 401) << forgedApproval->body;

  nginx.stop();
  EXPECT_FALSE(client.Get("/")) << "nginx still answers once stopped";
}

// A configuration nginx refuses ends the start with nginx's own words.
TEST(Proxy, NginxThatCannotStartSaysWhy) {
  try {
    Nginx nginx("no_such_directive on;");
    FAIL() << "nginx started on a configuration it cannot read";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(R"(unknown directive "no_such_directive")"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace qhd
