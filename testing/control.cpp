/*
 * Opens Unix stream connections and moves raw bytes over them. Exchange runs a whole conversation
 * under one deadline: dial, send, optionally half-close, then read to the end. LineReader instead
 * keeps a connection open and cuts its stream into lines, holding the surplus in buf_ between
 * calls.
 */
#include "testing/control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace marvek::testing {

base::UniqueFd Dial(const std::string& socketPath) {
  base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its final NUL, which the copy below includes; hence >= and not >.
  if (!fd || socketPath.size() >= sizeof addr.sun_path) return base::UniqueFd();
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  if (connect(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) return base::UniqueFd();
  return fd;
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop drops what went out and goes on.
    // MSG_NOSIGNAL turns SIGPIPE into an error return.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

bool CanConnect(const std::string& socketPath) { return Dial(socketPath).valid(); }

std::optional<std::string> Exchange(const std::string& socketPath, const std::string& request,
                                    const ExchangeOptions& opts) {
  const base::UniqueFd conn = Dial(socketPath);
  if (!conn) return std::nullopt;
  const int fd = conn.get();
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
    // A timeout here only ends the sending; the answer is still looked for below, where left()
    // gives 0 and poll returns at once.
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
    if (r <= 0) return std::nullopt;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

std::string LineReader::Line(std::chrono::steady_clock::duration bound) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + bound;
  for (;;) {
    // One read can bring several lines: after "a\nb\n" this call returns "a\n" and the next finds
    // "b\n" without reading.
    if (size_t lf = buf_.find('\n'); lf != std::string::npos) {
      std::string line = buf_.substr(0, lf + 1);
      buf_.erase(0, lf + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds(0)) return "<none>";
    pollfd p{fd_.get(), POLLIN, 0};
    // The cast dropped the fraction, so 9.7 ms left waits 10 and not 9. A timeout loops back to
    // the deadline check.
    if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n <= 0) return buf_.empty() ? "<eof>" : std::exchange(buf_, {});
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace marvek::testing
