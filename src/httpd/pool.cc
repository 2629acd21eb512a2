#include "httpd/pool.h"

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "base/log.h"

namespace quillfen::httpd {

WorkerPool::WorkerPool(int maxThreads, size_t stackBytes)
    : max_(maxThreads > 0 ? maxThreads : 1), stackBytes_(stackBytes) {}

WorkerPool::~WorkerPool() { Join(); }

int WorkerPool::Started() const {
  MutexLock lock(mu_);
  return static_cast<int>(threads_.size());
}

// ensureAwakeLocked makes sure some thread will look at the queue: one
// already free, a sleeper woken, or a new one while under the cap. Starting
// a thread under the lock is rare (at most max_ times) and keeps the count
// exact.
void WorkerPool::ensureAwakeLocked() {
  if (free_ > 0) return;
  if (sleeping_ > 0) {
    --sleeping_;
    ++free_;
    ++wakeups_;
    cv_.notify_one();
    return;
  }
  if (stopping_ || static_cast<int>(threads_.size()) >= max_) return;
  ++free_;  // counted before it runs, so the next post does not start another
  auto t = Thread::Start([this] { run(); }, stackBytes_);
  if (!t) {
    --free_;
    Log("httpd: " + t.error().Message() + "; " + std::to_string(threads_.size()) +
        " worker thread(s) carry on");
    return;
  }
  threads_.push_back(std::move(*t));
}

void WorkerPool::Post(Job job) {
  MutexLock lock(mu_);
  jobs_.push_back(std::move(job));
  ensureAwakeLocked();
}

void WorkerPool::run() {
  mu_.Lock();
  for (;;) {
    if (jobs_.empty()) {
      --free_;
      if (stopping_) break;
      ++sleeping_;
      mu_.Wait(cv_, [this]() REQUIRES(mu_) { return wakeups_ > 0 || stopping_; });
      if (wakeups_ > 0) {
        --wakeups_;  // the waker moved the counts already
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
    if (!jobs_.empty()) ensureAwakeLocked();
    mu_.Unlock();
    job();
    job = Job();  // whatever the job holds goes before the lock is retaken
    mu_.Lock();
    ++free_;
  }
  mu_.Unlock();
}

void WorkerPool::Join() {
  std::vector<Thread> threads;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    threads = std::move(threads_);
    threads_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads) t.Join();
}

}  // namespace quillfen::httpd
