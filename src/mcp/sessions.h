// Sessions of both transports: the session record and the table that holds
// them under its own lock. The server applies its settings (cap, lifetime)
// on top; the table only keeps records.
//
// Threads: the table may be used from any thread and holds its lock only
// for a hash-table access; identifiers and records are made before the lock
// is taken and ended sessions are woken after it is released. A session's
// queue and waiter belong to the I/O thread.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace quillfen::mcp {

inline constexpr size_t eventQueueCapacity = 32;

class Call;

// session is one client session of either transport. The table owns it;
// whoever removes it from the table calls end(), exactly once.
struct session {
  std::string id;     // "sess-" + 32 URL-safe base64 characters
  std::string proto;  // the revision every message of the session is dispatched with
  bool legacy = false;
  std::atomic<bool> streaming{false};  // a Streamable event stream is attached
  // Requests open on the session (its event stream, a message being
  // answered), each held by a sessionUse. Taken under the table's lock, so
  // a session the table chose to evict is never taken up again; released
  // from anywhere.
  std::atomic<int> inUse{0};

  // I/O thread only. events holds encoded messages for the event stream and
  // never more than eventQueueCapacity; done is set once, by end().
  std::deque<std::string> events;
  bool done = false;
  // The open stream parks here; cancelling it is how offer() and end() wake
  // it. Null while no stream waits.
  boost::asio::steady_timer* waiter = nullptr;
  // The session's tools/call requests in flight, by id as compact JSON, so
  // that the client's "notifications/cancelled" can reach them.
  std::unordered_map<std::string, std::shared_ptr<Call>> calls;

  // offer queues a message without waiting: false when the queue is full and
  // the message is dropped.
  bool offer(std::string message);
  // end is the end of the session itself: its client deleted it, it expired
  // or the server is shutting down. The stream ends and the calls it owns
  // are cancelled, as nobody is left to take their answers.
  void end();
  // endKeepingCalls ends a legacy session whose client merely went away: up
  // to MCP 2025-11-25 a disconnect is not a cancel, so its calls run on.
  void endKeepingCalls();
};

// inFlightCalls lists every tools/call the server runs, whichever session
// owns it (or none), so that shutdown can cancel them all: a call would
// otherwise hold the exit up for as long as its own bound. I/O thread only.
class inFlightCalls {
 public:
  // add lists a call; once cancelAll ran, the call is cancelled at once.
  void add(const std::shared_ptr<Call>& call);
  void remove(const Call* call);
  void cancelAll();
  size_t size() const { return calls_.size(); }

 private:
  std::unordered_map<const Call*, std::shared_ptr<Call>> calls_;
  bool cancelled_ = false;
};

// sessionUse keeps a session in use for as long as it lives: the table
// never evicts a session in use to make room for a new one. Empty when no
// session was found or made.
class sessionUse {
 public:
  sessionUse() = default;
  ~sessionUse();
  sessionUse(sessionUse&& other) noexcept = default;
  sessionUse& operator=(sessionUse&& other) noexcept;
  sessionUse(const sessionUse&) = delete;
  sessionUse& operator=(const sessionUse&) = delete;

  explicit operator bool() const { return s_ != nullptr; }
  const std::shared_ptr<session>& get() const { return s_; }
  session* operator->() const { return s_.get(); }
  session& operator*() const { return *s_; }

 private:
  friend class sessionTable;
  explicit sessionUse(std::shared_ptr<session> s);  // under the table's lock
  std::shared_ptr<session> s_;
};

class sessionTable {
 public:
  using Ptr = std::shared_ptr<session>;
  using Clock = std::chrono::steady_clock;

  struct minted {
    sessionUse use;        // the new session, in use; empty when the cap refused
    bool evicted = false;  // a session was ended to make room for it
  };
  // mint adds a new session, in use by the caller. When `cap` (> 0)
  // sessions already live, `evict` makes room by ending the least recently
  // used session that is not in use; without it, or when every session is
  // in use, the cap refuses. An error when the secure random source fails.
  Result<minted> mint(std::string_view revision, bool legacy, int cap, bool evict = false);
  void touch(const std::string& id);
  // lookup finds a live session of the given kind and refreshes it.
  Ptr lookup(const std::string& id, bool legacy);
  // use is lookup of a Streamable session that also takes it into use.
  sessionUse use(const std::string& id);
  // drop removes a session of either kind whose stream ended, keeping its
  // calls (endKeepingCalls).
  bool drop(const std::string& id);
  struct dropResult {
    bool found = false;
    bool legacy = false;
  };
  // dropStream removes and ends a Streamable session; a legacy one is left
  // alone, as it lives exactly as long as its stream.
  dropResult dropStream(const std::string& id);
  // reap removes the sessions idle longer than `ttl` and answers them, ended.
  std::vector<Ptr> reap(Clock::time_point now, std::chrono::nanoseconds ttl);
  // takeAll empties the table and answers what it held, not yet ended.
  std::vector<Ptr> takeAll();
  int size() const;

  // When a session was last seen, so that a test can age it.
  Clock::time_point lastSeenForTest(const std::string& id) const;
  void setLastSeenForTest(const std::string& id, Clock::time_point t);

 private:
  struct entry {
    Ptr s;
    Clock::time_point lastSeen;  // made, touched, looked up
  };
  // evictLocked removes the least recently used session not in use and
  // answers it, not yet ended; null when every session is in use.
  Ptr evictLocked() REQUIRES(mu_);
  mutable Mutex mu_;
  std::unordered_map<std::string, entry> sessions_ GUARDED_BY(mu_);
};

}  // namespace quillfen::mcp
