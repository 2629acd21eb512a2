/*
 * Links a running tool call with its transport, and builds and reads the request context that
 * leads to the call. One mutex guards the call's counters, hooks and cancel pipe; hooks run only
 * after it is released, so they may call back into the call. A cancel reaches the work through the
 * flag, the pipe and the stop hook.
 */
#include "mcp/agentctx.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/text.h"
#include "httpd/exchange.h"

namespace quillfen::mcp {

Call::~Call() {
  for (int fd : cancelPipe_)
    if (fd >= 0) ::close(fd);
}

void Call::Progress(std::string_view message) {
  std::function<void()> wake;
  {
    MutexLock lock(mu_);
    ++reported_;
    latest_.assign(message);
    // Three reports before a take cause one wake; the take then answers count 3 with the third
    // message.
    if (!wakePending_ && wake_) {
      wakePending_ = true;
      wake = wake_;
    }
  }
  if (wake) wake();
}

bool Call::Cancelled() const {
  MutexLock lock(mu_);
  return cancelled_;
}

int Call::CancelFd() {
  MutexLock lock(mu_);
  if (cancelPipe_[0] < 0) {
    if (::pipe2(cancelPipe_, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    // A cancel that came before the pipe existed wrote nothing, and a repeated one returns early,
    // so the byte has to be written here.
    if (cancelled_) (void)!::write(cancelPipe_[1], "x", 1);
  }
  return cancelPipe_[0];
}

std::optional<Call::update> Call::takeProgress() {
  MutexLock lock(mu_);
  // Cleared even when nothing is new, or later reports would find it set and never wake the
  // transport.
  wakePending_ = false;
  if (reported_ == taken_) return std::nullopt;
  taken_ = reported_;
  return update{reported_, latest_};
}

bool Call::progressPending() const {
  MutexLock lock(mu_);
  return reported_ != taken_;
}

void Call::onProgress(std::function<void()> wake) {
  MutexLock lock(mu_);
  wake_ = std::move(wake);
  wakePending_ = false;
}

void Call::onCancel(std::function<void()> stop) {
  {
    MutexLock lock(mu_);
    // Checked under the lock cancel() takes, so a hook is either stored in time for it or run
    // below, never lost.
    if (!cancelled_) {
      stop_ = std::move(stop);
      return;
    }
  }
  if (stop) stop();
}

boost::asio::awaitable<void> OffLoop(const RequestContext& ctx, std::function<void()> work) {
  if (ctx.workers_ == nullptr) {
    work();
    co_return;
  }
  if (Call* call = CallOf(ctx)) call->offLoaded_ = true;
  co_await httpd::Offload(*ctx.workers_, [&work] {
    work();
    return true;
  });
}

void Call::cancel() {
  std::function<void()> stop;
  {
    MutexLock lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    if (cancelPipe_[1] >= 0) (void)!::write(cancelPipe_[1], "x", 1);
    stop = std::move(stop_);
  }
  if (stop) stop();
}

const Caller* CallerOf(const RequestContext& ctx) { return ctx.caller_.get(); }
const std::string& Agent(const RequestContext& ctx) { return ctx.agent_; }
const Peer* ClientIdentity(const RequestContext& ctx) { return ctx.peer_.get(); }

RequestContext withCaller(RequestContext ctx, Caller caller) {
  // Only this copy gets the new record; contexts copied earlier keep theirs.
  ctx.caller_ = std::make_shared<const Caller>(std::move(caller));
  return ctx;
}

RequestContext WithAgent(RequestContext ctx, std::string_view name) {
  name = TrimSpace(name);
  if (!name.empty()) ctx.agent_ = std::string(name);
  return ctx;
}

Call* CallOf(const RequestContext& ctx) { return ctx.call_.get(); }

RequestContext withCall(RequestContext ctx, std::shared_ptr<Call> call) {
  ctx.call_ = std::move(call);
  return ctx;
}

RequestContext withWorkers(RequestContext ctx, httpd::WorkerPool* workers) {
  // Borrowed, not owned: a context does not keep the pool alive.
  ctx.workers_ = workers;
  return ctx;
}

RequestContext withPeer(RequestContext ctx, Peer peer) {
  ctx.peer_ = std::make_shared<const Peer>(std::move(peer));
  return ctx;
}

}  // namespace quillfen::mcp
