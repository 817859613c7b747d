// Which client a request counts as coming from: the peer, or what a trusted balancer forwards.
#include "transport/client_address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quarn::transport {
namespace {

TEST(ClientAddress, TheForwardedAddressCountsOnlyFromATrustedProxy) {
  const std::vector<std::string> trusted = {"10.0.0.1", "10.0.0.2", "fd00::1"};
  struct Case {
    const char* what;
    const char* peer;
    std::optional<std::string> forwarded_for;
    // An IPv6 client is expected as its /64 network: 2001:db8:1:2:3:4:5:6 keeps its first four
    // groups of 16 bits and becomes 2001:db8:1:2::/64.
    const char* client;
  };
  const std::vector<Case> cases = {
      {"a direct client", "192.0.2.7", std::nullopt, "192.0.2.7"},
      {"an untrusted peer names any address it likes", "192.0.2.7", "198.51.100.1", "192.0.2.7"},
      {"a balancer without the header", "10.0.0.1", std::nullopt, "10.0.0.1"},
      {"a balancer forwards its client", "10.0.0.1", "198.51.100.1", "198.51.100.1"},
      {"what the client wrote before is its own", "10.0.0.1", "203.0.113.9, 198.51.100.1",
       "198.51.100.1"},
      {"balancers in a row are passed over", "10.0.0.1", "198.51.100.1, 10.0.0.2", "198.51.100.1"},
      {"an entry that is no address leaves the peer", "10.0.0.1", "198.51.100.1, unknown",
       "10.0.0.1"},
      {"blanks around entries", "10.0.0.1", " 198.51.100.1 ", "198.51.100.1"},
      {"an IPv6 balancer and client, by /64", "fd00::1", "2001:db8:1:2:3:4:5:6",
       "2001:db8:1:2::/64"},
      {"an IPv6 peer, by /64", "2001:db8:1:2::9", std::nullopt, "2001:db8:1:2::/64"},
      {"an IPv4 client mapped into IPv6", "10.0.0.1", "::ffff:198.51.100.1", "198.51.100.1"},
  };
  for (const Case& c : cases) {
    // All rows share one expectation, so the trace is what tells which row failed.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(client_address(c.peer, c.forwarded_for, trusted), c.client);
  }
}

}  // namespace
}  // namespace quarn::transport
