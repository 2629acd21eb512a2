// The server's session settings and how it applies them to its table: one
// cap for both transports, one lifetime, one reaper.
#include <algorithm>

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

Result<std::shared_ptr<session>> serverCore::newSession(std::string_view revision, bool legacy) {
  const int cap = maxSessions();
  auto s = sessions.mint(revision, legacy, cap);
  if (!s || *s) return s;
  reapSessions(std::chrono::steady_clock::now());
  s = sessions.mint(revision, legacy, cap);
  if (!s || *s) return s;
  Log("mcp: refusing " + std::string(legacy ? "legacy SSE stream" : "initialize") +
      ", session cap " + std::to_string(cap) + " reached");
  return nullptr;
}

int serverCore::reapSessions(std::chrono::steady_clock::time_point now) {
  const auto reaped = sessions.reap(now, sessionTTL());
  if (!reaped.empty())
    Log("mcp: reaped " + std::to_string(reaped.size()) + " idle session(s), " +
        std::to_string(sessions.size()) + " live");
  return static_cast<int>(reaped.size());
}

int Server::SessionCount() const { return core_->sessions.size(); }

}  // namespace quillfen::mcp
