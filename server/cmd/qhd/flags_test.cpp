/*
 * Runs ParseFlags on argument lists in-process and checks the struct or the usage error that comes
 * back; no service is started. Most of the tests are tables, with a row holding the arguments and
 * either the expected fields or a fragment of the message, so a new rule usually means a new row.
 * The data directory and URL helpers are called directly at the end.
 */
#include "server/cmd/qhd/flags.h"

#include <gtest/gtest.h>

#include "common/testutil/gitrepo.h"

namespace qhd::cmd {
namespace {

// The first half fixes the defaults a bare `qhd` serves with, the second gives many options at
// once and checks that each lands in its own field.
TEST(Flags, DefaultsAndEveryOption) {
  auto plain = ParseFlags({});
  ASSERT_TRUE(plain.options) << plain.err;
  EXPECT_EQ(plain.options->host, "127.0.0.1");
  EXPECT_EQ(plain.options->port, 8420);
  EXPECT_EQ(plain.options->pollInterval, 5);
  EXPECT_FALSE(plain.options->memory);
  EXPECT_EQ(plain.options->dataDir, "");

  // The bracketed address shows that the host comes out bare, and port 0 that it is a valid
  // choice. --memory has to stay out, since it is refused beside --data.
  auto all =
      ParseFlags({"--listen", "[::1]:0", "--data", "/srv/q", "--repos", "/srv/git",
                  "--poll-interval", "1", "--auto-approve", "ana-b", "--tls-cert", "c.pem",
                  "--tls-key", "k.pem", "--hostname", "qh.team.example", "--hostname", "proxy-1"});
  ASSERT_TRUE(all.options) << all.err;
  EXPECT_EQ(all.options->host, "::1");
  EXPECT_EQ(all.options->port, 0);
  EXPECT_EQ(all.options->dataDir, "/srv/q");
  EXPECT_EQ(all.options->reposDir, "/srv/git");
  EXPECT_EQ(all.options->pollInterval, 1);
  EXPECT_EQ(all.options->autoApprove, "ana-b");
  EXPECT_EQ(all.options->tlsCert, "c.pem");
  EXPECT_EQ(all.options->tlsKey, "k.pem");
  // Repeated names keep their order, which matters because the first is used in the addresses
  // handed out.
  EXPECT_EQ(all.options->hostnames, (std::vector<std::string>{"qh.team.example", "proxy-1"}));
}

// Lists that end in printed text instead of something to run.
TEST(Flags, HelpVersionAndMistakes) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // parts of what is printed
  };
  // The port rows cover the three ways to fail: no colon, one above the range, and no number.
  // `--hostname a b` shows that the second word is not taken as another name.
  const std::vector<Case> cases = {
      {{"--help"}, 0, "--auto-approve", ""},
      {{"--version"}, 0, "qhd 1.0.0", ""},
      {{"--nope"}, 2, "", "--nope"},
      {{"--listen", "8420"}, 2, "", "--listen takes ADDR:PORT, not 8420"},
      {{"--listen", "127.0.0.1:65536"}, 2, "", "a port from 0 to 65535, not 65536"},
      {{"--listen", "127.0.0.1:http"}, 2, "", "not http"},
      {{"--memory", "--data", "d"}, 2, "", "give it or --data, not both"},
      {{"--database", "dbname=q", "--data", "d"},
       2,
       "",
       "--database keeps the data in PostgreSQL: give it or --data, not both"},
      {{"--memory", "--database", "dbname=q"}, 2, "", "give it or --memory, not both"},
      {{"user", "list", "--database", "dbname=q", "--data", "d"}, 2, "", "not both"},
      {{"--tls-cert", "c.pem"}, 2, "", "--tls-cert and --tls-key go together"},
      {{"--poll-interval", "0"}, 2, "", "from 1 up"},
      {{"--auto-approve", "two words"}, 2, "", "a handle is"},
      {{"--hostname", "evil.example/x"},
       2,
       "",
       "--hostname evil.example/x: a name is letters, digits, dots and hyphens"},
      {{"--hostname", "a", "b"}, 2, "", "b"},
      {{"--metrics-listen", "9420"}, 2, "", "--metrics-listen takes ADDR:PORT, not 9420"},
      {{"--metrics-listen", "127.0.0.1:99999"}, 2, "", "--metrics-listen needs a port"},
      {{"--log-format", "xml"}, 2, "", "--log-format takes text or json, not xml"},
      {{"backup"}, 2, "", "file"},
      {{"backup", "--memory", "f"}, 2, "", "give --data DIR, not --memory"},
      {{"restore", "f", "--metrics-listen", "127.0.0.1:0"},
       2,
       "",
       "qhd backup and qhd restore take --data only, not --metrics-listen"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure by its first argument, so a row needs at least one.
    SCOPED_TRACE(c.args[0]);
    auto p = ParseFlags(c.args);
    EXPECT_FALSE(p.options);
    EXPECT_EQ(p.status, c.status);
    // An empty fragment is found in any text, so a row checks only the stream it has a fragment
    // for.
    EXPECT_NE(p.out.find(c.out), std::string::npos) << p.out;
    EXPECT_NE(p.err.find(c.err), std::string::npos) << p.err;
    // Standard error is empty exactly when the status is 0: help and version write nothing there.
    EXPECT_EQ(p.err.empty(), c.status == 0) << p.err;
  }
}

// Covers the default mode for each store, a mode asked for against that default, and the
// combinations that are refused.
TEST(Flags, TheSignInModeFollowsTheStoreUnlessAskedFor) {
  struct Case {
    std::vector<std::string> args;
    std::string auth, err;  // the mode settled on, or a part of the usage error
  };
  // The header rows leave out one of the two required options in turn, then give one without the
  // mode, so both directions of the rule are tried.
  const std::vector<Case> cases = {
      {{}, "password", ""},
      {{"--data", "/d"}, "password", ""},
      {{"--memory"}, "open", ""},
      {{"--database", "dbname=q"}, "password", ""},
      {{"--auto-approve", "ana"}, "open", ""},
      {{"--data", "/d", "--auth", "open"}, "open", ""},
      {{"--memory", "--auth", "password"}, "password", ""},
      {{"--auth", "header", "--auth-header", "X-Remote-User", "--trusted-proxy", "10.0.0.0/8"},
       "header",
       ""},
      {{"--auth", "ldap"}, "", "--auth takes open, password or header, not ldap"},
      {{"--auth", "password", "--auto-approve", "ana"}, "", "goes with --auth open only"},
      {{"--auth", "header", "--auth-header", "X-Remote-User"}, "", "--auth header needs"},
      {{"--auth", "header", "--trusted-proxy", "::1"}, "", "--auth header needs"},
      {{"--trusted-proxy", "::1"}, "", "go with --auth header"},
      {{"--token-lifetime", "0"}, "", "--token-lifetime is a number of days from 1 to 3650"},
  };
  for (const auto& c : cases) {
    // Prints the whole list: several rows start with the same option, and the first has no
    // argument to name it by.
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto p = ParseFlags(c.args);
    // An empty `err` marks a row that must parse. The ASSERT comes before the options are read, as
    // they are not there after a usage error.
    if (c.err.empty()) {
      ASSERT_TRUE(p.options) << p.err;
      EXPECT_EQ(p.options->auth, c.auth);
    } else {
      EXPECT_FALSE(p.options);
      EXPECT_EQ(p.status, 2);
      EXPECT_NE(p.err.find(c.err), std::string::npos) << p.err;
    }
  }
  auto lifetime = ParseFlags({"--token-lifetime", "7"});
  ASSERT_TRUE(lifetime.options);
  EXPECT_EQ(lifetime.options->tokenDays, 7);
  EXPECT_EQ(ParseFlags({}).options->tokenDays, 90);
}

// Metrics and log format when serving, then backup and restore, which share one struct.
TEST(Flags, OperatorsOptionsAndBackups) {
  auto o = ParseFlags({"--metrics-listen", "[::1]:0", "--log-format", "json"});
  ASSERT_TRUE(o.options) << o.err;
  EXPECT_EQ(o.options->metricsHost, "::1");
  EXPECT_EQ(o.options->metricsPort, 0);
  EXPECT_EQ(o.options->logFormat, "json");
  auto plain = ParseFlags({});
  ASSERT_TRUE(plain.options);
  // An empty host is what says that metrics are off; the port cannot, since 0 is a valid choice.
  EXPECT_EQ(plain.options->metricsHost, "");
  EXPECT_EQ(plain.options->logFormat, "text");

  // --data stands after the subcommand in one row and before it in the other; both must reach the
  // same field.
  for (const auto& [args, restore] :
       {std::pair{std::vector<std::string>{"backup", "--data", "/d", "/b/copy.db"}, false},
        std::pair{std::vector<std::string>{"--data", "/d", "restore", "/b/copy.db"}, true}}) {
    auto p = ParseFlags(args);
    ASSERT_TRUE(p.backup) << p.err;
    EXPECT_FALSE(p.options);
    // The flag is all that tells the two commands apart in the result.
    EXPECT_EQ(p.backup->restore, restore);
    EXPECT_EQ(p.backup->file, "/b/copy.db");
    EXPECT_EQ(p.backup->dataDir, "/d");
  }
}

// Each verb is parsed with its handle, and --data is tried in different places around it.
TEST(Flags, AccountCommandsTakeTheirHandleAndTheDataDirectory) {
  struct Case {
    std::vector<std::string> args;
    std::string verb, handle;
    bool admin;
    std::string dataDir;
  };
  // In the disable row --data stands between the verb and its handle: the option goes up to the
  // top level, and the handle still comes back to the verb.
  const Case cases[] = {
      {{"user", "add", "ana", "--admin", "--data", "/d"}, "add", "ana", true, "/d"},
      {{"--data", "/d", "user", "passwd", "ana"}, "passwd", "ana", false, "/d"},
      {{"user", "disable", "--data", "/d", "ana"}, "disable", "ana", false, "/d"},
      {{"user", "enable", "ana"}, "enable", "ana", false, ""},
      {{"user", "list"}, "list", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    auto p = ParseFlags(c.args);
    EXPECT_FALSE(p.options);
    ASSERT_TRUE(p.user) << p.err;
    EXPECT_EQ(p.user->verb, c.verb);
    // `list` registers no handle, so its row expects an empty one.
    EXPECT_EQ(p.user->handle, c.handle);
    EXPECT_EQ(p.user->admin, c.admin);
    EXPECT_EQ(p.user->dataDir, c.dataDir);
  }
  // The accounts and the trail of a PostgreSQL database.
  auto user = ParseFlags({"user", "list", "--database", "dbname=q"});
  // --database is let through for accounts and the trail, after the command or before it.
  ASSERT_TRUE(user.user) << user.err;
  EXPECT_EQ(user.user->database, "dbname=q");
  auto trail = ParseFlags({"--database", "dbname=q", "audit"});
  ASSERT_TRUE(trail.audit) << trail.err;
  EXPECT_EQ(trail.audit->database, "dbname=q");
  // --admin belongs to add alone.
  auto p = ParseFlags({"user", "list", "--admin"});
  // `list` does not know --admin and neither do the levels above it, so it ends as a usage error.
  EXPECT_FALSE(p.user);
  EXPECT_EQ(p.status, 2);
}

TEST(Flags, DataDirectoryFollowsXdgThenHome) {
  using qh::testutil::ScopedEnv;
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/x/data");
    ScopedEnv home("HOME", "/home/ana");
    // value_or turns an error into "", which then fails the comparison instead of throwing.
    EXPECT_EQ(DefaultDataDir().value_or(""), "/x/data/quillhouse");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", "relative");  // only an absolute path counts
    ScopedEnv home("HOME", "/home/ana");
    EXPECT_EQ(DefaultDataDir().value_or(""), "/home/ana/.local/share/quillhouse");
  }
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  // With neither variable there is nothing to build a path from, so the result is an error, not a
  // guess.
  EXPECT_FALSE(DefaultDataDir());
}

// The IPv6 host goes in bare and comes out in brackets; the IPv4 one gets none.
TEST(Flags, URLs) {
  EXPECT_EQ(URL(false, "127.0.0.1", 8420), "http://127.0.0.1:8420");
  EXPECT_EQ(URL(true, "::1", 443), "https://[::1]:443");
}

}  // namespace
}  // namespace qhd::cmd
