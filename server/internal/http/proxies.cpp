/*
 * Turns a comma-separated list of addresses and CIDR ranges into 128-bit prefixes, and tests a
 * peer against them. List entries and peers go through the same parser, so IPv4 and its mapped
 * IPv6 form end up as equal bytes. Parsing stops at the first bad entry and returns its error,
 * never a partial list.
 */
#include "server/internal/http/proxies.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "common/text/text.h"

namespace qhd::http {
namespace {

using Bytes = std::array<std::uint8_t, 16>;

struct Address {
  Bytes bytes{};
  bool v4 = false;
};

// `s` as an address of either family; IPv4 as its IPv4-mapped IPv6 form.
std::optional<Address> parseAddress(std::string_view s) {
  std::string text(s);  // inet_pton wants a terminated string
  Address a;
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    a.bytes[10] = a.bytes[11] = 0xff;
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&v4.s_addr), 4, a.bytes.begin() + 12);
    a.v4 = true;
    return a;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
  std::copy_n(v6.s6_addr, 16, a.bytes.begin());
  return a;
}

// Whether the first `prefix` bits of `a` and `b` agree.
bool samePrefix(const Bytes& a, const Bytes& b, int prefix) {
  int whole = prefix / 8, rest = prefix % 8;
  if (!std::equal(a.begin(), a.begin() + whole, b.begin())) return false;
  // Besides saving work, this keeps a prefix of 128 from reading a[16], past the end.
  if (rest == 0) return true;
  // For prefix 118, 14 whole bytes are compared, then the top 6 bits of the next under 0xfc.
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

qh::Result<int> parsePrefix(std::string_view entry, std::string_view digits, bool v4) {
  // `n` stays -1 unless the text is one to three digits, so the range check below also refuses
  // empty, signed and overlong text.
  int max = v4 ? 32 : 128, n = -1;
  bool allDigits =
      !digits.empty() && digits.size() <= 3 &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (allDigits) std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (n < 0 || n > max)
    return qh::Unexpected(
        qh::Errorf("the prefix length of {} must be 0 to {}", qh::text::Quote(entry), max));
  return n;
}

}  // namespace

bool TrustedProxies::Contains(std::string_view peer) const {
  auto a = parseAddress(peer);
  if (!a) return false;
  return std::any_of(ranges_.begin(), ranges_.end(),
                     [&](const Range& r) { return samePrefix(r.address, a->bytes, r.prefix); });
}

qh::Result<TrustedProxies> ParseTrustedProxies(std::string_view list) {
  if (qh::text::TrimSpace(list).empty()) return qh::Unexpected(qh::Error("no address given"));
  TrustedProxies out;
  auto entries = qh::text::Split(list, ',');
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string_view entry = qh::text::TrimSpace(entries[i]);
    if (entry.empty()) return qh::Unexpected(qh::Errorf("entry {} is empty", i + 1));
    auto slash = entry.find('/');
    // Without a slash, `slash` is npos and substr takes the whole entry.
    auto a = parseAddress(entry.substr(0, slash));
    if (!a)
      return qh::Unexpected(
          qh::Errorf("{} is not an IPv4 or IPv6 address", qh::text::Quote(entry)));
    TrustedProxies::Range r{a->bytes, 128};
    if (slash != std::string_view::npos) {
      auto prefix = parsePrefix(entry, entry.substr(slash + 1), a->v4);
      if (!prefix) return qh::Unexpected(prefix.error());
      r.prefix = *prefix + (a->v4 ? 96 : 0);
    }
    out.ranges_.push_back(r);
  }
  return out;
}

}  // namespace qhd::http
