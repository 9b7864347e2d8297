// What an operator asks of the real qhd: the probes, the metrics on their
// own address, JSON log lines without secrets, and a backup taken under
// writes that restores every acknowledged write.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>
#include <vector>

#include "common/codec/codec.h"
#include "common/fsys/fsys.h"
#include "common/testutil/testutil.h"
#include "common/text/text.h"
#include "common/wire/wire.h"
#include "server/testutil/postgres.h"
#include "server/testutil/qhd.h"

namespace qhd {
namespace {

using qh::testutil::Output;
using qh::testutil::TempDir;
using testutil::Call;
using testutil::Qhd;
namespace codec = qh::codec;

// A client whose waits end after five seconds, so a service that hangs fails the test instead of
// holding up the run.
httplib::Client client(const std::string& url) {
  httplib::Client c(url);
  c.set_connection_timeout(5);
  c.set_read_timeout(5);
  return c;
}

// Runs the qhd binary to its end with `input` on standard input and gives back its status and
// output. It suits the commands that finish by themselves; a service that keeps running is a Qhd
// instead.
Output qhd(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), QHD_BINARY);
  return qh::testutil::RunProgram(args, qh::testutil::SanitizerEnv({}), "", input);
}

// The probes answer anyone, are never logged, and every answer carries a
// request id: the client's own when it is well formed, else a new one.
TEST(Operations, ProbesAnswerWithoutSignInOrLogLine) {
  Qhd svc;
  auto c = client(svc.url());
  auto health = c.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok\n");
  auto ready = c.Get("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, "ok\n");
  auto me = c.Get("/api/v1/me");
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 401);
  // The refused call is logged, which shows that the log works, and so that the absence of the
  // probes below means something.
  EXPECT_NE(svc.log().find("GET /api/v1/me 401 "), std::string::npos) << svc.log();
  EXPECT_EQ(svc.log().find("/healthz"), std::string::npos) << svc.log();
  EXPECT_EQ(svc.log().find("/readyz"), std::string::npos) << svc.log();

  // The shape of an id the service makes itself: 32 lowercase hex digits.
  const std::regex fresh("[0-9a-f]{32}");
  // What makes a client's id well formed: 64 characters are kept and 65 are not, and a space or a
  // quote has the whole id replaced.
  const struct {
    std::string given;
    bool kept;
  } cases[] = {
      {"lb-7f3a.c_01", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"two words", false},
      {"a\"b", false},
      {"", false},
  };
  for (const auto& k : cases) {
    httplib::Headers h;
    // The empty row sends no header at all.
    if (!k.given.empty()) h.emplace("X-Request-Id", k.given);
    // A probe, a route that refuses the caller and a path with no route: the id must be on each
    // kind of answer.
    for (const char* path : {"/healthz", "/api/v1/me", "/no/such/page"}) {
      auto r = c.Get(path, h);
      ASSERT_TRUE(r) << path;
      const std::string id = r->get_header_value("X-Request-Id");
      if (k.kept)
        EXPECT_EQ(id, k.given) << path;
      else
        EXPECT_TRUE(std::regex_match(id, fresh)) << path << " " << k.given << " -> " << id;
    }
  }
}

// /readyz asks the store: a PostgreSQL store whose connections were cut
// answers 503 with the reason, and ready again once it made them anew.
TEST(Operations, ReadinessFollowsTheStore) {
  std::string name;
  auto& pg = testutil::Postgres::Shared();
  // The name is kept for the query below, which has to find this database's connections.
  const std::string conninfo = pg.NewDatabase(&name);
  Qhd svc({"--database", conninfo, "--auth", "open"});
  auto c = client(svc.url());
  auto ready = c.Get("/readyz");
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->status, 200) << ready->body;
  // Cuts the connections to this test's database only. The pid test spares the session that runs
  // the query itself.
  pg.Psql(
      fmt::format("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
                  "'{}' AND pid <> pg_backend_pid()",
                  name));
  // A check finds a connection cut; the next ones find them made anew.
  bool refused = false;
  // Which request meets a cut connection is not fixed, so up to 20 are tried. Each must still get
  // an answer: losing the store must not stop the service.
  for (int i = 0; i < 20 && !refused; ++i) {
    auto r = c.Get("/readyz");
    ASSERT_TRUE(r);
    if (r->status == 503) {
      refused = true;
      EXPECT_TRUE(r->body.starts_with("the store failed: ")) << r->body;
    }
  }
  EXPECT_TRUE(refused);
  int status = 0;
  // Recovery may take more than one request as well, so this waits for the first 200, again within
  // 20 tries.
  for (int i = 0; i < 20 && status != 200; ++i) {
    auto r = c.Get("/readyz");
    ASSERT_TRUE(r);
    status = r->status;
  }
  EXPECT_EQ(status, 200);
}

// A unit of Type=notify learns that qhd serves once it listens, and that it
// stops when told to.
TEST(Operations, SystemdIsToldWhenTheServiceIsReadyAndStopping) {
  TempDir dir;
  const std::string path = dir / "notify";
  // Bound before qhd starts, so that its first message has somewhere to go.
  qh::fsys::Fd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock.ok());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, to leave room for the terminating null byte, which the zeroed struct already
  // holds.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A message that never comes ends the wait after five seconds and reads as "(nothing)", which
  // fails the comparison.
  timeval wait{5, 0};
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // Each call takes one datagram, that is one whole message. It carries no null byte to rely on,
  // so the length received bounds the string.
  auto next = [&] {
    char buf[256];
    const ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    return n < 0 ? std::string("(nothing)") : std::string(buf, std::size_t(n));
  };
  // env hands NOTIFY_SOCKET to qhd and leaves the test's own environment alone.
  Qhd svc({"--memory"}, {"/usr/bin/env", "NOTIFY_SOCKET=" + path});
  EXPECT_EQ(next(), "READY=1");
  // Asked right after READY=1 with no retry: ready has to mean that requests are already answered.
  EXPECT_EQ(Call(svc.url(), "GET", "/healthz").status, 200);
  EXPECT_EQ(svc.stop(SIGTERM), 0);
  // Read after the process has ended; the datagram waits in the socket until then.
  EXPECT_EQ(next(), "STOPPING=1");
}

// The value of the one series `series` (its name and labels) in a scrape; -1 when absent.
double seriesValue(const std::string& text, const std::string& series) {
  // The newline before and the space after make this match a whole series at the start of a line,
  // not a longer name that begins alike, nor the HELP and TYPE lines.
  auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  // Skips the newline, the series and the space: for "\nx 3" and "x" that is three characters,
  // leaving "3".
  return std::stod(text.substr(at + series.size() + 2));
}

TEST(Operations, MetricsAreServedOnlyOnTheirOwnAddress) {
  // Without --metrics-listen there is neither an address announced nor a page on the main one.
  Qhd plain;
  EXPECT_EQ(plain.out().find("metrics"), std::string::npos) << plain.out();
  EXPECT_EQ(Call(plain.url(), "GET", "/metrics").status, 404);

  Qhd svc({"--memory", "--metrics-listen", "127.0.0.1:0"});
  // Port 0 lets the system pick, so the address has to be read from what qhd prints. The match
  // points into `out`, which is why that is a named string that stays alive.
  std::smatch m;
  const std::string out = svc.out();
  ASSERT_TRUE(std::regex_search(
      out, m, std::regex("qhd metrics on (http://127\\.0\\.0\\.1:(\\d+))/metrics\n")))
      << out;
  const std::string metricsURL = m[1];
  EXPECT_NE(metricsURL, svc.url());
  EXPECT_EQ(Call(svc.url(), "GET", "/metrics").status, 404);

  // The one sign-in that succeeds; the counter below expects exactly 1.
  const std::string token = testutil::SignIn(svc.url(), "alice");
  // A sign-in refused: a code no one was given.
  EXPECT_NE(Call(svc.url(), "POST", "/api/v1/auth/device/approve",
                 R"({"handle":"bob","user_code":"ZZZZ-ZZZZ"})")
                .status,
            200);
  // No route takes it: counted apart, without its path.
  EXPECT_EQ(Call(svc.url(), "GET", "/api/v1/no/such/call", "", token).status, 404);
  // Three different ids on one route: they must add up to 3 in a single series instead of making
  // three.
  for (const char* id : {"chg_aaaaaaaaaaaa", "chg_bbbbbbbbbbbb", "chg_cccccccccccc"})
    EXPECT_EQ(Call(svc.url(), "GET", std::string("/api/v1/changes/") + id, "", token).status, 404);

  auto c = client(metricsURL);
  auto scrape = c.Get("/metrics");
  ASSERT_TRUE(scrape);
  EXPECT_EQ(scrape->status, 200);
  EXPECT_EQ(scrape->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // A reference into the answer, so `scrape` has to live as long as the checks below.
  const std::string& text = scrape->body;
  // Requests are counted under their route's pattern, never their path.
  EXPECT_EQ(
      seriesValue(text, R"m(qhd_http_requests_total{route="/api/v1/changes/([^/]+)",code="4xx"})m"),
      3)
      << text;
  // An id or a path used as a label would add a series for each new value, and the scrape would
  // grow with use.
  EXPECT_EQ(text.find("chg_aaaa"), std::string::npos);
  EXPECT_EQ(text.find("no/such"), std::string::npos);
  EXPECT_EQ(seriesValue(text, R"(qhd_http_requests_total{route="unmatched",code="4xx"})"), 1);
  EXPECT_EQ(
      seriesValue(text,
                  R"m(qhd_http_request_duration_seconds_count{route="/api/v1/changes/([^/]+)"})m"),
      3);
  // Alice's sign-in is the success, and the approval with an unknown code is the failure.
  EXPECT_EQ(seriesValue(text, "qhd_sign_ins_total"), 1) << text;
  EXPECT_EQ(seriesValue(text, "qhd_sign_in_failures_total"), 1) << text;
  // An absent series reads as -1, so this checks that the gauge is there without fixing how many
  // connections are open.
  EXPECT_GE(seriesValue(text, "qhd_http_open_connections"), 0) << text;
  EXPECT_GT(seriesValue(text, R"(qhd_store_transaction_duration_seconds_count{kind="write"})"), 0);
  EXPECT_GT(seriesValue(text, R"(qhd_store_transaction_duration_seconds_count{kind="read"})"), 0);
  // Equal to 0 also proves the series is present before any retry has happened.
  EXPECT_EQ(seriesValue(text, "qhd_store_transaction_retries_total"), 0);
  EXPECT_NE(text.find("qhd_build_info{version=\""), std::string::npos);

  // Comes last because a skip ends the test: without promtool the checks above have still run.
  if (qh::testutil::RunProgram({"sh", "-c", "command -v promtool"}, {}, "").status != 0)
    GTEST_SKIP() << "promtool is not installed (scripts/deps installs prometheus)";
  Output checked = qh::testutil::RunProgram({"promtool", "check", "metrics"}, {}, "", text);
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  // promtool prints its advice on names and help texts even when the format is valid, so silence
  // is required too.
  EXPECT_EQ(checked.out + checked.err, "");
}

TEST(Operations, JSONLogLinesCarryTheRequestAndNoSecret) {
  TempDir home;
  const std::string data = home / "quillhouse", password = "correct horse battery";
  // The account is made before the service starts. Standard input is no terminal here, so the
  // password is one line.
  ASSERT_EQ(qhd({"user", "add", "alice", "--data", data}, password + "\n").status, 0);
  Qhd svc({"--data", data, "--log-format", "json"});

  // A sign-in with a wrong password, then the right one, done by hand so
  // that the test knows both codes.
  auto start = Call(svc.url(), "POST", "/api/v1/auth/device/start", R"({"client":"test"})");
  // Holds the two codes of a sign-in: the user code is approved by a person, the device code is
  // exchanged for the token.
  qh::wire::DeviceStart started;
  ASSERT_TRUE(codec::DecodeText(start.body, started)) << start.body;
  // Both tries use the same user code, so the wrong password must not use it up.
  auto approve = [&](const std::string& pw) {
    return Call(svc.url(), "POST", "/api/v1/auth/device/approve",
                codec::Compact(codec::Sorted{
                    {"user_code", started.UserCode}, {"handle", "alice"}, {"password", pw}}));
  };
  EXPECT_EQ(approve("a wrong password here").status, 401);
  EXPECT_EQ(approve(password).status, 200);
  auto polled = Call(svc.url(), "POST", "/api/v1/auth/device/token",
                     codec::Compact(codec::Sorted{{"device_code", started.DeviceCode}}));
  // The poll comes after the approval, so the first one already gets the token.
  ASSERT_EQ(polled.status, 200) << polled.body;
  qh::wire::DeviceToken issued;
  ASSERT_TRUE(codec::DecodeText(polled.body, issued)) << polled.body;
  const std::string token = issued.Token;
  ASSERT_FALSE(token.empty());
  auto c = client(svc.url());
  c.set_bearer_token_auth(token);
  // The user code is put in the query on purpose for the search below: a log line that held the
  // full URL would give it away. The request id is there to be found again.
  auto me = c.Get("/api/v1/me?code=" + started.UserCode, {{"X-Request-Id", "trace-1"}});
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
  // The log is read only once the process has ended, so it is complete.
  EXPECT_EQ(svc.stop(SIGTERM), 0);

  const std::string log = svc.log();
  // The password, the token and both codes: each would let its reader sign in or act as alice.
  for (const std::string& secret : {password, token, started.UserCode, started.DeviceCode})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " is in the log:\n" << log;
  // UTC with milliseconds and a final Z, such as 2026-12-17T08:00:00.123Z.
  const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  int requests = 0;
  bool traced = false;
  for (std::string_view line : qh::text::Split(log, '\n')) {
    if (line.empty()) continue;
    // With exceptions off, a line that is not JSON gives a discarded value, which the next check
    // refuses with the line in its message.
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << line;
    EXPECT_TRUE(std::regex_match(j.value("time", ""), time)) << line;
    EXPECT_TRUE(j["level"].is_string()) << line;
    if (j.contains("message")) continue;  // the service's own: the missing account, say
    ++requests;
    EXPECT_TRUE(j["method"].is_string()) << line;
    EXPECT_TRUE(j["route"].is_string()) << line;
    EXPECT_TRUE(j["status"].is_number_integer()) << line;
    EXPECT_TRUE(j["duration_us"].is_number_integer()) << line;
    EXPECT_FALSE(j.value("request_id", "").empty()) << line;
    // The route is matched without the query the request was sent with.
    if (j["route"] == "/api/v1/me") {
      traced = true;
      EXPECT_EQ(j["request_id"], "trace-1");
      EXPECT_EQ(j["status"], 200);
      EXPECT_EQ(j["level"], "info");
    }
    // A mistyped password is ordinary use, so the refusal is logged at info like a success.
    if (j["route"] == "/api/v1/auth/device/approve" && j["status"] == 401) {
      EXPECT_EQ(j["level"], "info") << line;
    }
  }
  // One start, two approvals, one token poll and one /me make five.
  EXPECT_EQ(requests, 5) << log;
  // Without this, the checks inside the /me branch could be passed over unnoticed.
  EXPECT_TRUE(traced) << log;
}

// Stacks created one after another by `token` on the service at `url`
// while `stop` is unset; each id goes into `acknowledged` once answered.
void writeStacks(const std::string& url, const std::string& token, const std::atomic<bool>& stop,
                 std::mutex& mu, std::vector<std::string>& acknowledged) {
  // The counter gives each stack a name of its own: S0, S1 and so on.
  for (int i = 0; !stop; ++i) {
    auto made = Call(
        url, "POST", "/api/v1/stacks",
        fmt::format(R"({{"name":"S{}","repo":"alice/demo","base":"main","description":""}})", i),
        token);
    ASSERT_EQ(made.status, 200) << made.body;
    // The lock covers only the append, not the request, so the test can read the list while a call
    // is under way.
    std::lock_guard lock(mu);
    // An id is 16 characters: "stk_" and twelve more.
    acknowledged.push_back(made.body.substr(made.body.find("stk_"), 16));
  }
}

TEST(Operations, ABackupTakenUnderWritesRestoresEveryAcknowledgedWrite) {
  TempDir home;
  const std::string data = home / "a", restored = home / "b", copy = home / "copy.db";
  Qhd svc({"--data", data, "--auth", "open"});
  const std::string token = testutil::SignIn(svc.url(), "alice");
  std::mutex mu;
  std::vector<std::string> acknowledged, before;
  std::atomic<bool> stop = false;
  // std::thread copies its arguments, so the flag, the mutex and the list go in as references.
  // They are locals of this test and must outlive the thread, which is joined below.
  std::thread writer(writeStacks, svc.url(), token, std::cref(stop), std::ref(mu),
                     std::ref(acknowledged));
  auto count = [&] {
    std::lock_guard lock(mu);
    return acknowledged.size();
  };
  while (count() < 30) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    std::lock_guard lock(mu);
    // The list as it stands before the backup begins: these stacks must be in the copy. Those made
    // while it runs may or may not be, so they are not checked.
    before = acknowledged;
  }
  Output backup = qhd({"backup", "--data", data, copy});
  // Taken after the backup has ended: ten more stacks must then be acknowledged, which shows that
  // the service still accepts writes.
  const std::size_t during = count();
  while (count() < during + 10) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A service runs on the directory: a restore there is refused.
  Output refused = qhd({"restore", "--data", data, copy});
  // The writer is joined before the next ASSERT, which could return from the test; destroying a
  // thread that is still joinable ends the whole program.
  stop = true;
  writer.join();
  EXPECT_EQ(backup.status, 0) << backup.err;
  EXPECT_EQ(backup.out, fmt::format("copied {}/qhd.db to {}\n", data, copy));
  // Status 1 is a command that failed while running; a mistake on the command line gives 2.
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, fmt::format("qhd: qhd is serving {}: stop it first\n", data));

  // Restored into a second directory, as the first is still being served.
  Output put = qhd({"restore", "--data", restored, copy});
  ASSERT_EQ(put.status, 0) << put.err;
  EXPECT_EQ(put.out, fmt::format("restored {}/qhd.db from {}\n", restored, copy));
  Qhd again({"--data", restored, "--auth", "open"});
  const std::string token2 = testutil::SignIn(again.url(), "alice");
  for (const std::string& id : before)
    EXPECT_EQ(Call(again.url(), "GET", "/api/v1/stacks/" + id + "/changes", "", token2).status, 200)
        << id << " was acknowledged before the backup began";
  // A stack that was never made answers 404, so the 200s above do tell that the stacks exist.
  EXPECT_EQ(Call(again.url(), "GET", "/api/v1/stacks/stk_notmadeyet0/changes", "", token2).status,
            404);
}

TEST(Operations, BackupMistakesAreRefused) {
  TempDir home;
  const std::string data = home / "a";
  // Messages are compared whole, prefix and newline included. The --database row passes the
  // parser, which does not refuse it, and is turned down by the command itself, hence status 1
  // like the others.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"backup", "--data", data, home / "x.db"},
       fmt::format("qhd: there is no database at {}/qhd.db\n", data)},
      {{"restore", "--data", data, home / "missing.db"},
       fmt::format("qhd: there is no database to copy at {}: No such file or directory\n",
                   std::string(home / "missing.db"))},
      {{"backup", "--database", "dbname=x", home / "x.db"},
       "qhd: qhd backup and qhd restore copy a data directory's database: back PostgreSQL up "
       "with pg_dump and restore it with pg_restore\n"},
  };
  for (const auto& k : cases) {
    Output o = qhd(k.args);
    EXPECT_EQ(o.status, 1) << k.args[0];
    EXPECT_EQ(o.err, k.err);
  }
  // A file that is not a database is not put in place.
  const std::string other = home / "other.db";
  ASSERT_TRUE(
      qh::fsys::WriteAtomic(other, "not a database at all, but long enough to look at\n", 0600));
  Output o = qhd({"restore", "--data", data, other});
  EXPECT_EQ(o.status, 1);
  // The end of the message is SQLite's own text for a file without its header.
  EXPECT_EQ(o.err, "qhd: the copy failed: file is not a database\n");
  // Neither the database nor the temporary file beside it may be left, or a later start would find
  // data that was never restored.
  EXPECT_NE(::access((data + "/qhd.db").c_str(), F_OK), 0);
  EXPECT_NE(::access((data + "/qhd.db.restoring").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace qhd
