// Mutex and SharedMutex are the standard ones with the annotations clang's
// lock analysis needs (base/thread_annotations.h); MutexLock, ReaderLock and
// WriterLock hold them for a scope. A field a lock guards says so with
// GUARDED_BY(mu_), and the compiler checks every access.
//
// Waiting on a condition holds the lock as far as the analysis can tell,
// since the wait takes it again before it returns: Mutex::Wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/thread_annotations.h"

namespace quillfen {

class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

  // Wait gives the lock, which the caller holds, back while it waits on `cv`
  // until `done` holds, and holds it again when it returns.
  template <class Pred>
  void Wait(std::condition_variable& cv, Pred done) REQUIRES(this) {
    std::unique_lock<std::mutex> held(mu_, std::adopt_lock);
    cv.wait(held, std::move(done));
    held.release();
  }
  // WaitUntil is Wait that gives up at `deadline`; it answers what `done`
  // answers last.
  template <class Clock, class Dur, class Pred>
  bool WaitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Dur>& deadline,
                 Pred done) REQUIRES(this) {
    std::unique_lock<std::mutex> held(mu_, std::adopt_lock);
    const bool met = cv.wait_until(held, deadline, std::move(done));
    held.release();
    return met;
  }
  // Wait without a condition returns after one wake-up, or a spurious one.
  void Wait(std::condition_variable& cv) REQUIRES(this) {
    std::unique_lock<std::mutex> held(mu_, std::adopt_lock);
    cv.wait(held);
    held.release();
  }

 private:
  std::mutex mu_;
};

class CAPABILITY("mutex") SharedMutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// MutexLock holds a Mutex from construction to destruction.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// ReaderLock holds a SharedMutex shared, WriterLock exclusively.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace quillfen
