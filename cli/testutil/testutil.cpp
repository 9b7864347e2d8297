/*
 * Gives tests temporary directories, small file helpers and ways to run programs while capturing
 * their output. A run prepares its arguments before forking; the child goes through execIn(),
 * while the parent drains the output with pump() and then collects the status with waitFor(). Qh
 * builds on this with a filtered environment and can run its binary with pipes or on a
 * pseudo-terminal.
 */
#include "cli/testutil/testutil.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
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

extern char** environ;

namespace qh::testutil {
namespace {

std::string tempRoot() {
  const char* root = std::getenv("QH_TEST_TMP");
  // An empty QH_TEST_TMP counts as unset.
  std::string dir = root && *root ? root : "/tmp";
  std::filesystem::create_directories(dir);
  return dir;
}

// The pointers borrow from `v`, which must outlive them unchanged. The closing null is the end
// marker that exec requires.
std::vector<char*> cstrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Reads every fd until end of input, writing `input` to `in` as it goes.
void pump(int in, std::string input, std::vector<std::pair<int, std::string*>> outs) {
  size_t written = 0;
  // With nothing to write, closing at once gives the child end of input instead of leaving it
  // waiting.
  if (in >= 0 && input.empty()) {
    ::close(in);
    in = -1;
  }
  while (in >= 0 || !outs.empty()) {
    std::vector<pollfd> fds;
    // fds[i] belongs to outs[i], and `in`, when open, is the last entry. The loop below relies on
    // this and erases from both vectors together.
    for (auto& [fd, _] : outs) fds.push_back({fd, POLLIN, 0});
    if (in >= 0) fds.push_back({in, POLLOUT, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    for (size_t i = 0; i < outs.size();) {
      // Tests for any event, not just POLLIN, because a closed pipe may report only a hang-up.
      if (!fds[i].revents) {
        ++i;
        continue;
      }
      char buf[65536];
      ssize_t n = ::read(outs[i].first, buf, sizeof buf);
      if (n > 0) {
        outs[i].second->append(buf, size_t(n));
        ++i;
      } else if (n < 0 && errno == EINTR) {
        ++i;
      } else {  // end of input, or EIO from a pseudo-terminal whose other side closed
        ::close(outs[i].first);
        outs.erase(outs.begin() + long(i));
        fds.erase(fds.begin() + long(i));
      }
    }
    // Still the entry of `in`, since the erasures above only remove output entries before it.
    if (in >= 0 && fds.back().revents) {
      ssize_t n = ::write(in, input.data() + written, input.size() - written);
      if (n > 0) written += size_t(n);
      if (n <= 0 || written == input.size()) {
        ::close(in);
        in = -1;
      }
    }
  }
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal is reported as a shell does: signal 9 gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A program and its environment ready for exec. Built before fork: the test
// process runs service threads, so the child must not allocate (another thread
// may have held the allocator's lock at the fork).
struct ExecArgs {
  ExecArgs(std::vector<std::string> argv, std::vector<std::string> env)
      : argvText(std::move(argv)), envText(std::move(env)),
        args(cstrings(argvText)), envp(cstrings(envText)) {}
  // Declared before the pointer vectors because members are initialised in this order, and the
  // pointers refer to these strings.
  std::vector<std::string> argvText, envText;
  std::vector<char*> args, envp;
};

[[noreturn]] void execIn(const char* cwd, ExecArgs& e) {
  // An empty `cwd` keeps the current directory. Status 126 means the directory could not be
  // entered, 127 that the program could not be started. _exit skips the exit handlers and stream
  // buffers copied from the test process.
  if (*cwd && ::chdir(cwd) != 0) _exit(126);
  ::execvpe(e.args[0], e.args.data(), e.envp.data());
  _exit(127);
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = tempRoot() + "/qh-XXXXXX";
  // mkdtemp writes the chosen name into `tmpl` in place.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // Resolves symbolic links, so the path compares equal to the working directory a child process
  // reports.
  path_ = std::filesystem::canonical(tmpl).string();
}

TempDir::~TempDir() {
  // Errors go into `ec` and are ignored, so clean-up does not throw from the destructor.
  std::error_code ec;
  // Tests make read-only files and directories; open them up so removal works.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Changing permissions follows links, so without this test a link could alter a file outside
    // the directory.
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
  // An empty file inserts nothing, and the result is "".
  ss << f.rdbuf();
  return ss.str();
}

int FileMode(const std::string& path) {
  // Describes a symbolic link itself, not its target. The mask keeps the set-id and sticky bits
  // along with the permissions, and -1 means lstat failed.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return int(st.st_mode & 07777);
}

Output RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& cwd, const std::string& input) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps these ends out of programs that other threads start, where a stray write
  // end would delay end of input. The dup2 copies in the child do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  ExecArgs exec(argv, env);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    execIn(cwd.c_str(), exec);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  Output o;
  // Drained before waiting: a child that fills a pipe blocks until it is read and would never
  // exit. pump() also closes the three descriptors.
  pump(in[1], input, {{out[0], &o.out}, {err[0], &o.err}});
  o.status = waitFor(pid);
  return o;
}

Qh::Qh() { cwd_ = home_.path(); }

std::vector<std::string> Qh::environment() const {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    if (name.starts_with("QUILLHOUSE_") || name == "NO_COLOR" || name.starts_with("GIT_") ||
        name == "XDG_CONFIG_HOME" || name == "SSL_CERT_FILE" || name == "SSL_CERT_DIR")
      continue;
    vars[name] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  // A sanitizer report exits with a status of its own (not the 1 of a failing
  // command), so it fails a test that looks only at the status.
  vars["ASAN_OPTIONS"] += ":exitcode=" + std::to_string(asanExitCode);
  // Appended after any inherited options, so these settings win. halt_on_error makes the first
  // report end the program; otherwise it could carry on and exit with its normal status.
  vars["UBSAN_OPTIONS"] +=
      ":exitcode=" + std::to_string(ubsanExitCode) + ":print_stacktrace=1:halt_on_error=1";
  vars["HOME"] = home_.path();
  vars["QUILLHOUSE_CONFIG_DIR"] = configDir();
  // Goes last, so setEnv() overrides everything set above, including HOME.
  for (const auto& [k, v] : env_) vars[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

Output Qh::run(const std::vector<std::string>& args, const std::string& input) const {
  std::vector<std::string> argv{QH_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, environment(), cwd_, input);
}

Output Qh::runTerminal(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{QH_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  ExecArgs exec(argv, environment());
  int err[2];
  if (::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  int master = -1;
  // Raw mode turns off output processing, so "\n" is captured as written and not as "\r\n".
  struct termios raw {};
  ::cfmakeraw(&raw);
  pid_t pid = ::forkpty(&master, nullptr, &raw, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    // Replaces two of the terminal's three standard streams: input is empty and errors go to a
    // pipe, so only standard output is a terminal and the two outputs stay apart.
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(err[1], 2);
    execIn(cwd_.c_str(), exec);
  }
  ::close(err[1]);
  Output o;
  // The -1 means there is no input to write. The terminal's end usually shows up as a read error,
  // which pump() treats as end of input.
  pump(-1, "", {{master, &o.out}, {err[0], &o.err}});
  o.status = waitFor(pid);
  return o;
}

}  // namespace qh::testutil
