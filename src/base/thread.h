// Threads with a known stack size, and the move-only job they run.
//
// Stack: threads that walk JSON a client or a file supplies (the server's
// I/O and pool threads, the audit verifier's workers) meet values nested as
// deep as the reader allows, and the walkers recurse. A platform's default
// thread stack (2 MiB on FreeBSD, whatever ulimit says on Linux) is not
// something to bet on, so such threads start with ThreadStackBytes. Untouched
// stack pages cost address space, not memory.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <memory>
#include <type_traits>

#include "base/error.h"

namespace quillfen {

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

}  // namespace quillfen
