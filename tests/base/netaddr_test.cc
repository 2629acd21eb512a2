/*
 * Pins how addresses are split, joined and parsed, with tables of inputs run through one loop
 * each. In the split table a filled error text means the call must fail with exactly that message,
 * while in the IP table an empty canonical form means the input must be refused. Successful splits
 * are also joined and split again, which ties the two functions together. The host name check
 * depends on the machine, so it asks only for a non-empty answer.
 */
#include "base/netaddr.h"

#include <gtest/gtest.h>

namespace quillfen {
namespace {

TEST(SplitHostPort, Forms) {
  struct Case {
    std::string_view in, host, port, err;  // err empty: success
  };
  // Without brackets a second colon is refused, since ::1:9743 could be one IPv6 address or ::1
  // with a port. An empty host or port is allowed as long as the colon is there, so ":" succeeds
  // with both empty.
  const Case cases[] = {
      {"127.0.0.1:9743", "127.0.0.1", "9743", ""},
      {"web.example:http", "web.example", "http", ""},
      {":9743", "", "9743", ""},
      {"[::1]:9743", "::1", "9743", ""},
      {"[::]:9743", "::", "9743", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {"host:", "host", "", ""},
      {":", "", "", ""},
      {"", "", "", "address : missing port in address"},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"::1:9743", "", "", "address ::1:9743: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]9743", "", "", "address [::1]9743: missing port in address"},
      {"[::1]:a:b", "", "", "address [::1]:a:b: too many colons in address"},
      {"[::1:9743", "", "", "address [::1:9743: missing ']' in address"},
      {"a[b]:80", "", "", "address a[b]:80: unexpected '[' in address"},
      {"ab]:80", "", "", "address ab]:80: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = SplitHostPort(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Host, c.host);
    EXPECT_EQ(got->Port, c.port);
    // Joining has to restore the brackets around a host with colons: ::1 and 9743 become
    // [::1]:9743, which splits back to ::1. Without them this second split would fail.
    EXPECT_EQ(SplitHostPort(JoinHostPort(got->Host, got->Port))->Host, c.host);  // round trip
  }
  EXPECT_EQ(JoinHostPort("::1", "9743"), "[::1]:9743");
  EXPECT_EQ(JoinHostPort("web.example", "9743"), "web.example:9743");
}

TEST(ParseIP, CanonicalFormAndLoopback) {
  struct Case {
    std::string_view in, canonical;  // canonical empty: not an address
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.255.0.9", "127.255.0.9", true},
      {"::1", "::1", true},
      {"0:0:0:0:0:0:0:1", "::1", true},
      {"::ffff:127.0.0.1", "127.0.0.1", true},  // IPv4-mapped reads as IPv4
      {"::ffff:192.0.2.1", "192.0.2.1", false},
      {"2001:0DB8:0000::0010", "2001:db8::10", false},
      {"128.0.0.1", "128.0.0.1", false},
      {"::", "::", false},
      {"0.0.0.0", "0.0.0.0", false},
      {"", "", false},
      {"localhost", "", false},
      {"[::1]", "", false},
      {"1.2.3", "", false},
      {"01.2.3.4", "", false},
      {"192.0.2.1/24", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = ParseIP(c.in);
    if (c.canonical.empty()) {
      EXPECT_FALSE(ip.has_value());
      continue;
    }
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(ip->String(), c.canonical);
    EXPECT_EQ(ip->IsLoopback(), c.loopback);
  }
  // The mapped form must compare equal to the plain one, not just print alike.
  EXPECT_EQ(ParseIP("::ffff:10.0.0.1"), ParseIP("10.0.0.1"));
  EXPECT_TRUE(ParseIP("10.0.0.1")->IsV4());
  EXPECT_FALSE(ParseIP("::1")->IsV4());
}

TEST(SystemHostname, NotEmpty) {
  auto name = SystemHostname();
  ASSERT_TRUE(name.has_value()) << name.error().Message();
  EXPECT_FALSE(name->empty());
}

}  // namespace
}  // namespace quillfen
