#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errs/errs.h"

// qhd's command line.
namespace qhd::cmd {

struct Options {
  std::string host = "127.0.0.1";
  int port = 8420;                     // 0: a free port the system picks
  std::string dataDir;                 // empty: DefaultDataDir()
  bool memory = false;                 // no file at all
  std::string database;                // a PostgreSQL connection string; empty: a file or memory
  std::string reposDir;                // empty: no repositories
  std::int64_t pollInterval = 5;       // seconds
  std::string autoApprove;             // a handle every sign-in is approved for
  std::string tlsCert, tlsKey;         // both or neither
  std::vector<std::string> hostnames;  // further names the service answers to
  // How people sign in: "open", "password" or "header". Given or not, the
  // parsed options name one: open with --memory or --auto-approve, else password.
  std::string auth;
  std::string authHeader;       // header mode: the header naming the user
  std::string trustedProxies;   // header mode: ADDR[,ADDR...], addresses or CIDR ranges
  std::int64_t tokenDays = 90;  // how long a token lives
  // Where /metrics is served, on a listener of its own; empty: no metrics.
  std::string metricsHost;
  int metricsPort = 0;             // 0: a free port the system picks
  std::string logFormat = "text";  // "text" or "json"
};

// `qhd user VERB`: an account command on the data directory.
struct UserCommand {
  std::string verb;      // "add", "passwd", "disable", "enable" or "list"
  std::string handle;    // empty for "list"
  bool admin = false;    // "add --admin"
  std::string dataDir;   // empty: DefaultDataDir()
  std::string database;  // a PostgreSQL connection string, in place of dataDir
};

// `qhd audit`: the audit trail of the data directory.
struct AuditCommand {
  std::string since;     // where the trail starts (SinceKey's form); empty for all of it
  std::string dataDir;   // empty: DefaultDataDir()
  std::string database;  // a PostgreSQL connection string, in place of dataDir
};

// `qhd backup FILE` (a copy of the running service's database) or `qhd
// restore FILE` (a copy put in place for a stopped service).
struct BackupCommand {
  bool restore = false;
  std::string file;
  std::string dataDir;   // empty: DefaultDataDir()
  std::string database;  // given: refused, PostgreSQL has its own tools
};

// What the command line asks for: options to serve with, an account command
// or the audit trail to show, or text to print (help, version, or a usage error on standard
// error) and an exit status.
struct Parsed {
  std::optional<Options> options;
  std::optional<UserCommand> user;
  std::optional<AuditCommand> audit;
  std::optional<BackupCommand> backup;
  std::string out, err;
  int status = 0;
};

// Parses `args` (without the program name).
Parsed ParseFlags(const std::vector<std::string>& args);

// "quillhouse" under $XDG_DATA_HOME, else under ~/.local/share.
qh::Result<std::string> DefaultDataDir();

// "http://host:port" or "https://host:port", with brackets around an IPv6 address.
std::string URL(bool tls, std::string_view host, int port);

}  // namespace qhd::cmd
