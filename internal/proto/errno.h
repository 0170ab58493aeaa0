// Classification of a failed connect to the control socket: the two
// distinguished errors the CLI turns into advice (no permission on the socket,
// no service behind it), each wrapped with the socket path, and every other
// connect error passed on unchanged. Pure functions over immutable error
// values; thread-safe.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace marvek::proto {

// The socket exists but this user may not open it (EACCES, EPERM).
inline const base::Error ErrNoPermission = base::Error::New("no permission to use the marvekd socket");
// Nothing serves the socket path: the file is missing (ENOENT) or nobody
// listens (ECONNREFUSED).
inline const base::Error ErrNotRunning = base::Error::New("marvekd is not running");

// True when the error carries ECONNREFUSED: a socket file with no listener
// behind it.
bool isConnRefused(const base::Error& err);

// The error a caller sees for a failed connect to `socketPath`: ErrNoPermission
// or ErrNotRunning wrapped as "<text> (<path>)", tested in that order, or `err`
// itself for any other failure.
base::Error classifyConnectError(const base::Error& err, std::string_view socketPath);

}  // namespace marvek::proto
