// quillfen_testserver: the protocol library serving a few test tools, for the
// interoperability tests and the benchmark. It prints "listening <addr>" on
// standard output once bound and shuts down on SIGINT or SIGTERM. Every
// request but the health check needs the bearer token given with -token.
//
//   quillfen_testserver -token TOKEN [-addr 127.0.0.1:0] [-path /mcp/sse]
//                       [-keepalive-ms N] [-ttl-ms N] [-max-sessions N]
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "auth/validator.h"
#include "testing/test_tools.h"
#include "mcp/registry.h"
#include "mcp/server.h"

using namespace quillfen;

int main(int argc, char** argv) {
  std::string addr = "127.0.0.1:0";
  std::string path;
  std::string token;
  long keepAliveMs = 0, ttlMs = 0;
  int maxSessions = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "-addr") addr = value;
    else if (flag == "-path") path = value;
    else if (flag == "-token") token = value;
    else if (flag == "-keepalive-ms") keepAliveMs = std::atol(value);
    else if (flag == "-ttl-ms") ttlMs = std::atol(value);
    else if (flag == "-max-sessions") maxSessions = std::atoi(value);
    else {
      std::fprintf(stderr, "quillfen_testserver: unknown flag %s\n", argv[i]);
      return 2;
    }
  }

  // Signals are taken by one thread with sigwait; block them everywhere first.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto validator = auth::NewValidatorFromString(token);
  if (!validator) {
    std::fprintf(stderr, "quillfen_testserver: -token: %s\n", validator.error().Message().c_str());
    return 2;
  }

  auto tools = mcp::NewRegistry();
  mcp::testing::RegisterTestTools(*tools);
  mcp::Options opts = mcp::DefaultOptions(addr, path, *validator, tools);
  opts.KeepAlive = std::chrono::milliseconds(keepAliveMs);
  opts.SessionTTL = std::chrono::milliseconds(ttlMs);
  opts.MaxSessions = maxSessions;
  auto srv = std::make_unique<mcp::Server>(std::move(opts));

  std::thread signals([&] {
    int sig = 0;
    sigwait(&stop, &sig);
    (void)srv->Shutdown();
  });
  std::thread announce([&] {
    for (int i = 0; i < 1000 && srv->BoundAddr().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::printf("listening %s\n", srv->BoundAddr().c_str());
    std::fflush(stdout);
  });

  auto served = srv->ListenAndServe();
  announce.join();
  if (!served && !served.error().Is(mcp::ErrServerClosed)) {
    std::fprintf(stderr, "quillfen_testserver: %s\n", served.error().Message().c_str());
    std::_Exit(1);
  }
  signals.join();  // serving ends only through Shutdown, which that thread called
  return 0;
}
