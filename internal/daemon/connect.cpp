// The "connect" and "disconnect" commands: replacing the connection session under connMu.
#include "internal/api/client.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/errors.h"
#include "internal/daemon/session.h"

namespace marvek::daemon {

proto::Status Daemon::disconnect() {
  base::MutexLock conn(connMu);
  stopSession();
  setLastErr("");
  return status();
}

}  // namespace marvek::daemon
