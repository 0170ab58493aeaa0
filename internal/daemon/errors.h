// Fixed error values of the service, recognised through any depth of wrapping (base::Is) by
// the failure mapping. ErrCoreNotFound lives with the tunnel core search (runner.h) and
// ErrNoSupportedTransport with the configuration builder (singbox/config.h).
#pragma once

#include "internal/base/error.h"

namespace marvek::daemon {

inline const base::Error ErrNotSignedIn = base::Error::New("not signed in");
inline const base::Error ErrNoMatchingServer = base::Error::New("no matching server");

}  // namespace marvek::daemon
