/*
 * Turns time points into fixed-width UTC text, whole Unix seconds or a phrase about their age, and
 * turns that text back into a time point. Parse checks the punctuation, then the digits, then the
 * ranges, and passes the seconds to FromSeconds. The text holds whole seconds, so a fraction is
 * lost on the way through.
 */
#include "server/internal/clock/clock.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <charconv>
#include <ctime>

namespace qhd::clock {

Clock System() {
  return [] { return std::chrono::system_clock::now(); };
}

std::string Format(Time t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(t));
}

std::optional<Time> Parse(std::string_view text) {
  // "YYYY-MM-DDTHH:MM:SSZ": each field at its place, nothing around it.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z')
    return std::nullopt;
  // from_chars stops at the first non-digit without failing, so the end is checked too: "5x" reads
  // as 5 but stops one character short and is refused.
  auto field = [&](std::size_t at, std::size_t n, int& out) {
    auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + n, out);
    return ec == std::errc() && end == text.data() + at + n;
  };
  std::tm tm{};
  int year = 0, month = 0;
  if (!field(0, 4, year) || !field(5, 2, month) || !field(8, 2, tm.tm_mday) ||
      !field(11, 2, tm.tm_hour) || !field(14, 2, tm.tm_min) || !field(17, 2, tm.tm_sec))
    return std::nullopt;
  if (month < 1 || month > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || tm.tm_sec > 60)
    return std::nullopt;
  // tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  return FromSeconds(timegm(&tm));
}

std::string Ago(Time then, Time now) {
  // Negative when `then` is ahead of `now`, which falls under "just now".
  const std::int64_t s = Seconds(now) - Seconds(then);
  auto count = [](std::int64_t n, std::string_view unit) {
    return fmt::format("{} {}{} ago", n, unit, n == 1 ? "" : "s");
  };
  if (s < 60) return "just now";
  if (s < 3600) return count(s / 60, "minute");
  if (s < 86400) return count(s / 3600, "hour");
  if (s < std::int64_t{30} * 86400) return count(s / 86400, "day");
  return fmt::format("on {:%Y-%m-%d}", std::chrono::floor<std::chrono::seconds>(then));
}

std::int64_t Seconds(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Time FromSeconds(std::int64_t seconds) { return Time(std::chrono::seconds(seconds)); }

}  // namespace qhd::clock
