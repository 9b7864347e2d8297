#include "common/testutil/testutil.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace qh::testutil {
namespace {

std::string tempRoot() {
  const char* root = std::getenv("QH_TEST_TMP");
  std::string dir = root && *root ? root : "/tmp";
  std::filesystem::create_directories(dir);
  return dir;
}

std::vector<char*> cstrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Reads every fd to its end, then closes it.
void drain(std::vector<std::pair<int, std::string*>> outs) {
  while (!outs.empty()) {
    std::vector<pollfd> fds;
    for (auto& [fd, _] : outs) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    for (size_t i = fds.size(); i-- > 0;) {
      if (!fds[i].revents) continue;
      char buf[65536];
      ssize_t n = ::read(outs[i].first, buf, sizeof buf);
      if (n > 0) {
        outs[i].second->append(buf, size_t(n));
      } else if (n == 0 || errno != EINTR) {
        // End of input, or EIO from a pseudo-terminal whose other side closed.
        ::close(outs[i].first);
        outs.erase(outs.begin() + long(i));
      }
    }
  }
}

// Gives `o` the exit status, or -1 with `failure` as the last line of its
// error output: a test that expects an exit then fails showing why.
void settle(Output& o, int exitStatus, const std::string& failure) {
  o.status = exitStatus;
  if (exitStatus >= 0) return;
  if (!o.err.empty() && !o.err.ends_with('\n')) o.err += '\n';
  o.err += failure + "\n";
}

// A program and its environment ready for exec. Built before fork: the test
// process runs service threads, so the child must not allocate (another thread
// may have held the allocator's lock at the fork).
struct ExecArgs {
  ExecArgs(std::vector<std::string> argv, std::vector<std::string> env)
      : argvText(std::move(argv)),
        envText(std::move(env)),
        args(cstrings(argvText)),
        envp(cstrings(envText)) {}
  std::vector<std::string> argvText, envText;
  std::vector<char*> args, envp;
};

// A started program begins with no blocked signals and SIGPIPE at its default,
// whatever this process set for its own threads (a server library ignores SIGPIPE).
void resetSignals() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
}

[[noreturn]] void execIn(const char* cwd, ExecArgs& e) {
  resetSignals();
  if (*cwd && ::chdir(cwd) != 0) _exit(126);
  ::execvpe(e.args[0], e.args.data(), e.envp.data());
  _exit(127);
}

// How a child ended, as `settle` takes it.
void settleStatus(Output& o, int status) {
  if (WIFEXITED(status)) {
    settle(o, WEXITSTATUS(status), "");
  } else {
    const char* abbrev = ::sigabbrev_np(WTERMSIG(status));
    settle(o, -1,
           fmt::format("killed by signal {} (SIG{})", WTERMSIG(status), abbrev ? abbrev : "?"));
  }
}

int waitStatus(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Writes `input` to `fd` and closes it; a program that stops reading early
// ends the writing (EPIPE, with SIGPIPE held back on this thread only).
void feed(int fd, const std::string& input) {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  for (std::size_t at = 0; at < input.size();) {
    ssize_t n = ::write(fd, input.data() + at, input.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += std::size_t(n);
  }
  ::close(fd);
  // A SIGPIPE raised above stays pending on this thread; take it so it never
  // reaches the process once the thread ends.
  timespec none{};
  while (sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {
  }
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = tempRoot() + "/qh-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = std::filesystem::canonical(tmpl).string();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests make read-only files and directories; open them up so removal works.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  if (!f) throw std::runtime_error("could not write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("could not read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int FileMode(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return int(st.st_mode & 07777);
}

Output RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& cwd, const std::string& input) {
  ExecArgs exec(argv, env);
  int in[2], out[2], err[2], report[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC) ||
      ::pipe2(report, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    resetSignals();
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The reason a start failed goes back on `report`, which exec closes.
    if (cwd.empty() || ::chdir(cwd.c_str()) == 0)
      ::execvpe(exec.args[0], exec.args.data(), exec.envp.data());
    int code = errno;
    (void)!::write(report[1], &code, sizeof code);
    _exit(127);
  }
  for (int fd : {in[0], out[1], err[1], report[1]}) ::close(fd);
  int code = 0;
  ssize_t got;
  while ((got = ::read(report[0], &code, sizeof code)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  Output o;
  std::thread writer(feed, in[1], got > 0 ? std::string() : input);
  drain({{out[0], &o.out}, {err[0], &o.err}});
  writer.join();
  const int status = waitStatus(pid);
  if (got > 0) {
    settle(o, -1,
           fmt::format("could not start {}{}: {}", argv.at(0), cwd.empty() ? "" : " in " + cwd,
                       std::generic_category().message(code)));
    return o;
  }
  settleStatus(o, status);
  return o;
}

std::vector<std::string> SanitizerEnv(std::vector<std::string> env) {
  std::string asan = "ASAN_OPTIONS=", ubsan = "UBSAN_OPTIONS=";
  std::vector<std::string> out;
  for (auto& entry : env) {
    if (entry.starts_with(asan))
      asan = entry + ":";
    else if (entry.starts_with(ubsan))
      ubsan = entry + ":";
    else
      out.push_back(std::move(entry));
  }
  // A sanitizer report exits with a status of its own (not the 1 of a failing
  // command), so it fails a test that looks only at the status.
  out.push_back(asan + "exitcode=" + std::to_string(asanExitCode));
  out.push_back(ubsan + "exitcode=" + std::to_string(ubsanExitCode) +
                ":print_stacktrace=1:halt_on_error=1");
  return out;
}

Running::Running(int pid, int out, int err) : pid_(pid) {
  reader_ = std::thread([this, out, err] { drain({{out, &o_.out}, {err, &o_.err}}); });
}

Running::~Running() {
  if (!waited_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

void Running::signal(int signal) const {
  if (!waited_) ::kill(pid_, signal);
}

Output Running::wait() {
  if (!waited_) {
    reader_.join();
    settleStatus(o_, waitStatus(pid_));
    waited_ = true;
  }
  return o_;
}

std::unique_ptr<Running> Start(const std::vector<std::string>& argv,
                               const std::vector<std::string>& env, const std::string& cwd) {
  ExecArgs exec(argv, env);
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    execIn(cwd.c_str(), exec);
  }
  ::close(out[1]);
  ::close(err[1]);
  return std::make_unique<Running>(pid, out[0], err[0]);
}

Output RunTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& cwd) {
  ExecArgs exec(argv, env);
  int err[2];
  if (::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  int master = -1;
  struct termios raw{};
  ::cfmakeraw(&raw);
  pid_t pid = ::forkpty(&master, nullptr, &raw, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(err[1], 2);
    execIn(cwd.c_str(), exec);
  }
  ::close(err[1]);
  Output o;
  drain({{master, &o.out}, {err[0], &o.err}});
  settleStatus(o, waitStatus(pid));
  return o;
}

Output RunTyping(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& cwd, const std::vector<Typed>& answers) {
  ExecArgs exec(argv, env);
  int err[2];
  if (::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);  // a new terminal's settings
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    ::dup2(err[1], 2);
    execIn(cwd.c_str(), exec);
  }
  ::close(err[1]);
  Output o;
  std::vector<std::pair<int, std::string*>> outs = {{master, &o.out}, {err[0], &o.err}};
  std::size_t next = 0, seen = 0;  // the next answer, and where its prompt is looked for
  while (!outs.empty()) {
    std::vector<pollfd> fds;
    for (auto& [fd, _] : outs) fds.push_back({fd, POLLIN, 0});
    int ready = ::poll(fds.data(), fds.size(), 30000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ::kill(pid, SIGKILL);
      for (auto& [fd, _] : outs) ::close(fd);
      break;
    }
    for (size_t i = fds.size(); i-- > 0;) {
      if (!fds[i].revents) continue;
      char buf[4096];
      ssize_t n = ::read(outs[i].first, buf, sizeof buf);
      if (n > 0) {
        outs[i].second->append(buf, size_t(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(outs[i].first);
        outs.erase(outs.begin() + long(i));
      }
    }
    const bool open = !outs.empty() && outs.front().first == master;
    if (open && next < answers.size()) {
      if (auto at = o.err.find(answers[next].prompt, seen); at != std::string::npos) {
        std::string line = answers[next].typed + "\n";
        if (::write(master, line.data(), line.size()) != ssize_t(line.size()))
          throw std::runtime_error("could not type on the terminal");
        seen = at + answers[next].prompt.size();
        ++next;
      }
    }
  }
  settleStatus(o, waitStatus(pid));
  return o;
}

}  // namespace qh::testutil
