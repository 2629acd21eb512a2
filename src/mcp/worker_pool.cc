#include "mcp/worker_pool.h"

namespace quillfen::mcp {

workerPool::workerPool(int threads) {
  // Every thread starts asleep, counted before it exists, so a job posted
  // before a thread reaches its first wait still wakes one.
  sleeping_ = threads;
  threads_.reserve(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

workerPool::~workerPool() { join(); }

void workerPool::wakeOneLocked() {
  --sleeping_;
  ++free_;
  ++wakeups_;
}

// Signals go out after the lock is released: a woken thread on the same core
// would otherwise run at once only to block on the lock still held here.
void workerPool::post(std::move_only_function<void()> job) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    if (free_ == 0 && sleeping_ > 0) {
      wakeOneLocked();
      wake = true;
    }
  }
  if (wake) cv_.notify_one();
}

void workerPool::run() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return wakeups_ > 0 || stopping_; });
  if (wakeups_ > 0) {
    --wakeups_;
  } else {  // stopping without ever being woken
    --sleeping_;
    ++free_;
  }
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) {
        --free_;
        return;
      }
      --free_;
      ++sleeping_;
      cv_.wait(lock, [this] { return wakeups_ > 0 || stopping_; });
      if (wakeups_ > 0) {
        --wakeups_;
      } else {
        --sleeping_;
        ++free_;
      }
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    --free_;
    // This job may block: leave an awake thread for the ones still queued.
    const bool wake = !jobs_.empty() && free_ == 0 && sleeping_ > 0;
    if (wake) wakeOneLocked();
    lock.unlock();
    if (wake) cv_.notify_one();
    job();
    job = nullptr;  // whatever the job holds goes before the lock is retaken
    lock.lock();
    ++free_;
  }
}

void workerPool::join() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

}  // namespace quillfen::mcp
