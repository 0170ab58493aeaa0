// SIGINT and SIGTERM bound to a cancellation context, two ways. Both block the signals in the
// calling thread, which must be the main thread before any other thread starts (threads
// inherit the mask), and ignore SIGPIPE so a peer that hangs up cannot kill the process. The
// first signal cancels the context; later ones are absorbed, so they never end the process by
// themselves.
//   - NotifyOnTermination: one thread waits for the signals with sigwait (the service).
//   - WatchTermination: no thread; a signalfd that the context's waits poll (the CLI, whose
//     short run would pay for a thread's start, wake-ups and exit).
#pragma once

#include <utility>

#include "internal/base/context.h"

namespace marvek::base {

// Blocks SIGINT and SIGTERM in the calling thread and ignores SIGPIPE. Call first in main.
void BlockTerminationSignals();

// A child of parent that is cancelled by the first SIGINT or SIGTERM. Call once, after
// BlockTerminationSignals.
Context NotifyOnTermination(const Context& parent);

// A child of parent that ends (Canceled) once SIGINT or SIGTERM is pending. Blocks the signals
// (as BlockTerminationSignals) and watches them through a close-on-exec signalfd that stays
// open, unread, for the life of the process: the context notices a signal when it is checked
// or while one of its waits polls, and further signals stay pending, absorbed. Starts no
// thread, unless no signalfd can be had: then it falls back to NotifyOnTermination. Call once,
// first in main.
Context WatchTermination(const Context& parent);

}  // namespace marvek::base
