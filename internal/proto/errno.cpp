/*
 * Turns the errno carried by a failed connect into one of two errors that name the socket path,
 * and hands back the original error for other codes.
 */
#include "internal/proto/errno.h"

#include <cerrno>
#include <string>

namespace marvek::proto {

namespace {

base::Error withPath(const base::Error& kind, std::string_view socketPath) {
  // For example, "marvekd is not running (/run/x.sock)".
  return base::Error::Wrap(kind.text() + " (" + std::string(socketPath) + ")", kind);
}

}  // namespace

bool isConnRefused(const base::Error& err) { return base::ErrnoOf(err) == ECONNREFUSED; }

base::Error classifyConnectError(const base::Error& err, std::string_view socketPath) {
  const int code = base::ErrnoOf(err);
  if (code == EACCES || code == EPERM) return withPath(ErrNoPermission, socketPath);
  if (code == ENOENT || isConnRefused(err)) return withPath(ErrNotRunning, socketPath);
  return err;
}

}  // namespace marvek::proto
