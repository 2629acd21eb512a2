// audit_bench: how close the audit sink comes to the disk's own limit.
//
//   audit_bench [DIR] [SECONDS]
//
// Every audited call pays one flush, so the disk bounds the rate. The bench
// measures that bound in the same run, on the same folder (default: the
// current one; /tmp may be a RAM disk): a loop that appends lines of the size
// of an audit entry and flushes each with fdatasync. It then runs Sink::Write
// for the same time, from one thread and from four (the sink serialises them).
// Rounds alternate, and the best of three is kept for each, so a noisy
// neighbour hurts both sides alike. Every loop stops after SECONDS (default 2).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "audit/trail.h"

namespace {

using namespace quillfen;
using Clock = std::chrono::steady_clock;

// A typical tool-call entry: actor, target, argument digest and keys.
audit::Entry sampleEntry(audit::Sink& sink) {
  audit::Entry e = audit::New("image.pull", "tool", "image.pull", audit::ResultSuccess);
  e.Actor = {"", "quillfen_ops", "bearer-token", "127.0.0.1", ""};
  e.Where = "127.0.0.1:9743";
  const std::string args = R"({"reference":"docker.io/library/alpine:3.20","tlsVerify":true})";
  e.After["argsDigest"] = sink.Digest(args);
  e.After["argumentKeys"] = json::array{"reference", "tlsVerify"};
  return e;
}

double rawRate(const std::string& path, size_t lineBytes, double seconds) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("open");
    std::exit(1);
  }
  std::string line(lineBytes - 1, 'x');
  line += '\n';
  long n = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::fdatasync(fd) != 0) {
      std::perror("write");
      std::exit(1);
    }
    ++n;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return n / elapsed;
}

double sinkRate(const std::string& path, int threads, double seconds) {
  std::filesystem::remove(path);
  auto sink = audit::Open(path);
  if (!sink) {
    std::fprintf(stderr, "%s\n", sink.error().Message().c_str());
    std::exit(1);
  }
  const audit::Entry sample = sampleEntry(**sink);
  std::atomic<long> n{0};
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      while (Clock::now() < end) {
        audit::Entry e = sample;
        e.ID = types::NewULIDLike();
        if (auto w = (*sink)->Write(e); !w) {
          std::fprintf(stderr, "%s\n", w.error().Message().c_str());
          std::exit(1);
        }
        ++n;
      }
    });
  for (auto& t : pool) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  (void)(*sink)->Close();
  return n / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";
  const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  if (argc > 3 || seconds <= 0) {
    std::fprintf(stderr, "usage: audit_bench [DIR] [SECONDS]\n");
    return 2;
  }
  const std::string trail = dir + "/audit_bench.jsonl";
  const std::string raw = dir + "/audit_bench.raw";

  size_t lineBytes = 0;
  {
    std::filesystem::remove(trail);
    auto sink = audit::Open(trail);
    if (!sink) {
      std::fprintf(stderr, "%s\n", sink.error().Message().c_str());
      return 1;
    }
    audit::Entry e = sampleEntry(**sink);
    if (!(*sink)->Write(e)) return 1;
    lineBytes = std::filesystem::file_size(trail);
    (void)(*sink)->Close();
  }

  double bestRaw = 0, bestOne = 0, bestFour = 0;
  for (int round = 0; round < 3; ++round) {
    bestRaw = std::max(bestRaw, rawRate(raw, lineBytes, seconds));
    bestOne = std::max(bestOne, sinkRate(trail, 1, seconds));
    bestFour = std::max(bestFour, sinkRate(trail, 4, seconds));
  }
  std::printf("line size:                 %zu bytes\n", lineBytes);
  std::printf("disk limit (write+fdatasync): %8.0f lines/s\n", bestRaw);
  std::printf("Sink::Write, 1 thread:        %8.0f entries/s  (%.0f%% of the limit)\n", bestOne,
              100 * bestOne / bestRaw);
  std::printf("Sink::Write, 4 threads:       %8.0f entries/s  (%.0f%% of the limit)\n", bestFour,
              100 * bestFour / bestRaw);
  for (const std::string& p : {trail, trail + ".key", raw}) std::filesystem::remove(p);
  return 0;
}
