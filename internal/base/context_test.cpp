#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "internal/base/defer.h"
#include "internal/base/event.h"
#include "internal/base/poll.h"
#include "testing/sanitizers.h"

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

// The waiter of an Event or Queue on its stack destroys it as soon as it wakes; the thread that
// set it once went on using it (a use after free that AddressSanitizer reports).
TEST(Event, MayBeDestroyedAsSoonAsItsWaiterWakes) {
  for (int i = 0; i < 300; i++) {
    auto e = std::make_unique<Event>();
    auto q = std::make_unique<Queue<int>>();
    uint64_t calls = 0;
    ASSERT_NE(e->Subscribe([&] { calls++; }), 0u);
    std::thread t([ev = e.get(), qu = q.get(), i] {
      ev->Set();
      qu->SendAndClose(i);
    });
    ASSERT_TRUE(e->WaitUntil(Clock::now() + 5s));
    e.reset();
    EXPECT_EQ(q->RecvUntil(Clock::now() + 5s).second, i);
    q.reset();
    t.join();
    EXPECT_EQ(calls, 1u);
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

namespace marvek::base {
namespace {

size_t threadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Deadlines are checked where they matter; no thread watches them.
TEST(Context, DeadlinesNeedNoThread) {
  const size_t before = threadCount();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5ms);
  auto [child, cancelChild] = WithTimeout(ctx, 1h);
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  EXPECT_TRUE(Is(child.SleepFor(1h), DeadlineExceeded));
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded));
  EXPECT_EQ(threadCount(), before);
  cancelChild();
  cancel();
}

// With the old deadline thread, the last handle of a fired context could be dropped while
// the thread held its lock; destroying it removed the parent's pending deadline under that
// same lock, and from then on every new time-out in the process blocked.
TEST(Context, NestedTimeoutsWhoseOuterHandleIsGoneKeepWorking) {
  auto round = std::async(std::launch::async, [] {
    for (int i = 0; i < 50; i++) {
      std::pair<Context, CancelFunc> inner = [] {
        auto [outer, cancelOuter] = WithTimeout(Context::Background(), 1h);
        return WithTimeout(outer, 1ms);
      }();
      inner.first.Wait();
      if (!Is(inner.first.Err(), DeadlineExceeded)) return false;
    }
    auto [fresh, cancel] = WithTimeout(Context::Background(), 1ms);
    fresh.Wait();
    cancel();
    return true;
  });
  ASSERT_EQ(round.wait_for(10s), std::future_status::ready) << "a time-out blocked";
  EXPECT_TRUE(round.get());
}

TEST(Context, HugeTimeoutMeansNoPracticalDeadline) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), Clock::duration::max());
  EXPECT_TRUE(ctx.Err().ok());
  EXPECT_TRUE(ctx.SleepFor(1ms).ok());
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), Canceled));
  // A sleep as long as the clock allows ends with its context (and its end does not overflow).
  EXPECT_TRUE(Is(ctx.SleepFor(Clock::duration::max()), Canceled));
}

TEST(WaitAny, AContextDeadlineEndsTheWait) {
  Event never;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5ms);
  EXPECT_EQ(WaitAny({&never, &ctx}), 1u);
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded));
  cancel();
}

// A pipe whose read end stands for a signalfd.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void Fill() { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
};

TEST(Context, WhenReadableEndsWithItsDescriptor) {
  Pipe p;
  Context src = WhenReadable(Context::Background(), p.fds[0]);
  auto [child, cancelChild] = WithTimeout(src, 1h);
  EXPECT_TRUE(child.Err().ok());
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    p.Fill();
  });
  // The sleep polls the descriptor: it ends when the descriptor is readable.
  const auto start = Clock::now();
  EXPECT_TRUE(Is(child.SleepFor(1h), Canceled));
  EXPECT_LT(Clock::now() - start, 5s);
  t.join();
  EXPECT_TRUE(Is(src.Err(), Canceled));
  auto [late, cancelLate] = WithCancel(src);
  EXPECT_TRUE(late.Done());
  cancelLate();
  cancelChild();
}

// A context that ends with a descriptor ran no callbacks and woke no WaitAny when the descriptor
// became readable: the wait sat out its whole deadline, and the hooks ran only then.
TEST(WaitAny, AReadableDescriptorEndsTheWaitAtOnceAndRunsTheHooks) {
  struct Case {
    const char* name;
    bool waitOnChild;  // wait on a child of the context rather than on the context
    bool fillFirst;    // readable before the wait begins rather than during it
  };
  for (const Case& c : {Case{"readable during the wait", false, false}, Case{"a child waited on", true, false},
                        Case{"readable before the wait", false, true}}) {
    SCOPED_TRACE(c.name);
    Pipe p;
    Context src = WhenReadable(Context::Background(), p.fds[0]);
    std::pair<Context, CancelFunc> child = WithCancel(src);
    std::atomic<int> srcHooks = 0, childHooks = 0;
    OnCancel onSrc(src, [&] { srcHooks++; });
    OnCancel onChild(child.first, [&] { childHooks++; });
    Event never;
    std::thread filler;
    if (c.fillFirst) {
      p.Fill();
    } else {
      filler = std::thread([&] {
        std::this_thread::sleep_for(10ms);
        p.Fill();
      });
    }
    const auto start = Clock::now();
    EXPECT_EQ(WaitAny({&never, c.waitOnChild ? &child.first : &src}, start + 10s), 1u);
    EXPECT_LT(Clock::now() - start, 5s);
    if (filler.joinable()) filler.join();
    EXPECT_EQ(srcHooks, 1);
    EXPECT_EQ(childHooks, 1);
    EXPECT_TRUE(Is(child.first.Err(), Canceled));
    child.second();
  }
}

// Subscribing to a context that has ended without anyone noticing yet (a readable descriptor, a
// passed deadline) left the callback waiting for a check, where any ready Waitable runs it at once.
TEST(Context, SubscribingToAnUnnoticedEndRunsTheCallbackAtOnce) {
  Pipe p;
  p.Fill();
  Context readable = WhenReadable(Context::Background(), p.fds[0]);
  auto [late, cancelLate] = WithTimeout(Context::Background(), -1s);
  for (const Context* ctx : {&readable, &late}) {
    int calls = 0;
    OnCancel hook(*ctx, [&] { calls++; });
    EXPECT_EQ(calls, 1);
  }
  cancelLate();
}

// A wait on a context that watches a descriptor returned at once, as if the context had ended,
// when poll itself failed (here EINVAL: more descriptors than the process may have open).
TEST(Context, AFailingPollDoesNotEndAWait) {
  if (testing::ChecksDynamicTypes()) GTEST_SKIP() << "the sanitizer's vptr check fails without a free descriptor";
  Pipe p;
  auto [timed, cancel] = WithTimeout(Context::Background(), 50ms);
  Context ctx = WhenReadable(timed, p.fds[0]);
  ASSERT_EQ(ctx.PollFds().size(), 2u);  // its eventfd and the pipe
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit one = old;
  one.rlim_cur = 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &one), 0);
  bool restored = false;
  auto restore = [&] {
    if (!restored) restored = setrlimit(RLIMIT_NOFILE, &old) == 0;
  };
  Defer onEveryWayOut(restore);
  pollfd probe[2] = {{p.fds[0], POLLIN, 0}, {p.fds[0], POLLIN, 0}};
  const bool pollFails = ::poll(probe, 2, 0) < 0 && errno == EINVAL;
  const Error slept = ctx.SleepFor(5ms);
  const std::optional<size_t> waited = WaitAny({&ctx}, Clock::now() + 5ms);
  ctx.Wait();
  const Error after = ctx.Err();
  restore();
  ASSERT_TRUE(restored);
  ASSERT_TRUE(pollFails) << "the limit did not make poll fail";
  EXPECT_TRUE(slept.ok()) << slept.text();
  EXPECT_EQ(waited, std::nullopt);
  EXPECT_TRUE(Is(after, DeadlineExceeded)) << after.text();
  cancel();
}

TEST(WaitFd, ReadyCancelledOrTimedOut) {
  Pipe p;
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_EQ(WaitFd(ctx, p.fds[0], POLLIN, Clock::now() + 5ms), ErrTimeout);
  p.Fill();
  EXPECT_TRUE(WaitFd(ctx, p.fds[0], POLLIN, std::nullopt).ok());

  Pipe quiet;
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_TRUE(Is(WaitFd(ctx, quiet.fds[0], POLLIN, std::nullopt), Canceled)) << "a cancel from another thread";
  t.join();

  auto [timed, cancelTimed] = WithTimeout(Context::Background(), 5ms);
  EXPECT_TRUE(Is(WaitFd(timed, quiet.fds[0], POLLIN, Clock::now() + 1h), DeadlineExceeded));
  cancelTimed();
}

TEST(Notifier, AThrowingCallbackBreaksNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int after = 0;
  uint64_t thrower = ctx.Subscribe([] { throw std::runtime_error("callback fault"); });
  OnCancel later(ctx, [&] { after++; });
  cancel();
  EXPECT_EQ(after, 1);
  ctx.Unsubscribe(thrower);  // returned at once: the notifier is not left running it
  EXPECT_EQ(ctx.Subscribe([] { throw std::runtime_error("late"); }), 0u);
}

}  // namespace
}  // namespace marvek::base
