#include "server/cmd/qhd/serve.h"

#include <fmt/format.h>
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cli/internal/fsys/fsys.h"
#include "server/internal/clock/clock.h"
#include "server/internal/device/device.h"
#include "server/internal/repos/repos.h"
#include "server/internal/routes/routes.h"
#include "server/internal/store/store.h"
#include "server/internal/web/web.h"

namespace qhd::cmd {
namespace {

constexpr int kThreads = 8;
constexpr std::size_t kKeepAliveRequests = 10000;
constexpr time_t kKeepAliveSeconds = 2;

// Opens the store; `created` becomes the path of the database file when it
// was missing, so that one deleted behind the service's back is noticed.
qh::Result<std::unique_ptr<store::Store>> openStore(const Options& o, std::string& created) {
  store::SQLiteOptions so;
  so.memory = o.memory;
  if (!o.memory) {
    std::string dir = o.dataDir;
    if (dir.empty()) {
      auto d = DefaultDataDir();
      if (!d) return qh::Unexpected(d.error());
      dir = *d;
    }
    if (auto ok = qh::fsys::MakeDirs(dir, 0700); !ok)
      return qh::Unexpected(
          qh::Errorf("could not make the data directory {}: {}", dir, ok.error().message));
    so.path = qh::fsys::Join(dir, "qhd.db");
    if (!qh::fsys::Exists(so.path)) created = so.path;
  }
  return store::OpenSQLite(so);
}

std::unique_ptr<httplib::Server> makeServer(const Options& o) {
  if (o.tlsCert.empty()) return std::make_unique<httplib::Server>();
  return std::make_unique<httplib::SSLServer>(o.tlsCert.c_str(), o.tlsKey.c_str());
}

// Stops `server` when SIGINT or SIGTERM arrives. The signals are blocked in
// every thread and taken here by sigwait, so stopping runs as ordinary code,
// not in a signal handler.
class SignalStop {
 public:
  explicit SignalStop(httplib::Server& server, const sigset_t& set)
      : thread_([this, &server, set] {
          int sig = 0;
          sigwait(&set, &sig);
          // stop() before the server runs is ignored: wait until it does, or gave up.
          while (!server.is_running() && !done_)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          server.stop();
        }) {}
  // Wakes the waiting thread when the server ended for another reason.
  ~SignalStop() {
    done_ = true;
    // Every thread blocks SIGTERM, so this only wakes the sigwait above.
    pthread_kill(thread_.native_handle(), SIGTERM);  // NOLINT(bugprone-bad-signal-to-kill-thread)
    thread_.join();
  }

 private:
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

}  // namespace

int Serve(const Options& o, std::FILE* out, std::FILE* err) {
  // Before any thread starts, so every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the service

  auto fail = [err](const std::string& message) {
    fmt::print(err, "qhd: {}\n", message);
    return 1;
  };
  std::string created;
  auto store = openStore(o, created);
  if (!store) return fail(store.error().message);
  if (!created.empty()) fmt::print(err, "qhd: created a new database at {}\n", created);
  clock::Clock now = clock::System();
  device::SignIn signIn(**store, now, o.autoApprove);
  repos::Repos repos(o.reposDir);

  auto server = makeServer(o);
  if (!server->is_valid())
    return fail(
        fmt::format("could not load the TLS certificate {} with the key {}", o.tlsCert, o.tlsKey));
  // Address reuse lets a restart bind at once; port sharing (the library's
  // default) would let a second qhd serve half of this one's requests.
  server->set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server->set_tcp_nodelay(true);
  server->set_keep_alive_max_count(kKeepAliveRequests);
  server->set_keep_alive_timeout(kKeepAliveSeconds);
  server->new_task_queue = [] { return new httplib::ThreadPool(kThreads); };

  int port = o.port == 0 ? server->bind_to_any_port(o.host)
                         : (server->bind_to_port(o.host, o.port) ? o.port : -1);
  if (port < 0)
    return fail(fmt::format("could not listen on {}: the address is in use or not this machine's",
                            URL(false, o.host, o.port).substr(7)));
  const std::string url = URL(!o.tlsCert.empty(), o.host, port);
  routes::Service service{
      **store, signIn, repos, now, o.pollInterval, url, [err](std::string_view line) {
        fmt::print(err, "{}\n", line);
      }};
  routes::Install(*server, service);
  web::Install(*server, service);

  if (!IsLoopback(o.host))
    fmt::print(err,
               "qhd: warning: listening on {}, not only this machine: anyone who can reach it can "
               "sign in under any handle.\n",
               o.host);
  bool served = false;
  {
    SignalStop stopper(*server, stopSignals);
    fmt::print(out, "qhd listening on {}\n", url);
    std::fflush(out);
    served = server->listen_after_bind();
  }
  server.reset();  // every connection is done before the database closes
  store->reset();
  return served ? 0 : fail("the server stopped unexpectedly");
}

int Main(const std::vector<std::string>& args) {
  Parsed p = ParseFlags(args);
  std::fputs(p.out.c_str(), stdout);
  std::fputs(p.err.c_str(), stderr);
  if (!p.options) return p.status;
  return Serve(*p.options, stdout, stderr);
}

}  // namespace qhd::cmd
