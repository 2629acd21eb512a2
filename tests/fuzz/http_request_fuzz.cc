// One whole HTTP request, as any client can send it, through the real
// listener on 127.0.0.1: the connection loop, admission, the route table,
// both transports and dispatch. The seeds carry the server's token, so
// mutations reach past admission. Beyond not crashing:
//   - whatever comes back starts with a status line (HTTP/1.1, or HTTP/1.0
//     for a request in that version);
//   - the server keeps answering: every 256 inputs a health check must pass.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "auth/validator.h"
#include "base/netaddr.h"
#include "fuzz/fuzz_check.h"
#include "mcp/registry.h"
#include "mcp/server.h"
#include "testing/test_tools.h"

namespace quillfen::fuzz {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view token = "quillfen_fuzz.0123456789abcdef";

// liveServer is started once per process and serves until it exits.
struct liveServer {
  std::unique_ptr<mcp::Server> srv;
  std::thread serving;
  sockaddr_in addr{};

  liveServer() {
    auto tools = mcp::NewRegistry();
    mcp::testing::RegisterTestTools(*tools);
    auto validator = auth::NewValidatorFromString(token);
    require(validator.has_value(), "validator");
    mcp::Options opts = mcp::DefaultOptions("127.0.0.1:0", "", *validator, tools);
    // Short bounds: an input that leaves a request unfinished costs little.
    opts.Limits.HeaderTimeout = 1s;
    opts.Limits.BodyTimeout = 1s;
    opts.Limits.WriteTimeout = 1s;
    opts.KeepAlive = 1s;
    srv = std::make_unique<mcp::Server>(std::move(opts));
    serving = std::thread([this] { (void)srv->ListenAndServe(); });
    for (int i = 0; i < 500 && srv->BoundAddr().empty(); ++i) std::this_thread::sleep_for(10ms);
    auto hp = SplitHostPort(srv->BoundAddr());
    require(hp.has_value(), "server did not start");
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->Port)));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    serving.detach();  // the process ends with it
  }
};

liveServer& server() {
  static liveServer s;
  return s;
}

// exchange sends `request`, ends the sending side, and answers what came
// back before the server closed (or two seconds passed).
std::string exchange(std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  require(fd >= 0, "socket");
  const sockaddr_in& a = server().addr;
  require(::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0, "connect");
  while (!request.empty()) {
    const ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close before reading everything
    request.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  char buf[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

}  // namespace
}  // namespace quillfen::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillfen::fuzz;
  static uint64_t inputs = 0;
  const std::string got = exchange({reinterpret_cast<const char*>(data), size});
  require(got.empty() || got.starts_with("HTTP/1.1 ") || got.starts_with("HTTP/1.0 "),
          "answer without a status line",
          got.substr(0, 80));
  if (++inputs % 256 == 0) {
    const std::string health = exchange("GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n");
    require(health.starts_with("HTTP/1.1 200 "), "health check failed", health.substr(0, 80));
  }
  return 0;
}
