#include "testing/control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace marvek::testing {

namespace {

int Connect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    close(fd);
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool CanConnect(const std::string& socketPath) {
  int fd = Connect(socketPath);
  if (fd < 0) return false;
  close(fd);
  return true;
}

std::optional<std::string> Exchange(const std::string& socketPath, const std::string& request,
                                    const ExchangeOptions& opts) {
  int fd = Connect(socketPath);
  if (fd < 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(ms.count() > 0 ? ms.count() : 0);
  };
  size_t off = 0;
  while (off < request.size()) {
    struct pollfd p {
      fd, POLLOUT, 0
    };
    if (poll(&p, 1, left()) <= 0) break;
    ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the service may close early on an oversized line
    off += static_cast<size_t>(n);
  }
  if (opts.shutdownWrite) shutdown(fd, SHUT_WR);
  std::string got;
  char buf[4096];
  for (;;) {
    struct pollfd p {
      fd, POLLIN, 0
    };
    int r = poll(&p, 1, left());
    if (r <= 0) {
      close(fd);
      return std::nullopt;
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return got;
}

}  // namespace marvek::testing
