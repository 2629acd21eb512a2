/*
 * Exercises signal delivery through queues whose descriptors turn readable when something is
 * waiting. The tests send real signals to their own process, then look at readiness with
 * WaitReadable and take signals out with TryReceive. Signal handling is shared by the whole
 * process, so queues live only as long as their scope, and the restore test puts back the handler
 * it replaced.
 */
#include "base/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace quillfen {
namespace {

using std::chrono::milliseconds;

TEST(SignalQueue, EveryQueueGetsItsCopyUpToItsCapacity) {
  // The first argument is the capacity: of USR1, USR2, USR1 the first queue keeps only USR1, the
  // second keeps USR1 and USR2.
  auto one = SignalQueue::Register(1, {SIGUSR1, SIGUSR2});
  auto two = SignalQueue::Register(2, {SIGUSR1, SIGUSR2});
  ASSERT_TRUE(one.has_value());
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(WaitReadable({one->ReadyFD(), two->ReadyFD()}, milliseconds(0)),
            (std::vector<bool>{false, false}));

  // raise returns only after the handler has run, so the checks below can poll with a zero wait.
  raise(SIGUSR1);
  raise(SIGUSR2);
  raise(SIGUSR1);  // finds both queues full: dropped

  EXPECT_EQ(WaitReadable({one->ReadyFD(), two->ReadyFD()}, milliseconds(0)),
            (std::vector<bool>{true, true}));
  EXPECT_EQ(one->TryReceive(), SIGUSR1);
  EXPECT_EQ(one->TryReceive(), std::nullopt);
  EXPECT_EQ(two->TryReceive(), SIGUSR1);
  EXPECT_EQ(two->TryReceive(), SIGUSR2);
  EXPECT_EQ(two->TryReceive(), std::nullopt);

  // Room again once taken.
  raise(SIGUSR2);
  EXPECT_EQ(one->TryReceive(), SIGUSR2);
}

TEST(SignalQueue, SignalFromAnotherThreadWakesTheWaiter) {
  auto q = SignalQueue::Register(1, {SIGUSR1});
  ASSERT_TRUE(q.has_value());
  std::thread sender([] { kill(getpid(), SIGUSR1); });
  // The ten seconds only bound a failing run; a signal that arrives ends the wait early.
  const auto ready = WaitReadable({q->ReadyFD()}, milliseconds(10'000));
  sender.join();
  EXPECT_TRUE(ready[0]);
  EXPECT_EQ(q->TryReceive(), SIGUSR1);
}

int customHits = 0;
void customHandler(int) { ++customHits; }

TEST(SignalQueue, LastQueueGoneRestoresTheEarlierHandling) {
  struct sigaction custom{};
  struct sigaction saved{};
  custom.sa_handler = customHandler;
  sigemptyset(&custom.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &custom, &saved), 0);
  {
    auto a = SignalQueue::Register(1, {SIGUSR2});
    ASSERT_TRUE(a.has_value());
    {
      auto b = SignalQueue::Register(1, {SIGUSR2});
      ASSERT_TRUE(b.has_value());
    }
    raise(SIGUSR2);  // still caught for `a`
    EXPECT_EQ(customHits, 0);
    EXPECT_EQ(a->TryReceive(), SIGUSR2);

    // A moved queue is unregistered once, by its new owner.
    SignalQueue moved = std::move(*a);
    raise(SIGUSR2);
    EXPECT_EQ(moved.TryReceive(), SIGUSR2);
  }
  // Both a and moved are out of scope here, so the custom handler is back in place and its count
  // goes from 0 to 1.
  raise(SIGUSR2);
  EXPECT_EQ(customHits, 1);
  sigaction(SIGUSR2, &saved, nullptr);

  // Neither 0 nor SIGKILL + 100, which is 109, is a signal that can be caught, so registering must
  // fail.
  EXPECT_FALSE(SignalQueue::Register(1, {0}).has_value());
  EXPECT_FALSE(SignalQueue::Register(1, {SIGKILL + 100}).has_value());
}

TEST(Notice, StaysSetAndReadable) {
  Notice n;
  EXPECT_FALSE(n.IsSet());
  EXPECT_FALSE(WaitReadable({n.ReadyFD()}, milliseconds(0))[0]);
  std::thread setter([&] { n.Set(); });
  EXPECT_TRUE(WaitReadable({n.ReadyFD()}, milliseconds(10'000))[0]);
  setter.join();
  // Setting twice is allowed, and the earlier wait has not used up the readiness.
  n.Set();
  EXPECT_TRUE(n.IsSet());
  EXPECT_TRUE(WaitReadable({n.ReadyFD()}, milliseconds(0))[0]);
}

}  // namespace
}  // namespace quillfen
