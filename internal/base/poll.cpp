#include "internal/base/poll.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <vector>

namespace marvek::base {

int PollTimeout(std::optional<Clock::time_point> at) {
  if (!at) return -1;
  const auto left = *at - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

Error WaitFd(const Context& ctx, int fd, short events, std::optional<Clock::time_point> deadline) {
  std::vector<pollfd> fds;
  if (fd >= 0) fds.push_back({fd, events, 0});
  for (int c : ctx.PollFds()) fds.push_back({c, POLLIN, 0});
  const std::optional<Clock::time_point> limit = Earliest(deadline, ctx.Deadline());
  for (;;) {
    if (Error e = ctx.Err()) return e;
    if (deadline && Clock::now() >= *deadline) return ErrTimeout;
    const int n = ::poll(fds.data(), fds.size(), PollTimeout(limit));
    if (n < 0) {
      if (errno == EINTR) continue;
      return FromErrno(errno, "poll");
    }
    if (fd >= 0 && fds[0].revents != 0) return {};
    // A readable context descriptor, or the time limit: the checks above tell which (poll
    // sets every revents afresh on the next round).
  }
}

}  // namespace marvek::base
