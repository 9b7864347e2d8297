// RESTinio on a pool of 2 threads: every connection is an asynchronous state
// machine, so an idle or slow one holds a socket and a timer, not a thread. The
// next request on a connection must arrive whole within 10 s, a handler must
// answer within 10 s, and past 1000 connections it stops accepting. Answers
// GET /blob with 52 KB from memory on 127.0.0.1; SIGTERM or SIGINT stops it.
// Usage: restinio PORT   (0 picks a free port; the first line names it)
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <restinio/all.hpp>
#include <string>

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kThreads = 2;
constexpr std::size_t kMaxConnections = 1000;
constexpr auto kRequestDeadline = 10s;
constexpr auto kHandlerDeadline = 10s;

// The default traits with the connection limit turned on.
struct Traits : restinio::default_traits_t {
  static constexpr bool use_connection_count_limiter = true;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: restinio PORT\n");
    return 2;
  }
  // Blocked before the pool starts, so only the sigwait below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const std::string body(52 * 1024, 'q');
  unsigned short port = 0;
  auto settings = restinio::server_settings_t<Traits>{}
                      .address("127.0.0.1")
                      .port(static_cast<std::uint16_t>(std::stoi(argv[1])))
                      .read_next_http_message_timelimit(kRequestDeadline)
                      .handle_request_timeout(kHandlerDeadline)
                      .max_parallel_connections(kMaxConnections)
                      .acceptor_post_bind_hook([&port](asio::ip::tcp::acceptor& acceptor) {
                        port = acceptor.local_endpoint().port();  // the one picked when asked for 0
                      })
                      .request_handler([&body](const restinio::request_handle_t& req) {
                        if (req->header().method() != restinio::http_method_get() ||
                            req->header().path() != "/blob") {
                          return req->create_response(restinio::status_not_found()).done();
                        }
                        return req->create_response()
                            .append_header(restinio::http_field::content_type, "text/plain")
                            .set_body(body)
                            .done();
                      });

  try {
    auto server = restinio::run_async(restinio::own_io_context(), std::move(settings), kThreads);
    std::printf("listening on 127.0.0.1:%u\n", port);
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stopSignals, &signal);
    server->stop();
    server->wait();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "restinio: %s\n", e.what());
    return 1;
  }
  return 0;
}
