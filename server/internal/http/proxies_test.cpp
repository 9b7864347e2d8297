/*
 * Checks the trusted proxy list from both ends: the texts that parsing refuses, with their exact
 * messages, and the peers that an accepted list covers. Each test runs a table of cases, parsing
 * the list anew for each row, and traces the row's input so that a failure names it.
 */
#include "server/internal/http/proxies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qhd::http {
namespace {

TEST(TrustedProxies, RefusesWhatIsNotAListOfAddresses) {
  struct Case {
    std::string list, message;
  };
  const std::vector<Case> cases = {
      {"", "no address given"},
      {" , ", "entry 1 is empty"},
      {",10.0.0.1", "entry 1 is empty"},
      {"10.0.0.1,", "entry 2 is empty"},
      {"10.0.0.1, ,::1", "entry 2 is empty"},
      {"proxy.example", "\"proxy.example\" is not an IPv4 or IPv6 address"},
      {"10.0.0.256", "\"10.0.0.256\" is not an IPv4 or IPv6 address"},
      {"10.0.0.1 10.0.0.2", "\"10.0.0.1 10.0.0.2\" is not an IPv4 or IPv6 address"},
      {"[::1]", "\"[::1]\" is not an IPv4 or IPv6 address"},
      {"fe80::1%eth0", "\"fe80::1%eth0\" is not an IPv4 or IPv6 address"},
      {"::1, /8", "\"/8\" is not an IPv4 or IPv6 address"},
      {"10.0.0.0/33", "the prefix length of \"10.0.0.0/33\" must be 0 to 32"},
      {"fd00::/129", "the prefix length of \"fd00::/129\" must be 0 to 128"},
      {"10.0.0.0/", "the prefix length of \"10.0.0.0/\" must be 0 to 32"},
      {"10.0.0.0/-1", "the prefix length of \"10.0.0.0/-1\" must be 0 to 32"},
      {"10.0.0.0/+8", "the prefix length of \"10.0.0.0/+8\" must be 0 to 32"},
      {"10.0.0.0/8/8", "the prefix length of \"10.0.0.0/8/8\" must be 0 to 32"},
      {"::/99999999999", "the prefix length of \"::/99999999999\" must be 0 to 128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    auto parsed = ParseTrustedProxies(c.list);
    // Ends the test if a list is accepted, since there is then no error to read.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message, c.message);
  }
}

// Peers as the engine reports them, IPv4-mapped ones from a listener on
// "::" included, against addresses and ranges of both families.
TEST(TrustedProxies, ContainsThePeersItsRangesCover) {
  struct Case {
    std::string list, peer;
    bool trusted;
  };
  // The uneven spaces are deliberate: they show that entries are trimmed at the ends of the list
  // and around commas.
  const std::string mixed = " 127.0.0.1 ,10.0.0.0/8,::1,  fd00::/8 ";
  const std::vector<Case> cases = {
      {mixed, "127.0.0.1", true},
      {mixed, "127.0.0.2", false},
      {mixed, "10.255.1.2", true},
      {mixed, "11.0.0.1", false},
      {mixed, "::1", true},
      {mixed, "::2", false},
      {mixed, "fd12:3456::1", true},
      {mixed, "fe00::1", false},
      {mixed, "::ffff:127.0.0.1", true},
      {mixed, "::ffff:10.1.2.3", true},
      {mixed, "::ffff:11.0.0.1", false},
      {mixed, "::127.0.0.1", false},
      {mixed, "", false},
      {mixed, "localhost", false},
      {mixed, "fd00::1%eth0", false},
      {mixed, "[::1]", false},
      // A prefix that ends inside a byte, and host bits that it ignores.
      {"192.168.5.9/22", "192.168.4.0", true},
      {"192.168.5.9/22", "192.168.7.255", true},
      {"192.168.5.9/22", "192.168.3.255", false},
      {"192.168.5.9/22", "192.168.8.0", false},
      {"2001:db8:abcd:12::/63", "2001:db8:abcd:13:ffff::1", true},
      {"2001:db8:abcd:12::/63", "2001:db8:abcd:14::1", false},
      {"10.0.0.1/32", "10.0.0.1", true},
      {"10.0.0.1/32", "10.0.0.0", false},
      // Every IPv4 peer, in either form, and no IPv6 one.
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "::ffff:203.0.113.9", true},
      {"0.0.0.0/0", "::1", false},
      // An IPv4-mapped entry is the IPv4 rule.
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},
      {"::/0", "2001:db8::1", true},
      {"::/0", "198.51.100.1", true},
  };
  for (const auto& c : cases) {
    // Many rows share one list, so the peer is needed to tell them apart.
    SCOPED_TRACE(c.list + " " + c.peer);
    auto proxies = ParseTrustedProxies(c.list);
    ASSERT_TRUE(proxies.has_value()) << proxies.error().message;
    EXPECT_EQ(proxies->Contains(c.peer), c.trusted);
  }
}

}  // namespace
}  // namespace qhd::http
