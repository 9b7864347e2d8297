/*
 * Runs a real server process for a test and talks to it over HTTP. The constructor forks and execs
 * the binary with its output going to files, then polls the stdout file until the listening line
 * gives the URL. Call makes single requests to such a URL, and SignIn chains three of them into a
 * token. The process id and exit status are the shared state: a status of -1 means the child has
 * not been reaped yet.
 */
#include "server/testutil/qhd.h"

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "common/codec/codec.h"
#include "common/wire/wire.h"

extern char** environ;

namespace qhd::testutil {
namespace {

using namespace std::chrono_literals;

// The pointers borrow from the strings in `v`, which must outlive the result and stay unmodified;
// the closing nullptr is the terminator execve needs.
std::vector<char*> cstrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::string readIfThere(const std::string& path) {
  return std::filesystem::exists(path) ? qh::testutil::ReadFile(path) : "";
}

}  // namespace

Qhd::Qhd(std::vector<std::string> flags, const std::vector<std::string>& launcher) {
  std::vector<std::string> argv = launcher;
  // Port 0 lets the kernel pick a free port, so the URL can only be learned from the output. With
  // a launcher, its program becomes args[0]; execve does no PATH search.
  argv.insert(argv.end(), {QHD_BINARY, "--listen", "127.0.0.1:0"});
  argv.insert(argv.end(), flags.begin(), flags.end());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env = qh::testutil::SanitizerEnv(std::move(env));
  std::string outPath = dir_ / "stdout", errPath = dir_ / "stderr";
  auto args = cstrings(argv);
  auto envp = cstrings(env);
  // Everything the child needs is built before fork: the test process has threads.
  int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // dup2 clears close-on-exec on its copies, so of these files the new program keeps only
  // descriptors 0, 1 and 2.
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || err < 0 || in < 0)
    throw std::runtime_error("qhd: could not open its output files");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(args[0], args.data(), envp.data());
    // Reached only when execve fails; _exit skips the exit handlers and stdio flushing inherited
    // from the test process.
    _exit(127);
  }
  ::close(in);
  ::close(out);
  ::close(err);
  const std::string prefix = "qhd listening on ";
  for (auto deadline = std::chrono::steady_clock::now() + 30s;;) {
    std::string printed = readIfThere(outPath);
    // Waiting for the newline keeps a half-written line from yielding a truncated port. The prefix
    // is 17 characters, so the URL runs from index 17 up to the newline.
    if (auto eol = printed.find('\n'); eol != std::string::npos && printed.starts_with(prefix)) {
      url_ = printed.substr(prefix.size(), eol - prefix.size());
      return;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      throw std::runtime_error("qhd exited with " + std::to_string(status_) + ": " + log());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // The destructor does not run when a constructor throws, so the child must be ended and
      // reaped here.
      stop(SIGKILL);
      throw std::runtime_error("qhd printed no listening line: " + printed + log());
    }
    std::this_thread::sleep_for(10ms);
  }
}

Qhd::~Qhd() { stop(SIGTERM); }

int Qhd::stop(int signal) {
  // Once reaped, the pid may belong to another process, so later calls return the stored status
  // without signalling.
  if (status_ >= 0 || pid_ <= 0) return status_;
  ::kill(pid_, signal);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit code is kept as is; death by SIGKILL (9) gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

void Qhd::signal(int signal) const {
  if (status_ < 0 && pid_ > 0) ::kill(pid_, signal);
}

std::string Qhd::log() const { return readIfThere(dir_ / "stderr"); }
std::string Qhd::out() const { return readIfThere(dir_ / "stdout"); }

Answer Call(const std::string& url, const std::string& method, const std::string& path,
            const std::string& body, const std::string& token) {
  httplib::Client c(url);
  c.set_read_timeout(60s);
  httplib::Headers headers;
  if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  // Any method other than GET or DELETE is sent as POST, and only POST carries `body`.
  httplib::Result r = method == "GET"      ? c.Get(path, headers)
                      : method == "DELETE" ? c.Delete(path, headers)
                                           : c.Post(path, headers, body, "application/json");
  if (!r) return {};
  return {r->status, r->body};
}

// The user code approves the sign-in and the device code collects the token; approval comes first,
// so a single poll is enough.
std::string SignIn(const std::string& url, const std::string& handle, const std::string& password) {
  auto start = Call(url, "POST", "/api/v1/auth/device/start", R"({"client":"test"})");
  qh::wire::DeviceStart started;
  if (start.status != 200 || !qh::codec::DecodeText(start.body, started))
    throw std::runtime_error("start failed: " + start.body);
  auto approve =
      Call(url, "POST", "/api/v1/auth/device/approve",
           password.empty()
               ? qh::codec::Compact(
                     qh::codec::Sorted{{"user_code", started.UserCode}, {"handle", handle}})
               : qh::codec::Compact(qh::codec::Sorted{
                     {"user_code", started.UserCode}, {"handle", handle}, {"password", password}}));
  if (approve.status != 200) throw std::runtime_error("approval failed: " + approve.body);
  auto poll = Call(url, "POST", "/api/v1/auth/device/token",
                   qh::codec::Compact(qh::codec::Sorted{{"device_code", started.DeviceCode}}));
  qh::wire::DeviceToken token;
  if (poll.status != 200 || !qh::codec::DecodeText(poll.body, token))
    throw std::runtime_error("poll failed: " + poll.body);
  return token.Token;
}

}  // namespace qhd::testutil
