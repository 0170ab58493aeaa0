#include "internal/proto/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/base/defer.h"
#include "internal/base/fs.h"
#include "internal/base/tasks.h"
#include "internal/proto/line.h"
#include "internal/proto/poll.h"

namespace marvek::proto {

namespace {

using base::Clock;
using namespace std::chrono_literals;

// The answer when a response cannot be encoded (77 bytes before the line feed).
constexpr std::string_view kEncodeFailedLine =
    R"({"ok":false,"error":{"code":"INTERNAL","message":"cannot encode the answer"}})";
static_assert(kEncodeFailedLine.size() == 77);

// For calls whose failure is deliberately ignored (the group and mode of the directory).
void ignoreResult(int) {}

base::Error unixAddr(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return base::FromErrno(path.empty() ? EINVAL : ENAMETOOLONG, "listen unix " + path + ": bind");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return {};
}

// True when something accepts connections at `addr` within one second.
bool probeListener(const sockaddr_un& addr) {
  base::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) return false;
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  int err = errno;
  // A listener whose accept queue is full refuses a non-blocking connect with EAGAIN: it is alive
  // all the same.
  if (err == EAGAIN) return true;
  if (err != EINPROGRESS && err != EINTR) return false;
  if (waitFd(s.get(), POLLOUT, Clock::now() + 1s)) return false;
  int soErr = 0;
  socklen_t len = sizeof soErr;
  return ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr == 0;
}

bool parseGID(const std::string& text, unsigned& out) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // (gid_t)-1 means "leave unchanged" to chown.
  if (v >= 0xFFFFFFFFu) return false;
  out = static_cast<unsigned>(v);
  return true;
}

// Reads and discards what the client sends until a read fails (the client hung up, or the
// connection was shut down after the answer), then cancels the request.
void watchClose(int fd, const base::CancelFunc& cancel) {
  char b;
  for (;;) {
    ssize_t n = ::read(fd, &b, 1);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  cancel();
}

// Runs watchClose for the lifetime of this object; the destructor shuts the connection down, which
// ends the watcher's read, and joins it. The connection stays open.
class Watcher {
 public:
  Watcher(int fd, base::CancelFunc cancel) : fd_(fd) {
    try {
      t_ = std::thread([fd, cancel = std::move(cancel)] { watchClose(fd, cancel); });
    } catch (const std::system_error&) {
      // No thread to spare: the request runs without hang-up detection.
    }
  }
  ~Watcher() {
    ::shutdown(fd_, SHUT_RDWR);
    if (t_.joinable()) t_.join();
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

 private:
  int fd_;
  std::thread t_;
};

Reply safeHandle(const Handler& handler, const base::Context& ctx, const Request& req) {
  try {
    return handler(ctx, req);
  } catch (const std::exception& e) {
    return MakeError("INTERNAL", std::string("internal error: ") + e.what());
  } catch (...) {
    return MakeError("INTERNAL", "internal error: unknown fault");
  }
}

Response failure(Error e) { return Response{false, {}, std::move(e)}; }

Response toResponse(const Reply& reply) {
  if (!reply.ok()) return failure(reply.error());
  base::Result<std::string> data = reply.Encode();
  if (!data.ok()) return failure(MakeError("INTERNAL", data.error().text()));
  return Response{true, std::move(*data), std::nullopt};
}

// Sends all of `s` before the deadline; gives up silently on an error or at the deadline.
void sendAll(int fd, std::string_view s, Clock::time_point deadline) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    if (waitFd(fd, POLLOUT, deadline)) return;
  }
}

// Writes one response line; failures are ignored (the connection is closed next).
void writeResponse(int fd, const Response& r, std::chrono::milliseconds timeout) {
  base::Result<std::string> body = EncodeResponse(r);
  std::string line = body.ok() ? std::move(*body) : std::string(kEncodeFailedLine);
  line += '\n';
  sendAll(fd, line, Clock::now() + timeout);
}

void serveConn(const base::Context& ctx, base::UniqueFd conn, const Handler& handler, const ServeOptions& opts) {
  const int fd = conn.get();
  FdReader in(fd, Clock::now() + opts.readTimeout);
  base::Result<std::string> line = readLine(in);
  if (!line.ok()) {
    writeResponse(fd, failure(MakeError("BAD_REQUEST", "unreadable request")), opts.writeTimeout);
    return;
  }
  base::Result<Request> req = DecodeRequest(*line);
  if (!req.ok()) {
    writeResponse(fd, failure(MakeError("BAD_REQUEST", "request must be a JSON object with a cmd")), opts.writeTimeout);
    return;
  }
  auto [reqCtx, cancel] = base::WithCancel(ctx);
  // An init-capture: clang 14 cannot capture a structured binding itself.
  base::Defer cancelOnExit([&cancel = cancel] { cancel(); });
  Watcher watcher(fd, cancel);
  Reply reply = safeHandle(handler, reqCtx, *req);
  writeResponse(fd, toResponse(reply), opts.writeTimeout);
  // Leaving: the watcher is stopped and joined, the request cancelled, then conn closed.
}

}  // namespace

std::optional<unsigned> lookupGID(const std::string& name, const std::string& groupFile) {
  if (name.empty()) return std::nullopt;
  base::Result<std::string> text = base::ReadFile(groupFile);
  if (!text.ok()) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    line.erase(0, start);
    // name:password:gid:members
    std::vector<std::string> parts;
    std::stringstream fields(line);
    for (std::string f; std::getline(fields, f, ':');) parts.push_back(f);
    if (std::count(line.begin(), line.end(), ':') < 3) continue;
    if (parts[0] != name) continue;
    unsigned gid;
    if (parseGID(parts[2], gid)) return gid;
  }
  return std::nullopt;
}

base::Result<base::UniqueFd> Listen(const std::string& socketPath, const std::string& group,
                                    const std::string& groupFile) {
  const std::string dir = base::DirOf(socketPath);
  if (base::Error e = base::MkdirAll(dir, 0750)) return e;
  const std::optional<unsigned> gid = lookupGID(group, groupFile);
  if (gid) ignoreResult(::chown(dir.c_str(), static_cast<uid_t>(-1), *gid));
  ignoreResult(::chmod(dir.c_str(), 0750));

  sockaddr_un addr;
  if (base::Error e = unixAddr(socketPath, addr)) return e;
  if (probeListener(addr)) return base::Error::New("another marvekd already listens on " + socketPath);

  // Only a socket (a stale one of an earlier run) is removed; links are not followed.
  struct stat st;
  if (::lstat(socketPath.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return base::Error::New(socketPath + " exists and is not a socket");
    ::unlink(socketPath.c_str());
  }

  const std::string op = "listen unix " + socketPath;
  base::UniqueFd l(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!l) return base::FromErrno(errno, op + ": socket");
  if (::bind(l.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return base::FromErrno(errno, op + ": bind");
  }
  if (::listen(l.get(), SOMAXCONN) != 0) {
    int err = errno;
    l.reset();
    ::unlink(socketPath.c_str());
    return base::FromErrno(err, op + ": listen");
  }
  if (gid) ignoreResult(::chown(socketPath.c_str(), static_cast<uid_t>(-1), *gid));
  if (::chmod(socketPath.c_str(), 0660) != 0) {
    int err = errno;
    l.reset();
    ::unlink(socketPath.c_str());
    return base::FromErrno(err, "chmod", socketPath);
  }
  return l;
}

base::Error Serve(const base::Context& ctx, base::UniqueFd listener, const Handler& handler, const ServeOptions& opts) {
  const int lfd = listener.get();
  base::Error fatal;
  base::TaskGroup tasks;
  {
    // Wakes a blocked accept at once; the descriptor stays open until every thread is done.
    base::OnCancel wake(ctx, [lfd] { ::shutdown(lfd, SHUT_RDWR); });
    Clock::duration backoff{};
    for (;;) {
      int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        backoff = {};
        if (tasks.Go([ctx, c, &handler, &opts] { serveConn(ctx, base::UniqueFd(c), handler, opts); })) continue;
        // No thread for it: drop the connection and give the system a moment.
        ::close(c);
        backoff = 50ms;
        if (ctx.SleepFor(backoff)) break;
        continue;
      }
      const int err = errno;
      if (ctx.Done()) break;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        // A non-blocking listener: wait for the next connection (shutdown wakes this too).
        if ((fatal = waitFd(lfd, POLLIN, std::nullopt))) break;
        continue;
      }
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory: retry after a growing pause instead of spinning.
        backoff = backoff == Clock::duration{} ? Clock::duration(5ms) : std::min<Clock::duration>(backoff * 2, 1s);
        if (ctx.SleepFor(backoff)) break;
        continue;
      }
      fatal = base::FromErrno(err, "accept");
      break;
    }
  }
  tasks.Wait();
  listener.reset();
  return fatal;
}

}  // namespace marvek::proto
