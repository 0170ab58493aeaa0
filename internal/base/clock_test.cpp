/*
 * Checks the fake clock's callbacks, then alarms inside WaitAny on both clocks, and the poll
 * timeouts derived from them. Fake time moves only through Advance, so waits of seconds or hours
 * take almost none; only the real-clock test lets its 20 ms pass.
 */
#include "internal/base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/base/event.h"

namespace marvek::base {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, WakesAWaiterWhenItReachesTheInstantAndNotBefore) {
  FakeClock clock;
  const Clock::time_point t0 = clock.Now();
  int calls = 0, cancelledCalls = 0;
  clock.WakeAt(t0 + 10s, [&] { calls++; });
  const uint64_t cancelled = clock.WakeAt(t0 + 10s, [&] { cancelledCalls++; });
  clock.CancelWake(cancelled);
  // Stops one nanosecond short, so the next step of 1ns lands exactly on the instant, which counts
  // as reached.
  clock.Advance(10s - 1ns);
  EXPECT_EQ(calls, 0);
  clock.Advance(1ns);
  EXPECT_EQ(calls, 1);
  clock.Advance(1h);
  EXPECT_EQ(calls, 1) << "a wake-up runs once";
  EXPECT_EQ(cancelledCalls, 0);
  EXPECT_EQ(clock.Now(), t0 + 10s + 1h);
}

TEST(FakeClockTest, AnAlarmEndsAWaitAnyOnlyWhenTheClockGetsThere) {
  FakeClock clock;
  const Clock::time_point t0 = clock.Now();
  Event never;
  std::atomic<bool> returned{false};
  std::optional<size_t> which;
  std::thread waiter([&] {
    Alarm alarm(clock, t0 + 8s);
    which = WaitAny({&never, &alarm});
    returned = true;
  });
  // Advancing before the alarm is registered would let the waiter find it already due, and no
  // wake-up would be tested.
  ASSERT_TRUE(clock.AwaitWake(t0 + 8s, 5s)) << "the alarm never registered";
  clock.Advance(7s);
  EXPECT_FALSE(returned);
  clock.Advance(1s);
  waiter.join();
  // WaitAny gives the position in its list: 0 is the event that is never set, 1 the alarm.
  EXPECT_EQ(which, 1u);
  // Already reached: ready at once.
  Alarm passed(clock, t0);
  EXPECT_EQ(WaitAny({&never, &passed}), 1u);
}

TEST(RealClockTest, AnAlarmIsBoundedByItsRealInstant) {
  const SteadyClock& clock = SteadyClock::Real();
  Event never;
  const Clock::time_point start = Clock::now();
  Alarm alarm(clock, start + 20ms);
  EXPECT_EQ(WaitAny({&never, &alarm}), 1u);
  // Only the lower bound is checked, as a busy machine may wake the thread later.
  EXPECT_GE(Clock::now() - start, 20ms);
  EXPECT_EQ(PollTimeout(clock, std::nullopt), -1);
  EXPECT_EQ(PollTimeout(clock, start), 0);
  FakeClock fake;
  EXPECT_EQ(PollTimeout(fake, fake.Now() + 1s), -1) << "a fake clock's waits have no real limit";
  EXPECT_EQ(PollTimeout(fake, fake.Now()), 0);
}

}  // namespace
}  // namespace marvek::base
