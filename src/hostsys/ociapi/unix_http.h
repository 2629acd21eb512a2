// unixHTTPClient speaks HTTP/1.1 to one server on a Unix-domain socket: the
// engine's REST API. Requests carry the host name "d" (a placeholder: the
// socket path alone decides where they go).
//
// Every exchange gets its own connection from a small pool of idle ones, so
// many calls can talk to the engine at once. A connection goes back to the
// pool only when the engine keeps it open and its answer was read to its end
// with nothing past it; one that has anything to read while idle is closed
// when next taken. A request that fails on a reused connection before any
// answer arrived (the engine closed it while it sat idle) is sent once more
// on a fresh connection.
//
// Every read is bounded: header, chunk-size and trailer lines by 8 KiB,
// an ordinary answer by MaxAnswer.
//
// Do is awaited: it waits on the awaiting coroutine's executor (whose loop
// runs on one thread), so a short engine call needs no thread of its own and
// no hand-off to one, and every wait has a deadline. Stream, for a pull's
// progress that runs as long as the download, blocks its calling thread (a
// worker) and waits in poll(2) with the time left. Both read the answer
// through the same code; only where they wait differs.
//
// Thread rules: Do and Stream may be called from any number of threads at
// once; the pool's lock is held only to take or return a connection. Idle
// connections are plain descriptors, so both kinds of exchange share them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace quillfen::hostsys::ociapi {

// The largest ordinary answer taken in (a streamed one has no such bound).
// The image listing is the largest the engine sends, under 1 KiB per image
// as Podman writes it, so 16 MiB holds over ten thousand images, more than a
// host keeps; a larger answer is refused rather than held.
inline constexpr uint64_t MaxAnswer = 16ull << 20;

// Offloader runs `work` away from the awaiting coroutine's thread (on a
// worker) and resumes the coroutine once it is done: for an answer too large
// to decode where the coroutine runs. Empty: the work runs in place.
using Offloader = std::function<boost::asio::awaitable<void>(std::function<void()> work)>;
// offloadAbove: an answer this long or shorter costs less to decode in place
// than the hand-off would.
inline constexpr size_t offloadAbove = 64 << 10;

struct httpResponse {
  int Status = 0;
  std::string Body;
};

// What a streamed answer's reader is told as it arrives.
struct streamHandlers {
  // OnStatus sees the status before any of the body; answering false stops
  // reading there (the connection is then dropped).
  std::function<bool(int status)> OnStatus;
  // OnBody sees each piece of the body in order; answering false stops.
  std::function<bool(std::string_view piece)> OnBody;
  // CancelFd, when not negative, ends the exchange as soon as it is
  // readable, whatever the exchange was waiting for.
  int CancelFd = -1;
};

class unixHTTPClient {
 public:
  using Duration = std::chrono::nanoseconds;
  // Deadline is when one engine call, all its exchanges together, must be
  // done; the zero time point means the client's timeout from now.
  using Deadline = std::chrono::steady_clock::time_point;

  // `timeout` bounds every exchange of Do from connecting to the last byte.
  unixHTTPClient(std::string socketPath, Duration timeout);
  ~unixHTTPClient();
  unixHTTPClient(const unixHTTPClient&) = delete;
  unixHTTPClient& operator=(const unixHTTPClient&) = delete;

  const std::string& SocketPath() const { return path_; }
  Duration Timeout() const { return timeout_; }

  // Do sends one request (a non-empty body goes as application/json) and
  // reads the whole answer by `deadline`, waiting on the awaiting coroutine's
  // executor. Transport failures and timeouts are errors naming the method
  // and target, a timeout with the cause EngineTimedOut; any status is an
  // answer. With `okBody`, the body of a 200 answer goes to it piece by
  // piece as it arrives, so a long answer can be decoded while it is read
  // rather than held whole (the answer's Body stays empty); answering false
  // stops reading there and drops the connection. A long answer is read a
  // slice at a time, with the executor's other work let in between, so
  // neither reading it nor what `okBody` does with it holds up the loop;
  // with `offload`, a body past a small size reaches `okBody` in batches
  // decoded away from the loop (see Offloader). A terminal cancellation of
  // the awaiting coroutine ends the exchange at once with the cause
  // StreamCancelled and closes its connection. The arguments must outlive
  // the awaiting.
  using bodySink = std::function<bool(std::string_view piece)>;
  boost::asio::awaitable<Result<httpResponse>> Do(std::string_view method,
                                                  std::string_view target,
                                                  std::string_view body = {},
                                                  const bodySink& okBody = {},
                                                  Deadline deadline = {},
                                                  const Offloader& offload = {});

  // Stream sends one request and hands the answer over piece by piece. The
  // client's timeout bounds connecting, sending and each wait for more of
  // the answer; `overall` bounds the whole exchange. It answers success when
  // the answer ended or a handler stopped it, else the failure, with
  // StreamSilent or StreamTooLong as cause for the two time limits and
  // StreamCancelled when the handlers' CancelFd became readable. A stopped
  // or cancelled exchange closes its connection.
  Result<void> Stream(std::string_view method, std::string_view target, Duration overall,
                      const streamHandlers& on);

  // The number of connections dialled so far (tests prove reuse with it).
  int Dials() const;

  struct conn;  // one socket and the bytes read past its last answer; in the .cc

 private:
  std::unique_ptr<conn> idleConn() EXCLUDES(mu_);
  // dial makes a new connection by `deadline`, waiting on the awaiting
  // coroutine's executor.
  boost::asio::awaitable<Result<std::unique_ptr<conn>>> dial(
      std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);
  // newSocket makes the non-blocking socket of a new connection and counts
  // the dial; tryConnect then asks once to connect it to the engine.
  Result<std::unique_ptr<conn>> newSocket() EXCLUDES(mu_);
  int tryConnect(const conn& c) const;
  void keep(std::unique_ptr<conn> c) EXCLUDES(mu_);
  // exchangeError tells how an ordinary exchange failed; dialError the same
  // for a connection that could not be made.
  Error exchangeError(const std::string& op, const boost::system::error_code& ec) const;
  Error dialError(const std::string& op, const Error& err) const;

  const std::string path_;
  const Duration timeout_;
  mutable Mutex mu_;  // held only to take or give back a connection, never across I/O
  std::vector<std::unique_ptr<conn>> idle_ GUARDED_BY(mu_);  // most recently used last
  int dials_ GUARDED_BY(mu_) = 0;
};

// Causes of Stream failures that are time limits, not transport errors.
extern const Error StreamSilent;
extern const Error StreamTooLong;
extern const Error StreamCancelled;
// The cause of an ordinary exchange that did not finish by its call's deadline.
extern const Error EngineTimedOut;

// durationText prints a duration the way the messages use it: "30s", "1.5s",
// "250ms", "30m0s".
std::string durationText(std::chrono::nanoseconds d);

}  // namespace quillfen::hostsys::ociapi
