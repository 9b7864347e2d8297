#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "common/testutil/testutil.h"

namespace qhd::testutil {

// Where the tests expect Debian's nginx (scripts/deps installs it).
inline constexpr char kNginxBinary[] = "/usr/sbin/nginx";

// A throwaway nginx in front of the services a test starts: one process
// (no master, no daemon) run as the current user, listening on a free port
// of 127.0.0.1, with its configuration, pid file, logs and temporary files
// in a directory of its own, so nothing of the system's nginx is read or
// written. `server` is the inside of its one `server { }` block after the
// `listen` line (locations, `proxy_pass`, `auth_basic` ...); `http` is put
// before that block inside `http { }` (`upstream` blocks).
// Construction returns once it listens; throws with its error log when it
// exits before (another port is tried when the one picked was taken in the
// meantime), and with a message naming the binary when nginx is not
// installed. Stopped when it goes away.
class Nginx {
 public:
  explicit Nginx(const std::string& server, const std::string& http = "");
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string url() const;
  // Its error log so far, for a failing test's message.
  std::string log() const;
  // Stops it (SIGTERM, then SIGKILL after 10 s) and waits; idempotent.
  void stop();

 private:
  bool start(const std::string& server, const std::string& http);

  qh::testutil::TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Writes an `auth_basic_user_file` at `path` for the (user, password) pairs,
// the passwords hashed by `openssl passwd -apr1`. Throws when openssl fails.
void WriteHtpasswd(const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& users);

}  // namespace qhd::testutil
