// Answers GET /api/v1/changes/chg_bench (any query) with one file's bytes as
// JSON, on 127.0.0.1 and a port the system picks, and prints its address once
// listening. Every other request gets 404. Used by bench/review-show.
#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: serve ANSWER.json\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) {
    std::fprintf(stderr, "could not read %s\n", argv[1]);
    return 1;
  }
  httplib::Server server;
  server.Get("/api/v1/changes/chg_bench", [&body](const httplib::Request& req, httplib::Response& res) {
    // Sent as it is to every client: the library would otherwise compress for
    // a client that accepts it (brotli at its slowest setting), and qh does.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    res.set_content(body, "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::printf("http://127.0.0.1:%d\n", port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
