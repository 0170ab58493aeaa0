// SIGINT and SIGTERM bound to a cancellation context. The signals are blocked in the calling
// thread, which must be the main thread before any other thread starts (threads inherit the
// mask), and one thread waits for them with sigwait: the first cancels the context, later
// ones are absorbed, so they never end the process by themselves. SIGPIPE is ignored so a
// peer that hangs up cannot kill the process.
#pragma once

#include <utility>

#include "internal/base/context.h"

namespace marvek::base {

// Blocks SIGINT and SIGTERM in the calling thread and ignores SIGPIPE. Call first in main.
void BlockTerminationSignals();

// A child of parent that is cancelled by the first SIGINT or SIGTERM. Call once, after
// BlockTerminationSignals.
Context NotifyOnTermination(const Context& parent);

}  // namespace marvek::base
