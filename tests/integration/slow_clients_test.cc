// Clients that hold a connection without finishing what they started: each
// is closed within its deadline plus a margin, over plain HTTP and TLS alike,
// while the server keeps answering everyone else. The deadlines are set short
// here; every row leaves the other deadlines long, so only the one it tests
// can close the connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>

#include "testing/live_server.h"
#include "testing/test_certs.h"
#include "testing/tls_client.h"

namespace quillfen::mcp::testing {
namespace {

constexpr auto deadline = 1s;
constexpr auto longWait = 60s;
constexpr auto margin = 3s;

// client is either kind of connection, seen as the two things a slow client
// does: send some bytes, and notice the server hang up.
struct client {
  std::function<bool(std::string_view)> send;
  std::function<bool(Millis)> closed;
  std::shared_ptr<void> conn;  // keeps the connection open while the row runs
};

client plainClient(const std::string& addr) {
  // A small receive buffer makes a client that does not read stall soon.
  auto w = std::make_shared<Wire>(addr, 4096);
  return {[w](std::string_view b) { return w->Send(b); },
          [w](Millis t) { return w->Closed(t); }, w};
}

client tlsClient(const std::string& addr) {
  auto c = std::make_shared<TLSConn>(addr, testcerts::Get().caCert,
                                     TLSOptions{.receiveBuffer = 4096});
  EXPECT_TRUE(c->Connected()) << c->Error();
  return {[c](std::string_view b) { return c->Send(b); },
          [c](Millis t) { return c->Closed(t); }, c};
}

// dribble sends `bytes` one at a time, 100 ms apart, and stops when the
// server closes; false when it never did within `within`.
bool dribble(client& c, std::string_view bytes, Millis within) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (size_t i = 0; std::chrono::steady_clock::now() < until; ++i) {
    if (i < bytes.size() && !c.send(bytes.substr(i, 1))) return true;  // refused: closed
    if (c.closed(100ms)) return true;
  }
  return false;
}

std::string echoCall(size_t bytes) {
  return Post("/mcp/message",
              rpc(1, "tools/call", R"({"name":"echo","arguments":{"s":")" + std::string(bytes, 'x') +
                                       "\"}}"));
}

struct Case {
  std::string name;
  // limits sets the one deadline the row tests.
  std::function<void(Options&)> limits;
  // hold starts the slow behaviour on the client; then the server must close
  // the connection within `deadline` plus the margin.
  std::function<bool(client&)> hold;
};

TEST(SlowClients, EachIsClosedWithinItsDeadlineWhileOthersAreServed) {
  const auto header = [](Options& s) { s.Limits.HeaderTimeout = deadline; };
  const Case cases[] = {
      {"idle", header, [](client& c) { return c.closed(deadline + margin); }},
      {"idle after an answer", header,
       [](client& c) {
         c.send(Get("/healthz"));
         return c.closed(deadline + margin);
       }},
      {"header dribbled", header,
       [](client& c) {
         const std::string h = Get("/healthz");
         return dribble(c, std::string_view(h).substr(0, h.size() - 1), deadline + margin);
       }},
      {"body dribbled with a valid token",
       [](Options& s) {
         s.Limits.BodyTimeout = deadline;
         s.Limits.HeaderTimeout = longWait;
       },
       [](client& c) {
         c.send("POST /mcp/message HTTP/1.1\r\nHost: localhost\r\n" + AuthHeader() +
                "\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n");
         return dribble(c, std::string(1000, '{'), deadline + margin);
       }},
      {"pipelined answers never read",
       [](Options& s) {
         s.Limits.WriteTimeout = deadline;
         s.Limits.HeaderTimeout = longWait;
         s.Limits.BodyTimeout = longWait;
       },
       [](client& c) {
         // Far more answer bytes than the socket buffers hold; the sends
         // themselves may stall once the server stops reading.
         const std::string call = echoCall(256 * 1024);
         for (int i = 0; i < 40 && c.send(call);) ++i;
         // Not reading for longer than the deadline is what is tested;
         // reading afterwards only finds out whether the server gave up.
         std::this_thread::sleep_for(deadline + 1s);
         return c.closed(margin);
       }},
  };
  struct Transport {
    std::string name;
    bool tls;
  };
  for (const Transport& t : {Transport{"plain", false}, Transport{"tls", true}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(t.name + " / " + c.name);
      LiveServer ls([&](Options& s) {
        c.limits(s);
        if (t.tls) {
          s.TLSCertFile = testcerts::Get().serverCert;
          s.TLSKeyFile = testcerts::Get().serverKey;
        }
      });
      client slow = t.tls ? tlsClient(ls.addr()) : plainClient(ls.addr());
      std::thread other([&] {
        // Someone else is answered while the slow client holds on.
        if (t.tls) {
          TLSConn o(ls.addr(), testcerts::Get().caCert);
          auto r = o.Roundtrip(Get("/healthz"));
          EXPECT_TRUE(r && r->status == 200);
        } else {
          Wire o(ls.addr());
          o.Send(Get("/healthz"));
          auto r = o.ReadReply();
          EXPECT_TRUE(r && r->status == 200);
        }
      });
      EXPECT_TRUE(c.hold(slow)) << "still open";
      other.join();
    }
  }
}

// Beyond the cap a new connection is accepted and closed at once, the log
// says so once a second at most, and room made by a closing connection is
// used again.
TEST(SlowClients, ConnectionCap) {
  LiveServer ls([](Options& s) { s.Limits.MaxConnections = 3; });
  std::vector<std::unique_ptr<Wire>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Wire>(ls.addr()));
    held.back()->Send(Get("/healthz"));
    ASSERT_TRUE(held.back()->ReadReply());  // served, so surely counted
  }
  for (int i = 0; i < 5; ++i) {
    Wire over(ls.addr());
    EXPECT_TRUE(over.Closed(2s)) << i;
    EXPECT_EQ(over.Pending(), "");
  }
  const auto logs = ls.Logs();
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](const std::string& l) {
                            return l.find("connections open, the most allowed") != std::string::npos;
                          }),
            1);
  held.pop_back();
  ASSERT_TRUE(LiveServer::WaitFor([&] {
    Wire again(ls.addr());
    again.Send(Get("/healthz"));
    auto r = again.ReadReply(1s);
    return r && r->status == 200;
  }));
}

}  // namespace
}  // namespace quillfen::mcp::testing
