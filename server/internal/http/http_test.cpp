#include "server/internal/http/http.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qhd::http {
namespace {

// A service over an in-memory store, for what reads only its address and names.
struct Parts {
  std::unique_ptr<store::Store> store = [] {
    store::SQLiteOptions o;
    o.memory = true;
    return std::move(*store::OpenSQLite(o));
  }();
  device::SignIn signIn{*store, [] { return clock::Time{}; }};
  repos::Repos repos{""};
  review::Service service{
      *store, signIn, repos, [] { return clock::Time{}; }, 5, "http://127.0.0.1:8420", {}};
};

// Approval links name the service: its --hostname, else its own address,
// and for a listener on every address the address the connection came to.
TEST(Edge, ApprovalLinksNameTheServicesOwnAddress) {
  Parts parts;
  struct Case {
    std::string url;
    std::vector<std::string> hostnames;
    std::string link;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8420", {}, "http://127.0.0.1:8420"},
      {"http://0.0.0.0:8420", {}, "http://192.0.2.7:8420"},
      {"https://[::]:8420", {}, "https://192.0.2.7:8420"},
      {"http://0.0.0.0:8420", {"team.example", "other.example"}, "http://team.example:8420"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    review::Service s = parts.service;
    s.url = c.url;
    s.hostnames = c.hostnames;
    EXPECT_EQ(PublicURL(s, "192.0.2.7"), c.link);
  }
}

TEST(Hosts, LoopbackNames) {
  struct Case {
    std::string host;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true},   {"127.1.2.3", true},
      {"localhost", true},   {"LocalHost", true},
      {"::1", true},         {"0.0.0.0", false},
      {"::", false},         {"192.168.1.2", false},
      {"localhost.", false}, {"127.evil.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsLoopback(c.host), c.loopback);
  }
}

}  // namespace
}  // namespace qhd::http
