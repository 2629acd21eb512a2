/*
 * Runs a Job on a POSIX thread of a chosen stack size. Start passes the job through a heap pointer
 * that the new thread takes over, and joinable_ marks the one Thread object that still has to
 * join.
 */
#include "base/thread.h"

#include <cstring>
#include <string>
#include <system_error>
#include <utility>

namespace quillfen {

namespace {

void* runThread(void* arg) {
  // Frees the job when it returns, before a join can complete.
  std::unique_ptr<Job> fn(static_cast<Job*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

Result<Thread> Thread::Start(Job fn, size_t stackBytes) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0)
    return Fail(Error::New(std::string("thread attributes: ") + std::strerror(e),
                           std::error_code(e, std::system_category())));
  int e = pthread_attr_setstacksize(&attr, stackBytes);
  auto arg = std::make_unique<Job>(std::move(fn));
  Thread t;
  if (e == 0) e = pthread_create(&t.id_, &attr, runThread, arg.get());
  pthread_attr_destroy(&attr);
  if (e != 0)
    return Fail(Error::New(std::string("start thread: ") + std::strerror(e),
                           std::error_code(e, std::system_category())));
  // Until creation succeeds, arg frees the job on failure. The thread may already have deleted it
  // here; release only forgets the pointer.
  arg.release();  // the thread owns it now
  t.joinable_ = true;
  return t;
}

Thread::Thread(Thread&& other) noexcept
    : id_(other.id_), joinable_(std::exchange(other.joinable_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Waits for the thread held so far, whose id is about to be overwritten.
    Join();
    id_ = other.id_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

Thread::~Thread() { Join(); }

void Thread::Join() {
  if (!joinable_) return;
  pthread_join(id_, nullptr);
  joinable_ = false;
}

}  // namespace quillfen
