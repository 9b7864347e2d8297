// qhd user: the real binary on a data directory, beside a running qhd.

#include <gtest/gtest.h>

#include <regex>

#include "common/testutil/testutil.h"
#include "server/internal/password/password.h"
#include "server/internal/store/store.h"
#include "server/testutil/qhd.h"

namespace qhd {
namespace {

using qh::testutil::Output;
using qh::testutil::TempDir;

// `qhd user ARGS...` with `input` on a pipe to its standard input.
Output user(std::vector<std::string> args, const std::string& input = "",
            const std::vector<std::string>& env = {}) {
  // Callers give only what follows `user`. Since a pipe is not a terminal, newPassword reads a
  // single line and prints no prompt, so a successful `add` can be expected to leave `err` empty.
  args.insert(args.begin(), {QHD_BINARY, "user"});
  return qh::testutil::RunProgram(args, qh::testutil::SanitizerEnv(env), "", input);
}

// The user as the database under `dir` holds it.
std::optional<store::User> stored(const std::string& dir, const std::string& handle) {
  // A store of its own is opened on the file for each call, so the test sees what the command's
  // process committed and not something remembered here. No value means no such user; a failure to
  // open or read gives none too, but also fails the test.
  store::SQLiteOptions o;
  o.path = dir + "/qhd.db";
  auto s = store::OpenSQLite(o);
  EXPECT_TRUE(s) << s.error().message;
  std::optional<store::User> out;
  if (!s) return std::nullopt;
  EXPECT_TRUE((*s)->Read([&](store::Tx& tx) -> qh::Status {
    auto u = tx.UserByHandle(handle);
    if (!u) return qh::Unexpected(u.error());
    out = *u;
    return {};
  }));
  return out;
}

// Matches the shape of a time, not its value, as the rows are stamped from the system clock.
const std::string kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";

TEST(User, AccountsAreManagedOnTheDataDirectoryOfARunningService) {
  TempDir home;
  // The directory's name matters: the last `list` below gives no --data, only XDG_DATA_HOME set to
  // `home`, and has to arrive at this same database.
  const std::string data = home / "quillhouse";
  testutil::Qhd server({"--data", data});
  // Password sign-in is the default on a data directory, and with no account
  // yet the service says how to make one.
  EXPECT_NE(server.log().find("qhd: no one can sign in yet: add an account with qhd user add "
                              "HANDLE --admin\n"),
            std::string::npos)
      << server.log();

  auto added = user({"add", "alice", "--admin", "--data", data}, "alice's password\n");
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "added alice, an administrator\n");
  // Empty because the running service has already made the database; otherwise the "created a new
  // database" line would be here.
  EXPECT_EQ(added.err, "");
  // Without a final newline; --data before the command.
  added = qh::testutil::RunProgram({QHD_BINARY, "--data", data, "user", "add", "bob"},
                                   qh::testutil::SanitizerEnv({}), "", "bob password 1");
  // End of input finishes the line just as a newline does, so the password is the 14 characters
  // given.
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "added bob\n");

  // The running service signs the added user in with the password, and
  // leaves the account as it was.
  EXPECT_FALSE(testutil::SignIn(server.url(), "alice", "alice's password").empty());
  auto alice = stored(data, "alice");
  ASSERT_TRUE(alice);
  EXPECT_TRUE(alice->Admin);
  EXPECT_TRUE(password::Verify(alice->PasswordHash.value_or(""), "alice's password"));
  auto bob = stored(data, "bob");
  ASSERT_TRUE(bob);
  EXPECT_TRUE(password::Verify(bob->PasswordHash.value_or(""), "bob password 1"));

  // Both checks after this are needed: the new password must verify and the old one must stop
  // verifying, which shows that the hash was replaced.
  auto set = user({"passwd", "bob", "--data", data}, "bob's new password\n");
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "set the password of bob\n");
  bob = stored(data, "bob");
  ASSERT_TRUE(bob);
  EXPECT_TRUE(password::Verify(bob->PasswordHash.value_or(""), "bob's new password"));
  EXPECT_FALSE(password::Verify(bob->PasswordHash.value_or(""), "bob password 1"));

  auto disabled = user({"disable", "bob", "--data", data});
  EXPECT_EQ(disabled.status, 0) << disabled.err;
  EXPECT_EQ(disabled.out, "disabled bob\n");
  // The columns follow from Aligned: HANDLE is 6 wide, so "alice" gets one space of padding and
  // the two between columns. Alice has a sign-in time from the SignIn above, while bob never
  // signed in. The table ends in exactly one newline, because userList takes off its last and
  // RunUser prints one.
  auto list = user({"list", "--data", data});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(
      std::regex_match(list.out, std::regex("HANDLE  ADMIN  DISABLED  CREATED +LAST SIGN-IN *\n"
                                            "alice   yes    no        " +
                                            kTime + "  " + kTime +
                                            "\n"
                                            "bob     no     yes       " +
                                            kTime + "  never\n")))
      << list.out;

  auto enabled = user({"enable", "bob", "--data", data});
  EXPECT_EQ(enabled.status, 0) << enabled.err;
  EXPECT_EQ(enabled.out, "enabled bob\n");
  // The service's own default directory, under XDG_DATA_HOME.
  list = user({"list"}, "", {"XDG_DATA_HOME=" + home.path()});
  EXPECT_EQ(list.status, 0) << list.err;
  // "no" under DISABLED shows that `enable` undid the earlier `disable`. The leading newline ties
  // the match to the start of bob's row.
  EXPECT_TRUE(std::regex_search(list.out, std::regex("\nbob     no     no        " + kTime)))
      << list.out;
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
}

TEST(User, MistakesAreRefusedAndChangeNothing) {
  TempDir dir;
  const std::string data = dir.path();
  // Makes the database before the cases run. They compare the whole of `err`, and the first `add`
  // to reach the store would otherwise print the "created" line as well.
  auto first = user({"add", "alice", "--data", data}, "alice's password\n");
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "qhd: created a new database at " + data + "/qhd.db\n");

  struct Case {
    std::vector<std::string> args;
    std::string input;
    // Also chooses how the case is run and compared: 1 is a refusal by RunUser, 2 a usage error,
    // which RunUser itself never returns.
    int status;
    std::string err;  // all of it, or for usage errors a part
  };
  const std::string handleRule =
      "a handle is 1 to 39 letters, digits and single hyphens, not starting or ending with one";
  // "short" has 5 characters where 10 are needed. A bare newline and no input at all both read as
  // an empty password. The bad handle is refused before the store is opened, and an unknown user
  // of `passwd` before the password is read; `disable` and `enable` find out inside setUser's
  // transaction, ahead of the audit row.
  const Case cases[] = {
      {{"add", "alice"}, "another password\n", 1, "qhd: there is already a user alice\n"},
      {{"add", "carol"},
       "short\n",
       1,
       "qhd: the password is too short: it needs at least 10 characters\n"},
      {{"add", "carol"}, "\n", 1, "qhd: the password is empty\n"},
      {{"add", "carol"}, "", 1, "qhd: the password is empty\n"},
      {{"add", "bad handle"}, "carol's password\n", 1, "qhd: \"bad handle\": " + handleRule + "\n"},
      {{"passwd", "nobody"}, "a long password\n", 1, "qhd: there is no user nobody\n"},
      {{"disable", "nobody"}, "", 1, "qhd: there is no user nobody\n"},
      {{"enable", "nobody"}, "", 1, "qhd: there is no user nobody\n"},
      {{"list", "--memory"}, "", 2, "give --data DIR, not --memory"},
      {{"list", "--listen", "127.0.0.1:0"},
       "",
       2,
       "the user commands take --data only, not --listen"},
      {{"add"}, "", 2, "handle is required"},
      {{}, "", 2, "subcommand"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // Usage errors are run with their arguments alone, so that the complaint is about those and
    // not about an added --data.
    if (c.status == 1) args.insert(args.end(), {"--data", data});
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    auto r = user(args, c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    if (c.status == 1) {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
  }
  // Three cases tried to add carol with a password that was refused; newHash failed each time,
  // before the transaction that adds the user.
  EXPECT_FALSE(stored(data, "carol"));

  // A fresh directory, since `list` must fail on the missing file before OpenStore gets the chance
  // to create it.
  TempDir empty;
  auto none = user({"list", "--data", empty.path()});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "qhd: there is no database at " + empty.path() +
                          "/qhd.db (qhd or qhd user add makes it)\n");
  EXPECT_FALSE(qh::testutil::FileMode(empty / "qhd.db") >= 0) << "list makes no database";
}

TEST(User, ATerminalIsAskedTwiceWithoutEcho) {
  TempDir dir;
  const std::string data = dir.path();
  const std::string secret = "dave's terminal password";
  auto typing = [&](const std::vector<std::string>& args,
                    const std::vector<qh::testutil::Typed>& answers) {
    std::vector<std::string> argv = {QHD_BINARY, "user"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--data", data});
    return qh::testutil::RunTyping(argv, qh::testutil::SanitizerEnv({}), "", answers);
  };

  auto added = typing({"add", "dave"}, {{"Password: ", secret}, {"Again: ", secret}});
  EXPECT_EQ(added.status, 0) << added.err;
  // The terminal turns the program's "\n" into "\r\n". Echoed typing would turn up in this same
  // output, so comparing all of it proves that echo was off.
  EXPECT_EQ(added.out, "added dave\r\n") << "nothing typed is echoed";
  // The "created" line comes first because the store is opened before the password is asked for.
  EXPECT_EQ(added.err, "qhd: created a new database at " + data + "/qhd.db\nPassword: \nAgain: \n");
  auto dave = stored(data, "dave");
  ASSERT_TRUE(dave);
  EXPECT_TRUE(password::Verify(dave->PasswordHash.value_or(""), secret));

  auto differ = typing({"add", "erin"}, {{"Password: ", secret}, {"Again: ", secret + "!"}});
  EXPECT_EQ(differ.status, 1);
  EXPECT_EQ(differ.err, "Password: \nAgain: \nqhd: the passwords do not match\n");
  EXPECT_EQ(differ.out, "");
  EXPECT_FALSE(stored(data, "erin"));

  // A password the rule refuses is refused before it is asked again.
  auto shortOne = typing({"passwd", "dave"}, {{"Password: ", "too short"}});
  // "too short" has 9 characters, one below the least allowed. One answer is enough, as the second
  // prompt is never reached.
  EXPECT_EQ(shortOne.status, 1);
  EXPECT_EQ(shortOne.err,
            "Password: \nqhd: the password is too short: it needs at least 10 characters\n");
  dave = stored(data, "dave");
  ASSERT_TRUE(dave);
  // The old password still verifies, because the refusal came before the setter ran.
  EXPECT_TRUE(password::Verify(dave->PasswordHash.value_or(""), secret));
}

}  // namespace
}  // namespace qhd
