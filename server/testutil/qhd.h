#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "common/testutil/testutil.h"

// Test support for the service: the real qhd started on a free port of
// 127.0.0.1, and plain HTTP calls to it.
namespace qhd::testutil {

// build/qhd run with `--listen 127.0.0.1:0` and `flags`, its output in files;
// through `launcher` when given (a program, by absolute path, and its
// arguments, that ends by running the rest of its command line).
// Construction returns once it printed its listening line; throws with its
// standard error when it exits before. Stopped with SIGTERM when it goes away.
class Qhd {
 public:
  explicit Qhd(std::vector<std::string> flags = {"--memory"},
               const std::vector<std::string>& launcher = {});
  ~Qhd();
  Qhd(const Qhd&) = delete;
  Qhd& operator=(const Qhd&) = delete;

  // "http://127.0.0.1:<port>", as its listening line gave it.
  const std::string& url() const { return url_; }
  // Its process.
  pid_t pid() const { return pid_; }
  // Sends `signal` and waits for the exit; gives the exit status, or 128 +
  // the signal's number when the signal ended it. Idempotent.
  int stop(int signal);
  // Sends `signal` without waiting.
  void signal(int signal) const;
  // Everything it wrote to standard error so far.
  std::string log() const;
  // Everything it wrote to standard output so far.
  std::string out() const;

 private:
  qh::testutil::TempDir dir_;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string url_;
};

struct Answer {
  int status = 0;  // 0 when no answer came
  std::string body;
};

// One request (GET, POST or DELETE) to `url` + `path`; `body` is sent as JSON for POST, `token`
// as a bearer token when not empty.
Answer Call(const std::string& url, const std::string& method, const std::string& path,
            const std::string& body = "", const std::string& token = "");

// Signs `handle` in through the device approval call and gives the token;
// with `password` for a service that signs in with passwords.
std::string SignIn(const std::string& url, const std::string& handle,
                   const std::string& password = "");

}  // namespace qhd::testutil
