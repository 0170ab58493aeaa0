#include "internal/proto/poll.h"

#include <poll.h>

#include <cerrno>
#include <chrono>

#include "internal/proto/line.h"

namespace marvek::proto {

base::Error waitFd(int fd, short events, std::optional<base::Clock::time_point> deadline) {
  for (;;) {
    int ms = -1;
    if (deadline) {
      auto left = *deadline - base::Clock::now();
      if (left <= base::Clock::duration::zero()) {
        return base::Prefix(events & POLLOUT ? "write: " : "read: ", ErrTimeout);
      }
      // Round up so the wait never ends just before the deadline and spins.
      auto c = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      ms = c > 1000000 ? 1000000 : static_cast<int>(c);
    }
    struct pollfd p = {fd, events, 0};
    int n = ::poll(&p, 1, ms);
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return base::FromErrno(errno, "poll");
  }
}

}  // namespace marvek::proto
