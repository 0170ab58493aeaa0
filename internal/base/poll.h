// Waiting for a file descriptor together with a cancellation Context and an optional
// absolute deadline: the one place where socket and pipe waits meet cancellation. The wait
// polls the descriptor and the context's PollFds(), with a time limit of the earlier of the
// deadline and the context's own. Thread-safe (no shared state).
#pragma once

#include <optional>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/waitable.h"

namespace marvek::base {

// A wait's own deadline passed.
inline const Error ErrTimeout = Error::New("i/o timeout");

// Waits until `fd` reports one of `events` (or an error or hang-up, which the next read or
// write then reports), `ctx` ends, or `deadline` passes. Returns an empty Error when `fd` is
// ready, ctx's error when the context ended first, ErrTimeout when the deadline passed first,
// or poll's own error. With fd < 0 it waits for the context and the deadline only.
Error WaitFd(const Context& ctx, int fd, short events, std::optional<Clock::time_point> deadline);

// Milliseconds for poll(2) until `at` (rounded up, so a wait never ends just before it and
// spins), capped at about 16 minutes; -1 for no limit, 0 when it has passed.
int PollTimeout(std::optional<Clock::time_point> at);

}  // namespace marvek::base
