#include "server/cmd/qhd/user.h"

#include <fmt/format.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

#include "common/fsys/fsys.h"
#include "common/text/text.h"
#include "server/cmd/qhd/data.h"
#include "server/internal/clock/clock.h"
#include "server/internal/device/device.h"
#include "server/internal/password/password.h"

namespace qhd::cmd {
namespace {

using qh::Result;
using qh::Status;

qh::Err noUser(const std::string& handle) { return qh::Errorf("there is no user {}", handle); }

// The audit row of a change made from the command line, written in the change's transaction.
Status audited(store::Tx& tx, const std::string& handle, std::string_view event) {
  return tx.AddAuditEvent(
      {0, clock::Format(clock::System()()), handle, "", std::string(event), "command line"});
}

// One line of standard input without its newline. Room for the longest
// password is made first, so the text is never copied and left behind.
Result<std::string> readLine() {
  std::string line;
  line.reserve(password::kMaxBytes + 1);
  for (;;) {
    char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      password::Wipe(line);
      return qh::Unexpected(qh::Errorf("could not read the password: {}", std::strerror(errno)));
    }
    if (n == 0 || c == '\n') return line;
    // Past the longest, only whether it was longer counts.
    if (line.size() <= password::kMaxBytes) line += c;
  }
}

// The terminal's settings while echo is off, put back if a signal ends the run.
termios echoing{};
const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restoreEcho(int sig) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &echoing);
  ::raise(sig);  // the default action, restored on entry
}

// Echo off on standard input's terminal for as long as it lives.
class Unseen {
 public:
  Unseen() {
    if (::tcgetattr(STDIN_FILENO, &echoing) != 0) return;
    struct sigaction restore{};
    restore.sa_handler = restoreEcho;
    restore.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
      ::sigaction(kStopSignals[i], &restore, &before_[i]);
    termios quiet = echoing;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    // TCSANOW: what was typed ahead is kept, as the line it was meant for.
    on_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
  }
  ~Unseen() {
    if (!on_) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &echoing);
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
      ::sigaction(kStopSignals[i], &before_[i], nullptr);
  }
  Unseen(const Unseen&) = delete;
  Unseen& operator=(const Unseen&) = delete;

 private:
  bool on_ = false;
  struct sigaction before_[std::size(kStopSignals)] = {};
};

// The new password: asked twice on a terminal, a line from anything else;
// checked against the rule.
Result<std::string> newPassword(std::FILE* err) {
  if (!::isatty(STDIN_FILENO)) {
    auto line = readLine();
    if (!line) return line;
    if (auto ok = password::Acceptable(*line); !ok) {
      password::Wipe(*line);
      return qh::Unexpected(ok.error());
    }
    return line;
  }
  Unseen unseen;
  auto ask = [err](const char* prompt) {
    fmt::print(err, "{}", prompt);
    std::fflush(err);
    auto line = readLine();
    fmt::print(err, "\n");  // the one the terminal did not echo
    return line;
  };
  auto first = ask("Password: ");
  if (!first) return first;
  // A password the rule refuses is said at once, not after typing it again.
  if (auto ok = password::Acceptable(*first); !ok) {
    password::Wipe(*first);
    return qh::Unexpected(ok.error());
  }
  auto again = ask("Again: ");
  if (!again) {
    password::Wipe(*first);
    return again;
  }
  const bool same = *first == *again;
  password::Wipe(*again);
  if (!same) {
    password::Wipe(*first);
    return qh::Unexpected(qh::Error("the passwords do not match"));
  }
  return first;
}

// The hash of a new password read from standard input. Made before any
// transaction begins: hashing takes a while, and a write would wait on it.
Result<std::string> newHash(std::FILE* err) {
  auto typed = newPassword(err);
  if (!typed) return qh::Unexpected(typed.error());
  auto hash = password::Hash(*typed);
  password::Wipe(*typed);
  return hash;
}

Result<bool> exists(store::Store& s, const std::string& handle) {
  bool found = false;
  auto ok = s.Read([&](store::Tx& tx) -> Status {
    auto u = tx.UserByHandle(handle);
    if (!u) return qh::Unexpected(u.error());
    found = u->has_value();
    return {};
  });
  if (!ok) return qh::Unexpected(ok.error());
  return found;
}

Result<std::string> userAdd(store::Store& s, const UserCommand& c, std::FILE* err) {
  // Said before the password is asked for, and again where it counts.
  auto taken = exists(s, c.handle);
  if (!taken) return qh::Unexpected(taken.error());
  if (*taken) return qh::Unexpected(qh::Errorf("there is already a user {}", c.handle));
  auto hash = newHash(err);
  if (!hash) return qh::Unexpected(hash.error());
  auto ok = s.Transact([&](store::Tx& tx) -> Status {
    auto u = tx.UserByHandle(c.handle);
    if (!u) return qh::Unexpected(u.error());
    if (*u) return qh::Unexpected(qh::Errorf("there is already a user {}", c.handle));
    if (auto added = tx.AddUser(
            {c.handle, *hash, c.admin, false, clock::Format(clock::System()()), std::nullopt});
        !added)
      return added;
    return audited(tx, c.handle, store::kEventUserAdded);
  });
  if (!ok) return qh::Unexpected(ok.error());
  return fmt::format("added {}{}", c.handle, c.admin ? ", an administrator" : "");
}

// Runs one setter of the user's row in a transaction of its own, with the
// audit row of `event`.
Status setUser(store::Store& s, const std::string& handle, std::string_view event,
               const std::function<Result<bool>(store::Tx&)>& set) {
  return s.Transact([&](store::Tx& tx) -> Status {
    auto found = set(tx);
    if (!found) return qh::Unexpected(found.error());
    if (!*found) return qh::Unexpected(noUser(handle));
    return audited(tx, handle, event);
  });
}

Result<std::string> userPasswd(store::Store& s, const UserCommand& c, std::FILE* err) {
  auto known = exists(s, c.handle);
  if (!known) return qh::Unexpected(known.error());
  if (!*known) return qh::Unexpected(noUser(c.handle));
  auto hash = newHash(err);
  if (!hash) return qh::Unexpected(hash.error());
  if (auto ok = setUser(s, c.handle, store::kEventPasswordChanged,
                        [&](store::Tx& tx) { return tx.SetPasswordHash(c.handle, *hash); });
      !ok)
    return qh::Unexpected(ok.error());
  return fmt::format("set the password of {}", c.handle);
}

Result<std::string> userEnable(store::Store& s, const UserCommand& c, bool enable) {
  if (auto ok = setUser(s, c.handle, enable ? store::kEventUserEnabled : store::kEventUserDisabled,
                        [&](store::Tx& tx) { return tx.SetDisabled(c.handle, !enable); });
      !ok)
    return qh::Unexpected(ok.error());
  return fmt::format("{} {}", enable ? "enabled" : "disabled", c.handle);
}

Result<std::string> userList(store::Store& s) {
  std::vector<store::User> users;
  auto ok = s.Read([&](store::Tx& tx) -> Status {
    auto all = tx.Users();
    if (!all) return qh::Unexpected(all.error());
    users = std::move(*all);
    return {};
  });
  if (!ok) return qh::Unexpected(ok.error());
  std::string table = UserTable(users);
  table.pop_back();  // printed as one line
  return table;
}

}  // namespace

std::string UserTable(const std::vector<store::User>& users) {
  std::vector<std::vector<std::string>> rows = {
      {"HANDLE", "ADMIN", "DISABLED", "CREATED", "LAST SIGN-IN"}};
  for (const auto& u : users)
    rows.push_back({u.Handle, u.Admin ? "yes" : "no", u.Disabled ? "yes" : "no", u.CreatedAt,
                    u.LastSignIn.value_or("never")});
  return Aligned(rows);
}

std::string Aligned(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths(rows.empty() ? 0 : rows[0].size(), 0);
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  std::string out;
  for (const auto& row : rows) {
    for (std::size_t i = 0; i + 1 < row.size(); ++i)
      out += fmt::format("{:<{}}  ", row[i], widths[i]);
    out += row.back() + "\n";
  }
  return out;
}

int RunUser(const UserCommand& c, std::FILE* out, std::FILE* err) {
  auto fail = [err](const std::string& message) {
    fmt::print(err, "qhd: {}\n", message);
    return 1;
  };
  if (c.verb == "add" && !device::ValidHandle(c.handle))
    return fail(fmt::format(
        "{}: a handle is 1 to 39 letters, digits and single hyphens, not starting or ending with "
        "one",
        qh::text::Quote(c.handle)));
  if (c.database.empty()) {
    auto path = DatabasePath(c.dataDir);
    if (!path) return fail(path.error().message);
    // Only an account added makes a database; the others would find nobody in a new one.
    if (c.verb != "add" && !qh::fsys::Exists(*path))
      return fail(fmt::format("there is no database at {} (qhd or qhd user add makes it)", *path));
  }
  std::string created;
  auto store = OpenStore(c.dataDir, false, created, c.database);
  if (!store) return fail(store.error().message);
  if (!created.empty()) fmt::print(err, "qhd: created a new database at {}\n", created);

  const std::map<std::string, std::function<Result<std::string>()>> verbs = {
      {"add", [&] { return userAdd(**store, c, err); }},
      {"passwd", [&] { return userPasswd(**store, c, err); }},
      {"disable", [&] { return userEnable(**store, c, false); }},
      {"enable", [&] { return userEnable(**store, c, true); }},
      {"list", [&] { return userList(**store); }},
  };
  auto said = verbs.at(c.verb)();
  if (!said) return fail(said.error().message);
  fmt::print(out, "{}\n", *said);
  return 0;
}

}  // namespace qhd::cmd
