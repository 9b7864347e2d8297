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
  }
}

}  // namespace
}  // namespace qhd::clock
