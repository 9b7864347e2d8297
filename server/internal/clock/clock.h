#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The service's idea of now, replaceable so tests can move time.
namespace qhd::clock {

using Time = std::chrono::system_clock::time_point;
using Clock = std::function<Time()>;

// The system's wall clock.
Clock System();

// UTC in RFC 3339 with whole seconds: "2026-12-16T05:11:31Z".
std::string Format(Time t);

// The time Format wrote; nothing for any other text.
std::optional<Time> Parse(std::string_view text);

// How long before `now` the time `then` was, as a person says it: "just
// now", "5 minutes ago", "3 hours ago", "2 days ago", and from 30 days on
// the date ("on 2026-11-02").
std::string Ago(Time then, Time now);

// Whole seconds since the Unix epoch, as the store keeps expiry times.
std::int64_t Seconds(Time t);

// The time `seconds` after the Unix epoch.
Time FromSeconds(std::int64_t seconds);

}  // namespace qhd::clock
