/*
 * Waits on one descriptor under the background context and prefixes a timeout with "write: " when
 * events include POLLOUT, otherwise with "read: ".
 */
#include "internal/proto/poll.h"

#include <poll.h>

#include "internal/base/poll.h"
#include "internal/proto/line.h"

namespace marvek::proto {

base::Error waitFd(int fd, short events, std::optional<base::Clock::time_point> deadline) {
  base::Error e = base::WaitFd(base::Context::Background(), fd, events, deadline);
  if (e == base::ErrTimeout) return base::Prefix(events & POLLOUT ? "write: " : "read: ", ErrTimeout);
  return e;
}

}  // namespace marvek::proto
