// The real qhd on a free port of 127.0.0.1, driven by plain HTTP calls and
// signals, and what it holds afterwards.

#include "server/testutil/qhd.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/codec/codec.h"
#include "common/testutil/testutil.h"
#include "common/wire/wire.h"

namespace qhd {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using qh::testutil::Output;
using qh::testutil::TempDir;
using testutil::Call;
using testutil::Qhd;

namespace wire = qh::wire;
namespace codec = qh::codec;

// A failed check here does not stop the test, since a function that returns a value cannot use
// ASSERT. The caller may then hold a default or partly filled record, so assert a vector's size
// before indexing into it.
template <class T>
T decoded(const testutil::Answer& r) {
  T record{};
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(codec::DecodeText(r.body, record)) << r.body;
  return record;
}

// A stack of alice's with one change, on the service at `url`; gives the change.
std::string oneChange(const std::string& url, const std::string& token) {
  auto stack = Call(url, "POST", "/api/v1/stacks",
                    R"({"name":"S","repo":"alice/demo","base":"main","description":""})", token);
  // The ID is cut out as 16 characters: the prefix stk_ and the twelve after it. If the answer
  // holds no such prefix, find gives npos and substr throws std::out_of_range, so a refused call
  // ends the test here.
  std::string stackID = stack.body.substr(stack.body.find("stk_"), 16);
  auto change = Call(url, "POST", "/api/v1/changes",
                     R"({"stack_id":")" + stackID + R"(","title":"T","summary":""})", token);
  EXPECT_EQ(change.status, 200) << change.body;
  return change.body.substr(change.body.find("chg_"), 16);
}

// The body of a push of the single file f.txt. Building it as a value rather than pasting strings
// lets the newlines in `content` be escaped.
std::string pushBody(const std::string& message, const std::string& content) {
  return codec::Compact(codec::Value{
      {"message", message},
      {"files", codec::Value::array({codec::Value{{"path", "f.txt"}, {"content", content}}})}});
}

TEST(Service, AReviewKeepsTheRevisionItWasWrittenAgainst) {
  Qhd svc;
  const std::string alice = testutil::SignIn(svc.url(), "alice"),
                    bob = testutil::SignIn(svc.url(), "bob");
  const std::string change = oneChange(svc.url(), alice);
  const std::string path = "/api/v1/changes/" + change;
  ASSERT_EQ(
      Call(svc.url(), "POST", path + "/revisions", pushBody("m", "1\n2\n3\n4\n5\n"), alice).status,
      200);
  // Alice pushes again while Bob writes about line 5 of the revision he read.
  ASSERT_EQ(Call(svc.url(), "POST", path + "/revisions", pushBody("m", "1\n2\n"), alice).status,
            200);
  // `revision` is raw JSON pasted before the closing brace: either empty or a member with its
  // leading comma, such as ,"revision":1.
  auto reviewOf = [](std::string revision) {
    return R"({"verdict":"comment","notes":[{"path":"f.txt","line":5,"side":"new","body":"5?"}])" +
           revision + "}";
  };
  struct Case {
    std::string revision;
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"", 400, "revision 2 has no line 5 on the new side of \\\"f.txt\\\" for a note"},
      {R"(,"revision":3)", 400, "has no revision 3"},
      {R"(,"revision":1)", 200, "\"reviewer\":\"bob\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.revision);
    auto r = Call(svc.url(), "POST", path + "/reviews", reviewOf(c.revision), bob);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
  }
  auto detail = decoded<wire::ChangeDetail>(Call(svc.url(), "GET", path, "", bob));
  ASSERT_EQ(detail.Reviews.size(), 1u);
  ASSERT_EQ(detail.Reviews[0].Notes.size(), 1u);
  EXPECT_EQ(detail.Reviews[0].Notes[0].Line, 5);
  // Bob's incremental view starts from revision 1, which he reviewed, although revision 2 already
  // existed when his review arrived.
  EXPECT_EQ(
      decoded<wire::ChangeDetail>(Call(svc.url(), "GET", path + "?scope=incremental", "", bob))
          .Scope.BaseRevision,
      1);
  // The change's page says which revision the review was of.
  auto page = Call(svc.url(), "GET", "/change/" + change);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("on revision 1; the change is now at revision 2"), std::string::npos)
      << page.body;
}

TEST(Service, AcknowledgedRevisionsSurviveAKill) {
  TempDir data;
  std::string changeID, token;
  // Written by the pushing thread and read by this one, so atomic. It lives outside the block
  // because the count is compared with what the restarted service holds.
  std::atomic<int> acked = 0;
  {
    Qhd svc({"--data", data.path(), "--auth", "open"});
    token = testutil::SignIn(svc.url(), "alice");
    changeID = oneChange(svc.url(), token);
    std::thread pusher([&] {
      for (int i = 1; i <= 2000; ++i) {
        auto r = Call(svc.url(), "POST", "/api/v1/changes/" + changeID + "/revisions",
                      pushBody(fmt::format("push {}", i), fmt::format("content {}\n", i)), token);
        if (r.status != 200) break;
        // Counted after the 200 has arrived, so `acked` never runs ahead of what the service has
        // confirmed.
        acked = i;
      }
    });
    while (acked < 30) std::this_thread::sleep_for(1ms);
    // SIGKILL cannot be caught, so qhd gets no chance to close its database. The kill must come
    // before the join: it makes the next push fail, which ends the pusher's loop early.
    EXPECT_EQ(svc.stop(SIGKILL), 128 + SIGKILL);
    pusher.join();
  }
  EXPECT_EQ(qh::testutil::FileMode(data.path()), 0700);
  EXPECT_EQ(qh::testutil::FileMode(data / "qhd.db"), 0600);

  Qhd again({"--data", data.path(), "--auth", "open"});
  auto detail = decoded<wire::ChangeDetail>(
      Call(again.url(), "GET", "/api/v1/changes/" + changeID, "", token));
  // Every acknowledged push is there; one in flight at the kill may be too.
  ASSERT_GE(detail.Revisions.size(), std::size_t(acked.load()));
  // A single thread pushes, one request at a time, so at most one push can be stored but
  // unconfirmed: with 30 acknowledged, 30 or 31 revisions are right.
  ASSERT_LE(detail.Revisions.size(), std::size_t(acked.load()) + 1);
  // Matching index and message at each place shows that the surviving history has no gap, repeat
  // or reordering.
  for (std::size_t i = 0; i < detail.Revisions.size(); ++i) {
    EXPECT_EQ(detail.Revisions[i].Index, std::int64_t(i + 1));
    EXPECT_EQ(detail.Revisions[i].Message, fmt::format("push {}", i + 1));
  }
  ASSERT_EQ(detail.Files.size(), 1u);
  EXPECT_EQ(detail.Files[0].Lines.back().Text, fmt::format("content {}", detail.Revisions.size()));
}

TEST(Service, StopsOnSigtermOrSigintAfterTheRequestInFlight) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir data;
    std::string changeID, token;
    const std::string body = pushBody("slow", std::string(1 << 20, 'x'));
    {
      Qhd svc({"--data", data.path(), "--auth", "open"});
      token = testutil::SignIn(svc.url(), "alice");
      changeID = oneChange(svc.url(), token);
      // A push whose body arrives in two halves, the signal coming in between.
      std::atomic<bool> halfSent = false, release = false;
      // A plain int is enough: it is read after join, which orders the pusher's write before the
      // read.
      int status = 0;
      std::thread pusher([&] {
        httplib::Client c(svc.url());
        c.set_read_timeout(60s);
        auto r = c.Post(
            "/api/v1/changes/" + changeID + "/revisions", {{"Authorization", "Bearer " + token}},
            body.size(),
            [&](size_t offset, size_t, httplib::DataSink& sink) {
              // The first call, at offset 0, sends up to `half`; the next, at `half`, reports that
              // and blocks until released, then sends the rest. For a body of 100 bytes that is 0
              // to 49, a wait, then 50 to 99.
              size_t half = body.size() / 2;
              if (offset == half) {
                halfSent = true;
                while (!release) std::this_thread::sleep_for(1ms);
              }
              size_t end = offset < half ? half : body.size();
              sink.write(body.data() + offset, end - offset);
              return true;
            },
            "application/json");
        status = r ? r->status : -1;
      });
      while (!halfSent) std::this_thread::sleep_for(1ms);
      // `halfSent` says that the client has written the first half, not that qhd has read it; the
      // pause gives qhd time to be inside the request.
      std::this_thread::sleep_for(50ms);
      svc.signal(sig);
      // No new connection is taken once the signal arrived.
      testutil::Answer refused;
      // The listener may close a moment after the signal, so this polls until a call gets no HTTP
      // answer, status 0. The sleeps add up to 2 s at most, well inside the 10 s grace that Serve
      // allows the held request.
      for (int i = 0; i < 100; ++i) {
        refused = Call(svc.url(), "GET", "/api/v1/me", "", token);
        if (refused.status == 0) break;
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_EQ(refused.status, 0) << refused.body;
      // Released after the refusal was seen, so that the push was in flight throughout, and before
      // the join, which would otherwise wait forever.
      release = true;
      pusher.join();
      EXPECT_EQ(status, 200);
      // Serve returns 1 if the grace period cut off a request, so 0 also shows that the slow push
      // was allowed to finish.
      EXPECT_EQ(svc.stop(sig), 0) << svc.log();
      EXPECT_NE(svc.log().find("/revisions 200"), std::string::npos) << svc.log();
    }
    Qhd again({"--data", data.path(), "--auth", "open"});
    auto detail = decoded<wire::ChangeDetail>(
        Call(again.url(), "GET", "/api/v1/changes/" + changeID, "", token));
    ASSERT_EQ(detail.Revisions.size(), 1u);
    EXPECT_EQ(detail.Revisions[0].Message, "slow");
  }
}

// A missing database is made anew and said so; a damaged one is refused
// before the service listens.
TEST(Service, SaysWhenItMakesADatabaseAndRefusesADamagedOne) {
  TempDir data;
  const std::string db = data / "qhd.db";
  // Serve reports a new database as soon as the store is open, before its other messages, so the
  // log must start with this line.
  const std::string created = "qhd: created a new database at " + db + "\n";
  std::string token, changeID;
  {
    Qhd svc({"--data", data.path(), "--auth", "open"});
    EXPECT_TRUE(svc.log().starts_with(created)) << svc.log();
    token = testutil::SignIn(svc.url(), "alice");
    changeID = oneChange(svc.url(), token);
    // Twenty contents of 3000 bytes, each of a different letter, make the file large enough to
    // damage pages well past its start.
    for (int i = 0; i < 20; ++i)
      ASSERT_EQ(Call(svc.url(), "POST", "/api/v1/changes/" + changeID + "/revisions",
                     pushBody(fmt::format("push {}", i), std::string(3000, char('a' + i))), token)
                    .status,
                200);
  }
  {
    Qhd again({"--data", data.path(), "--auth", "open"});
    EXPECT_EQ(again.log().find("created"), std::string::npos) << again.log();
    EXPECT_EQ(Call(again.url(), "GET", "/api/v1/changes/" + changeID, "", token).status, 200);
  }

  // A few pages past the header overwritten, as a failing disk or a stray write leaves them.
  std::string bytes = qh::testutil::ReadFile(db);
  ASSERT_GE(bytes.size(), std::size_t(8 * 4096));
  // With pages of 4096 bytes this overwrites bytes 8192 to 20479, which are pages 3 to 5. Page 1,
  // with the header, stays whole, so the file still looks like a database and the first damage
  // reported is on page 3.
  std::fill(bytes.begin() + 2 * 4096, bytes.begin() + 5 * 4096, '\x5a');
  qh::testutil::WriteFile(db, bytes);
  auto refused = qh::testutil::RunProgram(
      {QHD_BINARY, "--listen", "127.0.0.1:0", "--data", data.path()}, {}, "/");
  EXPECT_EQ(refused.status, 1);
  // The listening line goes to standard output, so an empty one shows that qhd never got as far as
  // serving.
  EXPECT_EQ(refused.out, "");
  // SQLite's own account, on one line, between what and what to do.
  EXPECT_TRUE(refused.err.starts_with("qhd: the database " + db + " is damaged (Page 3: "))
      << refused.err;
  EXPECT_TRUE(refused.err.ends_with(
      "); restore it from a backup, or move it aside to start with an empty one\n"))
      << refused.err;
  EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;

  // Deleted: the service starts empty, and says so.
  for (std::string f : {db, db + "-wal", db + "-shm"}) std::filesystem::remove(f);
  Qhd fresh({"--data", data.path()});
  EXPECT_TRUE(fresh.log().starts_with(created)) << fresh.log();
  // The token was issued by the deleted database, so the new one does not know it.
  EXPECT_EQ(Call(fresh.url(), "GET", "/api/v1/me", "", token).status, 401);
}

// A disk that fills up: writes answer 507 and change nothing, reads go on.
// The disk is a small tmpfs in a mount namespace of the service's own, which
// goes away with it.
TEST(Service, AFullDiskAnswers507AndReadsGoOn) {
  TempDir data;
  // The shell takes the data directory as $0 and qhd's own command line as $@. Mapping to root
  // inside the new user namespace is what permits the mount, and exec puts qhd in the shell's
  // place, so signals sent to the process reach qhd itself.
  const std::vector<std::string> launcher = {
      "/usr/bin/unshare",
      "--user",
      "--map-root-user",
      "--mount",
      "/bin/sh",
      "-c",
      "mount -t tmpfs -o size=1m qhd-test \"$0\" && exec \"$@\"",
      data.path()};
  // Tries the same mount without qhd, so that a machine that forbids it skips the test rather than
  // failing it.
  auto probe =
      qh::testutil::RunProgram({launcher[0], "--user", "--map-root-user", "--mount", "/bin/sh",
                                "-c", "mount -t tmpfs -o size=1m qhd-test \"$0\"", data.path()},
                               {}, "/");
  if (probe.status != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.err;

  Qhd svc({"--data", data.path(), "--auth", "open"}, launcher);
  const std::string token = testutil::SignIn(svc.url(), "alice");
  const std::string changeID = oneChange(svc.url(), token);
  const std::string revisions = "/api/v1/changes/" + changeID + "/revisions";
  testutil::Answer r;
  int pushed = 0;
  // The break skips the increment, so `pushed` ends as the number of accepted pushes. A hundred of
  // 64 KiB come to over 6 MB against a disk of 1 MB; should it never fill, the last status stays
  // 200 and the check for 507 fails.
  for (; pushed < 100; ++pushed) {
    r = Call(
        svc.url(), "POST", revisions,
        pushBody(fmt::format("push {}", pushed), std::string(64 << 10, char('a' + pushed % 26))),
        token);
    if (r.status != 200) break;
  }
  ASSERT_GT(pushed, 0) << r.status << " " << r.body << svc.log();
  EXPECT_EQ(r.status, 507);
  EXPECT_EQ(r.body, R"({"error":"insufficient_storage","detail":"the service's disk is full"})");
  auto detail =
      decoded<wire::ChangeDetail>(Call(svc.url(), "GET", "/api/v1/changes/" + changeID, "", token));
  // The refused push must leave no partial revision behind.
  EXPECT_EQ(detail.Revisions.size(), std::size_t(pushed));
  EXPECT_EQ(Call(svc.url(), "GET", "/api/v1/me", "", token).status, 200);
  EXPECT_NE(svc.log().find("POST " + revisions + " 507"), std::string::npos) << svc.log();
}

TEST(Service, RefusesToStartWithBadFlagsOrATakenPort) {
  Qhd running;
  // The last colon is the one before the port; the first belongs to the scheme.
  const std::string port = running.url().substr(running.url().rfind(':') + 1);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 2 is for options that contradict each other, 1 for a start that failed. The second case
  // uses --memory, so no data directory or new database adds a line to the error output, which is
  // compared whole.
  const std::vector<Case> cases = {
      {{"--memory", "--data", "/tmp/x"},
       2,
       "qhd: --memory keeps no files: give it or --data, not both\n"
       "Run qhd --help for the options.\n"},
      {{"--memory", "--listen", "127.0.0.1:" + port},
       1,
       "qhd: could not listen on 127.0.0.1:" + port +
           ": the address is in use or not this machine's\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> argv{QHD_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto o = qh::testutil::RunProgram(argv, {}, "/");
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
}

}  // namespace
}  // namespace qhd
