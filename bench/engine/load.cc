// engine_load: a closed-loop HTTP/1.1 load generator that can also speak to a
// Unix socket, which wrk cannot; the engine benchmark uses it for the agent
// (TCP) and for the engine's REST API (its socket) alike, so both sides are
// measured by the same client.
//
//   engine_load [-c CONNS] [-d SECONDS] [-t TIMEOUT] [-X METHOD] [-H 'Name: value']...
//               [-b BODY] [--mcp] ADDRESS TARGET
//
// ADDRESS is host:port, or the path of a Unix socket (it starts with "/").
// Each of CONNS keep-alive connections runs on a thread of its own and sends
// the same request again as soon as the answer is in, for SECONDS. "{id}" in
// BODY becomes a number of its own for each request, for servers that route
// answers by JSON-RPC id. Every answer must have status 200; with --mcp it must
// also be a JSON-RPC result that is not a failed tool call. A connection the
// server closes, or that fails, is dialled again.
//
// It prints one line, latencies over all samples in microseconds:
//   RESULT <calls> <calls/s> <p50 us> <p99 us> <errors>
// and exits 1 when any exchange failed (the first failure goes to stderr), so a
// bench never reports the speed of error answers as if they were calls.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr auto tuple = net::as_tuple(net::use_awaitable);

struct Options {
  int conns = 1;
  double seconds = 5;
  double timeout = 10;  // per exchange, so a stuck server cannot hold the run
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool mcp = false;
  std::string address;  // host:port, or a socket path
  std::string target;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "engine_load: %s\nusage: engine_load [-c CONNS] [-d SECONDS] [-t TIMEOUT] "
               "[-X METHOD] [-H 'Name: value']... [-b BODY] [--mcp] ADDRESS TARGET\n",
               why.c_str());
  std::exit(2);
}

double number(const std::string& flag, const char* text) {
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v > 0)) usage(flag + " wants a positive number");
  return v;
}

Options parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage(a + " wants a value");
      return argv[++i];
    };
    if (a == "-c") {
      o.conns = static_cast<int>(number(a, value()));
      if (o.conns > 1024) usage("-c is at most 1024");
    } else if (a == "-d") {
      o.seconds = number(a, value());
    } else if (a == "-t") {
      o.timeout = number(a, value());
    } else if (a == "-X") {
      o.method = value();
    } else if (a == "-H") {
      std::string h = value();
      auto colon = h.find(':');
      if (colon == std::string::npos || colon == 0) usage("-H wants 'Name: value'");
      auto v = h.substr(colon + 1);
      v.erase(0, v.find_first_not_of(' '));
      o.headers.emplace_back(h.substr(0, colon), v);
    } else if (a == "-b") {
      o.body = value();
    } else if (a == "--mcp") {
      o.mcp = true;
    } else if (a.starts_with("-")) {
      usage("unknown flag " + a);
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) usage("wants ADDRESS and TARGET");
  o.address = positional[0];
  o.target = positional[1];
  return o;
}

// The request of one exchange; only the JSON-RPC id changes between them.
class RequestMaker {
 public:
  explicit RequestMaker(const Options& o) : o_(o) {
    host_ = o.address.starts_with("/") ? "d" : o.address;
    auto at = o.body.find("{id}");
    if (at != std::string::npos) {
      before_ = o.body.substr(0, at);
      after_ = o.body.substr(at + 4);
      numbered_ = true;
    }
  }

  http::request<http::string_body> Make(unsigned long long id) const {
    http::request<http::string_body> req;
    req.method_string(o_.method);
    req.target(o_.target);
    req.version(11);
    req.set(http::field::host, host_);
    for (const auto& [name, value] : o_.headers) req.set(name, value);
    req.body() = numbered_ ? before_ + std::to_string(id) + after_ : o_.body;
    if (!req.body().empty() || o_.method != "GET") req.prepare_payload();
    req.keep_alive(true);
    return req;
  }

 private:
  const Options& o_;
  std::string host_, before_, after_;
  bool numbered_ = false;
};

// A tool's answer carries its own JSON as escaped text, so these quoted names
// can only match the envelope: a JSON-RPC error has no "result", and a failed
// tool call is a result that says "isError".
bool mcpOK(std::string_view body) {
  return body.find("\"result\":") != std::string_view::npos &&
         body.find("\"isError\"") == std::string_view::npos;
}

struct Tally {
  std::vector<std::uint32_t> micros;  // one per successful exchange
  long errors = 0;
  std::string firstError;
  Clock::time_point finished;
};

struct Shared {
  const Options& opts;
  const RequestMaker& maker;
  std::atomic<unsigned long long> nextID{1};
  Clock::time_point start, deadline;  // written by the barrier before anyone reads them
};

// Once every connection is up, the measured window starts for all at once.
struct StartClock {
  Shared* s;
  Clock::duration window;
  void operator()() noexcept {
    s->start = Clock::now();
    s->deadline = s->start + window;
  }
};
using Ready = std::barrier<StartClock>;

void fail(Tally& t, std::string what) {
  if (t.errors++ == 0) t.firstError = std::move(what);
}

template <class Protocol>
net::awaitable<void> client(Shared& s, typename Protocol::endpoint ep, Tally& t,
                            Ready& ready) {
  using Stream = beast::basic_stream<Protocol>;
  auto ex = co_await net::this_coro::executor;
  auto timeout = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(s.opts.timeout));
  std::optional<Stream> stream;
  auto dial = [&]() -> net::awaitable<bool> {
    stream.emplace(ex);
    stream->expires_after(timeout);
    auto [ec] = co_await stream->async_connect(ep, tuple);
    if (ec) fail(t, "connect: " + ec.message());
    co_return !ec;
  };
  bool up = co_await dial();
  ready.arrive_and_wait();  // blocks this thread only: its io_context is its own
  beast::flat_buffer buf;
  while (Clock::now() < s.deadline) {
    if (!up) {
      up = co_await dial();
      if (!up) break;  // the server is gone: more dials would only count the same failure
      buf.clear();
    }
    auto req = s.maker.Make(s.nextID++);
    auto t0 = Clock::now();
    stream->expires_after(timeout);
    auto [wec, wn] = co_await http::async_write(*stream, req, tuple);
    if (wec) {
      fail(t, "write: " + wec.message());
      up = false;
      continue;
    }
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    auto [rec, rn] = co_await http::async_read(*stream, buf, parser, tuple);
    auto t1 = Clock::now();
    if (rec) {
      fail(t, "read: " + rec.message());
      up = false;
      continue;
    }
    auto res = parser.release();
    if (res.result_int() != 200) {
      fail(t, "status " + std::to_string(res.result_int()) + ": " + res.body().substr(0, 200));
    } else if (s.opts.mcp && !mcpOK(res.body())) {
      fail(t, "not a tool result: " + res.body().substr(0, 200));
    } else {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count();
      t.micros.push_back(static_cast<std::uint32_t>(us));
    }
    if (!res.keep_alive()) up = false;
  }
  t.finished = Clock::now();
}

template <class Protocol>
void runThread(Shared& s, typename Protocol::endpoint ep, Tally& t,
               Ready& ready) {
  net::io_context ctx(1);
  net::co_spawn(ctx, client<Protocol>(s, ep, t, ready), net::detached);
  ctx.run();
}

std::optional<net::ip::tcp::endpoint> tcpEndpoint(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  boost::system::error_code ec;
  auto ip = net::ip::make_address(address.substr(0, colon), ec);
  unsigned port = 0;
  auto ptext = std::string_view(address).substr(colon + 1);
  auto [p, perr] = std::from_chars(ptext.data(), ptext.data() + ptext.size(), port);
  if (ec || perr != std::errc() || p != ptext.data() + ptext.size() || port == 0 || port > 65535)
    return std::nullopt;
  return net::ip::tcp::endpoint(ip, static_cast<unsigned short>(port));
}

double percentile(const std::vector<std::uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  // nearest rank: the smallest sample at or above p of all samples
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::max<std::size_t>(rank, 1) - 1];
}

}  // namespace

int main(int argc, char** argv) {
  Options opts = parse(argc, argv);
  RequestMaker maker(opts);
  Shared shared{opts, maker};
  std::vector<Tally> tallies(static_cast<std::size_t>(opts.conns));
  auto window = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(opts.seconds));
  Ready ready(opts.conns, StartClock{&shared, window});

  std::vector<std::thread> threads;
  bool unix = opts.address.starts_with("/");
  std::optional<net::ip::tcp::endpoint> tcp;
  if (!unix && !(tcp = tcpEndpoint(opts.address))) usage("bad address " + opts.address);
  for (auto& t : tallies) {
    if (unix) {
      threads.emplace_back([&] {
        runThread<net::local::stream_protocol>(
            shared, net::local::stream_protocol::endpoint(opts.address), t, ready);
      });
    } else {
      threads.emplace_back([&] { runThread<net::ip::tcp>(shared, *tcp, t, ready); });
    }
  }
  for (auto& th : threads) th.join();

  std::vector<std::uint32_t> all;
  long errors = 0;
  std::string firstError;
  auto last = shared.start;
  for (const auto& t : tallies) {
    all.insert(all.end(), t.micros.begin(), t.micros.end());
    if (t.errors > 0 && firstError.empty()) firstError = t.firstError;
    errors += t.errors;
    last = std::max(last, t.finished);
  }
  std::sort(all.begin(), all.end());
  double elapsed = std::chrono::duration<double>(last - shared.start).count();
  double rate = elapsed > 0 ? static_cast<double>(all.size()) / elapsed : 0;
  std::printf("RESULT %zu %.1f %.0f %.0f %ld\n", all.size(), rate, percentile(all, 0.50),
              percentile(all, 0.99), errors);
  if (errors > 0) {
    std::fprintf(stderr, "engine_load: %ld failed exchange(s); first: %s\n", errors,
                 firstError.c_str());
    return 1;
  }
  return all.empty() ? 1 : 0;
}
