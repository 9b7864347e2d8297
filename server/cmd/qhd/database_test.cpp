// qhd on a PostgreSQL database: the accounts, the trail and the service all
// on one, and a database that cannot be reached named without its password.

#include <gtest/gtest.h>

#include "common/testutil/testutil.h"
#include "server/testutil/postgres.h"
#include "server/testutil/qhd.h"

namespace qhd::cmd {
namespace {

using qh::testutil::Output;

// Puts the built program in front of `args` and gives back its exit status and both output
// streams. `input` becomes its standard input.
Output qhd(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), QHD_BINARY);
  return qh::testutil::RunProgram(args, qh::testutil::SanitizerEnv({}), "", input);
}

TEST(Database, AccountsTrailAndServiceShareOneDatabase) {
  const std::string db = testutil::Postgres::Shared().NewDatabase();
  // The password is read as a line, so the newline is no part of it and the sign-in below leaves
  // it out.
  auto added = qhd({"user", "add", "alice", "--database", db}, "alice's password\n");
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.err, "") << "a database of PostgreSQL is no file that was created";
  // This is a second process, so the entry can only be found if the first one stored it in the
  // database.
  auto trail = qhd({"audit", "--database", db});
  ASSERT_EQ(trail.status, 0) << trail.err;
  EXPECT_NE(trail.out.find("alice   -        user added  command line"), std::string::npos)
      << trail.out;

  // Passwords, as with a data directory.
  testutil::Qhd service({"--database", db});
  const std::string token = testutil::SignIn(service.url(), "alice", "alice's password");
  ASSERT_FALSE(token.empty()) << service.log();
  auto me = testutil::Call(service.url(), "GET", "/api/v1/me", "", token);
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_NE(me.body.find("\"alice\""), std::string::npos) << me.body;
}

TEST(Database, OneThatCannotBeReachedIsNamedWithoutItsPassword) {
  const std::string where = "host=/nonexistent port=1 user=q password=sekrit dbname=qhd";
  // The first set has no subcommand, so it covers the service itself starting up.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--database", where},
                                               {"user", "list", "--database", where},
                                               {"audit", "--database", where}}) {
    SCOPED_TRACE(args[0]);
    auto run = qhd(args);
    EXPECT_EQ(run.status, 1);
    // The fields come in another order than in `where`, with the password left out.
    EXPECT_NE(run.err.find("qhd: could not open the database user=q dbname=qhd host=/nonexistent "
                           "port=1: the database is unavailable"),
              std::string::npos)
        << run.err;
    // Searches all of the error output, not just the line matched above.
    EXPECT_EQ(run.err.find("sekrit"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace qhd::cmd
