// The listener on its own, with a handler of the test's making: a handler
// that throws ends only its own connection, which leaves the connection table,
// and the server carries on; the pool starts threads only when jobs come.
// The route table: collisions refused, access kept per path.
#include "httpd/server.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "testing/live_server.h"

namespace quillfen::httpd {
namespace {

using mcp::testing::Get;
using mcp::testing::Wire;
using namespace std::chrono_literals;

// openConnections asks the I/O thread, which owns the table.
size_t openConnections(Server& srv) {
  std::promise<size_t> n;
  net::post(srv.Context(), [&] { n.set_value(srv.OpenConnections()); });
  return n.get_future().get();
}

TEST(Router, RefusesCollisionsAndKeepsAccessPerPath) {
  Router<int> r;
  EXPECT_EQ(r.Add("GET", "/open", Access::Open, 1), nullptr);
  EXPECT_EQ(r.Add("GET", "/a", Access::Token, 2), nullptr);
  EXPECT_EQ(r.Add("POST", "/a", Access::Token, 3), nullptr);
  struct Refused {
    const char* method;
    const char* path;
    Access access;
    int inTheWay;
  };
  const Refused refused[] = {
      {"GET", "/a", Access::Token, 2},   // the same method and path
      {"HEAD", "/a", Access::Token, 2},  // GET already serves HEAD
      {"DELETE", "/a", Access::Open, 2},  // a new method, but the path needs a token
      {"POST", "/open", Access::Token, 1},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const int* in = r.Add(c.method, c.path, c.access, 99);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(*in, c.inTheWay);
  }
  std::string allow;
  const int* h = r.Find("HEAD", "/a", allow);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(*h, 2);  // a refused route left no trace
  EXPECT_EQ(r.Find("DELETE", "/a", allow), nullptr);
  EXPECT_EQ(allow, "GET, HEAD, POST");
  EXPECT_EQ(r.Add("DELETE", "/b", Access::Open, 4), nullptr);

  struct OpenCase {
    const char* path;
    bool open;
  };
  const OpenCase paths[] = {{"/open", true}, {"/b", true}, {"/a", false},
                           {"/nope", false}, {"/open/", false}, {"/open/x", false}};
  for (const auto& c : paths) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(r.Open(c.path), c.open);
  }
}

TEST(Server, ThrowingHandlerEndsOnlyItsConnection) {
  Server srv(Config{.Addr = "127.0.0.1:0", .PoolThreads = 4});
  ASSERT_TRUE(srv.Listen().has_value());
  EXPECT_EQ(srv.Pool().Started(), 0);  // nothing has needed a thread yet
  std::promise<Result<void>> served;
  std::thread serving([&] {
    served.set_value(srv.Serve([&srv](Exchange& ex) -> net::awaitable<void> {
      if (ex.path == "/throw") throw std::runtime_error("handler bug");
      const int n = co_await Offload(srv.Pool(), [] { return 7; });
      auto res = NewResponse(ex, http::status::ok);
      res.body() = std::to_string(n);
      co_await ex.respond(std::move(res));
    }));
  });

  Wire bad(srv.BoundAddr());
  bad.Send(Get("/throw"));
  EXPECT_TRUE(bad.Closed(5s));
  EXPECT_EQ(bad.Pending(), "");

  Wire good(srv.BoundAddr());
  good.Send(Get("/ok"));
  auto r = good.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "7");
  EXPECT_EQ(srv.Pool().Started(), 1);
  EXPECT_EQ(openConnections(srv), 1u);  // the good one; the thrown one is gone

  srv.Close();
  auto result = served.get_future().get();
  serving.join();
  EXPECT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_TRUE(good.Closed(2s));
}

}  // namespace
}  // namespace quillfen::httpd
