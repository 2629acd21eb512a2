// The audit trail: an append-only file of entries, one JSON line each, every
// line chained by hash to the line before it, plus a 32-byte key file beside
// it (<trail>.key) that keys the argument digests.
//
// Design note. A Sink is the only writer of its trail: Open takes an
// exclusive, non-blocking flock on the trail for the sink's whole life, so a
// second process (or a second Open in this one) is refused. Each Write chains
// the entry to the newest line and appends the whole line in one write, in
// order under the lock, and is done only once a flush to stable storage that
// started after its line was written has succeeded: a caller told so knows
// its entry survives a power cut. Writers share flushes (group commit): the
// sink's flusher thread flushes, outside the lock, every line written so far,
// then completes every writer those lines cover, so the disk, not the lock,
// bounds the rate, and a writer on an event loop awaits its entry's
// durability (Append, then WhenDurable) rather than blocking for it. A
// writer that knows of other entries on their way (calls still running) says
// so, and the flusher then waits up to GatherWindow for them, so that one
// flush covers them all: a flush costs CPU time of its own (on a virtual
// disk, several exits to the host) however few lines it carries, time the
// callers' own work then lacks. A line with no company announced is flushed
// at once. A
// write or flush that fails poisons the sink for good, and every entry that no
// successful flush covered fails too. The failed pages may already be gone,
// so a retry could report success over a hole; the trail may end in a partial
// line, which the next Open reports. Open checks only the newest line against
// its own hash; VerifyTrail (verify.h) checks the whole chain.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audit/entry.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread.h"

namespace quillfen::audit {

// A line with its line feed is at most this long.
inline constexpr size_t MaxLineBytes = 1 << 20;

// GatherWindow is the longest a line waits for others announced to follow it
// before its flush starts.
inline constexpr std::chrono::microseconds GatherWindow{4000};

inline const Error ErrClosed = Error::New("audit: trail is closed");

class Sink;
using SinkPtr = std::shared_ptr<Sink>;

// Open opens or creates the trail at `path` (folders 0700, trail and key
// 0600) and checks its newest line.
Result<SinkPtr> Open(const std::string& path);

// Probe answers the error Open(path) would meet in the folders, the trail's
// newest line or the key, without creating, writing or locking anything:
// a missing folder, trail or key passes when this user could create it.
// Whether another process holds the trail, only Open can tell.
Result<void> Probe(const std::string& path);

// Sink is an open trail, shared by reference by every request thread: Append,
// Write and Close serialise on mu_ (never held across a flush); Digest needs
// no lock.
class Sink {
 public:
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink();  // closes the file if Close was never called

  // Write chains `e` to the newest line (setting its PrevEntryHash and
  // EntryHash, even when the write then fails), appends it and makes it
  // durable. An entry over MaxLineBytes is refused and the sink stays usable;
  // a failed write or flush poisons the sink.
  Result<void> Write(Entry& e);

  // Append is Write without the wait: it chains and appends `e` and answers
  // the line's number, which WhenDurable takes. Its errors are Write's.
  // `othersRunning` counts the caller's other pieces of work that end in an
  // entry of this sink, whether written already or not; the flush of this
  // line waits a moment for those still to come.
  Result<uint64_t> Append(Entry& e, size_t othersRunning = 0);
  // Durability is what WhenDurable tells: the line is on stable storage, or
  // the error that means it never will be.
  using Durability = std::function<void(Result<void> durable)>;
  // WhenDurable calls `done` once, when line `seq` (from Append) is durable
  // or can no longer be: on the flusher's thread, or at once when that is
  // already known. `done` must return quickly; it holds up the next flush.
  void WhenDurable(uint64_t seq, Durability done);

  // Digest is the HMAC-SHA-256 of `data` under the trail's key, as 64
  // lowercase hex digits.
  std::string Digest(std::string_view data) const;

  // Close releases the trail; later writes fail with ErrClosed. Writes whose
  // lines are already in the file get their flush first. A second Close does
  // nothing.
  Result<void> Close();

 private:
  friend Result<SinkPtr> Open(const std::string& path);
  Sink(std::string path, int fd, std::string prev, std::string key)
      : path_(std::move(path)), key_(std::move(key)), fd_(fd), prev_(std::move(prev)) {}

  const std::string path_;
  const std::string key_;  // 32 bytes, fixed at Open

  // flushLoop is the flusher thread: while lines wait, it flushes them all
  // at once and completes the writers they cover, until the sink closes.
  void flushLoop() EXCLUDES(mu_);
  // gather waits, up to GatherWindow from the oldest unflushed line, while
  // more lines are announced.
  void gather() REQUIRES(mu_);
  // flushOnce flushes every line written so far; it gives the lock back
  // while the disk works.
  void flushOnce() REQUIRES(mu_);
  // outcome is what a writer of line `seq` is told; nullopt while it waits.
  std::optional<Result<void>> outcome(uint64_t seq) const REQUIRES(mu_);
  // stopFlusher ends the flusher thread once nothing waits for it.
  void stopFlusher() EXCLUDES(mu_);

  Mutex mu_;
  std::condition_variable flushDone_;  // a flush ended
  std::condition_variable linesWait_;  // lines were written, or the sink is closing
  int fd_ GUARDED_BY(mu_);  // the locked trail, append-only; -1 once closed
  std::string prev_ GUARDED_BY(mu_);  // EntryHash of the newest line; empty for an empty trail
  std::optional<Error> poisoned_ GUARDED_BY(mu_);  // once set, every Write returns it
  bool closed_ GUARDED_BY(mu_) = false;
  uint64_t written_ GUARDED_BY(mu_) = 0;  // lines written by this sink, in order
  uint64_t flushed_ GUARDED_BY(mu_) = 0;  // the first flushed_ of them are durable
  uint64_t taken_ GUARDED_BY(mu_) = 0;  // the first taken_ are flushed or being flushed
  // When the oldest line past taken_ was written.
  std::chrono::steady_clock::time_point waitingSince_ GUARDED_BY(mu_);
  size_t coming_ GUARDED_BY(mu_) = 0;  // lines announced by the newest writer, not written yet
  bool flushing_ GUARDED_BY(mu_) = false;  // the flusher is flushing, without mu_
  // Lines past flushed_ can never be made durable once this is set.
  std::optional<Error> flushFailed_ GUARDED_BY(mu_);
  // The writers waiting for their line to be durable, by line number.
  std::vector<std::pair<uint64_t, Durability>> waiting_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;  // the flusher is to end
  Thread flusher_;  // started by Open, joined by Close or the destructor
};

}  // namespace quillfen::audit
