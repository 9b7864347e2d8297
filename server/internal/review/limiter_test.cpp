#include "server/internal/review/limiter.h"

#include <gtest/gtest.h>

#include <string>

namespace qhd::review {
namespace {

using namespace std::chrono_literals;

const clock::Time t0{std::chrono::seconds(1'800'000'000)};

TEST(Limiter, EachAddressHasItsOwnWindowThatMovesOnWithTheClock) {
  Limiter limit;
  for (int i = 0; i < 30; ++i) ASSERT_EQ(limit.Take("192.0.2.1", t0 + 1s), 0) << "request " << i;
  // The window began at the first request and ends 60 s later.
  EXPECT_EQ(limit.Take("192.0.2.1", t0 + 1s), 60);
  EXPECT_EQ(limit.Take("192.0.2.1", t0 + 30s + 500ms), 31);  // rounded up, never early
  EXPECT_EQ(limit.Take("192.0.2.1", t0 + 60s + 999ms), 1);
  EXPECT_EQ(limit.Take("2001:db8::1", t0 + 2s), 0);
  // A new window admits 30 again.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(limit.Take("192.0.2.1", t0 + 61s), 0) << "request " << i;
  EXPECT_EQ(limit.Take("192.0.2.1", t0 + 61s), 60);
}

TEST(Limiter, KeepsAtMostItsCapOfAddressesEndedWindowsFirst) {
  Limiter limit({.perWindow = 1, .window = 60s, .maxAddresses = 3});
  EXPECT_EQ(limit.Take("a", t0), 0);
  EXPECT_EQ(limit.Take("b", t0 + 10s), 0);
  EXPECT_EQ(limit.Take("c", t0 + 20s), 0);
  // Full, every window live: the oldest ("a") gives way; "b" and "c" are still held.
  EXPECT_EQ(limit.Take("d", t0 + 30s), 0);
  EXPECT_EQ(limit.Tracked(), 3u);
  EXPECT_GT(limit.Take("b", t0 + 30s), 0);
  EXPECT_GT(limit.Take("c", t0 + 30s), 0);
  // A window that has ended ("b"'s) goes before any live one, even an older
  // one: "c" and "d" stay held.
  EXPECT_EQ(limit.Take("e", t0 + 75s), 0);
  EXPECT_EQ(limit.Tracked(), 3u);
  EXPECT_GT(limit.Take("c", t0 + 75s), 0);
  EXPECT_GT(limit.Take("d", t0 + 75s), 0);
}

}  // namespace
}  // namespace qhd::review
