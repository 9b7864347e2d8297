#include "server/testutil/load/load.h"

#include <gtest/gtest.h>

#include "server/testutil/qhd.h"

namespace qhd::testutil {
namespace {

using namespace std::chrono_literals;

// The load benchmark's short version: readers and writers go on answering
// within a second while idle, slow-header and slow-body connections are held.
TEST(Load, NormalRequestsAreAnsweredWhileSlowAndIdleConnectionsAreHeld) {
  Qhd qhd;
  Seed seed = SeedService(qhd.url(), 3, 20);
  LoadOptions o;
  o.url = qhd.url();
  o.server = qhd.pid();
  o.duration = 3s;
  o.reads = ReadMix(seed);
  o.readerToken = seed.reviewer;
  o.writerToken = seed.author;
  LoadResult r = RunLoad(o);
  SCOPED_TRACE(Report(r));
  EXPECT_TRUE(r.ok());
  ASSERT_EQ(r.kinds.size(), o.reads.size() + 1);  // every read kind, and the writes
  for (const auto& k : r.kinds) EXPECT_GT(k.count, 0u) << k.kind;
  EXPECT_GT(r.peakFds, o.idle + o.slowHeaders + o.slowBodies);
}

}  // namespace
}  // namespace qhd::testutil
