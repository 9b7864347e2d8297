#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

// A load on a running qhd, for the load benchmark and its short version in
// the tests: keep-alive readers of the API and the pages and writers, each
// kind timed, while idle browser-like connections, connections that send
// their headers a byte at a time and ones that send their body a byte at a
// time are held open throughout. Everything goes to 127.0.0.1.
namespace qhd::testutil {

// One kind of request in the mix.
struct Target {
  std::string kind;    // the name it is reported under
  std::string method;  // "GET" or "POST"
  std::string path;
  std::string body;   // JSON, for a POST
  bool page = false;  // a page (asked for as a browser does) rather than the API
};

// What the seeded service holds for the mix to use: a signed-in author and
// reviewer, and one change of the author's with one revision.
struct Seed {
  std::string author, reviewer;  // tokens
  std::string stackID, changeID;
};

// Signs two users in and makes a stack with one change of `files` files of
// `lines` lines each; throws when the service refuses.
Seed SeedService(const std::string& url, int files = 10, int lines = 40);

// The readers' mix over `seed`: the change's JSON, the reviewer's queue, the
// change page, explore and a search.
std::vector<Target> ReadMix(const Seed& seed);

struct LoadOptions {
  std::string url;  // "http://127.0.0.1:<port>"
  std::chrono::milliseconds duration{3000};
  int readers = 4;  // threads with one keep-alive connection each, taking the mix in turns
  int writers = 1;  // threads that make a stack, a change in it and a revision, again and again
  // Writers instead push revision after revision to a change of their own
  // (reported as "push"), as authors amending a stack do.
  bool pushes = false;
  int idle = 50;         // connections that make one page request and then stay silent
  int slowHeaders = 20;  // connections that send their headers a byte every half second
  int slowBodies = 5;    // connections that send a body a byte every half second
  std::vector<Target> reads;
  std::string readerToken;  // for the API's reads
  std::string writerToken;  // for the writes and the slow bodies
  pid_t server = 0;         // sampled for memory and open descriptors when not 0
  // A request slower than this counts as a stall.
  std::chrono::milliseconds stall{1000};
};

// The figures of one kind of request.
struct KindFigures {
  std::string kind;
  std::size_t count = 0, errors = 0, stalls = 0;
  double perSecond = 0, p50 = 0, p99 = 0, max = 0;  // milliseconds but perSecond
};

struct LoadResult {
  std::vector<KindFigures> kinds;  // in the order first met
  double seconds = 0;
  long peakRssKiB = 0;  // of `server`, sampled
  int peakFds = 0;      // of `server`, sampled
  // How many of the held connections the service closed, and held again.
  std::size_t slowClosed = 0, idleClosed = 0;
  std::vector<std::string> failures;  // a few examples of errors and stalls
  // No errors and no stalls.
  bool ok() const;
};

// Runs the load for `options.duration` and gives the figures.
LoadResult RunLoad(const LoadOptions& options);

// The figures as a table, one line per kind, then the totals.
std::string Report(const LoadResult& result);

}  // namespace qhd::testutil
