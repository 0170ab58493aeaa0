// WatchTermination changes the signal mask and keeps a descriptor for the rest of the
// process, so each case runs in a child process of its own (a death test).
#include "internal/base/signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>
#include <utility>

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

}  // namespace
}  // namespace marvek::base
