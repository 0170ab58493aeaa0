// The service's one seam to the world outside its own logic: the clocks and the sleeps, the
// state file's storage, the panel, the tunnel core's search and runner, the interface probe,
// the network's notifications, the service manager and the doctor's probes. Tests replace any
// member; Daemon::New fills every empty one with the real thing. Every member may be called
// from any of the service's threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/state/state.h"

namespace marvek::api {
class Client;
}
namespace marvek::firewall {
class Firewall;
}
namespace marvek::netwatch {
class Watcher;
}

namespace marvek::daemon {

class Runner;

using Duration = std::chrono::nanoseconds;

struct Env {
  // The wall clock of every recorded time and token expiry.
  std::function<base::Time()> Now;
  // The steady clock of the control server's deadlines and the core's stop grace; it must
  // outlive the service. Empty: the real one.
  const base::SteadyClock* Steady = nullptr;
  // Every pause of the service (reconnect waits, readiness ticks, the sign-in's polls): returns
  // after `d` or, with the context's error, as soon as the context ends.
  std::function<base::Error(const base::Context&, Duration)> Sleep;
  // How the state file reaches the disk.
  state::Writer Write;
  std::shared_ptr<api::Client> API;
  std::shared_ptr<daemon::Runner> Runner;
  // The tunnel core to run, from the --singbox path (empty: search).
  std::function<base::Result<std::string>(const std::string&)> FindCore;
  // The kill switch's packet filter.
  std::shared_ptr<firewall::Firewall> Firewall;
  // Whether the named interface is up.
  std::function<bool(const std::string&)> IfaceUp;
  // Starts a watch of the network's links, addresses and routes (netwatch::Open): it wakes the
  // readiness wait when an interface changes and tells a running session that the uplink
  // changed. A failure leaves the session to the readiness ticks and without that watch.
  std::function<base::Result<std::unique_ptr<netwatch::Watcher>>()> Watch;
  // Tells the service manager how the service is doing: "READY=1" once the control socket
  // accepts connections, "STATUS=<line>" from the status publisher's thread whenever the line
  // changes, "STOPPING=1" when the service begins to stop. Empty: nobody is told.
  std::function<void(const char* state)> Notify;
  // The probes of "doctor" (doctor.h). CoreVersion runs `exe version` until ctx ends and
  // returns the first line it printed (RunCoreVersion); OpenTun opens and closes the TUN
  // device.
  std::function<base::Result<std::string>(const base::Context& ctx, const std::string& exe)> CoreVersion;
  std::function<base::Error()> OpenTun;
};

}  // namespace marvek::daemon
