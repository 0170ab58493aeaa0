// The record of the current connection session that the service's status reads: its state
// text, the server it targets or runs on, and when the tunnel came up. The session task
// that fills it is built with the connection manager.
#pragma once

#include <string>

#include "internal/base/time.h"
#include "internal/proto/records.h"

namespace marvek::daemon {

// Fields guarded by the Daemon's mu.
struct session {
  std::string state;              // proto::kStateConnecting, kStateConnected or kStateReconnecting
  proto::ConnectedServer server;  // the target, then the connected server
  base::Time since;               // when the tunnel came up (state "connected")
};

}  // namespace marvek::daemon
