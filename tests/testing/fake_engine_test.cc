/*
 * Checks the scripted engine from the client's side: curl covers routing, connection reuse and
 * chunked bodies, while hand-opened sockets cover raw answers and teardown, where the exact bytes
 * and the moment of closing matter. Each test starts its own engine, so routes, recorded requests
 * and connection counts do not carry over.
 */
#include "testing/fake_engine.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "testing/podman_env.h"

namespace quillfen::testenv {
namespace {

using namespace std::chrono_literals;

// ASSERT macros need a void function, so a failed start is recorded here and returned as null,
// which each caller then asserts on.
std::unique_ptr<FakeEngine> startEngine() {
  auto engine = FakeEngine::Start();
  if (!engine) ADD_FAILURE() << engine.error().Message();
  return engine ? std::move(*engine) : nullptr;
}

TEST(FakeEngine, RoutesRecordsAndKeepsConnectionsAlive) {
  auto engine = startEngine();
  ASSERT_NE(engine, nullptr);
  engine->Route("GET", "/v1/x?a=1", {.Status = 200, .Body = "[1]"});
  engine->Route("POST", "/v1/y", {.Status = 500, .Body = "boom", .Headers = {{"X-Why", "test"}}});

  // One curl, three requests: it reuses its connection when the server lets it.
  const std::string sock = engine->SocketPath();
  // -w prints a space, the status and a newline after each body, so the default answer shows as
  // "no route", a line break, then " 404". --next clears the options for the next URL, hence their
  // repetition.
  CommandResult r = RunCommand({"curl", "-sS", "--max-time", "10", "--unix-socket", sock, "-w",
                                " %{http_code}\\n", "http://d/v1/x?a=1", "http://d/v1/x", "--next",
                                "-sS", "--max-time", "10", "--unix-socket", sock, "-w", " %{http_code}\\n",
                                "-H", "Content-Type: application/json", "-d", "{}", "http://d/v1/y"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "[1] 200\nno route\n 404\nboom 500\n");
  EXPECT_EQ(engine->Connections(), 1);

  auto got = engine->Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Target, "/v1/x?a=1");
  EXPECT_EQ(got[0].Host, "d");
  EXPECT_EQ(got[1].Target, "/v1/x");  // unrouted, still recorded
  EXPECT_EQ(got[2].Method, "POST");
  EXPECT_EQ(got[2].ContentType, "application/json");
  EXPECT_EQ(got[2].Body, "{}");
}

TEST(FakeEngine, SlowStreamArrivesChunkedAndWhole) {
  auto engine = startEngine();
  ASSERT_NE(engine, nullptr);
  // The empty middle piece must be skipped: sent as a chunk it would mark the end of the body and
  // lose the second object.
  engine->Route("POST", "/pull", {.Pieces = {"{\"a\":1}\n", "", "{\"b\":2}\n"}, .PieceDelay = 50ms});
  CommandResult r = RunCommand({"curl", "-sS", "-i", "--max-time", "10", "-X", "POST", "--unix-socket",
                                engine->SocketPath(), "http://d/pull"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Out.find("Transfer-Encoding: chunked"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("\r\n\r\n{\"a\":1}\n{\"b\":2}\n"), std::string::npos) << r.Out;
}

// A raw answer goes out byte for byte, pieces in turn, and the connection
// then serves the next request.
TEST(FakeEngine, RawAnswerIsSentAsGiven) {
  auto engine = startEngine();
  ASSERT_NE(engine, nullptr);
  const std::string twice = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na";
  // twice is 39 bytes, so the two pieces make 2 * 39 + 1 = 79, the count asked for below.
  engine->Route("GET", "/raw", {.PieceDelay = 20ms, .Raw = {twice, twice + "b"}});
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  engine->SocketPath().copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const auto ask = [&](const std::string& target, size_t want) {
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: d\r\n\r\n";
    EXPECT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    std::string got;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    // One read may return part of an answer, so reading goes on until want bytes are in, the peer
    // closes, or 5 seconds pass with nothing arriving.
    while (got.size() < want && poll(&p, 1, 5000) == 1) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  };
  EXPECT_EQ(ask("/raw", 2 * twice.size() + 1), twice + twice + "b");
  EXPECT_NE(ask("/other", 1).find(" 404 "), std::string::npos);
  EXPECT_EQ(engine->Connections(), 1);
  close(fd);
}

// A test that ends while its client still waits must not hang in teardown.
TEST(FakeEngine, DestructorEndsAStreamInProgress) {
  auto engine = startEngine();
  ASSERT_NE(engine, nullptr);
  engine->Route("GET", "/stall", {.Stall = 60s});
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  engine->SocketPath().copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string req = "GET /stall HTTP/1.1\r\nHost: d\r\n\r\n";
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  // Waits up to about a second, 100 times 10 ms. The request is recorded before the stall begins,
  // so once it shows up the connection is inside or about to enter its 60 second wait.
  for (int i = 0; i < 100 && engine->Requests().empty(); ++i) usleep(10'000);
  ASSERT_EQ(engine->Requests().size(), 1u);

  // Copied because the string belongs to the engine destroyed next.
  const std::string path = engine->SocketPath();
  engine.reset();
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1) << "connection still open after the engine was destroyed";
  char c;
  EXPECT_EQ(read(fd, &c, 1), 0);
  close(fd);
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "socket left behind";
}

}  // namespace
}  // namespace quillfen::testenv
