#include "cli/internal/proc/proc.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>

#include "common/fsys/fsys.h"

extern char** environ;

namespace qh::proc {
namespace {

std::string errnoText(int code) { return std::generic_category().message(code); }

std::vector<char*> cstrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> argvOf(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<std::string> inherited() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Our ends of the child's standard streams; closed where there is none.
struct Pipes {
  fsys::Fd in, out, err;
};

// The signals a HeldSignals holds back.
constexpr int kHoldable[] = {SIGINT, SIGTERM, SIGHUP};

// What the live HeldSignals hold; children started meanwhile hold them too.
sigset_t heldNow = [] {
  sigset_t none;
  sigemptyset(&none);
  return none;
}();

// Owns the spawn attributes and file actions, which must be destroyed.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    // The child starts with SIGPIPE at its default and no blocked signals but
    // those a HeldSignals holds, whatever else the caller had blocked.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::posix_spawnattr_setsigmask(&attr, &heldNow);
    ::posix_spawnattr_setsigdefault(&attr, &pipe);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// Makes a pipe whose `childEnd` side becomes the child's `target` stream;
// gives our side, or a closed one with `rc` set to the errno. Both ends close
// on exec; dup2 clears that for the child's copy.
fsys::Fd pipeFor(SpawnSetup& s, int target, bool childReads, fsys::Fd& childEnd, int& rc) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    rc = errno;
    return fsys::Fd();
  }
  fsys::Fd ours(childReads ? fds[1] : fds[0]);
  childEnd = fsys::Fd(childReads ? fds[0] : fds[1]);
  ::posix_spawn_file_actions_adddup2(&s.actions, childEnd.get(), target);
  return ours;
}

// Blocks SIGPIPE while we write to a child that may have gone, so the write
// fails with EPIPE instead of ending us; a SIGPIPE raised meanwhile is taken
// back before the old mask returns.
class PipeSignalGuard {
 public:
  PipeSignalGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~PipeSignalGuard() {
    if (!wasPending_) {
      struct timespec zero{};
      while (::sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  PipeSignalGuard(const PipeSignalGuard&) = delete;
  PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;

 private:
  sigset_t pipe_, old_;
  bool wasPending_ = false;
};

// Reads both outputs to their end while writing `input`, so no side waits on
// a full pipe.
void pump(Pipes& p, std::string_view input, std::string& out, std::string& err) {
  PipeSignalGuard guard;
  size_t written = 0;
  if (p.in.ok() && input.empty()) p.in.reset();
  if (p.in.ok()) ::fcntl(p.in.get(), F_SETFL, ::fcntl(p.in.get(), F_GETFL) | O_NONBLOCK);
  while (p.in.ok() || p.out.ok() || p.err.ok()) {
    pollfd fds[3] = {{p.out.get(), POLLIN, 0}, {p.err.get(), POLLIN, 0}, {p.in.get(), POLLOUT, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    std::pair<fsys::Fd*, std::string*> readers[] = {{&p.out, &out}, {&p.err, &err}};
    for (size_t i = 0; i < 2; ++i) {
      if (!readers[i].first->ok() || !fds[i].revents) continue;
      char buf[65536];
      ssize_t n = ::read(readers[i].first->get(), buf, sizeof buf);
      if (n > 0)
        readers[i].second->append(buf, size_t(n));
      else if (n == 0 || errno != EINTR)
        readers[i].first->reset();
    }
    if (p.in.ok() && fds[2].revents) {
      ssize_t n = ::write(p.in.get(), input.data() + written, input.size() - written);
      if (n > 0) written += size_t(n);
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) p.in.reset();
    }
  }
}

// The wait status of `pid`, or the errno of a failed wait.
std::pair<int, int> waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {0, errno};
  }
  return {status, 0};
}

void finish(Output& o, pid_t pid) {
  auto [status, waitErr] = waitFor(pid);
  if (waitErr != 0) {
    o.failure = fmt::format("could not wait for the program: {}", errnoText(waitErr));
  } else if (WIFEXITED(status)) {
    o.exitStatus = WEXITSTATUS(status);
    if (o.exitStatus != 0) o.failure = fmt::format("exit status {}", o.exitStatus);
  } else if (WIFSIGNALED(status)) {
    const char* abbrev = ::sigabbrev_np(WTERMSIG(status));
    o.failure = fmt::format("killed by signal {} (SIG{})", WTERMSIG(status), abbrev ? abbrev : "?");
  } else {
    o.failure = "the program stopped in an unknown way";
  }
}

bool isExecutable(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<std::string> MergeEnvironment(const std::vector<std::string>& base,
                                          const std::vector<std::string>& extra) {
  std::vector<std::string> all = base;
  all.insert(all.end(), extra.begin(), extra.end());
  std::set<std::string_view> seen;
  std::vector<bool> keep(all.size());
  for (size_t i = all.size(); i-- > 0;) keep[i] = seen.insert(nameOf(all[i])).second;
  std::vector<std::string> out;
  for (size_t i = 0; i < all.size(); ++i)
    if (keep[i]) out.push_back(all[i]);
  return out;
}

Output Run(const std::string& program, const std::vector<std::string>& args,
           const Options& options) {
  Output o;
  auto argv = argvOf(program, args);
  auto base = options.inheritEnv ? inherited() : std::vector<std::string>{};
  auto env = options.env.empty() ? base : MergeEnvironment(base, options.env);
  auto cargv = cstrings(argv);
  auto cenv = cstrings(env);

  SpawnSetup setup;
  Pipes ours;
  fsys::Fd childIn, childOut, childErr;
  int rc = 0;
  if (options.input)
    ours.in = pipeFor(setup, 0, true, childIn, rc);
  else
    ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) ours.out = pipeFor(setup, 1, false, childOut, rc);
  if (rc == 0) ours.err = pipeFor(setup, 2, false, childErr, rc);
  if (rc == 0 && !options.dir.empty())
    rc = ::posix_spawn_file_actions_addchdir_np(&setup.actions, options.dir.c_str());

  pid_t pid = -1;
  if (rc == 0)
    rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, cargv.data(),
                        cenv.data());
  childIn.reset();
  childOut.reset();
  childErr.reset();
  if (rc != 0) {
    // A directory that cannot be entered fails the start with the same errors
    // as a missing program, so name it.
    std::string where = options.dir.empty() ? "" : " in " + options.dir;
    o.failure = fmt::format("could not start {}{}: {}", program, where, errnoText(rc));
    return o;
  }
  pump(ours, options.input ? std::string_view(*options.input) : "", o.out, o.err);
  finish(o, pid);
  return o;
}

void Start(const std::string& program, const std::vector<std::string>& args) {
  // Everything the children need is made before forking.
  auto argv = argvOf(program, args);
  auto cargv = cstrings(argv);
  fsys::Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null.ok()) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    // The middle process leaves at once, so the program is adopted by init
    // and reaped there; we wait only for the middle one.
    if (::fork() == 0) {
      ::dup2(null.get(), 0);
      ::dup2(null.get(), 1);
      ::dup2(null.get(), 2);
      ::setsid();
      ::execvp(cargv[0], cargv.data());
    }
    ::_exit(0);
  }
  null.reset();
  if (pid > 0) waitFor(pid);
}

HeldSignals::HeldSignals() {
  sigemptyset(&held_);
  for (int sig : kHoldable) {
    struct sigaction current{};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
      sigaddset(&held_, sig);
  }
  outer_ = heldNow;
  sigorset(&heldNow, &outer_, &held_);
  ::pthread_sigmask(SIG_BLOCK, &held_, &old_);
}

// Unblocking delivers what is pending at once, with its usual effect.
HeldSignals::~HeldSignals() {
  heldNow = outer_;
  ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

int HeldSignals::Pending() const {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return 0;
  for (int sig : kHoldable)
    if (sigismember(&held_, sig) && sigismember(&pending, sig)) return sig;
  return 0;
}

std::optional<std::string> LookPath(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    return isExecutable(path) ? std::optional(path) : std::nullopt;
  }
  const char* searchPath = std::getenv("PATH");
  if (!searchPath || !*searchPath) return std::nullopt;
  // An empty entry, wherever it stands, means the current directory.
  std::string_view dirs = searchPath;
  for (size_t start = 0;;) {
    size_t colon = dirs.find(':', start);
    std::string_view dir = dirs.substr(start, colon - start);
    std::string candidate = fmt::format("{}/{}", dir.empty() ? "." : dir, name);
    if (isExecutable(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    start = colon + 1;
  }
}

}  // namespace qh::proc
