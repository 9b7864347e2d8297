// The scripted service as a program of its own, for benchmarks run by hand.
//
//   fake_service [--changes N] [--unchanged] [--answer FILE]
//
// Serves stack stk_bench on 127.0.0.1 and prints its address on standard
// output. It answers N change creations (default 50) with chg_000000000001,
// chg_000000000002, ... and every push to those changes with
// {"unchanged":false}; with --unchanged it expects no creation and answers
// every push with {"unchanged":true}. With --answer, the change chg_bench (in
// full or incremental scope) is answered with the file's bytes. It runs until
// SIGTERM or SIGINT, then prints how many requests it saw and how many
// scripted answers went unused on standard error.

#include <fmt/format.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "cli/testutil/fake_service.h"

namespace {

using qh::testutil::Answer;
using qh::testutil::FakeService;
using qh::testutil::Json;

void script(FakeService& svc, int changes, bool unchanged) {
  svc.on("GET", "/api/v1/stacks/stk_bench/changes",
         Json(200, R"({"stack":{"id":"stk_bench"},"changes":[]})"));
  std::vector<Answer> created;
  for (int i = 1; i <= changes; ++i) {
    std::string id = fmt::format("chg_{:012x}", i);
    created.push_back(Json(201, fmt::format(R"({{"change":{{"id":"{}"}}}})", id)));
    svc.on("POST", "/api/v1/changes/" + id + "/revisions",
           Json(201, fmt::format(R"({{"unchanged":{}}})", unchanged)));
  }
  if (!unchanged) svc.on("POST", "/api/v1/changes", created, false);
}

// Answers the change chg_bench with the bytes of `file`.
bool scriptChange(FakeService& svc, const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) return false;
  for (std::string target :
       {"/api/v1/changes/chg_bench", "/api/v1/changes/chg_bench?scope=incremental"})
    svc.on("GET", target, Json(200, body));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int changes = 50;
  bool unchanged = false;
  std::string answer;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--changes" && i + 1 < argc) changes = std::atoi(argv[++i]);
    if (arg == "--unchanged") unchanged = true;
    if (arg == "--answer" && i + 1 < argc) answer = argv[++i];
  }
  // Blocked before the server's threads start, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  FakeService svc;
  script(svc, changes, unchanged);
  if (!answer.empty() && !scriptChange(svc, answer)) {
    fmt::print(stderr, "could not read {}\n", answer);
    return 1;
  }
  fmt::print("{}\n", svc.url());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  fmt::print(stderr, "{} requests, {} scripted answers unused\n", svc.requests().size(),
             svc.unused().size());
  return 0;
}
