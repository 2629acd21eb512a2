// The tool-call pool: every job runs, a job that blocks never holds up the
// jobs queued behind it, and join drains the queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>

#include "httpd/pool.h"

namespace quillfen::httpd {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, RunsEveryJobFromManyPosters) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool(4);
    std::vector<std::thread> posters;
    for (int p = 0; p < 4; ++p)
      posters.emplace_back([&] {
        for (int i = 0; i < 2500; ++i) pool.Post([&] { ran.fetch_add(1); });
      });
    for (auto& t : posters) t.join();
  }  // the destructor drains the queue
  EXPECT_EQ(ran.load(), 10000);
}

TEST(WorkerPool, BlockedJobsDoNotHoldUpTheQueue) {
  constexpr int threads = 3;
  WorkerPool pool(threads);
  std::latch release(1);
  std::latch blocked(threads - 1);
  // Fill all threads but one with jobs that block until released, posted in
  // one burst so they queue behind each other.
  for (int i = 0; i < threads - 1; ++i)
    pool.Post([&] {
      blocked.count_down();
      release.wait();
    });
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500 && !blocked.try_wait(); ++i) std::this_thread::sleep_for(10ms);
    return blocked.try_wait();
  }()) << "the blocking jobs did not all start";
  // The last free thread still serves quick jobs.
  std::promise<void> quick;
  auto done = quick.get_future();
  pool.Post([&] { quick.set_value(); });
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  release.count_down();
  pool.Join();
}

TEST(WorkerPool, JoinRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  WorkerPool pool(1);
  for (int i = 0; i < 100; ++i)
    pool.Post([&] {
      std::this_thread::sleep_for(100us);
      ran.fetch_add(1);
    });
  pool.Join();
  EXPECT_EQ(ran.load(), 100);
  pool.Join();  // a second join is harmless
}

}  // namespace
}  // namespace quillfen::httpd
