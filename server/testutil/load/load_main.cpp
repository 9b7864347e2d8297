// The load benchmark's driver: seeds a running qhd, runs the mix against it
// and prints the figures; exits 1 when a request failed or stalled. With
// --seed it only seeds, and prints the reviewer's token and the change.
// Usage: qhd_load URL PID [SECONDS [READERS [WRITERS [push]]]]
//        qhd_load --seed URL FILES LINES
#include <cstdio>
#include <exception>
#include <string>

#include "server/testutil/load/load.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 7 || (argc == 7 && std::string(argv[6]) != "push")) {
    std::fprintf(stderr,
                 "usage: qhd_load URL PID [SECONDS [READERS [WRITERS [push]]]]\n"
                 "       qhd_load --seed URL FILES LINES\n");
    return 2;
  }
  try {
    namespace t = qhd::testutil;
    if (std::string(argv[1]) == "--seed" && argc == 5) {
      t::Seed seed = t::SeedService(argv[2], std::stoi(argv[3]), std::stoi(argv[4]));
      std::printf("%s %s\n", seed.reviewer.c_str(), seed.changeID.c_str());
      return 0;
    }
    t::LoadOptions o;
    o.url = argv[1];
    o.server = std::stoi(argv[2]);
    if (argc > 3) o.duration = std::chrono::seconds(std::stoi(argv[3]));
    if (argc > 4) o.readers = std::stoi(argv[4]);
    if (argc > 5) o.writers = std::stoi(argv[5]);
    o.pushes = argc > 6;
    t::Seed seed = t::SeedService(o.url);
    o.reads = t::ReadMix(seed);
    o.readerToken = seed.reviewer;
    o.writerToken = seed.author;
    t::LoadResult r = t::RunLoad(o);
    std::fputs(t::Report(r).c_str(), stdout);
    return r.ok() ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qhd_load: %s\n", e.what());
    return 1;
  }
}
