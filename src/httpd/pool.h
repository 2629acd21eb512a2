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
#include <memory>
#include <type_traits>
#include <mutex>
#include <vector>

#include "base/error.h"

namespace quillfen::httpd {

// Job is a move-only void() callable, such as a lambda holding an Asio
// completion handler. (std::move_only_function is missing from libc++ 16,
// the library of the FreeBSD and sanitizer builds.)
class Job {
 public:
  Job() = default;
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, Job> && std::is_invocable_v<F&>)
  Job(F f) : impl_(std::make_unique<model<F>>(std::move(f))) {}  // implicit, as a lambda is passed

  void operator()() { impl_->call(); }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  struct callable {
    virtual ~callable() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct model final : callable {
    explicit model(F g) : f(std::move(g)) {}
    void call() override { f(); }
    F f;
  };
  std::unique_ptr<callable> impl_;
};

// Enough for the JSON reader's depth limit (10000) through every walker of
// the program, with room to spare.
inline constexpr size_t ThreadStackBytes = size_t{32} << 20;

// Thread is a joinable thread with an explicit stack size. Destroying one
// that is still joinable joins it.
class Thread {
 public:
  static Result<Thread> Start(Job fn,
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

  void Post(Job job);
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
  std::deque<Job> jobs_;
  int sleeping_ = 0;  // threads waiting for a wake-up
  int free_ = 0;      // threads awake (or being woken or started) and not running a job
  int wakeups_ = 0;   // wake-ups handed out and not yet taken by a sleeper
  bool stopping_ = false;
  std::vector<Thread> threads_;  // grows up to max_, joined once
};

}  // namespace quillfen::httpd
