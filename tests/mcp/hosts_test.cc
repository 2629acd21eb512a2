// The Host rule as a function of the listen address (as bound and as
// written), the allowed hosts and the Host value; the live table on a
// loopback listener is in tests/integration/host_test.cc.
#include <gtest/gtest.h>

#include "base/text.h"
#include "mcp/internal.h"

namespace quillfen::mcp {
namespace {

bool served(std::string_view addr, std::string_view bound, std::vector<std::string> allowed,
            std::string_view host) {
  Options o = DefaultOptions(std::string(addr), "", nullptr, nullptr);
  o.AllowedHosts = std::move(allowed);
  auto rule = hostRuleFor(o, bound);
  EXPECT_TRUE(rule.has_value());
  const auto name = parseHostValue(host);
  EXPECT_TRUE(name.has_value()) << host;
  return rule && name && hostServed(*rule, *name);
}

TEST(HostRule, OffLoopbackTheListenAddressAndTheAllowedHosts) {
  struct Case {
    std::string addr, bound;
    std::vector<std::string> allowed;
    std::string host;
    bool want;
  };
  const std::vector<std::string> advertised = {"agent.example.org", "lb.example.org:443"};
  const Case cases[] = {
      {"192.0.2.10:9743", "192.0.2.10:9743", {}, "192.0.2.10:9743", true},
      {"192.0.2.10:9743", "192.0.2.10:9743", {}, "192.0.2.10", true},
      {"192.0.2.10:9743", "192.0.2.10:9743", {}, "192.0.2.10:80", false},
      // Off loopback, loopback names are someone else's.
      {"192.0.2.10:9743", "192.0.2.10:9743", {}, "localhost:9743", false},
      {"192.0.2.10:9743", "192.0.2.10:9743", {}, "127.0.0.1:9743", false},
      {"192.0.2.10:9743", "192.0.2.10:9743", advertised, "Agent.Example.Org.:9743", true},
      {"192.0.2.10:9743", "192.0.2.10:9743", advertised, "lb.example.org", true},
      {"192.0.2.10:9743", "192.0.2.10:9743", advertised, "lb.example.org:9743", false},
      {"192.0.2.10:9743", "192.0.2.10:9743", advertised, "evil.example", false},
      // The name written in the listen address is served on the bound port.
      {"agent.example.org:9743", "192.0.2.10:9743", {}, "agent.example.org:9743", true},
      {"agent.example.org:9743", "192.0.2.10:9743", {}, "agent.example.org:1", false},
      {"[2001:db8::5]:9743", "[2001:db8::5]:9743", {}, "[2001:DB8:0::5]:9743", true},
      // Every interface: loopback names too, but not the wildcard itself.
      {"0.0.0.0:9743", "0.0.0.0:9743", advertised, "127.0.0.1:9743", true},
      {"0.0.0.0:9743", "0.0.0.0:9743", advertised, "agent.example.org", true},
      {"0.0.0.0:9743", "0.0.0.0:9743", advertised, "0.0.0.0:9743", false},
      {"0.0.0.0:9743", "0.0.0.0:9743", advertised, "192.0.2.10:9743", false},
      {":9743", "[::]:9743", {}, "[::1]:9743", true},
      {":9743", "[::]:9743", {}, "[::]:9743", false},
      // A port of 0 is the one bound.
      {"127.0.0.1:0", "127.0.0.1:40123", {}, "localhost:40123", true},
      {"127.0.0.1:0", "127.0.0.1:40123", {}, "localhost:9743", false},
      {"192.0.2.10:9743", "192.0.2.10:9743", {"*"}, "evil.example:1", true},
      {"192.0.2.10:9743", "192.0.2.10:9743", {" 198.51.100.7 "}, "198.51.100.7:8080", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr + " bound " + c.bound + ", Host " + c.host);
    EXPECT_EQ(served(c.addr, c.bound, c.allowed, c.host), c.want);
  }
}

TEST(HostRule, AnAllowedHostThatDoesNotReadFailsTheStart) {
  for (const std::string entry : {"", "::1", "host:0", "a:b:c", "[::1", "https://x.example"}) {
    SCOPED_TRACE(entry);
    Options o = DefaultOptions("127.0.0.1:0", "", nullptr, nullptr);
    o.AllowedHosts = {"ok.example", entry};
    auto rule = hostRuleFor(o, o.Addr);
    ASSERT_FALSE(rule.has_value());
    EXPECT_EQ(rule.error().Message(), "mcp: allowedHosts entry " + Quote(entry) +
                                          " is not a host name or address, with or without a port");
    EXPECT_FALSE(Server(o).Check().has_value());
  }
}

}  // namespace
}  // namespace quillfen::mcp
