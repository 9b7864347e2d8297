// qhd audit: the real binary on a data directory, and the table it prints.

#include "server/cmd/qhd/audit.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <regex>

#include "common/testutil/testutil.h"
#include "server/internal/store/store.h"
#include "server/testutil/qhd.h"

namespace qhd::cmd {
namespace {

using qh::testutil::Output;
using qh::testutil::TempDir;

// Runs the program with `args` after its own name and `input` as what it reads, which is how the
// tests supply passwords.
Output qhd(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), QHD_BINARY);
  return qh::testutil::RunProgram(args, qh::testutil::SanitizerEnv({}), "", input);
}

// Adds the events to the database under `dir`, making it when missing.
void addEvents(const std::string& dir, const std::vector<store::AuditEvent>& events) {
  // Writing through the store lets a test choose the times, which the user commands do not offer
  // here. A failed ASSERT returns from this helper only, so the calling test carries on after it.
  store::SQLiteOptions o;
  o.path = dir + "/qhd.db";
  auto s = store::OpenSQLite(o);
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_TRUE((*s)->Transact([&](store::Tx& tx) -> qh::Status {
    for (const auto& e : events)
      if (auto ok = tx.AddAuditEvent(e); !ok) return ok;
    return {};
  }));
}

TEST(Audit, TheUserCommandsLeaveRowsThatAuditPrintsOldestFirst) {
  TempDir dir;
  const std::string data = dir.path();
  ASSERT_EQ(qhd({"user", "add", "alice", "--data", data}, "alice's password\n").status, 0);
  ASSERT_EQ(qhd({"user", "passwd", "alice", "--data", data}, "another password\n").status, 0);
  ASSERT_EQ(qhd({"user", "disable", "alice", "--data", data}).status, 0);
  ASSERT_EQ(qhd({"user", "enable", "alice", "--data", data}).status, 0);
  // A refused command changes nothing, and leaves no row.
  ASSERT_EQ(qhd({"user", "disable", "nobody", "--data", data}).status, 1);

  auto trail = qhd({"audit", "--data", data});
  EXPECT_EQ(trail.status, 0) << trail.err;
  EXPECT_EQ(trail.err, "");
  // The times depend on when the test runs, so only their form is matched.
  const std::string t = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";
  // regex_match must cover the whole output, so an extra row left by the refused command would
  // fail here. The spacing is literal: "password changed" is the longest event, and its 16
  // characters plus two spaces set the column's width.
  EXPECT_TRUE(std::regex_match(
      trail.out, std::regex("TIME                  HANDLE  ADDRESS  EVENT             DETAIL\n" +
                            t + "  alice   -        user added        command line\n" + t +
                            "  alice   -        password changed  command line\n" + t +
                            "  alice   -        user disabled     command line\n" + t +
                            "  alice   -        user enabled      command line\n")))
      << trail.out;
}

TEST(Audit, SinceStartsTheTrailAtADateOrATime) {
  TempDir dir;
  const std::string data = dir.path();
  addEvents(data,
            {{0, "2026-12-16T23:59:59Z", "alice", "10.0.0.1", "sign-in", ""},
             {0, "2026-12-17T08:00:00Z", "bob", "10.0.0.2", "sign-in", ""},
             {0, "2026-12-17T09:30:00Z", "", "10.0.0.3", "failed sign-in", "wrong password"}});
  struct Case {
    std::string since;
    std::vector<std::string> handles;  // of the rows printed, oldest first
  };
  // The start is inclusive: 08:00:00Z still lists bob, and one second later does not.
  // 10:00:00+02:00 is that same 08:00:00Z. 04:30:00.5-05:00 becomes 09:30:00Z with the fraction
  // dropped, so the event at exactly that second is still listed. A start after the last event
  // gives just the heading and status 0.
  const Case cases[] = {
      {"", {"alice", "bob", "-"}},
      {"2026-12-17", {"bob", "-"}},
      {"2026-12-17T08:00:00Z", {"bob", "-"}},
      {"2026-12-17T08:00:01Z", {"-"}},
      {"2026-12-17T10:00:00+02:00", {"bob", "-"}},
      {"2026-12-17T04:30:00.5-05:00", {"-"}},
      {"2026-12-18", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since);
    std::vector<std::string> args = {"audit", "--data", data};
    if (!c.since.empty()) args.insert(args.end(), {"--since", c.since});
    auto r = qhd(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // A time takes 20 characters and two spaces follow, so the handle starts at column 22 and runs
    // to the next space. An event without a handle shows up as "-".
    std::vector<std::string> handles;
    std::istringstream lines(r.out);
    std::string line;
    std::getline(lines, line);
    EXPECT_TRUE(line.starts_with("TIME")) << r.out;
    while (std::getline(lines, line)) handles.push_back(line.substr(22, line.find(' ', 22) - 22));
    EXPECT_EQ(handles, c.handles) << r.out;
  }
}

TEST(Audit, MistakesAreUsageErrors) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string err;  // a part of what is said
  };
  const std::string sinceRule =
      "--since takes a date (2026-12-17) or an RFC 3339 time (2026-12-17T08:00:00Z), not ";
  // The dates fail in different ways. Month 13 and February 30 have the right shape but are
  // changed by timegm, 24:00:00 is out of range, 08:00:00 lacks a zone, 08:00Z is too short to
  // hold seconds, and the trailing x stands where a T must be.
  const Case cases[] = {
      {{"--since", "yesterday"}, sinceRule + "\"yesterday\""},
      {{"--since", "2026-13-01"}, sinceRule},
      {{"--since", "2026-02-30"}, sinceRule},
      {{"--since", "2026-12-17T24:00:00Z"}, sinceRule},
      {{"--since", "2026-12-17T08:00:00"}, sinceRule},
      {{"--since", "2026-12-17T08:00Z"}, sinceRule},
      {{"--since", "2026-12-17x"}, sinceRule},
      {{"--memory"}, "the audit trail lives on a data directory: give --data DIR, not --memory"},
      {{"--listen", "127.0.0.1:0"}, "qhd audit take --data only, not --listen"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"audit"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The --memory case goes without --data, since the message it expects asks for that very
    // option.
    if (c.args[0] != "--memory") args.insert(args.end(), {"--data", dir.path()});
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    auto r = qhd(args);
    // Status 2 marks a mistake in the arguments; the missing database below gives 1.
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // The directory is still empty after the refused commands, and audit must report the missing
  // database rather than create one.
  auto none = qhd({"audit", "--data", dir.path()});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "qhd: there is no database at " + dir.path() +
                          "/qhd.db (qhd or qhd user add makes it)\n");
}

TEST(Audit, TheTableQuotesWhatATerminalWouldTakeForControls) {
  // The first row has an escape character and the second a bidirectional control, which is valid
  // UTF-8 yet still gets quoted. The empty handle and address must come out as dashes.
  EXPECT_EQ(AuditTable({{1, "2026-12-17T08:00:00Z", "", "::1", "failed sign-in", "a\x1b[2Jb"},
                        {2, "2026-12-17T08:00:01Z", "bob", "", "sign-in", "\u202eevil"}}),
            "TIME                  HANDLE  ADDRESS  EVENT           DETAIL\n"
            "2026-12-17T08:00:00Z  -       ::1      failed sign-in  \"a\\x1b[2Jb\"\n"
            "2026-12-17T08:00:01Z  bob     -        sign-in         \"\\u202eevil\"\n");
}

}  // namespace
}  // namespace qhd::cmd
