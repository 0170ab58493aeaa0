// Waiting for a file descriptor to become ready, with an optional absolute deadline: the deadlines
// of socket reads and writes in this package. Thread-safe (no shared state).
#pragma once

#include <optional>

#include "internal/base/error.h"
#include "internal/base/waitable.h"

namespace marvek::proto {

// Waits until `fd` reports one of `events` (or an error or hang-up, which the following read or
// write then reports). Returns ErrTimeout (wrapped as "<op>: i/o timeout") when the deadline passes
// first, or poll's own error.
base::Error waitFd(int fd, short events, std::optional<base::Clock::time_point> deadline);

}  // namespace marvek::proto
