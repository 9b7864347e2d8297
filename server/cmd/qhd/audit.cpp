/*
 * Prints the audit trail of a store as a table and turns the --since argument into a key for the
 * store. RunAudit gathers the pages, reverses them and hands them to AuditTable, which passes
 * every value through cell() before the columns are aligned. Output starts only once all reading
 * has succeeded, so a failure leaves `out` untouched. RunAudit gives c.since to the store as it
 * stands and does not call SinceKey itself.
 */
#include "server/cmd/qhd/audit.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>

#include "common/fsys/fsys.h"
#include "common/text/text.h"
#include "server/cmd/qhd/data.h"
#include "server/cmd/qhd/user.h"

namespace qhd::cmd {
namespace {

// How many events are read from the store at a time.
constexpr std::size_t kBatch = 1000;

// The number of `width` digits at `s[at]`; -1 when they are not all digits.
int digits(std::string_view s, std::size_t at, std::size_t width) {
  if (at + width > s.size()) return -1;
  int n = -1;
  auto [end, ec] = std::from_chars(s.data() + at, s.data() + at + width, n);
  // from_chars stops quietly at the first character it cannot use, so the end is checked as well:
  // "1x" gives -1, not 1.
  return ec == std::errc() && end == s.data() + at + width ? n : -1;
}

// Whether the text can go to a terminal as it is.
bool printable(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t r = 0;
    const std::size_t n = qh::text::DecodeRune(s, i, r);
    // Tab and line feed count as unprintable too, since either would break the table's rows; n is
    // 0 for bytes that are not valid UTF-8.
    if (n == 0 || r < 0x20 || (r >= 0x7f && r < 0xa0) || qh::text::IsBidiControl(r)) return false;
    i += n;
  }
  return true;
}

std::string cell(std::string_view s) {
  // The dash keeps an empty value visible as a column of its own.
  if (s.empty()) return "-";
  return printable(s) ? std::string(s) : qh::text::Quote(s);
}

}  // namespace

qh::Result<std::string> SinceKey(std::string_view since) {
  auto bad = [&] {
    return qh::Unexpected(qh::Errorf(
        "--since takes a date (2026-12-17) or an RFC 3339 time (2026-12-17T08:00:00Z), not {}",
        qh::text::Quote(since)));
  };
  std::tm t{};
  t.tm_year = digits(since, 0, 4) - 1900;
  t.tm_mon = digits(since, 5, 2) - 1;
  t.tm_mday = digits(since, 8, 2);
  // The fields may be read before the length is checked because digits() gives -1 past the end. A
  // failed year becomes -1901 and year 0000 becomes -1900, both below the limit of -1899.
  if (since.size() < 10 || since[4] != '-' || since[7] != '-' || t.tm_year < -1899 ||
      t.tm_mon < 0 || t.tm_mday < 1)
    return bad();
  std::size_t at = 10;
  std::int64_t offset = 0;  // seconds east of UTC
  if (since.size() > at) {
    if (since[at] != 'T' && since[at] != 't') return bad();
    t.tm_hour = digits(since, 11, 2);
    t.tm_min = digits(since, 14, 2);
    t.tm_sec = digits(since, 17, 2);
    if (since.size() < 19 || since[13] != ':' || since[16] != ':' || t.tm_hour < 0 ||
        t.tm_hour > 23 || t.tm_min < 0 || t.tm_min > 59 || t.tm_sec < 0 || t.tm_sec > 60)
      return bad();
    at = 19;
    if (at < since.size() && since[at] == '.') {
      // Fractions are dropped: the trail keeps whole seconds.
      do ++at;
      while (at < since.size() && since[at] >= '0' && since[at] <= '9');
      // The loop starts on the dot at 19, so 20 means that no digit followed it.
      if (at == 20) return bad();
    }
    // A time without a zone leaves this empty and is refused below.
    const std::string_view zone = since.substr(at);
    if (zone == "Z" || zone == "z") {
      offset = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
      const int h = digits(zone, 1, 2), m = digits(zone, 4, 2);
      if (h < 0 || h > 23 || m < 0 || m > 59) return bad();
      offset = (zone[0] == '-' ? -1 : 1) * (std::int64_t(h) * 3600 + std::int64_t(m) * 60);
    } else {
      return bad();
    }
  }
  // A day that does not exist (February 30) comes back as another.
  std::tm check = t;
  // timegm normalises its argument in place, hence the copy: February 30 of 2026 turns into March
  // 2.
  const std::time_t utc = ::timegm(&check);
  if (check.tm_mday != t.tm_mday || check.tm_mon != t.tm_mon) return bad();
  // A bare date is a prefix of every time on that day, so compared as text it sorts before them
  // all.
  if (at == 10) return std::string(since);
  // Local time is ahead of UTC by the offset: 10:00:00+02:00 has an offset of 7200 and becomes
  // 08:00:00Z.
  const std::time_t shifted = utc - offset;
  std::tm out{};
  ::gmtime_r(&shifted, &out);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &out);
  return std::string(buf);
}

std::string AuditTable(const std::vector<store::AuditEvent>& events) {
  std::vector<std::vector<std::string>> rows = {{"TIME", "HANDLE", "ADDRESS", "EVENT", "DETAIL"}};
  for (const auto& e : events)
    rows.push_back({cell(e.At), cell(e.Handle), cell(e.Address), cell(e.Event), cell(e.Detail)});
  return Aligned(rows);
}

int RunAudit(const AuditCommand& c, std::FILE* out, std::FILE* err) {
  auto fail = [err](const std::string& message) {
    fmt::print(err, "qhd: {}\n", message);
    return 1;
  };
  if (c.database.empty()) {
    auto path = DatabasePath(c.dataDir);
    if (!path) return fail(path.error().message);
    if (!qh::fsys::Exists(*path))
      return fail(fmt::format("there is no database at {} (qhd or qhd user add makes it)", *path));
  }
  std::string created;
  auto store = OpenStore(c.dataDir, false, created, c.database);
  if (!store) return fail(store.error().message);
  std::vector<store::AuditEvent> events;
  // One read transaction, so the trail is what one moment held.
  auto ok = (*store)->Read([&](store::Tx& tx) -> qh::Status {
    // Zero serves both as the starting value and as the sign that no older page is left.
    std::int64_t before = 0;
    do {
      auto page = tx.AuditEvents(c.since, before, kBatch);
      if (!page) return qh::Unexpected(page.error());
      events.insert(events.end(), page->Items.begin(), page->Items.end());
      before = page->Older;
    } while (before != 0);
    return {};
  });
  if (!ok) return fail(ok.error().message);
  // Pages run from newest to oldest, so one reversal of the joined list puts the oldest first.
  std::reverse(events.begin(), events.end());
  fmt::print(out, "{}", AuditTable(events));
  return 0;
}

}  // namespace qhd::cmd
