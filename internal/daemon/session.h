// A connection session: the service's live connection to one server, kept up by one task
// (Sessions::runSession) that starts the tunnel, watches the core and reconnects with growing
// waits until it is cancelled or meets an error that retrying cannot cure.
//
// Thread safety: target, retryFirst, cancel, done and first are set before the task starts
// and never change; cancel, done and first are safe from any thread. The session's state,
// server and since live in the Sessions owner's published status, written only by the task.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/event.h"
#include "internal/base/time.h"
#include "internal/daemon/runner.h"
#include "internal/netwatch/uplink.h"
#include "internal/netwatch/watcher.h"
#include "internal/proto/records.h"
#include "internal/singbox/config.h"

namespace marvek::daemon {

// The server a session is asked to reach.
struct Target {
  std::string ServerID;
  std::string Name;
  std::string Country;
  std::string City;  // empty for autoconnect
};

// What the panel said for a target: the transport candidates and the server they reach (its
// transports are known once a document is built from them). A tunnel starts from it without
// the panel.
struct Prepared {
  std::vector<singbox::Candidate> candidates;
  proto::ConnectedServer server;
};

struct session {
  Target target;
  // The first attempt's panel work, done by connect before it replaced the old session.
  std::optional<Prepared> prepared;
  bool retryFirst = false;  // a failed first attempt is retried (autoconnect), or ends the session
  base::CancelFunc cancel;  // cancels the session's context, a child of the Daemon's root
  base::Event done;         // fired when the task has completely ended
  // Exactly one value per session: empty when the tunnel came up, the attempt's error when
  // the session gave up before that, base::Canceled when it ended before either.
  base::Queue<base::Error> first;

  // Guarded by the Sessions owner's mu.
  std::shared_ptr<Process> core;  // the running core while the tunnel is up
  std::string restartWhy;         // set by restartTunnel: the core's end is a restart, not a failure
};

// A tunnel that came up: the running core, its configuration file, the server the panel
// configured, and the watch of the network begun before the core started (none when it could
// not be had) with the uplink as it has seen it since. The session's task owns it.
struct Tunnel {
  std::shared_ptr<Process> process;
  std::string file;
  proto::ConnectedServer server;
  std::shared_ptr<netwatch::Watcher> watch;
  std::shared_ptr<netwatch::Uplink> uplink;
};

// Whether an attempt's error ends a session at once: not signed in, core not found, no
// supported transport, or the panel's DEVICE_OVER_LIMIT.
bool hardError(const base::Error& err);
// Whether a panel call failed because the panel could not be reached (a network error, or a
// 5xx answer without one of its codes), not because it refused.
bool panelUnreachable(const base::Error& err);

}  // namespace marvek::daemon
