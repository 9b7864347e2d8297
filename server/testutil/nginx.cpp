/*
 * Runs a private nginx as a child process for a test and writes password files for it.
 * Construction picks a port, writes a configuration into the object's own directory, forks, and
 * waits until nginx's pid file shows that it listens, starting over with another port if that one
 * was taken. The child's pid is the shared state: it is positive while there is a process to stop
 * and -1 once that process has been reaped.
 */
#include "server/testutil/nginx.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qhd::testutil {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> inherited() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

// A missing file reads as empty, which is the normal state of the log and the pid file before
// nginx has written them.
std::string readIfThere(const std::string& path) {
  return std::filesystem::exists(path) ? qh::testutil::ReadFile(path) : "";
}

// A port of 127.0.0.1 that was free a moment ago.
int freePort() {
  // The address keeps port 0, so bind makes the kernel choose one and getsockname tells which. The
  // socket is closed again for nginx to bind the port itself.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bool ok = s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  if (s >= 0) ::close(s);
  if (!ok) throw std::runtime_error("nginx: no free port on 127.0.0.1");
  return ntohs(a.sin_port);
}

// The whole configuration: everything nginx writes goes to `dir`.
std::string config(const std::string& dir, int port, const std::string& server,
                   const std::string& http) {
  // With no daemon and no master, the forked process is itself the one that serves, so its pid
  // matches the pid file and signals reach it. Doubled braces come out single; braces inside
  // `server` and `http` are inserted as they are.
  return fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
pid "{0}/nginx.pid";
error_log "{0}/error.log" notice;
events {{ worker_connections 256; }}
http {{
  access_log "{0}/access.log";
  client_body_temp_path "{0}/body";
  proxy_temp_path "{0}/proxy";
  fastcgi_temp_path "{0}/fastcgi";
  uwsgi_temp_path "{0}/uwsgi";
  scgi_temp_path "{0}/scgi";
{1}
  server {{
    listen 127.0.0.1:{2};
{3}
  }}
}}
)",
                     dir, http, port, server);
}

}  // namespace

Nginx::Nginx(const std::string& server, const std::string& http) {
  if (::access(kNginxBinary, X_OK) != 0)
    throw std::runtime_error(std::string("nginx is not installed: no ") + kNginxBinary +
                             " (scripts/deps installs it)");
  // Another process may take the port between its pick and nginx's bind.
  for (int attempt = 0; attempt < 5; ++attempt)
    if (start(server, http)) return;
  throw std::runtime_error("nginx found no free port: " + log());
}

// The body runs before `dir_` is destroyed, so nginx has ended by the time its directory goes.
Nginx::~Nginx() { stop(); }

// True once nginx listens, false only when the port was taken, which is worth another attempt; any
// other failure throws.
bool Nginx::start(const std::string& server, const std::string& http) {
  port_ = freePort();
  std::string conf = dir_ / "nginx.conf", errorLog = dir_ / "error.log",
              pidFile = dir_ / "nginx.pid";
  qh::testutil::WriteFile(conf, config(dir_.path(), port_, server, http));
  std::filesystem::remove(pidFile);
  // The log is appended to across attempts. Searching from this offset keeps an earlier attempt's
  // "Address already in use" from being taken for this one's.
  size_t logged = log().size();
  std::vector<std::string> argv = {kNginxBinary, "-p", dir_.path() + "/", "-c",
                                   conf,         "-e", errorLog};
  // These point into the strings of `argv`, which must stay unchanged until execve.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // Everything the child needs is made before fork: the test process has threads.
  int out = ::open(errorLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // Both descriptors close on exec, but the copies dup2 makes in the child do not, so nginx starts
  // with just its standard three from here.
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || in < 0) throw std::runtime_error("nginx: could not open its log");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(args[0], args.data(), environ);
    // Reached only when execve fails. `_exit` skips the exit handlers and buffered output copied
    // from the test process.
    _exit(127);
  }
  ::close(in);
  ::close(out);
  // nginx writes its pid file once its listening socket is bound.
  for (auto deadline = std::chrono::steady_clock::now() + 30s;;) {
    // Comparing the line feed too means a half-written file does not pass: for pid 4321 it has to
    // be "4321\n".
    if (readIfThere(pidFile) == std::to_string(pid_) + "\n") return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Already reaped, so `stop` must not signal this number, which the system may give to
      // another process.
      pid_ = -1;
      if (log().find("Address already in use", logged) != std::string::npos) return false;
      throw std::runtime_error(
          "nginx exited with " +
          std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + ": " +
          log());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // A constructor that throws gets no destructor call, so the child has to be ended here.
      stop();
      throw std::runtime_error("nginx did not start listening: " + log());
    }
    std::this_thread::sleep_for(10ms);
  }
}

void Nginx::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;;) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      // SIGKILL cannot be ignored, so this wait may block; it is repeated when a signal interrupts
      // it.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
}

std::string Nginx::url() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string Nginx::log() const { return readIfThere(dir_ / "error.log"); }

void WriteHtpasswd(const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& users) {
  std::string file;
  for (const auto& [user, password] : users) {
    // A colon ends the user's name and a line feed ends the entry, so either would change what the
    // file says. The file is written after the loop, so a throw leaves `path` as it was.
    if (user.find_first_of(":\n") != std::string::npos || password.find('\n') != std::string::npos)
      throw std::invalid_argument("htpasswd: no colon in a user, no line feed in either");
    // The password goes in on standard input, which keeps it out of the process list.
    auto hashed = qh::testutil::RunProgram({"openssl", "passwd", "-apr1", "-stdin"}, inherited(),
                                           "", password + "\n");
    if (hashed.status != 0 || !hashed.out.starts_with("$apr1$"))
      throw std::runtime_error("openssl passwd failed: " + hashed.err);
    // No line feed is added, since openssl's output brings its own.
    file += user + ":" + hashed.out;
  }
  qh::testutil::WriteFile(path, file);
}

}  // namespace qhd::testutil
