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

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread.h"

namespace quillfen::httpd {

// The pool's jobs and threads are the program's general ones.
using quillfen::Job;
using quillfen::Thread;
using quillfen::ThreadStackBytes;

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
  void run() EXCLUDES(mu_);
  void ensureAwakeLocked() REQUIRES(mu_);

  const int max_;
  const size_t stackBytes_;
  mutable Mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_ GUARDED_BY(mu_);
  int sleeping_ GUARDED_BY(mu_) = 0;  // threads waiting for a wake-up
  int free_ GUARDED_BY(mu_) = 0;  // threads awake (or being woken or started), not running a job
  int wakeups_ GUARDED_BY(mu_) = 0;  // wake-ups handed out and not yet taken by a sleeper
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<Thread> threads_ GUARDED_BY(mu_);  // grows up to max_, joined once
};

}  // namespace quillfen::httpd
