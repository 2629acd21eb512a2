// Catching process signals as queued events, and waiting for them together
// with other one-shot events.
//
// A SignalQueue receives the signals it was registered for from the moment it
// is made until it is destroyed. Every queue registered for a signal gets its
// own copy; delivery never blocks, and a signal that finds a queue full is
// dropped for that queue only. When the last queue of a signal goes away, the
// signal's earlier handling comes back. Each queue has one reading thread;
// registering and unregistering are safe from any thread.
//
// Waiting is done with poll() on file descriptors, so a queue, a Notice and
// anything else with a descriptor can be awaited together (WaitReadable).
#pragma once

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quillfen {

class SignalQueue {
 public:
  // Register installs the queue; capacity is at least 1.
  static Result<SignalQueue> Register(size_t capacity, std::initializer_list<int> signals);

  SignalQueue(SignalQueue&& other) noexcept : slot_(std::exchange(other.slot_, -1)) {}
  SignalQueue& operator=(SignalQueue&&) = delete;
  ~SignalQueue();  // unregisters; queued signals are discarded

  // ReadyFD is readable while a signal waits in the queue.
  int ReadyFD() const;
  // TryReceive takes the oldest queued signal without blocking.
  std::optional<int> TryReceive();

 private:
  explicit SignalQueue(int slot) : slot_(slot) {}
  int slot_;  // index into the process-wide table; -1 once moved from
};

// Notice is a one-shot event: once Set, it stays set and its descriptor stays
// readable. Set and IsSet are safe from any thread.
class Notice {
 public:
  Notice();
  Notice(const Notice&) = delete;
  Notice& operator=(const Notice&) = delete;
  ~Notice();

  void Set();
  bool IsSet() const { return set_.load(); }
  int ReadyFD() const { return fds_[0]; }

 private:
  std::atomic<bool> set_{false};
  int fds_[2] = {-1, -1};  // a pipe; one byte is written when set
};

// WaitReadable blocks until at least one descriptor is readable, or the
// timeout passes (none: wait for ever), and tells which ones are, in the
// order given.
std::vector<bool> WaitReadable(std::initializer_list<int> fds,
                               std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace quillfen
