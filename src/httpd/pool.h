// Threads with a known stack, and the pool that runs blocking jobs (tool
// calls, fsync, engine sockets) off the server's I/O thread.
//
// Stack: the I/O thread and the pool threads walk JSON that clients send,
// nested as deep as the reader allows, and the walkers recurse. A platform's
// default thread stack (2 MiB on FreeBSD, whatever ulimit says on Linux) is
// not something to bet on, so every such thread is started with
// ThreadStackBytes. Untouched stack pages cost address space, not memory.
//
// The pool starts no thread until a job needs one and never more than its
// cap. Waking a thread costs two context switches and a few system calls,
// more than a quick job itself, so a job wakes (or starts) a thread only
// when no thread is awake and free to take it; a burst then runs back to
// back on the threads already awake. A thread that starts a job while others
// are still queued first makes sure another thread is awake for them, so a
// job that blocks never holds up the jobs queued behind it.
//
// Post and Join may be called from any thread; jobs run on the pool's
// threads and must not throw.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "base/error.h"

namespace quillfen::httpd {

// Enough for the JSON reader's depth limit (10000) through every walker of
// the program, with room to spare.
inline constexpr size_t ThreadStackBytes = size_t{32} << 20;

// Thread is a joinable thread with an explicit stack size. Destroying one
// that is still joinable joins it.
class Thread {
 public:
  static Result<Thread> Start(std::move_only_function<void()> fn,
                              size_t stackBytes = ThreadStackBytes);
  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  ~Thread();

  bool Joinable() const { return joinable_; }
  void Join();

 private:
  pthread_t id_{};
  bool joinable_ = false;
};

class WorkerPool {
 public:
  explicit WorkerPool(int maxThreads, size_t stackBytes = ThreadStackBytes);
  ~WorkerPool();  // joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::move_only_function<void()> job);
  // Join runs what is queued, then stops and joins the threads.
  void Join();
  // Started is how many threads have been started so far.
  int Started() const;

 private:
  void run();
  void ensureAwakeLocked();

  const int max_;
  const size_t stackBytes_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  int sleeping_ = 0;  // threads waiting for a wake-up
  int free_ = 0;      // threads awake (or being woken or started) and not running a job
  int wakeups_ = 0;   // wake-ups handed out and not yet taken by a sleeper
  bool stopping_ = false;
  std::vector<Thread> threads_;  // grows up to max_, joined once
};

}  // namespace quillfen::httpd
