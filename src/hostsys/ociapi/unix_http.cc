#include "hostsys/ociapi/unix_http.h"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <optional>

namespace quillfen::hostsys::ociapi {

namespace net = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using local = net::local::stream_protocol;

const Error StreamSilent = Error::New("no answer within the timeout");
const Error StreamTooLong = Error::New("not finished within the overall bound");

namespace {

// Idle connections beyond this many are closed rather than kept.
constexpr size_t maxIdle = 32;
// An ordinary answer larger than this is refused rather than held in memory.
constexpr uint64_t maxBody = 64ull << 20;

}  // namespace

// One connection and the private io_context its operations run on.
struct unixHTTPClient::conn {
  net::io_context ioc{1};
  local::socket sock{ioc};
  boost::beast::flat_buffer buf;  // bytes read past the last answer stay here
};

namespace {

using connPtr = std::unique_ptr<unixHTTPClient::conn>;

// await starts one operation on the connection and runs its io_context until
// the operation completes or the deadline passes; a late operation is
// cancelled by closing the socket and reported as timed out.
template <class Start>
error_code await(unixHTTPClient::conn& c, Clock::time_point deadline, Start&& start) {
  std::optional<error_code> result;
  start([&result](error_code ec, auto&&...) { result = ec; });
  c.ioc.restart();
  while (!result && c.ioc.run_one_until(deadline) > 0) {
  }
  if (result) return *result;
  error_code ignored;
  c.sock.close(ignored);
  c.ioc.restart();
  c.ioc.run();  // lets the cancelled operation finish with the socket gone
  return net::error::timed_out;
}

http::request<http::string_body> newRequest(std::string_view method, std::string_view target,
                                            std::string_view body) {
  http::request<http::string_body> req(http::string_to_verb(method),
                                       boost::beast::string_view(target.data(), target.size()),
                                       11);
  req.set(http::field::host, "d");
  req.set(http::field::user_agent, "quillfen-oci");
  if (!body.empty()) {
    req.set(http::field::content_type, "application/json");
    req.body().assign(body);
  }
  req.prepare_payload();  // Content-Length, also 0 for a bodiless POST
  return req;
}

std::string what(const error_code& ec) {
  if (ec == net::error::timed_out) return "timed out";
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

// transientOnReuse: the failures a connection closed by the engine while it
// sat idle shows when a request is written to it or its answer awaited.
bool transientOnReuse(const error_code& ec) {
  return ec == net::error::eof || ec == http::error::end_of_stream ||
         ec == net::error::connection_reset || ec == net::error::broken_pipe;
}

}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(d).count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  const auto totalSec = ms / 1000;
  const auto frac = ms % 1000;
  std::string sec = std::to_string(totalSec % 60);
  if (frac != 0) {
    std::string f = std::to_string(frac + 1000).substr(1);
    while (!f.empty() && f.back() == '0') f.pop_back();
    sec += "." + f;
  }
  const auto totalMin = totalSec / 60;
  if (totalMin == 0) return sec + "s";
  const auto hours = totalMin / 60;
  const std::string minSec = std::to_string(totalMin % 60) + "m" + sec + "s";
  return hours == 0 ? minSec : std::to_string(hours) + "h" + minSec;
}

unixHTTPClient::unixHTTPClient(std::string socketPath, Duration timeout)
    : path_(std::move(socketPath)), timeout_(timeout) {}

unixHTTPClient::~unixHTTPClient() = default;

int unixHTTPClient::Dials() const {
  std::lock_guard lock(mu_);
  return dials_;
}

std::unique_ptr<unixHTTPClient::conn> unixHTTPClient::idleConn() {
  std::lock_guard lock(mu_);
  if (idle_.empty()) return nullptr;
  connPtr c = std::move(idle_.back());
  idle_.pop_back();
  return c;
}

void unixHTTPClient::keep(connPtr c) {
  std::lock_guard lock(mu_);
  if (idle_.size() < maxIdle) idle_.push_back(std::move(c));
}

Result<connPtr> unixHTTPClient::dial(Clock::time_point deadline) {
  {
    std::lock_guard lock(mu_);
    ++dials_;
  }
  auto c = std::make_unique<conn>();
  const error_code ec = await(*c, deadline, [&](auto done) {
    c->sock.async_connect(local::endpoint(path_), std::move(done));
  });
  if (ec) return Fail("dial unix " + path_ + ": " + what(ec));
  return c;
}

Result<httpResponse> unixHTTPClient::Do(std::string_view method, std::string_view target,
                                        std::string_view body) {
  const std::string op = "podman " + std::string(method) + " " + std::string(target) + ": ";
  const auto deadline = Clock::now() + timeout_;
  const auto req = newRequest(method, target, body);
  for (int attempt = 0;; ++attempt) {
    connPtr c = attempt == 0 ? idleConn() : nullptr;
    const bool reused = c != nullptr;
    if (!reused) {
      auto dialled = dial(deadline);
      if (!dialled) return Fail(op + dialled.error().Message());
      c = std::move(*dialled);
    }
    error_code ec = await(*c, deadline, [&](auto done) {
      http::async_write(c->sock, req, std::move(done));
    });
    http::response_parser<http::string_body> parser;
    parser.body_limit(maxBody);
    if (!ec)
      ec = await(*c, deadline, [&](auto done) {
        http::async_read(c->sock, c->buf, parser, std::move(done));
      });
    if (ec) {
      if (reused && !parser.got_some() && transientOnReuse(ec)) continue;
      return Fail(op + what(ec));
    }
    httpResponse res{.Status = static_cast<int>(parser.get().result_int()),
                     .Body = std::move(parser.get().body())};
    if (parser.keep_alive()) keep(std::move(c));
    return res;
  }
}

Result<void> unixHTTPClient::Stream(std::string_view method, std::string_view target,
                                    Duration overall, const streamHandlers& on) {
  const std::string op = "podman " + std::string(method) + " " + std::string(target) + ": ";
  const auto start = Clock::now();
  const auto end = start + overall;
  // The next wait ends after the client's timeout, or at the overall bound.
  const auto nextDeadline = [&] { return std::min(Clock::now() + timeout_, end); };
  const auto limitError = [&](const error_code& ec) {
    if (Clock::now() >= end)
      return Error::Wrap(op + "not finished after " + durationText(overall), StreamTooLong);
    if (ec == net::error::timed_out)
      return Error::Wrap(op + "nothing received for " + durationText(timeout_), StreamSilent);
    return Error::New(op + what(ec));
  };

  const auto req = newRequest(method, target, {});
  for (int attempt = 0;; ++attempt) {
    connPtr c = attempt == 0 ? idleConn() : nullptr;
    const bool reused = c != nullptr;
    if (!reused) {
      auto dialled = dial(std::min(start + timeout_, end));
      if (!dialled) return Fail(op + dialled.error().Message());
      c = std::move(*dialled);
    }
    error_code ec = await(*c, nextDeadline(), [&](auto done) {
      http::async_write(c->sock, req, std::move(done));
    });
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);  // progress streams run as long as the pull
    if (!ec)
      ec = await(*c, nextDeadline(), [&](auto done) {
        http::async_read_header(c->sock, c->buf, parser, std::move(done));
      });
    if (ec) {
      if (reused && !parser.got_some() && transientOnReuse(ec)) continue;
      return Fail(limitError(ec));
    }
    if (!on.OnStatus(static_cast<int>(parser.get().result_int()))) return {};

    std::array<char, 16384> piece;
    while (!parser.is_done()) {
      parser.get().body().data = piece.data();
      parser.get().body().size = piece.size();
      ec = await(*c, nextDeadline(), [&](auto done) {
        http::async_read_some(c->sock, c->buf, parser, std::move(done));
      });
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return Fail(limitError(ec));
      const size_t n = piece.size() - parser.get().body().size;
      if (n > 0 && !on.OnBody(std::string_view(piece.data(), n))) return {};
    }
    if (parser.keep_alive()) keep(std::move(c));
    return {};
  }
}

}  // namespace quillfen::hostsys::ociapi
