// WatchTermination changes the signal mask and keeps a descriptor for the rest of the
// process, so each case runs in a child process of its own (a death test).
#include "internal/base/signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <utility>

#include "internal/base/event.h"

namespace marvek::base {
namespace {

using namespace std::chrono_literals;

long threads() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
}

// The flags of the process's one signalfd, or -1 when there is none.
int signalfdFlags() {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string() == "anon_inode:[signalfd]") {
      return fcntl(std::stoi(e.path().filename().string()), F_GETFD);
    }
  }
  return -1;
}

// Exits 0 when the check holds, otherwise with the number of the first one that failed.
void watchAndSignal(int first, int second) {
  Context ctx = WatchTermination(Context::Background());
  if (threads() != 1) _exit(1);
  const int flags = signalfdFlags();
  if (flags < 0 || !(flags & FD_CLOEXEC)) _exit(2);
  struct sigaction pipe {};
  if (sigaction(SIGPIPE, nullptr, &pipe) != 0 || pipe.sa_handler != SIG_IGN) _exit(3);
  if (ctx.Err()) _exit(4);
  // A signal with no way out of the wait but the context: the wait ends with it at once.
  kill(getpid(), first);
  if (ctx.SleepFor(1h) != Canceled) _exit(5);
  if (ctx.Err() != Canceled) _exit(6);
  // A later one is absorbed: the process lives on.
  kill(getpid(), second);
  if (ctx.Err() != Canceled) _exit(7);
  _exit(0);
}

TEST(WatchTerminationDeathTest, FirstSignalEndsTheContextWithoutAThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (auto [first, second] : {std::pair{SIGINT, SIGTERM}, std::pair{SIGTERM, SIGINT}}) {
    SCOPED_TRACE(first);
    EXPECT_EXIT(watchAndSignal(first, second), ::testing::ExitedWithCode(0), "");
  }
}

// Ctrl+C, with the context waited on through WaitAny and hooks on it and on a child. Exits 0
// when the wait ended at once and both hooks ran, otherwise with the number of the first check
// that failed.
void interruptWaitAny(bool duringTheWait) {
  Context ctx = WatchTermination(Context::Background());
  std::pair<Context, CancelFunc> child = WithCancel(ctx);
  std::atomic<int> hooks = 0;
  OnCancel onCtx(ctx, [&] { hooks++; });
  OnCancel onChild(child.first, [&] { hooks++; });
  std::thread presser;
  if (duringTheWait) {
    // The thread inherits the blocked signals: the process-wide SIGINT stays pending for the
    // signalfd.
    presser = std::thread([] {
      std::this_thread::sleep_for(10ms);
      kill(getpid(), SIGINT);
    });
  } else {
    kill(getpid(), SIGINT);
  }
  Event never;
  const auto start = std::chrono::steady_clock::now();
  const std::optional<size_t> first = WaitAny({&never, &ctx}, start + 10s);
  const auto took = std::chrono::steady_clock::now() - start;
  if (presser.joinable()) presser.join();
  if (first != 1u) _exit(1);
  if (took > 5s) _exit(2);
  if (hooks != 2) _exit(3);
  if (child.first.Err() != Canceled) _exit(4);
  _exit(0);
}

// WaitAny never looked at the signalfd: Ctrl+C ended neither the wait nor ran the hooks until
// the wait's own deadline.
TEST(WatchTerminationDeathTest, CtrlCEndsAWaitAnyAndRunsTheHooks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool during : {false, true}) {
    SCOPED_TRACE(during ? "pressed during the wait" : "pressed before the wait");
    EXPECT_EXIT(interruptWaitAny(during), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace marvek::base
