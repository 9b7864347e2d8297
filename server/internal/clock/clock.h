#pragma once

#include <chrono>
#include <functional>
#include <string>

// The service's idea of now, replaceable so tests can move time.
namespace qhd::clock {

using Time = std::chrono::system_clock::time_point;
using Clock = std::function<Time()>;

// The system's wall clock.
Clock System();

// UTC in RFC 3339 with whole seconds: "2026-12-16T05:11:31Z".
std::string Format(Time t);

// Whole seconds since the Unix epoch, as the store keeps expiry times.
std::int64_t Seconds(Time t);

// The time `seconds` after the Unix epoch.
Time FromSeconds(std::int64_t seconds);

}  // namespace qhd::clock
