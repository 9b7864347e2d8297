/*
 * Turns an argument list into one Parsed value: options to serve with, the request of one
 * subcommand, or text to print with an exit status. CLI11 writes into local structs by reference,
 * and hand-written checks then run in a fixed order: first the addresses are split, or serving
 * options are refused for a subcommand, then the rules between options are tried, then the sign-in
 * mode is settled. The first check to fail becomes a usage error with status 2, and later ones are
 * skipped. The data directory and URL helpers at the end work on their own, without a parse.
 */
#include "server/cmd/qhd/flags.h"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <sstream>

#include "common/version.h"
#include "server/cmd/qhd/audit.h"
#include "server/internal/device/device.h"

namespace qhd::cmd {
namespace {

// "ADDR:PORT" of `flag` into `host` and `port`; "[v6]:PORT" for an IPv6 address.
qh::Status splitAddress(std::string_view flag, const std::string& listen, std::string& hostOut,
                        int& portOut) {
  // The last colon splits, so the colons inside an IPv6 address stay with the host: "[::1]:0"
  // gives "[::1]" and "0".
  auto colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0)
    return qh::Unexpected(qh::Errorf("{} takes ADDR:PORT, not {}", flag, listen));
  std::string host = listen.substr(0, colon), port = listen.substr(colon + 1);
  // The host is kept bare, "::1" rather than "[::1]"; URL() puts the brackets back. The size test
  // leaves "[]" as it is instead of making an empty host of it.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // At most five digits and nothing else, so std::stoi below sees 99999 at the most and cannot
  // throw. A sign, a space or an empty port fails here.
  bool digits = !port.empty() && port.size() <= 5 &&
                port.find_first_not_of("0123456789") == std::string::npos;
  // A port that is no number becomes -1, so one range test refuses both kinds: "http" as -1, and
  // "65536", which has five digits, as too large.
  int n = digits ? std::stoi(port) : -1;
  if (n < 0 || n > 65535)
    return qh::Unexpected(qh::Errorf("{} needs a port from 0 to 65535, not {}", flag, port));
  // Written only after both parts passed, so a refused address leaves the caller's values alone.
  hostOut = host;
  portOut = n;
  return {};
}

// --listen, and --metrics-listen when given, into the options.
qh::Status splitListen(const std::string& listen, const std::string& metrics, Options& o) {
  // --listen goes first: when both addresses are wrong, the message names this one.
  if (auto ok = splitAddress("--listen", listen, o.host, o.port); !ok) return ok;
  // metricsHost stays empty here, which is how Options says that no metrics are served.
  if (metrics.empty()) return {};
  return splitAddress("--metrics-listen", metrics, o.metricsHost, o.metricsPort);
}

// The rules between options, tried in order without changing `o`. Subcommands come through here as
// well, but checkDataOnly has by then refused them the serving options, so what can still fail for
// them is --database together with --data.
qh::Status check(const Options& o) {
  // 253 characters is the longest a DNS name can be in text. A colon is not in the set, so neither
  // a port nor an IPv6 address passes.
  for (const std::string& h : o.hostnames)
    if (h.empty() || h.size() > 253 ||
        h.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
            std::string::npos)
      return qh::Unexpected(
          qh::Errorf("--hostname {}: a name is letters, digits, dots and hyphens", h));
  if (o.memory && !o.dataDir.empty())
    return qh::Unexpected(qh::Error("--memory keeps no files: give it or --data, not both"));
  // --memory with --data was refused just above, so one of the two at most is set here and the
  // message can name the one that clashes.
  if (!o.database.empty() && (o.memory || !o.dataDir.empty()))
    return qh::Unexpected(
        qh::Errorf("--database keeps the data in PostgreSQL: give it or {}, not both",
                   o.memory ? "--memory" : "--data"));
  // The two differ in emptiness only when exactly one was given.
  if (o.tlsCert.empty() != o.tlsKey.empty())
    return qh::Unexpected(qh::Error("--tls-cert and --tls-key go together"));
  if (o.pollInterval < 1)
    return qh::Unexpected(qh::Error("--poll-interval is a number of seconds from 1 up"));
  if (!o.autoApprove.empty() && !device::ValidHandle(o.autoApprove))
    return qh::Unexpected(
        qh::Errorf("--auto-approve {}: a handle is 1 to 39 letters, digits and single hyphens",
                   o.autoApprove));
  if (o.tokenDays < 1 || o.tokenDays > 3650)
    return qh::Unexpected(qh::Error("--token-lifetime is a number of days from 1 to 3650"));
  if (o.logFormat != "text" && o.logFormat != "json")
    return qh::Unexpected(qh::Errorf("--log-format takes text or json, not {}", o.logFormat));
  return {};
}

// The sign-in mode: the one asked for, else open for a trial (--memory,
// --auto-approve) and password for a store that lasts.
qh::Status settleAuth(Options& o) {
  // The || binds tighter than the ?:, so either option alone picks open. This has to come before
  // the tests below, which read the settled mode.
  if (o.auth.empty()) o.auth = o.memory || !o.autoApprove.empty() ? "open" : "password";
  if (o.auth != "open" && o.auth != "password" && o.auth != "header")
    return qh::Unexpected(qh::Errorf("--auth takes open, password or header, not {}", o.auth));
  // Without --auth the line above has already chosen open, so this refuses only a mode that was
  // asked for, such as --auth password --auto-approve ana.
  if (!o.autoApprove.empty() && o.auth != "open")
    return qh::Unexpected(
        qh::Error("--auto-approve signs anyone in: it goes with --auth open only"));
  const bool header = o.auth == "header";
  if (header && (o.authHeader.empty() || o.trustedProxies.empty()))
    return qh::Unexpected(
        qh::Error("--auth header needs --auth-header NAME and --trusted-proxy ADDR[,ADDR...]"));
  // The reverse of the test above: outside header mode these two would have no effect, so they are
  // refused rather than ignored.
  if (!header && (!o.authHeader.empty() || !o.trustedProxies.empty()))
    return qh::Unexpected(qh::Error("--auth-header and --trusted-proxy go with --auth header"));
  return {};
}

// The account commands, as `qhd --help` lists them.
constexpr const char* kUserHelp = R"(Accounts, on the data directory (also while qhd serves it):
  qhd user add HANDLE [--admin]  add a user, an administrator with --admin
  qhd user passwd HANDLE         set a user's password
  qhd user disable HANDLE        keep a user out
  qhd user enable HANDLE         let a disabled user in again
  qhd user list                  list the users
Each takes --data DIR or --database URL. add and passwd read the password from
standard input: twice, unseen, on a terminal; else one line.

The audit trail (sign-ins, tokens, accounts), oldest first:
  qhd audit [--since TIME] [--data DIR | --database URL]
TIME is a date (2026-12-17) or an RFC 3339 time (2026-12-17T08:00:00Z).

Backups of a data directory's database (PostgreSQL: pg_dump and pg_restore):
  qhd backup [--data DIR] FILE   copy the database, also while qhd serves it
  qhd restore [--data DIR] FILE  put a copy in place; qhd must not be serving DIR)";

// The `user` command and its verbs; each verb's options that it does not
// know are the top level's (--data), so they go before or after it.
CLI::App* addUserCommands(CLI::App& app, UserCommand& u) {
  // `app` owns the subcommand; the pointer returned serves to ask later whether it was parsed. The
  // options below keep references into `u`, which must therefore outlive the parse.
  CLI::App* user = app.add_subcommand("user", "manage the accounts (qhd user --help)");
  // Exactly one verb: `qhd user` alone is a usage error.
  user->require_subcommand(1);
  user->fallthrough();
  const std::pair<const char*, const char*> verbs[] = {
      {"add", "add a user; the password is read from standard input"},
      {"passwd", "set a user's password, read from standard input"},
      {"disable", "keep a user out"},
      {"enable", "let a disabled user in again"},
      {"list", "list the users"},
  };
  for (auto [verb, summary] : verbs) {
    CLI::App* v = user->add_subcommand(verb, summary);
    // Needed on the verb as well as on `user`: in `qhd user list --data /d` the option climbs from
    // list to user, and from there to the top level.
    v->fallthrough();
    // Runs when this verb was parsed. It holds its own copy of the name, and `u` by reference.
    v->callback([&u, verb = std::string(verb)] { u.verb = verb; });
    // The string_view makes this compare characters; two const char* would compare addresses.
    // `list` takes no handle and leaves it empty.
    if (verb != std::string_view("list"))
      v->add_option("handle", u.handle, "the user's HANDLE")->required();
    if (verb == std::string_view("add"))
      v->add_flag("--admin", u.admin, "make the user an administrator");
  }
  return user;
}

// An account command, or the audit trail, takes no option of the server's
// but --data, and no --memory; `lives` and `commands` name it in the refusals.
qh::Status checkDataOnly(const CLI::App& app, std::string_view lives, std::string_view commands) {
  if (app.get_option("--memory")->count() > 0)
    return qh::Unexpected(
        qh::Errorf("{} on a data directory: give --data DIR, not --memory", lives));
  for (const char* serving :
       {"--listen", "--repos", "--poll-interval", "--auto-approve", "--tls-cert", "--tls-key",
        "--hostname", "--auth", "--auth-header", "--trusted-proxy", "--token-lifetime",
        "--metrics-listen", "--log-format"})
    if (app.get_option(serving)->count() > 0)
      return qh::Unexpected(qh::Errorf("{} take --data only, not {}", commands, serving));
  return {};
}

}  // namespace

// On success exactly one of the optionals in Parsed is set and the status is 0. After help,
// version or a mistake none is, and the caller has text to print and a status.
Parsed ParseFlags(const std::vector<std::string>& args) {
  Options o;
  UserCommand u;
  // Raw text until splitListen takes it apart. When serving, this default is the one that counts,
  // as it overwrites the host and port set in Options; a new default belongs in both places.
  std::string listen = "127.0.0.1:8420", metricsListen;
  CLI::App app{"qhd: the local Quillhouse service for qh, on one machine.", "qhd"};
  app.footer(kUserHelp);
  app.set_version_flag("--version", fmt::format("qhd {}", qh::version));
  app.add_option("--listen", listen, "ADDR:PORT to serve on; port 0 picks a free one")
      ->capture_default_str();
  app.add_option("--data", o.dataDir,
                 "directory of the database (default: quillhouse under $XDG_DATA_HOME or "
                 "~/.local/share)");
  app.add_flag("--memory", o.memory, "keep everything in memory; nothing survives a stop");
  app.add_option("--database", o.database,
                 "keep the data in PostgreSQL: a connection string or URI, the PG environment "
                 "variables filling in what it leaves out (in place of --data)");
  app.add_option("--repos", o.reposDir,
                 "directory holding OWNER/PROJECT[.git] repositories, for base-branch content");
  app.add_option("--poll-interval", o.pollInterval, "seconds between a signing-in qh's polls")
      ->capture_default_str();
  app.add_option("--auto-approve", o.autoApprove,
                 "approve every sign-in at once for this HANDLE (one-user trials, tests)");
  app.add_option("--tls-cert", o.tlsCert, "PEM certificate: serve HTTPS");
  app.add_option("--tls-key", o.tlsKey, "PEM private key of --tls-cert");
  // A vector option would otherwise swallow the plain arguments after it. With one value a time,
  // `--hostname a b` leaves b over as a mistake, while repeating the option appends in order.
  app.add_option("--hostname", o.hostnames,
                 "another NAME the service answers to (a proxy's, a team's DNS name); "
                 "repeatable; the first is used in the addresses it hands out")
      ->allow_extra_args(false);
  app.add_option("--auth", o.auth,
                 "how people sign in: password (accounts from qhd user; the default with a data "
                 "directory), header (a trusted proxy names them) or open (any handle; the "
                 "default with --memory or --auto-approve)");
  app.add_option("--auth-header", o.authHeader,
                 "with --auth header: the request header that names the user (X-Remote-User)");
  app.add_option("--trusted-proxy", o.trustedProxies,
                 "with --auth header: ADDR[,ADDR...] addresses or CIDR ranges of the proxies "
                 "whose header is believed");
  app.add_option("--token-lifetime", o.tokenDays, "DAYS a token of qh lives")
      ->capture_default_str();
  app.add_option("--metrics-listen", metricsListen,
                 "ADDR:PORT to serve /metrics on (Prometheus text format), apart from --listen; "
                 "port 0 picks a free one");
  app.add_option("--log-format", o.logFormat,
                 "how log lines are written: text, or json (one object a line)")
      ->capture_default_str();
  const CLI::App* user = addUserCommands(app, u);
  AuditCommand a;
  CLI::App* audit = app.add_subcommand("audit", "show the audit trail, oldest first");
  audit->fallthrough();
  audit->add_option("--since", a.since, "only events from TIME on (a date or an RFC 3339 time)");
  // Shared by backup and restore: both write their FILE into the same field, and which of them was
  // parsed decides the direction further down.
  BackupCommand b;
  CLI::App* backup = app.add_subcommand("backup", "copy the database to FILE, also while qhd runs");
  backup->fallthrough();
  backup->add_option("file", b.file, "the FILE to write")->required();
  CLI::App* restore =
      app.add_subcommand("restore", "put the copy in FILE in place of the database");
  restore->fallthrough();
  restore->add_option("file", b.file, "the FILE to restore")->required();

  Parsed p;
  std::ostringstream out, err;
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them backwards
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // Help and version are successes; every mistake is a usage error (2).
    p.status = app.exit(e, out, err) == 0 ? 0 : 2;
    // app.exit() has written by now, help and version into `out` and a mistake into `err`.
    p.out = out.str();
    p.err = err.str();
    return p;
  }
  const bool accounts = user->parsed(), trail = audit->parsed();
  const bool copies = backup->parsed() || restore->parsed();
  // The addresses are split only when serving; with a subcommand, checkDataOnly refuses both
  // options that hold one.
  qh::Status ok = accounts ? checkDataOnly(app, "the accounts live", "the user commands")
                  : trail  ? checkDataOnly(app, "the audit trail lives", "qhd audit")
                  : copies ? checkDataOnly(app, "the backups are", "qhd backup and qhd restore")
                           : splitListen(listen, metricsListen, o);
  if (ok) ok = check(o);
  // The command structs carry no sign-in mode, so it is settled for serving only.
  if (ok && !accounts && !trail && !copies) ok = settleAuth(o);
  // Replaces what was typed by the form AuditCommand promises. An empty value skips this and keeps
  // meaning the whole trail.
  if (ok && trail && !a.since.empty()) {
    auto since = SinceKey(a.since);
    if (since)
      a.since = std::move(*since);
    else
      ok = qh::Unexpected(since.error());
  }
  if (!ok) {
    p.err = fmt::format("qhd: {}\nRun qhd --help for the options.\n", ok.error().message);
    p.status = 2;
    return p;
  }
  if (accounts) {
    // --data and --database belong to the top level and were parsed into `o`, even when written
    // after the verb, so each command gets its copy here.
    u.dataDir = o.dataDir;
    u.database = o.database;
    p.user = std::move(u);
  } else if (trail) {
    a.dataDir = o.dataDir;
    a.database = o.database;
    p.audit = std::move(a);
  } else if (copies) {
    b.restore = restore->parsed();
    b.dataDir = o.dataDir;
    b.database = o.database;
    p.backup = std::move(b);
  } else {
    p.options = std::move(o);
  }
  return p;
}

// Only works the path out; it creates nothing and does not look whether the directory exists.
qh::Result<std::string> DefaultDataDir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative or empty value is passed over for HOME, as if it were not set.
  if (xdg && *xdg == '/') return std::string(xdg) + "/quillhouse";
  const char* home = std::getenv("HOME");
  // An empty HOME counts as none; used as it is, it would put the data under /.local/share at the
  // root.
  if (!home || !*home)
    return qh::Unexpected(qh::Error("no data directory: HOME is not set; pass --data DIR"));
  return std::string(home) + "/.local/share/quillhouse";
}

std::string URL(bool tls, std::string_view host, int port) {
  bool v6 = host.find(':') != std::string_view::npos;
  return fmt::format("{}://{}{}{}:{}", tls ? "https" : "http", v6 ? "[" : "", host, v6 ? "]" : "",
                     port);
}

}  // namespace qhd::cmd
