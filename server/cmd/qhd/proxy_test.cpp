// qhd behind a real nginx that signs people in with basic authentication, as
// a team may run it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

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

// nginx answers a request without good credentials itself (its own page),
// and passes a signed-in one on to qhd, whose answers come back whole.
TEST(Proxy, NginxPassesOnlySignedInRequestsToQhd) {
  Qhd qhd;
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
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html");
  }

  client.set_basic_auth("ada", "correct horse");
  auto me = client.Get("/api/v1/me");
  ASSERT_TRUE(me) << nginx.log();
  EXPECT_EQ(me->status, 401);
  EXPECT_EQ(me->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(me->body, R"({"error":"unauthorized","detail":"this call needs a bearer token; )"
                      R"(sign in with qh auth login"})");
  auto home = client.Get("/");
  ASSERT_TRUE(home) << nginx.log();
  EXPECT_EQ(home->status, 200);
  EXPECT_NE(home->body.find("<title>Welcome · qhd</title>"), std::string::npos) << home->body;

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
