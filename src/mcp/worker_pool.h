// workerPool runs blocking jobs (tool calls) off the server's I/O thread.
//
// Waking a thread costs two context switches and a few system calls, which
// is more than a quick tool call itself. So a job wakes a sleeping thread only
// when no thread is awake and free to take it; jobs that arrive in a burst
// then run back to back on the threads already awake. A thread that starts a
// job while others are still queued first makes sure another thread is awake
// for them, so a job that blocks (an engine socket, a jail call, fsync) never
// holds up the jobs queued behind it while a thread sleeps.
//
// post and join may be called from any thread; jobs run on the pool's threads.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quillfen::mcp {

class workerPool {
 public:
  explicit workerPool(int threads);
  ~workerPool();  // joins
  workerPool(const workerPool&) = delete;
  workerPool& operator=(const workerPool&) = delete;

  void post(std::move_only_function<void()> job);
  // join runs what is queued, then stops and joins the threads.
  void join();

 private:
  void run();
  void wakeOneLocked();

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  int sleeping_ = 0;  // threads waiting for a wake-up
  int free_ = 0;      // threads awake (or being woken) and not running a job
  int wakeups_ = 0;   // wake-ups handed out and not yet taken by a sleeper
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // set in the constructor, joined once
};

}  // namespace quillfen::mcp
