/*
 * Reads one protocol line from a byte source, and provides the source that reads a descriptor.
 * readLine asks for chunks until a line feed, the end of the stream, an error or one byte past the
 * limit.
 */
#include "internal/proto/line.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace marvek::proto {

base::Result<size_t> FdReader::Read(char* buf, size_t n) {
  // Wait first unless nothing can end the wait: the descriptor may be a blocking one.
  const bool bounded = deadline_ || ctx_.Deadline() || !ctx_.PollFds().empty();
  for (;;) {
    if (bounded) {
      base::Error e = base::WaitFd(ctx_, fd_, POLLIN, deadline_);
      if (e == base::ErrTimeout) return base::Prefix("read: ", ErrTimeout);
      if (e) return e;
    }
    ssize_t k = ::read(fd_, buf, n);
    if (k >= 0) return static_cast<size_t>(k);
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (!bounded) {
        // A non-blocking descriptor with nothing to bound the wait gets here; waiting for input
        // avoids spinning on EAGAIN.
        base::Error e = base::WaitFd(ctx_, fd_, POLLIN, std::nullopt);
        if (e) return e;
      }
      continue;
    }
    return base::FromErrno(err, "read");
  }
}

base::Result<std::string> readLine(ByteReader& r, size_t maxLine) {
  // One extra byte tells a full line from one too long: with maxLine 8, a size of 8 passes and 9
  // gives ErrTooLarge.
  const size_t limit = maxLine + 1;
  std::string line;
  char buf[4096];
  while (line.size() < limit) {
    base::Result<size_t> n = r.Read(buf, std::min(sizeof buf, limit - line.size()));
    if (!n.ok()) return n.error();
    if (*n == 0) {
      if (line.empty()) return ErrEOF;
      break;
    }
    if (const void* lf = std::memchr(buf, '\n', *n)) {
      line.append(buf, static_cast<const char*>(lf) - buf + 1);
      break;
    }
    line.append(buf, *n);
  }
  if (line.size() > maxLine) return ErrTooLarge;
  return line;
}

}  // namespace marvek::proto
