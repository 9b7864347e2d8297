// Two qhd processes on one PostgreSQL database behind nginx's round robin:
// what one process acknowledged the other serves, and nothing is lost when
// one of them is killed in the middle of a load.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/testutil/gitrepo.h"
#include "e2e/people.h"
#include "server/testutil/nginx.h"
#include "server/testutil/postgres.h"

namespace qhd {
namespace {

using namespace e2e;
using qh::testutil::GitRepo;
using qh::testutil::RemoteAndClone;
using testutil::Nginx;
using testutil::Postgres;

// Two processes on a fresh database, and nginx sending each request to
// either in turn.
struct Cluster {
  Cluster() {
    const std::vector<std::string> flags = {"--database", database,          "--auth",
                                            "open",       "--poll-interval", "1"};
    for (auto& p : processes) p = std::make_unique<Qhd>(flags);
    std::string servers;
    for (const auto& p : processes) servers += fmt::format("    server {};\n", p->url().substr(7));
    nginx = std::make_unique<Nginx>(
        R"(
  location / {
    proxy_pass http://qhd;
    proxy_http_version 1.1;
    proxy_set_header Connection "";
    proxy_set_header Host $http_host;
  }
)",
        "  upstream qhd {\n" + servers + "    keepalive 8;\n  }\n");
  }
  std::string url() const { return nginx->url(); }
  // How many requests for `path` the process `i` logged.
  std::size_t served(int i, const std::string& what) const {
    const std::string log = processes[i]->log();
    std::size_t n = 0;
    for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }

  std::string database = Postgres::Shared().NewDatabase();
  std::unique_ptr<Qhd> processes[2];
  std::unique_ptr<Nginx> nginx;
};

// alice and bob through nginx: sign-in, submit, review and land, each
// request landing on either process.
TEST(Cluster, TwoProcessesServeOneTeamThroughOneAddress) {
  Cluster cluster;
  const std::string url = cluster.url();
  User alice(url), bob(url);
  ASSERT_EQ(login(url, alice, "alice").status, 0) << cluster.nginx->log();
  ASSERT_EQ(login(url, bob, "bob").status, 0);

  RemoteAndClone pair;
  const GitRepo& clone = pair.clone;
  clone.git({"checkout", "-q", "-b", "feature"});
  clone.commit("Add a\n", {{"a.txt", "a\n"}});
  clone.commit("Add b\n", {{"b.txt", "b\n"}});
  alice.qh.chdir(clone.path());
  ASSERT_EQ(alice.run({"stack", "create", "Demo", "--repo", "alice/demo", "--base", "origin/main"})
                .status,
            0);
  auto submitted = alice.run({"submit"});
  ASSERT_EQ(submitted.status, 0) << submitted.err;
  EXPECT_NE(submitted.out.find("ok 2 changes created, 2 revisions pushed"), std::string::npos)
      << submitted.out;
  for (const std::string rev : {"feature~1", "feature"}) {
    const auto id = clone.trailers(rev).at(0);
    auto r = bob.run({"review", "submit", id, "--approve"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  auto landed = alice.run({"stack", "land"});
  ASSERT_EQ(landed.status, 0) << landed.err;
  EXPECT_NE(landed.out.find("ok 2 changes landed on main."), std::string::npos) << landed.out;
  EXPECT_EQ(pair.remote.git({"log", "-2", "--format=%s", "main"}), "Add b\nAdd a");
  auto synced = alice.run({"sync"});
  ASSERT_EQ(synced.status, 0) << synced.err;
  EXPECT_NE(synced.out.find("Nothing to submit."), std::string::npos) << synced.out;

  // Both processes took part.
  for (int i : {0, 1}) EXPECT_GT(cluster.served(i, " /api/v1/"), 2u) << "process " << i;
}

// One client of the load: a keep-alive connection to nginx that retries a
// request whose answer did not come or was 502/503 (the process behind it
// died), with the same Idempotency-Key, so each write counts once.
class Client {
 public:
  Client(const std::string& url, const std::string& token) : http_(url) {
    http_.set_keep_alive(true);
    http_.set_read_timeout(30, 0);
    headers_ = {{"Authorization", "Bearer " + token}};
  }
  // The answer's body; throws after too many tries or on another failure.
  std::string post(const std::string& path, const std::string& body, const std::string& key) {
    auto headers = headers_;
    if (!key.empty()) headers.emplace("Idempotency-Key", key);
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto r = http_.Post(path, headers, body, "application/json");
      if (r && r->status == 200) return r->body;
      if (r && r->status != 502 && r->status != 503)
        throw std::runtime_error(fmt::format("{} {}: {}", path, r->status, r->body));
      ++retries;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error(path + ": no answer after 50 tries");
  }

  int retries = 0;

 private:
  httplib::Client http_;
  httplib::Headers headers_;
};

// 8 clients each make 50 changes in one stack and push 5 revisions to each,
// through nginx, while one process is killed part way: positions are 1..400
// without gaps or repeats, every acknowledged revision is there once, and
// every request was answered in the end.
TEST(Cluster, ConcurrentWritersLoseNothingWhenAProcessIsKilled) {
  Cluster cluster;
  const std::string url = cluster.url();
  const std::string token = testutil::SignIn(url, "alice");
  const auto stack = decoded<wire::StackAnswer>(
      Call(url, "POST", "/api/v1/stacks",
           R"({"name":"Load","repo":"alice/load","base":"main","description":""})", token));
  const std::string stackID = stack.Stack.ID;
  ASSERT_FALSE(stackID.empty());

  constexpr int kClients = 8, kChanges = 50, kRevisions = 5;
  std::atomic<int> made = 0;
  std::mutex mu;
  std::map<std::string, int> acknowledged;  // change id to revisions acknowledged
  std::vector<std::string> failures;
  std::atomic<int> retries = 0;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      try {
        Client client(url, token);
        for (int n = 0; n < kChanges; ++n) {
          wire::CreatedChangeAnswer answer;
          const std::string body = fmt::format(
              R"({{"stack_id":"{}","title":"client {} change {}","summary":""}})", stackID, c, n);
          if (!codec::DecodeText(client.post("/api/v1/changes", body, fmt::format("k-{}-{}", c, n)),
                                 answer))
            throw std::runtime_error("an answer that is not a change");
          const std::string id = answer.Change.ID;
          for (int r = 1; r <= kRevisions; ++r) {
            client.post(
                "/api/v1/changes/" + id + "/revisions",
                fmt::format(R"({{"message":"r{}","files":[{{"path":"f.txt","content":"{}\n"}}]}})",
                            r, r),
                "");
            std::lock_guard lock(mu);
            ++acknowledged[id];
          }
          ++made;
        }
        retries += client.retries;
      } catch (const std::exception& e) {
        std::lock_guard lock(mu);
        failures.push_back(e.what());
      }
    });
  // Part way through, one process dies without a chance to finish anything.
  while (made < kClients * kChanges / 4 && failures.empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(cluster.processes[0]->stop(SIGKILL), 128 + SIGKILL);
  for (auto& t : clients) t.join();
  EXPECT_TRUE(failures.empty()) << failures.front();

  const auto changes = stackChanges(url, token, stackID);
  ASSERT_EQ(changes.size(), std::size_t(kClients * kChanges));
  std::vector<std::int64_t> positions;
  for (const auto& c : changes) {
    positions.push_back(c.Position);
    EXPECT_EQ(c.Revisions, kRevisions) << c.ID;
    EXPECT_EQ(acknowledged.count(c.ID), 1u) << c.ID << " was never acknowledged";
  }
  std::sort(positions.begin(), positions.end());
  for (std::size_t i = 0; i < positions.size(); ++i)
    ASSERT_EQ(positions[i], std::int64_t(i + 1)) << "positions have a gap or a repeat";
  for (const auto& [id, revisions] : acknowledged) EXPECT_EQ(revisions, kRevisions) << id;
  // The survivor served the rest.
  EXPECT_GT(cluster.served(1, "POST /api/v1/changes/"), 0u);
  std::printf("retried %d requests after the kill\n", retries.load());
}

}  // namespace
}  // namespace qhd
