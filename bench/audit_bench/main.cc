// audit_bench: how close auditing comes to the disk's own limit.
//
//   audit_bench [DIR] [SECONDS]
//
// Every audited call waits for a flush, so the disk bounds the rate. The
// bench measures that bound in the same run, on the same folder (default: the
// current one; /tmp may be a RAM disk): a loop that appends lines of the size
// of an audit entry and flushes each with fdatasync. Against it, for the same
// time each:
//   - Sink::Write alone, from one thread and from four (concurrent writers
//     share flushes, so four may pass the one-line-per-flush limit);
//   - audited tool calls: a real server on 127.0.0.1 port 0, clients posting
//     tools/call over keep-alive connections of a Streamable session, from
//     one client and from four.
// The disk's speed drifts with whatever else the machine does, so the five
// measures take turns in short slices (a quarter second each) until each has
// run SECONDS in all (default 4), and each rate is its count over its own
// time. The call measures also check that every call left exactly one line.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audit/trail.h"
#include "auth/validator.h"
#include "mcp/registry.h"
#include "mcp/server.h"

namespace {

using namespace quillfen;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr std::string_view benchToken = "audit-bench-token-0123456789abcdef";
constexpr std::string_view toolArgs =
    R"({"reference":"docker.io/library/alpine:3.20","tlsVerify":true})";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "audit_bench: %s\n", what.c_str());
  std::exit(1);
}

// meter accumulates one measure's calls and time over its slices.
struct meter {
  long calls = 0;
  double seconds = 0;
  double rate() const { return seconds > 0 ? calls / seconds : 0; }

  // run calls `once` from `threads` threads until `slice` passes.
  void run(int threads, double slice, const std::function<void(int thread)>& once) {
    std::atomic<long> n{0};
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(slice);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        while (Clock::now() < end) {
          once(t);
          ++n;
        }
      });
    for (auto& t : pool) t.join();
    calls += n;
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
};

// rawLines appends lines of one size to a file of its own, each flushed.
class rawLines {
 public:
  rawLines(const std::string& path, size_t lineBytes) : path_(path), line_(lineBytes - 1, 'x') {
    line_ += '\n';
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) die("open " + path);
  }
  ~rawLines() { ::close(fd_); }
  void append() {
    if (::write(fd_, line_.data(), line_.size()) != static_cast<ssize_t>(line_.size()) ||
        ::fdatasync(fd_) != 0)
      die("write " + path_);
  }

 private:
  std::string path_, line_;
  int fd_ = -1;
};

// A typical tool-call entry, as the server writes it for toolArgs.
audit::Entry sampleEntry(audit::Sink& sink) {
  audit::Entry e = audit::New("image.inspect", "tool", "image.inspect", audit::ResultSuccess);
  e.Actor = {"", "fp:0123456789ab", "bearer-token", "127.0.0.1", ""};
  e.Where = "127.0.0.1:0";
  e.After["argsDigest"] = sink.Digest(toolArgs);
  e.After["argumentKeys"] = json::array{"reference", "tlsVerify"};
  return e;
}

void writeSample(audit::Sink& sink, const audit::Entry& sample) {
  audit::Entry e = sample;
  e.ID = types::NewULIDLike();
  if (auto w = sink.Write(e); !w) die(w.error().Message());
}

// client is one keep-alive connection with a Streamable session of its own.
class client {
 public:
  explicit client(const std::string& addr) : stream_(io_) {
    const size_t colon = addr.rfind(':');
    net::ip::tcp::resolver resolver(io_);
    stream_.connect(resolver.resolve(addr.substr(0, colon), addr.substr(colon + 1)));
    auto init = post(R"({"jsonrpc":"2.0","id":1,"method":"initialize",)"
                     R"("params":{"protocolVersion":"2025-06-18"}})");
    session_ = std::string(init["Mcp-Session-Id"]);
    if (session_.empty()) die("initialize gave no session: " + init.body());
  }

  // call makes one audited tool call and checks that it succeeded.
  void call() {
    auto res = post(std::string(R"({"jsonrpc":"2.0","id":2,"method":"tools/call",)"
                                R"("params":{"name":"image.inspect","arguments":)") +
                    std::string(toolArgs) + "}}");
    if (res.result() != http::status::ok || res.body().find("\"isError\"") != std::string::npos)
      die("tools/call: " + res.body());
  }

 private:
  http::response<http::string_body> post(std::string body) {
    http::request<http::string_body> req(http::verb::post, "/mcp", 11);
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::authorization, "Bearer " + std::string(benchToken));
    req.set(http::field::accept, "application/json, text/event-stream");
    req.set(http::field::content_type, "application/json");
    if (!session_.empty()) {
      req.set("Mcp-Session-Id", session_);
      req.set("MCP-Protocol-Version", "2025-06-18");
    }
    req.body() = std::move(body);
    req.prepare_payload();
    beast::error_code ec;
    http::write(stream_, req, ec);
    if (ec) die("write: " + ec.message());
    http::response<http::string_body> res;
    http::read(stream_, buf_, res, ec);
    if (ec) die("read: " + ec.message());
    return res;
  }

  net::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::string session_;
};

// callSlice keeps `clients` busy with tool calls for one slice and checks
// that the trail grew by one line of `lineBytes` per call.
void callSlice(meter& m, std::vector<std::unique_ptr<client>>& clients, double slice,
               const std::string& trail, size_t lineBytes) {
  const long before = m.calls;
  const auto size = std::filesystem::file_size(trail);
  m.run(static_cast<int>(clients.size()), slice, [&](int t) { clients[t]->call(); });
  const auto grown = std::filesystem::file_size(trail) - size;
  if (grown != static_cast<uintmax_t>(m.calls - before) * lineBytes)
    die("the trail grew by " + std::to_string(grown) + " bytes for " +
        std::to_string(m.calls - before) + " calls");
}

// serving is a real server with one tool, auditing into `sink`.
struct serving {
  std::unique_ptr<mcp::Server> srv;
  std::thread thread;

  explicit serving(audit::SinkPtr sink) {
    auto validator = auth::NewValidatorFromString(benchToken);
    if (!validator) die(validator.error().Message());
    auto tools = mcp::NewRegistry();
    tools->Register("image.inspect", "Inspects an image.", nullptr,
                    mcp::AtOnce([](std::string_view) -> Result<json::value> {
                      return json::value_from(std::map<std::string, std::string>{
                          {"id", "sha256:0123"}, {"os", "freebsd"}});
                    }));
    mcp::Options opts = mcp::DefaultOptions("127.0.0.1:0", "", *validator, tools);
    opts.Audit = std::move(sink);
    srv = std::make_unique<mcp::Server>(std::move(opts));
    thread = std::thread([this] {
      if (auto r = srv->ListenAndServe(); !r && !r.error().Is(mcp::ErrServerClosed))
        die(r.error().Message());
    });
    for (int i = 0; i < 500 && srv->BoundAddr().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (srv->BoundAddr().empty()) die("server did not start listening");
  }
  ~serving() {
    (void)srv->Shutdown();
    thread.join();
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";
  const double seconds = argc > 2 ? std::atof(argv[2]) : 4.0;
  if (argc > 3 || seconds <= 0) {
    std::fprintf(stderr, "usage: audit_bench [DIR] [SECONDS]\n");
    return 2;
  }
  const std::string trail = dir + "/audit_bench.jsonl";
  const std::string raw = dir + "/audit_bench.raw";
  for (const std::string& p : {trail, trail + ".key"}) std::filesystem::remove(p);

  auto sink = audit::Open(trail);
  if (!sink) die(sink.error().Message());
  serving server(*sink);
  const std::string addr = server.srv->BoundAddr();

  // Every call after the trail's first line writes a line of the same size,
  // and the raw loop writes lines that long.
  std::vector<std::unique_ptr<client>> one, four;
  one.push_back(std::make_unique<client>(addr));
  for (int i = 0; i < 4; ++i) four.push_back(std::make_unique<client>(addr));
  one[0]->call();
  const auto first = std::filesystem::file_size(trail);
  one[0]->call();
  const size_t lineBytes = std::filesystem::file_size(trail) - first;
  rawLines disk(raw, lineBytes);
  const audit::Entry sample = sampleEntry(**sink);

  constexpr double slice = 0.25;
  meter rawM, sink1, sink4, call1, call4;
  for (double done = 0; done < seconds; done += slice) {
    rawM.run(1, slice, [&](int) { disk.append(); });
    sink1.run(1, slice, [&](int) { writeSample(**sink, sample); });
    sink4.run(4, slice, [&](int) { writeSample(**sink, sample); });
    callSlice(call1, one, slice, trail, lineBytes);
    callSlice(call4, four, slice, trail, lineBytes);
  }

  const double limit = rawM.rate();
  const auto row = [&](const char* what, const meter& m, const char* unit) {
    std::printf("%-32s %8.0f %s  (%.0f%% of the limit)\n", what, m.rate(), unit,
                100 * m.rate() / limit);
  };
  std::printf("line size:                       %zu bytes\n", lineBytes);
  std::printf("disk limit (write+fdatasync):    %8.0f lines/s\n", limit);
  row("Sink::Write, 1 thread:", sink1, "entries/s");
  row("Sink::Write, 4 threads:", sink4, "entries/s");
  row("audited tool calls, 1 client:", call1, "calls/s  ");
  row("audited tool calls, 4 clients:", call4, "calls/s  ");
  (void)(*sink)->Close();
  for (const std::string& p : {trail, trail + ".key", raw}) std::filesystem::remove(p);
  return 0;
}
