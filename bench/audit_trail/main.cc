// audit_trail_bench: what the size of the trail costs an operator.
//
//   audit_trail_bench [DIR] [MIB] [RUNS]
//
// Makes two trails in a temporary folder under DIR (default: the current
// folder) with the agent's own writer: one of about 1 KiB and one of MIB MiB
// (default 1024). Then, in the same run:
//   - agent start to the first /healthz answer with each trail, RUNS times
//     each (default 15), the two taking turns, so drift on a shared machine
//     hits both; the figure is the difference of the medians (target 10 ms);
//   - `quillfen-audit verify` on the large trail in MB/s beside `sha256sum`
//     of the same file, three turns each, best of each (target: a quarter of
//     sha256sum's rate). Both read the file from the page cache, which the
//     first sha256sum fills.
// The folder and both trails are removed at the end, also after a failure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audit/internal.h"
#include "audit/trail.h"

extern char** environ;

namespace {

using namespace quillfen;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string scratch;  // removed at exit

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "audit_trail_bench: %s\n", what.c_str());
  std::exit(1);
}

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// makeTrail appends entries shaped like an audited tool call until the trail
// holds at least `bytes`. The writer flushes every line to disk; here that
// flush is skipped (one per line would take hours for a gigabyte) and the
// file is flushed once at the end.
int64_t makeTrail(const std::string& path, int64_t bytes) {
  audit::SetFlushForTest([](int) { return 0; });
  auto sink = audit::Open(path);
  if (!sink) die(sink.error().Message());
  const std::string args = R"({"reference":"docker.io/library/alpine:3.20","tlsVerify":true})";
  int64_t entries = 0;
  for (int64_t size = 0; size < bytes; ++entries) {
    audit::Entry e = audit::New("image.pull", "tool", "image.pull", audit::ResultSuccess);
    e.Actor.APIKeyID = "quillfen_ops";
    e.Actor.ServiceName = "bearer-token";
    e.Actor.SourceIP = "127.0.0.1";
    e.Where = "127.0.0.1:9743";
    e.After["argsDigest"] = (*sink)->Digest(args);
    e.After["argumentKeys"] = json::array{"reference", "tlsVerify"};
    if (auto w = (*sink)->Write(e); !w) die(w.error().Message());
    if (entries % 4096 == 0 || size + 4096 >= bytes) size = static_cast<int64_t>(fs::file_size(path));
  }
  if (auto c = (*sink)->Close(); !c) die(c.error().Message());
  audit::SetFlushForTest(nullptr);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) die("sync " + path);
  ::close(fd);
  return entries;
}

int freePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    die("no free port");
  ::close(s);
  return ntohs(a.sin_port);
}

// healthz asks once; true when a 200 answer came back, false while nothing listens.
bool healthz(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::string got;
    if (::write(s, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::read(s, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    }
    ok = got.starts_with("HTTP/1.1 200 ");
  }
  ::close(s);
  return ok;
}

pid_t spawn(const std::vector<std::string>& argv, std::vector<std::string> env) {
  std::vector<char*> a, e;
  for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (std::string& s : env) e.push_back(s.data());
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, a[0], &fa, nullptr, a.data(), env.empty() ? environ : e.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) die("cannot start " + argv[0]);
  return pid;
}

int waitFor(pid_t pid) {
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

// startToHealthz starts the agent on `trail` and times it to the first
// /healthz answer; the agent is stopped again before it returns.
double startToHealthz(const std::string& trail) {
  const int port = freePort();
  const std::string config = trail + ".agent.json";
  std::ofstream(config) << R"({"mcp":{"listen":"127.0.0.1:)" << port << R"(","auditTrail":")"
                        << trail << R"("}})";
  const auto start = Clock::now();
  const pid_t pid = spawn({QUILLFEN_AGENT, "-config", config},
                          {"PATH=/usr/bin:/bin", "QUILLFEN_DEV_TOKEN=audit-trail-bench-token"});
  double ms = -1;
  while (ms < 0) {
    if (healthz(port)) ms = msSince(start);
    else if (int ws = 0; ::waitpid(pid, &ws, WNOHANG) == pid) die("the agent ended at start-up on " + trail);
    else if (msSince(start) > 10000) break;
  }
  ::kill(pid, SIGTERM);
  waitFor(pid);
  if (ms < 0) die("no /healthz answer within 10 s on " + trail);
  return ms;
}

// secondsOf runs a program over the file and times it to its end.
double secondsOf(const std::vector<std::string>& argv, int wantStatus) {
  const auto start = Clock::now();
  const int status = waitFor(spawn(argv, {}));
  const double ms = msSince(start);
  if (status != wantStatus) die(argv[0] + " ended with status " + std::to_string(status));
  return ms / 1000;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";
  const int64_t mib = argc > 2 ? std::atoll(argv[2]) : 1024;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 15;
  if (mib <= 0 || runs <= 0 || runs > 1000) die("usage: audit_trail_bench [DIR] [MIB] [RUNS]");
  std::string templ = (fs::absolute(dir) / "qf-trail-bench-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) die("cannot make a folder in " + dir);
  scratch = templ;
  std::atexit([] { fs::remove_all(scratch); });

  const std::string small = scratch + "/small/audit.jsonl", large = scratch + "/large/audit.jsonl";
  auto t = Clock::now();
  const int64_t smallEntries = makeTrail(small, 1024);
  const int64_t largeEntries = makeTrail(large, mib << 20);
  const double largeBytes = static_cast<double>(fs::file_size(large));
  std::printf("trails: %lld bytes (%lld entries) and %.1f MiB (%lld entries), written in %.1f s\n",
              static_cast<long long>(fs::file_size(small)), static_cast<long long>(smallEntries),
              largeBytes / (1 << 20), static_cast<long long>(largeEntries), msSince(t) / 1000);

  std::vector<double> smallMs, largeMs;
  startToHealthz(small);  // a first start, unmeasured, loads the binary into the cache
  for (int i = 0; i < runs; ++i) {
    if (i % 2 == 0) {
      smallMs.push_back(startToHealthz(small));
      largeMs.push_back(startToHealthz(large));
    } else {
      largeMs.push_back(startToHealthz(large));
      smallMs.push_back(startToHealthz(small));
    }
  }
  const double diff = median(largeMs) - median(smallMs);
  std::printf("start to first /healthz, median of %d (worst): small trail %.1f ms (%.1f), "
              "large trail %.1f ms (%.1f); difference %.1f ms, target at most 10 ms: %s\n",
              runs, median(smallMs), *std::max_element(smallMs.begin(), smallMs.end()),
              median(largeMs), *std::max_element(largeMs.begin(), largeMs.end()), diff,
              diff <= 10 ? "met" : "missed");

  secondsOf({"/usr/bin/sha256sum", large}, 0);  // fills the page cache
  double verifyBest = 1e9, shaBest = 1e9;
  for (int i = 0; i < 3; ++i) {
    verifyBest = std::min(verifyBest, secondsOf({QUILLFEN_AUDIT_TOOL, "verify", large}, 0));
    shaBest = std::min(shaBest, secondsOf({"/usr/bin/sha256sum", large}, 0));
  }
  const double verifyRate = largeBytes / 1e6 / verifyBest, shaRate = largeBytes / 1e6 / shaBest;
  std::printf("verify %.0f MB/s (%.2f s), sha256sum %.0f MB/s (%.2f s): %.2f of its rate, "
              "target at least 0.25: %s\n",
              verifyRate, verifyBest, shaRate, shaBest, verifyRate / shaRate,
              verifyRate >= shaRate / 4 ? "met" : "missed");
  return 0;
}
