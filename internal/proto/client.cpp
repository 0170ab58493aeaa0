#include "internal/proto/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "internal/base/defer.h"
#include "internal/base/fd.h"
#include "internal/base/poll.h"
#include "internal/proto/errno.h"
#include "internal/proto/line.h"
#include "internal/proto/proto.h"

namespace marvek::proto {

namespace {

using namespace std::chrono_literals;

std::string dialOp(const std::string& path) { return "dial unix " + path; }

// Waits for a non-blocking connect in progress to finish, or for the call
// context to end.
base::Error awaitConnect(const base::Context& ctx, int fd, const std::string& path) {
  if (base::Error e = base::WaitFd(ctx, fd, POLLOUT, std::nullopt)) {
    if (base::Error c = ctx.Err()) return base::Prefix(dialOp(path) + ": ", c);
    return base::Prefix(dialOp(path) + ": ", e);
  }
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
  if (soErr != 0) return base::FromErrno(soErr, dialOp(path) + ": connect");
  return {};
}

// Opens a connection to the Unix socket at `path`, bounded only by the call
// context. A listener whose accept queue is full refuses a non-blocking connect
// with EAGAIN and gives no signal when room appears, so the connect is retried
// with growing pauses until the context ends.
base::Result<base::UniqueFd> dial(const base::Context& ctx, const std::string& path) {
  if (path.empty()) return base::Error::New("dial unix: missing address");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return base::FromErrno(EINVAL, dialOp(path) + ": connect");
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (base::Error c = ctx.Err()) return base::Prefix(dialOp(path) + ": ", c);

  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::FromErrno(errno, dialOp(path) + ": socket");
  auto pause = 5ms;
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    const int err = errno;
    if (err == EINPROGRESS || err == EINTR) {
      if (base::Error e = awaitConnect(ctx, fd.get(), path)) return e;
      break;
    }
    if (err != EAGAIN) return base::FromErrno(err, dialOp(path) + ": connect");
    if (base::Error c = ctx.SleepFor(pause)) return base::Prefix(dialOp(path) + ": ", c);
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
  return fd;
}

// Sends the whole line (one write unless the system takes less at a time),
// waiting for room while the call context lasts.
base::Error sendLine(const base::Context& ctx, int fd, const std::string& line, const std::string& path) {
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (base::Error e = base::WaitFd(ctx, fd, POLLOUT, std::nullopt)) return e;
        continue;
      }
      return base::FromErrno(errno, "write unix " + path);
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

// The data of an answer line, or the error the line carries or is.
base::Error decodeAnswer(const std::string& line, base::Json& data) {
  base::Result<Response> resp = DecodeResponse(line, &data);
  if (!resp.ok()) return base::Prefix("unreadable answer from marvekd: ", resp.error());
  if (!resp->ok) {
    if (resp->error) return ToError(*resp->error);
    return ToError(MakeError("INTERNAL", "marvekd failed without a reason"));
  }
  return {};
}

base::Error exchange(const base::Context& ctx, int fd, const std::string& path, const std::string& cmd,
                     const Args& args, const Into& result) {
  Request req{cmd, {}};
  if (args.present()) req.args = base::Dump(args.json());
  base::Result<std::string> encoded = EncodeRequest(req);
  if (!encoded.ok()) return encoded.error();
  std::string line = std::move(*encoded);
  line += '\n';

  if (base::Error err = sendLine(ctx, fd, line, path)) {
    // A write cut off by the call context's end is that end, not a fault of
    // the service.
    if (base::Error c = ctx.Err()) return c;
    return err;
  }

  FdReader reader(fd, std::nullopt, ctx);
  base::Result<std::string> answer = readLine(reader);
  if (!answer.ok()) {
    if (base::Error c = ctx.Err()) return c;
    return base::Prefix("no answer from marvekd: ", answer.error());
  }

  // The data stays a parsed value: it is decoded straight into the result.
  base::Json data;
  if (base::Error e = decodeAnswer(*answer, data)) return e;
  if (!result.present() || data.is_null()) return {};
  return result(data);
}

}  // namespace

base::Error Call(const base::Context& ctx, const std::string& socketPath, const std::string& cmd, const Args& args,
                 const Into& result, std::chrono::nanoseconds timeout) {
  base::Context callCtx = ctx;
  base::CancelFunc cancel;
  if (timeout > std::chrono::nanoseconds::zero()) std::tie(callCtx, cancel) = base::WithTimeout(ctx, timeout);
  base::Defer release([&] {
    if (cancel) cancel();
  });

  base::Result<base::UniqueFd> conn = dial(callCtx, socketPath);
  if (!conn.ok()) return classifyConnectError(conn.error(), socketPath);
  base::UniqueFd fd = std::move(*conn);
  return exchange(callCtx, fd.get(), socketPath, cmd, args, result);
}

}  // namespace marvek::proto

namespace marvek::proto {

namespace {

// Splits a stream into lines of at most kMaxLine bytes (line feed included), keeping what follows
// a line for the next one.
class LineStream {
 public:
  explicit LineStream(ByteReader& r) : r_(r) {}

  base::Result<std::string> Next() {
    for (;;) {
      if (size_t lf = buf_.find('\n', scanned_); lf != std::string::npos) {
        std::string line = buf_.substr(0, lf + 1);
        buf_.erase(0, lf + 1);
        scanned_ = 0;
        if (line.size() > kMaxLine) return ErrTooLarge;
        return line;
      }
      scanned_ = buf_.size();
      if (buf_.size() > kMaxLine) return ErrTooLarge;
      char chunk[4096];
      base::Result<size_t> n = r_.Read(chunk, sizeof chunk);
      if (!n.ok()) return n.error();
      if (*n == 0) {
        if (buf_.empty()) return ErrEOF;
        return std::exchange(buf_, {});
      }
      buf_.append(chunk, *n);
    }
  }

 private:
  ByteReader& r_;
  std::string buf_;
  size_t scanned_ = 0;  // bytes of buf_ known to hold no line feed
};

}  // namespace

base::Error Watch(const base::Context& ctx, const std::string& socketPath, const std::string& cmd,
                  const std::function<bool(const base::Json& data)>& each) {
  base::Result<base::UniqueFd> conn = dial(ctx, socketPath);
  if (!conn.ok()) return classifyConnectError(conn.error(), socketPath);
  base::UniqueFd fd = std::move(*conn);

  base::Result<std::string> encoded = EncodeRequest(Request{cmd, {}});
  if (!encoded.ok()) return encoded.error();
  std::string line = std::move(*encoded);
  line += '\n';
  if (base::Error err = sendLine(ctx, fd.get(), line, socketPath)) {
    if (base::Error c = ctx.Err()) return c;
    return err;
  }

  FdReader reader(fd.get(), std::nullopt, ctx);
  LineStream lines(reader);
  for (bool first = true;; first = false) {
    base::Result<std::string> answer = lines.Next();
    if (!answer.ok()) {
      if (base::Error c = ctx.Err()) return c;
      return base::Prefix(first ? "no answer from marvekd: " : "lost the connection to marvekd: ", answer.error());
    }
    base::Json data;
    if (base::Error e = decodeAnswer(*answer, data)) return e;
    if (!each(data)) return {};
  }
}

}  // namespace marvek::proto
