/*
 * Holds the live sessions in one mutex-guarded table and ends them along with their calls. Minting
 * adds an entry and lookups refresh its last-seen time; dropping, reaping and evicting move the
 * session out under the lock and end it only after the lock is released, while takeAll leaves the
 * ending to its caller. The count that sessionUse keeps shields a session from eviction, but not
 * from being reaped or dropped.
 */
#include "mcp/sessions.h"

#include "base/crypto.h"
#include "mcp/agentctx.h"

namespace quillfen::mcp {

namespace {

// 24 bytes fill whole base64 groups, so an id is "sess-" plus 32 characters with no padding.
Result<std::string> newSessionID() {
  auto bytes = RandomBytes(24);
  if (!bytes)
    return Fail(Error::Wrap(
        "mcp: secure random source unavailable for a session id: " + bytes.error().Message(),
        bytes.error()));
  return "sess-" + Base64URL(*bytes);
}

}  // namespace

// A full queue refuses the message and keeps what it holds. Cancelling the waiter is how a waiting
// reader is woken.
bool session::offer(std::string message) {
  if (events.size() >= eventQueueCapacity) return false;
  events.push_back(std::move(message));
  if (waiter != nullptr) waiter->cancel();
  return true;
}

void session::endKeepingCalls() {
  done = true;
  if (waiter != nullptr) waiter->cancel();
}

void session::end() {
  endKeepingCalls();
  for (const auto& [requestID, call] : calls) call->cancel();
}

// The cancelled state sticks: a call added after cancelAll is cancelled at once, yet still listed
// until remove.
void inFlightCalls::add(const std::shared_ptr<Call>& call) {
  if (cancelled_) call->cancel();
  calls_.emplace(call.get(), call);
}

void inFlightCalls::remove(const Call* call) { calls_.erase(call); }

void inFlightCalls::cancelAll() {
  cancelled_ = true;
  for (const auto& [key, call] : calls_) call->cancel();
}

// The session must not be null: the count is raised through it unchecked.
sessionUse::sessionUse(std::shared_ptr<session> s) : s_(std::move(s)) {
  s_->inUse.fetch_add(1, std::memory_order_relaxed);
}

sessionUse::~sessionUse() {
  if (s_) s_->inUse.fetch_sub(1, std::memory_order_relaxed);
}

// The count held so far is given back first; the other's count moves over unchanged, its pointer
// left null so its destructor lowers nothing.
sessionUse& sessionUse::operator=(sessionUse&& other) noexcept {
  if (this != &other) {
    if (s_) s_->inUse.fetch_sub(1, std::memory_order_relaxed);
    s_ = std::move(other.s_);
  }
  return *this;
}

// With cap 2 and two sessions held, evict=false returns an empty use, not an error; evict=true
// makes room by removing an idle one, or also returns empty when both are in use. A cap of zero or
// less means no limit.
Result<sessionTable::minted> sessionTable::mint(std::string_view revision, bool legacy, int cap,
                                                bool evict) {
  auto id = newSessionID();
  if (!id) return Fail(id.error());
  auto s = std::make_shared<session>();
  s->id = std::move(*id);
  s->proto = std::string(revision);
  s->legacy = legacy;
  const auto now = Clock::now();

  minted out;
  Ptr evicted;
  {
    MutexLock lock(mu_);
    if (cap > 0 && sessions_.size() >= static_cast<size_t>(cap)) {
      if (!evict) return out;
      evicted = evictLocked();
      if (!evicted) return out;
    }
    sessions_.emplace(s->id, entry{s, now});
    // Counted before the lock is released, so another mint at the cap cannot evict the newborn
    // session.
    out.use = sessionUse(std::move(s));
  }
  if (evicted) {
    evicted->end();
    out.evicted = true;
  }
  return out;
}

// The caller holds mu_. Scans every entry for the longest unseen session with no use; null when
// all are in use.
sessionTable::Ptr sessionTable::evictLocked() {
  auto lru = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->second.s->inUse.load(std::memory_order_relaxed) > 0) continue;
    if (lru == sessions_.end() || it->second.lastSeen < lru->second.lastSeen) lru = it;
  }
  if (lru == sessions_.end()) return nullptr;
  Ptr s = std::move(lru->second.s);
  sessions_.erase(lru);
  return s;
}

void sessionTable::touch(const std::string& id) {
  MutexLock lock(mu_);
  if (auto it = sessions_.find(id); it != sessions_.end()) it->second.lastSeen = Clock::now();
}

// A session of the other kind looks like an unknown id and is not refreshed. The pointer keeps the
// object alive but does not prevent eviction.
sessionTable::Ptr sessionTable::lookup(const std::string& id, bool legacy) {
  MutexLock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second.s->legacy != legacy) return nullptr;
  it->second.lastSeen = Clock::now();
  return it->second.s;
}

sessionUse sessionTable::use(const std::string& id) {
  MutexLock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second.s->legacy) return {};
  it->second.lastSeen = Clock::now();
  return sessionUse(it->second.s);
}

// Calls in flight run on, unlike in dropStream.
bool sessionTable::drop(const std::string& id) {
  Ptr s;
  {
    MutexLock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    s = std::move(it->second.s);
    sessions_.erase(it);
  }
  s->endKeepingCalls();
  return true;
}

sessionTable::dropResult sessionTable::dropStream(const std::string& id) {
  Ptr s;
  {
    MutexLock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return {};
    // A legacy session is reported but stays in the table, running.
    if (it->second.s->legacy) return {.found = true, .legacy = true};
    s = std::move(it->second.s);
    sessions_.erase(it);
  }
  s->end();
  return {.found = true, .legacy = false};
}

std::vector<sessionTable::Ptr> sessionTable::reap(Clock::time_point now,
                                                  std::chrono::nanoseconds ttl) {
  std::vector<Ptr> reaped;
  {
    MutexLock lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      // Strictly greater: a session idle for exactly ttl survives.
      if (now - it->second.lastSeen > ttl) {
        reaped.push_back(std::move(it->second.s));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& s : reaped) s->end();
  return reaped;
}

std::vector<sessionTable::Ptr> sessionTable::takeAll() {
  std::vector<Ptr> all;
  MutexLock lock(mu_);
  all.reserve(sessions_.size());
  for (auto& [id, e] : sessions_) all.push_back(std::move(e.s));
  sessions_.clear();
  return all;
}

int sessionTable::size() const {
  MutexLock lock(mu_);
  return static_cast<int>(sessions_.size());
}

sessionTable::Clock::time_point sessionTable::lastSeenForTest(const std::string& id) const {
  MutexLock lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? Clock::time_point{} : it->second.lastSeen;
}

void sessionTable::setLastSeenForTest(const std::string& id, Clock::time_point t) {
  MutexLock lock(mu_);
  if (auto it = sessions_.find(id); it != sessions_.end()) it->second.lastSeen = t;
}

}  // namespace quillfen::mcp
