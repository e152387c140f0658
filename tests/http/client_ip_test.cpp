/*
 * Checks which address is reported as the client, given the socket peer and two proxy headers, and
 * how addresses are normalised. client_ip takes the headers into account only for a loopback peer:
 * it tries X-Forwarded-For, then X-Real-IP, and falls back to the peer. Results come out in
 * canonical form, so the second test pins that form directly, along with which addresses count as
 * loopback.
 */
#include "http/client_ip.h"

#include <gtest/gtest.h>

namespace zorvik::http {
namespace {

TEST(ClientIp, Table) {
  struct Case {
    const char* peer;
    const char* xff;
    const char* real_ip;
    const char* want;
  };
  const Case cases[] = {
      // Not from a loopback peer: headers are ignored.
      {"203.0.113.5", "198.51.100.1", "198.51.100.2", "203.0.113.5"},
      {"10.0.0.1", "198.51.100.1", "", "10.0.0.1"},
      {"2001:DB8:0:0:0:0:0:1", "198.51.100.1", "", "2001:db8::1"},
      {"::ffff:203.0.113.5", "198.51.100.1", "", "203.0.113.5"},
      // Loopback peer without headers.
      {"127.0.0.1", "", "", "127.0.0.1"},
      {"::1", "", "", "::1"},
      // X-Forwarded-For read from the right.
      {"127.0.0.1", "198.51.100.1", "", "198.51.100.1"},
      {"127.0.0.1", "198.51.100.1, 198.51.100.2", "", "198.51.100.2"},
      {"127.0.0.1", "198.51.100.1, 127.0.0.1", "", "198.51.100.1"},
      {"127.0.0.1", "198.51.100.1,::1,127.0.0.2", "", "198.51.100.1"},
      {"127.0.0.5", " 198.51.100.1 \t", "", "198.51.100.1"},
      {"::1", "2001:db8:0::7", "", "2001:db8::7"},
      {"::ffff:127.0.0.1", "198.51.100.1", "", "198.51.100.1"},
      {"127.0.0.1", "::ffff:198.51.100.9", "", "198.51.100.9"},
      // All loopback: the leftmost.
      {"127.0.0.1", "127.0.0.3, ::1", "", "127.0.0.3"},
      {"127.0.0.1", "::1", "", "::1"},
      // An entry that is not an address spoils the header...
      {"127.0.0.1", "198.51.100.1, junk", "", "127.0.0.1"},
      {"127.0.0.1", "198.51.100.1, junk", "198.51.100.7", "198.51.100.7"},
      // ...but reading stops at the client, so junk further left is never seen.
      {"127.0.0.1", "junk, 198.51.100.1, 127.0.0.1", "", "198.51.100.1"},
      {"127.0.0.1", "junk, 127.0.0.1", "", "127.0.0.1"},
      {"127.0.0.1", "198.51.100.1,", "", "127.0.0.1"},
      {"127.0.0.1", ",", "", "127.0.0.1"},
      {"127.0.0.1", "198.51.100.1:8080", "", "127.0.0.1"},
      {"127.0.0.1", "[2001:db8::1]", "", "127.0.0.1"},
      {"127.0.0.1", "fe80::1%eth0", "", "127.0.0.1"},
      {"127.0.0.1", "01.2.3.4", "", "127.0.0.1"},
      // X-Real-IP is read the same way.
      {"127.0.0.1", "", "198.51.100.3", "198.51.100.3"},
      {"127.0.0.1", "", "198.51.100.3, 127.0.0.1", "198.51.100.3"},
      {"127.0.0.1", "", "bogus", "127.0.0.1"},
      {"::1", "", "2001:0db8::0001", "2001:db8::1"},
      // X-Forwarded-For first when usable.
      {"127.0.0.1", "198.51.100.1", "198.51.100.3", "198.51.100.1"},
  };
  for (const auto& c : cases) {
    // A mismatch does not stop the loop, so the trace names the failing row. The std::string is
    // needed because two char pointers cannot be joined with +.
    SCOPED_TRACE(std::string(c.peer) + " | " + c.xff + " | " + c.real_ip);
    EXPECT_EQ(client_ip(c.peer, c.xff, c.real_ip), c.want);
  }
}

TEST(ClientIp, CanonicalForm) {
  // Both zero runs are two groups long; the left one becomes "::" and the right one stays "0:0".
  EXPECT_EQ(canonical_ip("2001:0DB8:0000:0000:0001:0000:0000:0001"), "2001:db8::1:0:0:1");
  EXPECT_EQ(canonical_ip("::FFFF:10.1.2.3"), "10.1.2.3");
  EXPECT_EQ(canonical_ip("0.0.0.0"), "0.0.0.0");
  EXPECT_EQ(canonical_ip("255.255.255.255"), "255.255.255.255");
  EXPECT_EQ(canonical_ip("::ffff:192.0.2.10"), "192.0.2.10");
  EXPECT_EQ(canonical_ip("100.20.3.40"), "100.20.3.40");
  EXPECT_EQ(canonical_ip("0:0:0:0:0:0:0:0"), "::");
  // Too few parts, empty text and an octet above 255 yield no value rather than a guess.
  EXPECT_EQ(canonical_ip("1.2.3"), std::nullopt);
  EXPECT_EQ(canonical_ip(""), std::nullopt);
  EXPECT_EQ(canonical_ip("256.1.1.1"), std::nullopt);
  // Loopback covers the 127 block, not just 127.0.0.1.
  EXPECT_TRUE(is_loopback_ip("127.255.0.1"));
  EXPECT_TRUE(is_loopback_ip("::ffff:127.0.0.1"));
  EXPECT_FALSE(is_loopback_ip("128.0.0.1"));
  EXPECT_FALSE(is_loopback_ip("::2"));
}

}  // namespace
}  // namespace zorvik::http
