#include "server/internal/clock/clock.h"

#include <fmt/chrono.h>

namespace qhd::clock {

Clock System() {
  return [] { return std::chrono::system_clock::now(); };
}

std::string Format(Time t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(t));
}

std::int64_t Seconds(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Time FromSeconds(std::int64_t seconds) { return Time(std::chrono::seconds(seconds)); }

}  // namespace qhd::clock
