#include "internal/proto/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <stdexcept>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/event.h"
#include "internal/proto/alloc_failure_test.h"

namespace marvek::proto {
namespace {

using namespace std::chrono_literals;
using base::Clock;

// Waits (bounded) until the pool has `n` idle threads.
bool waitIdle(const WorkerPool& pool, size_t n) {
  const auto until = Clock::now() + 5s;
  while (pool.Idle() != n) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(WorkerPoolTest, StartsAThreadOnlyWhenAllAreBusy) {
  WorkerPool pool(8);
  EXPECT_EQ(pool.Threads(), 0u);
  base::Event release, ran[3];
  ASSERT_FALSE(pool.Submit([&] {
    ran[0].Set();
    release.WaitUntil(Clock::now() + 5s);
  }));
  ASSERT_TRUE(ran[0].WaitUntil(Clock::now() + 5s));
  // The only thread is busy: a second one is started.
  ASSERT_FALSE(pool.Submit([&] { ran[1].Set(); }));
  ASSERT_TRUE(ran[1].WaitUntil(Clock::now() + 5s));
  EXPECT_EQ(pool.Threads(), 2u);
  // One is idle again: it takes the next item, and no thread is added.
  ASSERT_TRUE(waitIdle(pool, 1));
  ASSERT_FALSE(pool.Submit([&] { ran[2].Set(); }));
  ASSERT_TRUE(ran[2].WaitUntil(Clock::now() + 5s));
  EXPECT_EQ(pool.Threads(), 2u);
  release.Set();
  ASSERT_TRUE(waitIdle(pool, 2));
}

TEST(WorkerPoolTest, AboveTheCapWorkWaitsForAFreeThread) {
  WorkerPool pool(2);
  base::Event release;
  std::atomic<int> started{0}, finished{0};
  for (int i = 0; i < 5; i++) {
    ASSERT_FALSE(pool.Submit([&] {
      started++;
      release.WaitUntil(Clock::now() + 5s);
      finished++;
    }));
  }
  EXPECT_EQ(pool.Threads(), 2u);
  const auto until = Clock::now() + 5s;
  while (started < 2 && Clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(started, 2) << "only as many run at once as there are threads";
  release.Set();
  pool.Join();
  EXPECT_EQ(finished, 5) << "Join lets the queued work finish";
}

TEST(WorkerPoolTest, AThrowingItemLeavesTheThreadServing) {
  WorkerPool pool(1);
  base::Event ran;
  ASSERT_FALSE(pool.Submit([] { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(pool.Submit([&] { ran.Set(); }));
  EXPECT_TRUE(ran.WaitUntil(Clock::now() + 5s));
  EXPECT_EQ(pool.Threads(), 1u);
}

// Waits (bounded) until the pool has `n` threads.
bool waitThreads(const WorkerPool& pool, size_t n) {
  const auto until = Clock::now() + 5s;
  while (pool.Threads() != n) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(WorkerPoolTest, ThreadsAboveTheKeptOnesLeaveAfterTheIdlePeriod) {
  base::FakeClock clock;
  WorkerPool pool({.maxThreads = 8, .keepThreads = 2, .idleTimeout = 20s, .clock = &clock});
  // A burst of six blocking items: six threads.
  base::Event release;
  std::atomic<int> started{0};
  for (int i = 0; i < 6; i++) {
    ASSERT_FALSE(pool.Submit([&] {
      started++;
      release.WaitUntil(Clock::now() + 5s);
    }));
  }
  const auto until = Clock::now() + 5s;
  while (started < 6 && Clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(started, 6);
  EXPECT_EQ(pool.Threads(), 6u);

  const Clock::time_point idleFrom = clock.Now();
  release.Set();
  // Each idle thread waits for the end of its idle period; just before it, all are there.
  ASSERT_TRUE(clock.AwaitWake(idleFrom + 20s, 5s, 6));
  clock.Advance(20s - 1ms);
  EXPECT_EQ(pool.Threads(), 6u);
  clock.Advance(1ms);
  ASSERT_TRUE(waitThreads(pool, 2));
  ASSERT_TRUE(waitIdle(pool, 2));
  // The kept threads wait without a deadline, so an idle pool never wakes.
  EXPECT_EQ(clock.Pending(), 0u);
  clock.Advance(1h);
  EXPECT_EQ(pool.Threads(), 2u);

  // They serve on, and the pool grows again when they are busy.
  base::Event ran[3];
  base::Event hold;
  ASSERT_FALSE(pool.Submit([&] {
    ran[0].Set();
    hold.WaitUntil(Clock::now() + 5s);
  }));
  ASSERT_FALSE(pool.Submit([&] {
    ran[1].Set();
    hold.WaitUntil(Clock::now() + 5s);
  }));
  ASSERT_FALSE(pool.Submit([&] { ran[2].Set(); }));
  for (auto& r : ran) EXPECT_TRUE(r.WaitUntil(Clock::now() + 5s));
  EXPECT_EQ(pool.Threads(), 3u);
  hold.Set();
}

// An item that comes during the idle period restarts it: a thread leaves only after the whole
// period without work.
TEST(WorkerPoolTest, WorkDuringTheIdlePeriodKeepsTheThread) {
  base::FakeClock clock;
  WorkerPool pool({.maxThreads = 4, .keepThreads = 0, .idleTimeout = 20s, .clock = &clock});
  const Clock::time_point t0 = clock.Now();
  base::Event ran[2];
  ASSERT_FALSE(pool.Submit([&] { ran[0].Set(); }));
  ASSERT_TRUE(ran[0].WaitUntil(Clock::now() + 5s));
  ASSERT_TRUE(clock.AwaitWake(t0 + 20s, 5s));
  clock.Advance(15s);
  ASSERT_FALSE(pool.Submit([&] { ran[1].Set(); }));
  ASSERT_TRUE(ran[1].WaitUntil(Clock::now() + 5s));
  ASSERT_TRUE(clock.AwaitWake(t0 + 35s, 5s)) << "the idle period did not start again";
  clock.Advance(5s);
  EXPECT_EQ(pool.Threads(), 1u);
  clock.Advance(15s);
  EXPECT_TRUE(waitThreads(pool, 0));
}

// Submit fails, and the item never runs, or it succeeds and the item runs once: never a failure
// with the item left queued to run later (the caller has answered for it by then).
TEST(WorkerPoolTest, NoMemoryToStartAThreadRunsTheItemOnceOrNotAtAll) {
  for (bool busyThread : {false, true}) {
    WorkerPool pool(8);
    base::Event release, busy;
    if (busyThread) {
      ASSERT_FALSE(pool.Submit([&] {
        busy.Set();
        release.WaitUntil(Clock::now() + 5s);
      }));
      ASSERT_TRUE(busy.WaitUntil(Clock::now() + 5s));
    }
    std::atomic<int> runs{0};
    std::function<void()> item = [&runs] { runs++; };
    bool failed = false;
    {
      testing::FailingAllocations noMemory;
      try {
        failed = static_cast<bool>(pool.Submit(std::move(item)));
      } catch (const std::bad_alloc&) {
        failed = true;
      }
    }
    release.Set();
    pool.Join();
    EXPECT_EQ(runs, failed ? 0 : 1) << "busy thread: " << busyThread;
    if (busyThread) {
      EXPECT_FALSE(failed) << "the busy thread takes the item in turn";
    }
  }
}

}  // namespace
}  // namespace marvek::proto
