// The server's session settings and how it applies them to its table: one
// cap for both transports, one lifetime, one reaper. A full table makes room
// for a new session by ending the least recently used one not in use, since
// many clients never end their sessions; only a table of sessions all in use
// refuses.
#include <algorithm>
#include <utility>

#include "base/log.h"
#include "mcp/internal.h"

namespace quillfen::mcp {

namespace {

constexpr int defaultMaxSessions = 256;
constexpr Duration defaultSessionTTL = 30min;
constexpr Duration defaultKeepAlive = 15s;
constexpr Duration minTick = 1s;

}  // namespace

int serverCore::maxSessions() const {
  if (opts.MaxSessions > 0) return opts.MaxSessions;
  if (opts.MaxSessions == 0) return defaultMaxSessions;
  return 0;
}

Duration serverCore::sessionTTL() const {
  return opts.SessionTTL > Duration::zero() ? opts.SessionTTL : defaultSessionTTL;
}

// A third of the TTL at most, so an open stream touches its session often
// enough to keep it alive; never below a second.
Duration serverCore::keepAlive() const {
  Duration k = opts.KeepAlive > Duration::zero() ? opts.KeepAlive : defaultKeepAlive;
  Duration third = sessionTTL() / 3;
  if (k <= third) return k;
  return std::max(third, minTick);
}

Duration serverCore::reapInterval() const { return std::max(sessionTTL() / 4, minTick); }

int serverCore::busyRetryAfter() const {
  const Duration bound = keepAlive() + opts.Limits.writeTimeout();
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) + 1;
}

Result<sessionUse> serverCore::newSession(std::string_view revision, bool legacy) {
  const int cap = maxSessions();
  auto m = sessions.mint(revision, legacy, cap);
  if (!m) return Fail(m.error());
  if (m->use) return std::move(m->use);
  const auto now = std::chrono::steady_clock::now();
  reapSessions(now);
  m = sessions.mint(revision, legacy, cap, true);
  if (!m) return Fail(m.error());
  if (m->evicted) {
    evictions.note();
    if (const int ended = evictions.due(now); ended > 0) Log(evictionLine(cap, ended));
  }
  if (m->use) return std::move(m->use);
  Log("mcp: refusing " + std::string(legacy ? "legacy SSE stream" : "initialize") +
      ", session cap " + std::to_string(cap) + " reached");
  return sessionUse{};
}

int serverCore::reapSessions(std::chrono::steady_clock::time_point now) {
  const auto reaped = sessions.reap(now, sessionTTL());
  if (!reaped.empty())
    Log("mcp: reaped " + std::to_string(reaped.size()) + " idle session(s), " +
        std::to_string(sessions.size()) + " live");
  if (const int ended = evictions.due(now); ended > 0) Log(evictionLine(maxSessions(), ended));
  return static_cast<int>(reaped.size());
}

void countedLog::note() {
  MutexLock lock(mu_);
  ++pending_;
}

int countedLog::due(Clock::time_point now) {
  MutexLock lock(mu_);
  if (pending_ == 0 || (lastLine_ && now - *lastLine_ < every)) return 0;
  lastLine_ = now;
  return std::exchange(pending_, 0);
}

std::string serverCore::evictionLine(int cap, int ended) {
  return "mcp: session cap " + std::to_string(cap) + " reached: ended " + std::to_string(ended) +
         " least recently used idle session(s) to admit new ones";
}

int Server::SessionCount() const { return core_->sessions.size(); }

}  // namespace quillfen::mcp
