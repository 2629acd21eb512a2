// The per-request context: who sent the request (bearer-token caller, agent
// name), which verified client certificate it came with and, for a tool
// call, the call's link back to its client (progress, cancellation).
// Admission builds it once per request; dispatch, tool handlers and auditing
// only read it. A
// context is an immutable value: the builders return a new one, and copies
// share the caller and peer records, so handing one to the tool pool is cheap.
// Safe to read from many threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.h"
#include "base/mutex.h"
#include "httpd/peer.h"

namespace quillfen::httpd {
class WorkerPool;
}

namespace quillfen::mcp {

// Caller is the bearer-token sender of an admitted request.
struct Caller {
  std::string TokenID;     // the token's identifier part; may be empty
  std::string TokenFP;     // empty or 12 lowercase hex digits
  std::string RemoteAddr;  // client host without port (IPv6 unbracketed)
};

// Peer is the verified client certificate of a request, as the listener
// read it after the handshake.
using httpd::Peer;
using httpd::PeerString;

// Call is one tools/call in flight as its handler sees it: where to report
// progress and how to learn that the client cancelled. The transport makes
// it, sends the progress and delivers the cancel; the handler is awaited on
// the I/O thread and hands what blocks to the workers (OffLoop). Every
// member but offLoaded is safe from any thread.
class Call {
 public:
  Call() = default;
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Progress reports one step of the work. Every report is counted; the
  // transport sends the latest at its own pace and skips the ones it had no
  // time for. It never waits for the client.
  void Progress(std::string_view message);
  bool Cancelled() const;
  // CancelFd is a descriptor that becomes readable once the call is
  // cancelled, for work that waits in poll(2); -1 when none could be made.
  // It lives as long as the call.
  int CancelFd();

  // ---- transport side ----
  struct update {
    uint64_t count = 0;  // reports so far, the skipped ones included
    std::string message;
  };
  // takeProgress answers the latest report when one came since the last take.
  std::optional<update> takeProgress();
  bool progressPending() const;
  // onProgress is called (outside the lock, on the reporting thread) when a
  // report arrives and no earlier one waits to be taken; empty: none.
  void onProgress(std::function<void()> wake);
  // onCancel has `stop` called once when the call is cancelled (outside the
  // lock, on the cancelling thread), at once when it already was; empty:
  // none. Work that waits on an executor rather than a descriptor stops so.
  void onCancel(std::function<void()> stop);
  void cancel();
  // offLoaded tells whether the call handed work to the workers (OffLoop);
  // it belongs to the thread running the call.
  bool offLoaded() const { return offLoaded_; }

 private:
  friend boost::asio::awaitable<void> OffLoop(const class RequestContext& ctx,
                                              std::function<void()> work);

  mutable Mutex mu_;
  uint64_t reported_ GUARDED_BY(mu_) = 0;
  uint64_t taken_ GUARDED_BY(mu_) = 0;
  std::string latest_ GUARDED_BY(mu_);
  bool wakePending_ GUARDED_BY(mu_) = false;
  std::function<void()> wake_ GUARDED_BY(mu_);
  std::function<void()> stop_ GUARDED_BY(mu_);
  bool cancelled_ GUARDED_BY(mu_) = false;
  int cancelPipe_[2] GUARDED_BY(mu_) = {-1, -1};  // made on first CancelFd
  bool offLoaded_ = false;  // the thread running the call's only
};

// OffLoop runs `work` on the request's workers and resumes on the caller's
// executor: the one way a tool, awaited on the I/O thread, runs a body that
// blocks (the jail layer, a child process, a pull's stream) or work that
// would hold up every connection the thread serves (building a listing of
// thousands). The answer of a call that used it is written out on a worker
// too. Without workers (a context no transport made), `work` runs in place.
boost::asio::awaitable<void> OffLoop(const RequestContext& ctx, std::function<void()> work);

class RequestContext {
 public:
  RequestContext() = default;

 private:
  friend const Caller* CallerOf(const RequestContext& ctx);
  friend const std::string& Agent(const RequestContext& ctx);
  friend const Peer* ClientIdentity(const RequestContext& ctx);
  friend RequestContext withCaller(RequestContext ctx, Caller caller);
  friend RequestContext WithAgent(RequestContext ctx, std::string_view name);
  friend RequestContext withPeer(RequestContext ctx, Peer peer);
  friend Call* CallOf(const RequestContext& ctx);
  friend RequestContext withCall(RequestContext ctx, std::shared_ptr<Call> call);
  friend RequestContext withWorkers(RequestContext ctx, httpd::WorkerPool* workers);
  friend boost::asio::awaitable<void> OffLoop(const RequestContext& ctx,
                                              std::function<void()> work);

  std::shared_ptr<const Caller> caller_;  // null until admission admits the token
  std::string agent_;                     // never blank when set
  std::shared_ptr<const Peer> peer_;      // null without a verified certificate
  std::shared_ptr<Call> call_;            // set for tools/call only
  httpd::WorkerPool* workers_ = nullptr;  // the transport's pool, which outlives its requests
};

// Readers. The pointers live as long as the context (or any copy of it).
const Caller* CallerOf(const RequestContext& ctx);        // null when absent
const std::string& Agent(const RequestContext& ctx);      // empty when absent
const Peer* ClientIdentity(const RequestContext& ctx);    // null when absent
Call* CallOf(const RequestContext& ctx);                   // null outside a tools/call

// Builders return a derived context and leave `ctx` as it was.
RequestContext withCaller(RequestContext ctx, Caller caller);
// WithAgent trims white space from `name`; a blank name changes nothing.
RequestContext WithAgent(RequestContext ctx, std::string_view name);
RequestContext withPeer(RequestContext ctx, Peer peer);
RequestContext withCall(RequestContext ctx, std::shared_ptr<Call> call);
// withWorkers names the pool OffLoop hands blocking work to.
RequestContext withWorkers(RequestContext ctx, httpd::WorkerPool* workers);

}  // namespace quillfen::mcp
