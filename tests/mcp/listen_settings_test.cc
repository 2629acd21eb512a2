// The effective settings of the stateless listen streams: a cap of their own
// that stays well below the connection cap, and a lifetime.
#include <gtest/gtest.h>

#include "mcp/internal.h"

namespace quillfen::mcp {
namespace {

TEST(ListenSettings, TheDefaultCapStaysWellBelowTheConnectionCap) {
  struct Case {
    int listen, connections, want;  // want 0: no cap
  };
  const Case cases[] = {
      {0, 0, 64},     // the connection default, 1024
      {0, 200, 50},   // a quarter of a lower connection cap
      {0, 2, 1},      // never none at all
      {0, -1, 64},    // no connection cap
      {5, 200, 5},    // as set
      {300, 200, 300},
      {-1, 200, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.listen << " of " << c.connections);
    Options o = DefaultOptions("127.0.0.1:0", "", nullptr, nullptr);
    o.MaxListenStreams = c.listen;
    o.Limits.MaxConnections = c.connections;
    EXPECT_EQ(serverCore(o).maxListenStreams(), c.want);
  }
}

TEST(ListenSettings, Lifetime) {
  Options o = DefaultOptions("127.0.0.1:0", "", nullptr, nullptr);
  EXPECT_EQ(serverCore(o).listenLifetime(), std::chrono::minutes(10));
  o.ListenLifetime = -std::chrono::seconds(1);
  EXPECT_EQ(serverCore(o).listenLifetime(), std::chrono::minutes(10));
  o.ListenLifetime = std::chrono::seconds(90);
  EXPECT_EQ(serverCore(o).listenLifetime(), std::chrono::seconds(90));
}

}  // namespace
}  // namespace quillfen::mcp
