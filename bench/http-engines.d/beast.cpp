// Boost.Beast on asio with 2 threads: every connection is a chain of
// asynchronous reads and writes, so an idle or slow one holds a socket and a
// timer, not a thread. A request (headers and body) must arrive whole within
// 10 s of the read starting, idle keep-alive included; past 1000 connections a
// new one gets a 503 and is closed. Answers GET /blob with 52 KB from memory on
// 127.0.0.1; SIGTERM or SIGINT stops it.
// Usage: beast PORT   (0 picks a free port; the first line names it)

// Boost 1.74's asio/awaitable.hpp uses std::exchange without including <utility>
// (a build error from C++20 on), so it comes first.
// clang-format off
#include <utility>
// clang-format on
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr int kThreads = 2;
constexpr int kMaxConnections = 1000;
constexpr auto kRequestDeadline = 10s;
constexpr auto kWriteDeadline = 10s;
constexpr std::string_view kBusy =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

const std::string body(52 * 1024, 'q');
std::atomic<int> connections{0};

// One connection: read a request, answer it, and again while the client keeps it alive.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket socket) : stream_(std::move(socket)) { ++connections; }
  ~Session() { --connections; }

  void Read() {
    request_ = {};
    stream_.expires_after(kRequestDeadline);
    http::async_read(stream_, buffer_, request_,
                     beast::bind_front_handler(&Session::OnRead, shared_from_this()));
  }

 private:
  void OnRead(beast::error_code ec, std::size_t) {
    if (ec) return Close();  // the deadline, a parse error or the client's close
    response_ = {};
    response_.version(request_.version());
    response_.keep_alive(request_.keep_alive());
    if (request_.method() == http::verb::get && request_.target() == "/blob") {
      response_.result(http::status::ok);
      response_.set(http::field::content_type, "text/plain");
      response_.body() = body;
    } else {
      response_.result(http::status::not_found);
    }
    response_.prepare_payload();
    stream_.expires_after(kWriteDeadline);
    http::async_write(stream_, response_,
                      beast::bind_front_handler(&Session::OnWrite, shared_from_this()));
  }

  void OnWrite(beast::error_code ec, std::size_t) {
    if (ec || !response_.keep_alive()) return Close();
    Read();
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
};

void Accept(asio::io_context& io, tcp::acceptor& acceptor) {
  // Each connection on its own strand: its handlers never run on both threads at once.
  acceptor.async_accept(asio::make_strand(io),
                        [&io, &acceptor](beast::error_code ec, tcp::socket socket) {
                          if (ec) return;  // the acceptor was closed
                          if (connections >= kMaxConnections) {
                            beast::error_code ignored;
                            asio::write(socket, asio::buffer(kBusy), ignored);
                          } else {
                            std::make_shared<Session>(std::move(socket))->Read();
                          }
                          Accept(io, acceptor);
                        });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: beast PORT\n");
    return 2;
  }
  asio::io_context io{kThreads};
  tcp::acceptor acceptor{io};
  try {
    const auto port = static_cast<unsigned short>(std::stoi(argv[1]));
    acceptor = tcp::acceptor{io, {asio::ip::make_address("127.0.0.1"), port}};
  } catch (const std::exception& e) {
    std::fprintf(stderr, "beast: cannot listen on 127.0.0.1:%s: %s\n", argv[1], e.what());
    return 1;
  }
  std::printf("listening on 127.0.0.1:%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);

  asio::signal_set stopSignals{io, SIGTERM, SIGINT};
  stopSignals.async_wait([&io](beast::error_code, int) { io.stop(); });
  Accept(io, acceptor);
  std::vector<std::thread> others;
  for (int i = 1; i < kThreads; ++i) others.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : others) t.join();
  return 0;
}
