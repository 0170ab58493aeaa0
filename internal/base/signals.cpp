#include "internal/base/signals.h"

#include <signal.h>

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

}  // namespace marvek::base
