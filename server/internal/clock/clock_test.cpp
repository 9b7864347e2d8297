#include "server/internal/clock/clock.h"

#include <gtest/gtest.h>

namespace qhd::clock {
namespace {

TEST(Clock, FormatsUtcWithWholeSeconds) {
  struct Case {
    std::int64_t millis;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00Z"},
      // A fraction of a second is dropped, never rounded up.
      {1797398691999, "2026-12-16T05:24:51Z"},
      {951782400000, "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Time t{std::chrono::milliseconds(c.millis)};
    EXPECT_EQ(Format(t), c.want);
    EXPECT_EQ(Seconds(t), c.millis / 1000);
    // What Format writes, Parse reads back to the whole second.
    EXPECT_EQ(Parse(c.want), std::chrono::floor<std::chrono::seconds>(t));
  }
  for (const char* bad : {"", "2026-12-16 05:24:51Z", "2026-12-16T05:24:51", "2026-13-01T00:00:00Z",
                          "2026-12-16T24:00:00Z", "2026-12-16T05:24:5xZ", "+026-12-16T05:24:51Z",
                          "2026-12-16T05:24:51Z "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Parse(bad).has_value());
  }
}

TEST(Clock, AgoSaysHowLongBeforeAsAPersonWould) {
  const Time now = FromSeconds(1797398691);
  struct Case {
    std::int64_t before;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, "just now"},
      {59, "just now"},
      {60, "1 minute ago"},
      {3599, "59 minutes ago"},
      {3600, "1 hour ago"},
      {3 * 3600 + 59, "3 hours ago"},
      {86400, "1 day ago"},
      {29 * 86400, "29 days ago"},
      {30 * 86400, "on 2026-11-16"},
      // A time ahead of the clock (another host's) is not in the future to a reader.
      {-30, "just now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Ago(now - std::chrono::seconds(c.before), now), c.want);
  }
}

}  // namespace
}  // namespace qhd::clock
