#include "internal/base/signals.h"

#include <signal.h>
#include <sys/signalfd.h>

#include <thread>

namespace marvek::base {

namespace {

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

Context NotifyOnTermination(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  // The waiter lives as long as the process: it keeps absorbing signals after the first.
  std::thread([cancel = cancel] {
    sigset_t set = TerminationSet();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) cancel();
    }
  }).detach();
  return ctx;
}

Context WatchTermination(const Context& parent) {
  BlockTerminationSignals();
  sigset_t set = TerminationSet();
  // Never closed: the context may be checked until the process exits.
  const int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) return NotifyOnTermination(parent);
  return WhenReadable(parent, fd);
}

}  // namespace marvek::base
