#include "base/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace quillfen {
namespace {

// The handler reads this table, so everything it touches is a lock-free
// atomic or a descriptor that is never closed: slots and their pipes live for
// the whole process and are reused.
constexpr int maxSlots = 16;
constexpr int maxSignal = 64;

struct slot {
  std::atomic<uint64_t> mask{0};  // signals delivered to this slot; 0 when free
  std::atomic<size_t> queued{0};  // bytes in the pipe
  std::atomic<size_t> capacity{0};
  int rfd = -1, wfd = -1;  // the queue itself: one byte per signal
  bool used = false;       // guarded by registryMu
};

slot slots[maxSlots];
std::atomic<int> inHandler{0};  // handlers running right now, any thread

std::mutex registryMu;                 // guards used, the pipes' creation and the counts below
int listeners[maxSignal] = {};         // registered queues per signal
struct sigaction previous[maxSignal];  // handling before the first queue came

void onSignal(int sig) {
  const int savedErrno = errno;
  inHandler.fetch_add(1);
  const uint64_t bit = uint64_t{1} << sig;
  for (slot& s : slots) {
    if ((s.mask.load() & bit) == 0) continue;
    size_t q = s.queued.load();
    while (q < s.capacity.load()) {
      if (s.queued.compare_exchange_weak(q, q + 1)) {
        const char c = static_cast<char>(sig);
        (void)!::write(s.wfd, &c, 1);
        break;
      }
    }
  }
  inHandler.fetch_sub(1);
  errno = savedErrno;
}

void drain(slot& s) {
  char buf[64];
  while (::read(s.rfd, buf, sizeof buf) > 0) {
  }
  s.queued.store(0);
}

}  // namespace

Result<SignalQueue> SignalQueue::Register(size_t capacity, std::initializer_list<int> signals) {
  std::lock_guard lock(registryMu);
  uint64_t mask = 0;
  for (int sig : signals) {
    if (sig <= 0 || sig >= maxSignal)
      return Fail("signals: cannot catch signal " + std::to_string(sig));
    mask |= uint64_t{1} << sig;
  }
  int index = -1;
  for (int i = 0; i < maxSlots && index < 0; ++i)
    if (!slots[i].used) index = i;
  if (index < 0) return Fail("signals: too many signal queues");
  slot& s = slots[index];
  if (s.rfd < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
      return Fail(Error::FromErrno("signals: pipe", errno));
    s.rfd = fds[0];
    s.wfd = fds[1];
  }
  s.used = true;
  drain(s);
  s.capacity.store(capacity < 1 ? 1 : capacity);
  s.mask.store(mask);
  for (int sig : signals) {
    if (listeners[sig]++ > 0) continue;
    struct sigaction act {};
    act.sa_handler = onSignal;
    act.sa_flags = SA_RESTART;
    sigemptyset(&act.sa_mask);
    ::sigaction(sig, &act, &previous[sig]);
  }
  return SignalQueue(index);
}

SignalQueue::~SignalQueue() {
  if (slot_ < 0) return;
  std::lock_guard lock(registryMu);
  slot& s = slots[slot_];
  const uint64_t mask = s.mask.exchange(0);
  // A handler that saw the old mask may still be writing; let it finish so
  // its byte cannot reach the slot's next owner.
  while (inHandler.load() != 0) sched_yield();
  for (int sig = 1; sig < maxSignal; ++sig)
    if ((mask & (uint64_t{1} << sig)) != 0 && --listeners[sig] == 0)
      ::sigaction(sig, &previous[sig], nullptr);
  drain(s);
  s.used = false;
}

int SignalQueue::ReadyFD() const { return slots[slot_].rfd; }

std::optional<int> SignalQueue::TryReceive() {
  slot& s = slots[slot_];
  char c;
  for (;;) {
    const ssize_t n = ::read(s.rfd, &c, 1);
    if (n == 1) {
      s.queued.fetch_sub(1);
      return static_cast<int>(static_cast<unsigned char>(c));
    }
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

Notice::Notice() {
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Without a descriptor nothing could ever wait on this notice.
    std::abort();
  }
}

Notice::~Notice() {
  ::close(fds_[0]);
  ::close(fds_[1]);
}

void Notice::Set() {
  if (set_.exchange(true)) return;
  const char c = 1;
  (void)!::write(fds_[1], &c, 1);
}

std::vector<bool> WaitReadable(std::initializer_list<int> fds,
                               std::optional<std::chrono::milliseconds> timeout) {
  std::vector<pollfd> polled;
  for (int fd : fds) polled.push_back({.fd = fd, .events = POLLIN, .revents = 0});
  const auto deadline =
      std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  for (;;) {
    int wait = -1;
    if (timeout) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      wait = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    const int n = ::poll(polled.data(), polled.size(), wait);
    if (n < 0 && errno == EINTR) continue;
    std::vector<bool> ready;
    for (const pollfd& p : polled) ready.push_back(n > 0 && (p.revents & (POLLIN | POLLHUP)) != 0);
    return ready;
  }
}

}  // namespace quillfen
