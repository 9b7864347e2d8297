#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/errs/errs.h"

namespace qhd::http {

// The peers whose requests are believed to carry a signed-in handle (the
// reverse proxies in front of the service): addresses and CIDR ranges of
// either family. IPv4 is kept in its IPv4-mapped IPv6 form, so a peer
// reported either way meets the same rule (and "::/0" covers IPv4 too).
class TrustedProxies {
 public:
  // Whether `peer`, an address as Request::remote_addr holds it ("127.0.0.1",
  // "::1", "::ffff:127.0.0.1"), is one of them. Anything that is not a plain
  // address, a zone index included, is not.
  bool Contains(std::string_view peer) const;

 private:
  friend qh::Result<TrustedProxies> ParseTrustedProxies(std::string_view list);
  struct Range {
    std::array<std::uint8_t, 16> address{};
    int prefix = 0;  // of the 128 bits
  };
  std::vector<Range> ranges_;
};

// Reads "ADDR[,ADDR...]", each an IPv4 or IPv6 address or CIDR range, with
// spaces around the commas; host bits past a prefix are ignored. An empty
// list or entry, a bad address or a prefix out of range is an error naming
// the entry, written to follow "--trusted-proxy LIST: ".
qh::Result<TrustedProxies> ParseTrustedProxies(std::string_view list);

}  // namespace qhd::http
