#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/event.h"

namespace marvek::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithTimeout(child, 1h);
  int calls = 0;
  OnCancel watch(grandchild, [&] { calls++; });
  EXPECT_TRUE(grandchild.Err().ok());
  cancelParent();
  EXPECT_TRUE(Is(child.Err(), Canceled));
  EXPECT_TRUE(Is(grandchild.Err(), Canceled));
  EXPECT_EQ(calls, 1);
  cancelParent();
  cancelChild();
  EXPECT_EQ(calls, 1);
  cancelGrandchild();
}

TEST(Context, ChildCancelLeavesParentRunning) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancelParent();
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  ctx.Wait();
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded));
  EXPECT_EQ(ctx.Err().text(), "context deadline exceeded");
  auto [late, cancelLate] = WithTimeout(ctx, 1h);
  EXPECT_TRUE(Is(late.Err(), DeadlineExceeded));
  cancel();
  cancelLate();
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded));
  cancel();
}

TEST(Context, CancelWakesBlockedSleepAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto start = Clock::now();
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  Error e = ctx.SleepFor(1h);
  t.join();
  EXPECT_TRUE(Is(e, Canceled));
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(Context, SleepEndsWithoutErrorWhenTimePasses) { EXPECT_TRUE(Context::Background().SleepFor(1ms).ok()); }

TEST(WaitAny, ReturnsFirstReadyOrTimeout) {
  Event a, b;
  Queue<int> q;
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_EQ(WaitAny({&a, &b, &q, &ctx}, Clock::now() + 5ms), std::nullopt);
  std::thread t([&] { q.SendAndClose(7); });
  EXPECT_EQ(WaitAny({&a, &b, &q, &ctx}), 2u);
  t.join();
  cancel();
  EXPECT_EQ(WaitAny({&a, &ctx}), 1u);
  b.Set();
  EXPECT_EQ(WaitAny({&b, &ctx}), 0u);
}

TEST(Queue, OneValueThenClosed) {
  Queue<std::string> q;
  EXPECT_FALSE(q.TryRecv().first);
  q.SendAndClose("exit status 1");
  q.SendAndClose("ignored");
  auto first = q.Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "exit status 1");
  EXPECT_EQ(q.Recv(), std::nullopt);
  auto [closed, v] = q.TryRecv();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(v);
}

TEST(Event, WaitUntilTimesOutThenSees) {
  Event e;
  EXPECT_FALSE(e.WaitUntil(Clock::now() + 1ms));
  e.Set();
  EXPECT_TRUE(e.WaitUntil(Clock::now()));
  int calls = 0;
  EXPECT_EQ(e.Subscribe([&] { calls++; }), 0u);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace marvek::base

namespace marvek::base {
namespace {

// The timer thread once waited on a reference into the entry of the earliest deadline; a
// cancel that removed the entry during the wait left it reading freed memory (seen by ASan).
TEST(Context, CancelledTimerEntryIsNotReadByTheWaitingTimer) {
  for (int i = 0; i < 20; i++) {
    auto [far, cancelFar] = WithTimeout(Context::Background(), std::chrono::hours(1));
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // the timer now waits on it
    cancelFar();
    auto [near, cancelNear] = WithTimeout(Context::Background(), std::chrono::milliseconds(1));
    near.Wait();
    EXPECT_TRUE(Is(near.Err(), DeadlineExceeded));
    cancelNear();
  }
}

}  // namespace
}  // namespace marvek::base

namespace marvek::base {
namespace {

// A child made right after its parent's error was set, but before the parent's callbacks ran,
// once stayed running until they did.
TEST(Context, ChildOfAnEndingParentIsDoneAtOnce) {
  for (int i = 0; i < 300; i++) {
    auto [parent, cancel] = WithCancel(Context::Background());
    std::thread t([c = cancel] { c(); });
    parent.Wait();
    auto [child, cancelChild] = WithCancel(parent);
    EXPECT_TRUE(child.Done()) << "round " << i;
    t.join();
    cancelChild();
  }
}

}  // namespace
}  // namespace marvek::base
