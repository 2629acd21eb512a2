// Sessions of both transports: one table under Server::mu_, one cap, one
// reaper. Identifiers and records are made before the lock is taken and done
// signals are closed after it is released, so the critical sections stay a
// hash-table access long.
#include "mcp/internal.h"

#include <algorithm>
#include <vector>

#include "base/crypto.h"
#include "base/log.h"

namespace quillfen::mcp {

namespace {

constexpr int defaultMaxSessions = 256;
constexpr Duration defaultSessionTTL = 30min;
constexpr Duration defaultKeepAlive = 15s;
constexpr Duration minTick = 1s;

Result<std::string> newSessionID() {
  auto bytes = RandomBytes(24);
  if (!bytes)
    return Fail(Error::Wrap(
        "mcp: secure random source unavailable for a session id: " + bytes.error().Message(),
        bytes.error()));
  return "sess-" + Base64URL(*bytes);
}

void endAll(const std::vector<std::shared_ptr<session>>& ended) {
  for (const auto& s : ended) s->end();
}

}  // namespace

bool session::offer(std::string message) {
  if (events.size() >= eventQueueCapacity) return false;
  events.push_back(std::move(message));
  if (waiter != nullptr) waiter->cancel();
  return true;
}

void session::end() {
  done = true;
  if (waiter != nullptr) waiter->cancel();
}

int Server::maxSessions() const {
  if (MaxSessions > 0) return MaxSessions;
  if (MaxSessions == 0) return defaultMaxSessions;
  return 0;
}

Duration Server::sessionTTL() const {
  return SessionTTL > Duration::zero() ? SessionTTL : defaultSessionTTL;
}

// A third of the TTL at most, so an open stream touches its session often
// enough to keep it alive; never below a second.
Duration Server::keepAlive() const {
  Duration k = KeepAlive > Duration::zero() ? KeepAlive : defaultKeepAlive;
  Duration third = sessionTTL() / 3;
  if (k <= third) return k;
  return std::max(third, minTick);
}

Duration Server::reapInterval() const { return std::max(sessionTTL() / 4, minTick); }

Result<std::shared_ptr<session>> Server::mintSession(std::string_view revision, bool legacy,
                                                     int cap) {
  auto id = newSessionID();
  if (!id) return Fail(id.error());
  auto s = std::make_shared<session>();
  s->id = std::move(*id);
  s->proto = std::string(revision);
  s->legacy = legacy;
  s->lastSeen = std::chrono::steady_clock::now();

  std::lock_guard lock(mu_);
  if (cap > 0 && sessions_.size() >= static_cast<size_t>(cap)) return nullptr;
  sessions_.emplace(s->id, s);
  return s;
}

Result<std::shared_ptr<session>> Server::mintCapped(std::string_view revision, bool legacy,
                                                    std::string_view requester) {
  int cap = maxSessions();
  auto s = mintSession(revision, legacy, cap);
  if (!s || *s) return s;
  reapSessions(std::chrono::steady_clock::now());
  s = mintSession(revision, legacy, cap);
  if (!s || *s) return s;
  Log("mcp: refusing " + std::string(requester) + ", session cap " + std::to_string(cap) +
      " reached");
  return nullptr;
}

Result<std::shared_ptr<session>> Server::newSessionCapped(std::string_view revision) {
  return mintCapped(revision, false, "initialize");
}

Result<std::shared_ptr<session>> Server::newLegacySessionCapped() {
  return mintCapped(legacyRevision, true, "legacy SSE stream");
}

void Server::touchSession(const std::string& id) {
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(id); it != sessions_.end())
    it->second->lastSeen = std::chrono::steady_clock::now();
}

namespace {

std::shared_ptr<session> lookupKindLocked(
    std::unordered_map<std::string, std::shared_ptr<session>>& table, const std::string& id,
    bool legacy) {
  auto it = table.find(id);
  if (it == table.end() || it->second->legacy != legacy) return nullptr;
  it->second->lastSeen = std::chrono::steady_clock::now();
  return it->second;
}

}  // namespace

std::shared_ptr<session> Server::lookupLegacySession(const std::string& id) {
  std::lock_guard lock(mu_);
  return lookupKindLocked(sessions_, id, true);
}

std::shared_ptr<session> Server::lookupStreamSession(const std::string& id) {
  std::lock_guard lock(mu_);
  return lookupKindLocked(sessions_, id, false);
}

bool Server::dropSession(const std::string& id) {
  std::shared_ptr<session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    s = std::move(it->second);
    sessions_.erase(it);
  }
  s->end();
  return true;
}

Server::dropResult Server::dropStreamSession(const std::string& id) {
  std::shared_ptr<session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return {};
    // A delete request must not end a legacy session: that one lives exactly
    // as long as its stream.
    if (it->second->legacy) return {.found = true, .legacy = true};
    s = std::move(it->second);
    sessions_.erase(it);
  }
  s->end();
  return {.found = true, .legacy = false};
}

int Server::reapSessions(std::chrono::steady_clock::time_point now) {
  const Duration ttl = sessionTTL();
  std::vector<std::shared_ptr<session>> reaped;
  size_t live = 0;
  {
    std::lock_guard lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (now - it->second->lastSeen > ttl) {
        reaped.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
    live = sessions_.size();
  }
  endAll(reaped);
  if (!reaped.empty())
    Log("mcp: reaped " + std::to_string(reaped.size()) + " idle session(s), " +
        std::to_string(live) + " live");
  return static_cast<int>(reaped.size());
}

int Server::SessionCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(sessions_.size());
}

}  // namespace quillfen::mcp
