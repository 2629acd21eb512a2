/*
 * Feeds literal integer settings through applySessionSettings and compares the resulting
 * mcp::Options field by field, then checks which host names advertisedHosts draws from an
 * identity's two URLs. Every settings case starts from a fresh DefaultOptions value, so nothing
 * carries over between rows. Two rules run through the tables: durations of zero or less leave the
 * server's value alone, while counts are copied even when zero or negative and are clamped to the
 * range of int. All inputs are in memory, and no server is started.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "agentsvc/run.h"
#include "mcp/server.h"

namespace quillfen::agentsvc {
namespace {

using std::chrono::seconds;

TEST(ApplySessionSettings, UnsetValuesKeepTheServerDefaultsAndTheCapGoesAsWritten) {
  // Well past a 32-bit int. Plain narrowing would turn 1,000,000,000,000 into -727379968, a
  // negative cap, so the last two rows expect the nearest int limit with the sign kept.
  constexpr int64_t huge = 1'000'000'000'000;
  struct Case {
    const char* name;
    int64_t ttlSec, keepAliveSec, maxSessions;
    mcp::Duration wantTTL, wantKeepAlive;
    int wantMax;
  };
  // The server starts with 7 s and 3 s here, so "kept" is visible.
  const Case cases[] = {
      {"zeros", 0, 0, 0, seconds(7), seconds(3), 0},
      {"negatives", -5, -1, -1, seconds(7), seconds(3), -1},
      {"set", 60, 10, 5, seconds(60), seconds(10), 5},
      {"cap beyond int", 1, 1, huge, seconds(1), seconds(1), std::numeric_limits<int>::max()},
      {"negative cap beyond int", 1, 1, -huge, seconds(1), seconds(1),
       std::numeric_limits<int>::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mcp::Options srv = mcp::DefaultOptions("127.0.0.1:0", "", nullptr, nullptr);
    srv.SessionTTL = seconds(7);
    srv.KeepAlive = seconds(3);
    // One call carries both kinds of value. In the "negatives" row a TTL of -5 leaves the 7 s set
    // above, while a cap of -1 arrives as -1.
    applySessionSettings(srv, config::MCPConfig{.AllowedOrigins = {"https://ui.example"},
                                                 .SessionTTLSec = c.ttlSec,
                                                 .KeepAliveSec = c.keepAliveSec,
                                                 .MaxSessions = c.maxSessions});
    EXPECT_EQ(srv.SessionTTL, c.wantTTL);
    EXPECT_EQ(srv.KeepAlive, c.wantKeepAlive);
    EXPECT_EQ(srv.MaxSessions, c.wantMax);
    EXPECT_EQ(srv.AllowedOrigins, std::vector<std::string>{"https://ui.example"});
  }
}

TEST(ApplySessionSettings, ConnectionBounds) {
  struct Case {
    int64_t headerSec, bodySec, writeSec, maxConns;
    seconds wantHeader, wantBody, wantWrite;
    int wantMax;
  };
  // The server's fields start at zero (its defaults); 0 or less keeps them.
  const Case cases[] = {
      {0, -1, 0, 0, seconds(0), seconds(0), seconds(0), 0},
      {5, 60, 2, 100, seconds(5), seconds(60), seconds(2), 100},
      {0, 0, 0, -1, seconds(0), seconds(0), seconds(0), -1},
      {0, 0, 0, int64_t{1} << 40, seconds(0), seconds(0), seconds(0),
       std::numeric_limits<int>::max()},
  };
  // The last row uses 2^40 because its low 32 bits are all zero: plain narrowing would yield 0,
  // the same as a cap that was never set. Clamping gives the int maximum instead.
  for (const Case& c : cases) {
    mcp::Options srv = mcp::DefaultOptions("127.0.0.1:0", "", nullptr, nullptr);
    applySessionSettings(srv, config::MCPConfig{.ReadHeaderTimeoutSec = c.headerSec,
                                                 .BodyTimeoutSec = c.bodySec,
                                                 .WriteTimeoutSec = c.writeSec,
                                                 .MaxConnections = c.maxConns});
    EXPECT_EQ(srv.Limits.HeaderTimeout, c.wantHeader);
    EXPECT_EQ(srv.Limits.BodyTimeout, c.wantBody);
    EXPECT_EQ(srv.Limits.WriteTimeout, c.wantWrite);
    EXPECT_EQ(srv.Limits.MaxConnections, c.wantMax);
  }
}

// Converting such counts to a finer clock tick can overflow 64 bits and wrap to a negative
// duration. The exact ceiling is left open: anything above 876,000 hours passes.
TEST(ApplySessionSettings, SecondsBeyondTheClockRangeStayPositive) {
  mcp::Options srv = mcp::DefaultOptions("127.0.0.1:0", "", nullptr, nullptr);
  applySessionSettings(srv, config::MCPConfig{.SessionTTLSec = std::numeric_limits<int64_t>::max(),
                                               .KeepAliveSec = 1'000'000'000'000'000});
  EXPECT_GT(srv.SessionTTL, std::chrono::hours(24 * 365 * 100));
  EXPECT_GT(srv.KeepAlive, std::chrono::hours(24 * 365 * 100));
}

TEST(ApplySessionSettings, ListenStreamsAndHosts) {
  struct Case {
    int64_t maxStreams, lifetimeSec;
    int wantMax;
    mcp::Duration wantLifetime;
  };
  // The server's lifetime starts at 0 s (its default); 0 or less keeps it.
  const Case cases[] = {
      {0, 0, 0, seconds(0)},
      {-1, -5, -1, seconds(0)},
      {8, 120, 8, seconds(120)},
  };
  // The second row shows both rules at once: -1 streams is handed on as -1, while a lifetime of -5
  // stays at 0 s.
  for (const Case& c : cases) {
    mcp::Options srv = mcp::DefaultOptions("127.0.0.1:0", "", nullptr, nullptr);
    applySessionSettings(srv, config::MCPConfig{.AllowedHosts = {"proxy.example"},
                                                 .MaxListenStreams = c.maxStreams,
                                                 .ListenLifetimeSec = c.lifetimeSec});
    EXPECT_EQ(srv.MaxListenStreams, c.wantMax);
    EXPECT_EQ(srv.ListenLifetime, c.wantLifetime);
    EXPECT_EQ(srv.AllowedHosts, std::vector<std::string>{"proxy.example"});
  }
}

TEST(AdvertisedHosts, TheHostsOfBothEndpointsAsTheirURLsWriteThem) {
  struct Case {
    std::string endpoint, stream;
    std::vector<std::string> want;
  };
  // Ports stay as written and none is added for a bare https host, but port 0 is dropped. IPv6
  // brackets are kept. Two URLs with the same host give one entry, and text without a host gives
  // none.
  const Case cases[] = {
      {"http://agent.example.org:9743/mcp/sse", "http://agent.example.org:9743/mcp",
       {"agent.example.org:9743"}},
      {"https://proxy.example/agent/sse", "https://proxy.example/agent", {"proxy.example"}},
      {"http://[2001:db8::5]:9743/mcp/sse", "", {"[2001:db8::5]:9743"}},
      {"https://a.example/x", "https://b.example:8443/y", {"a.example", "b.example:8443"}},
      {"http://127.0.0.1:0/mcp/sse", "http://127.0.0.1:0/mcp", {"127.0.0.1"}},
      {"", "", {}},
      {"not a url", "/mcp", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    agent::Identity id;
    id.Endpoint = c.endpoint;
    id.StreamEndpoint = c.stream;
    // Vector equality makes order count: the host of Endpoint comes before that of StreamEndpoint,
    // as with a.example and b.example:8443.
    EXPECT_EQ(advertisedHosts(id), c.want);
  }
}

}  // namespace
}  // namespace quillfen::agentsvc
