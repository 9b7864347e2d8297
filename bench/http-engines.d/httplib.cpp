// cpp-httplib as qhd uses it: a pool of 8 worker threads, qhd's keep-alive
// settings and the default 5 s read timeout. Answers GET /blob with 52 KB from
// memory, or with the bytes of FILE as JSON, on 127.0.0.1; SIGTERM or SIGINT
// stops it.
// Usage: httplib PORT [FILE]   (0 picks a free port; the first line names it)
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

constexpr int kThreads = 8;
constexpr std::size_t kKeepAliveRequests = 10000;
constexpr time_t kKeepAliveSeconds = 2;
constexpr time_t kReadSeconds = 5;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: httplib PORT [FILE]\n");
    return 2;
  }
  // Blocked before any thread starts, so only the waiter below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string body(52 * 1024, 'q');
  const char* type = "text/plain";
  if (argc == 3) {
    std::ostringstream read;
    read << std::ifstream(argv[2], std::ios::binary).rdbuf();
    body = read.str();
    type = "application/json";
  }
  httplib::Server server;
  server.set_tcp_nodelay(true);  // else every answer waits for the peer's delayed ACK
  server.set_keep_alive_max_count(kKeepAliveRequests);
  server.set_keep_alive_timeout(kKeepAliveSeconds);
  server.set_read_timeout(kReadSeconds);
  server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  server.Get("/blob", [&body, type](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, type);
  });

  int port = std::stoi(argv[1]);
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port < 0) {
    std::fprintf(stderr, "httplib: cannot listen on 127.0.0.1:%s\n", argv[1]);
    return 1;
  }
  std::printf("listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);

  std::thread stopper([&server, &stopSignals] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    // stop() before the server runs is ignored: wait until it does.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server.stop();
  });
  server.listen_after_bind();
  stopper.join();
  return 0;
}
