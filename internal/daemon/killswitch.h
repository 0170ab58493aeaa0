// The kill switch owner: the setting (kept in the account's record as "kill_switch") and the
// packet filter it stands for. With the setting off nothing is installed. With it on, the
// filter is in force from a connect (or autoconnect) until a disconnect, a sign-out or a clean
// stop of the service; with it always, at every moment, from the service's start (and the boot
// unit's) until the setting goes off. The filter does not change when a core exits or is
// restarted, only when protection begins or ends or the setting changes, so nothing leaks in
// between. It also gives the panel client its socket mark, and the tunnel document its own.
//
// Thread safety: every method is safe from any thread. mu serialises the filter's changes
// with the state they follow (the setting, whether a session is protected) and is held across
// the filter call and the setting's save; it comes after the sessions' connMu and before the
// account's locks, and "status" never needs it.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/firewall/firewall.h"

namespace marvek::daemon {

class Account;
struct Config;

// Every failure to install the filter for a connect or a setting wraps this.
inline const base::Error ErrKillSwitch = base::Error::New("cannot install the kill switch rules");

class KillSwitch {
 public:
  KillSwitch(const Config& cfg, Account& account);

  // At the service's start, before anything else: always installs the filter without a
  // session; on installs it for the session about to start (`sessionComing`: autoconnect) or
  // removes what a killed instance left behind. Failures are logged.
  void atStart(bool sessionComing) EXCLUDES(mu);
  // A session is about to start: unless the setting is off, the filter for a session is put in
  // force; when it cannot be, the session must not start (ErrKillSwitch, with how to turn it
  // off).
  base::Error sessionStarting() EXCLUDES(mu);
  // Protection ends (disconnect, sign-out, a clean stop): on removes the filter, always keeps
  // it without a session. Failures are logged.
  void sessionStopped() EXCLUDES(mu);
  // The "killswitch" command. Turning it off saves the setting first and is never refused for
  // the filter's sake (a failed removal is returned after the save); on and always put the
  // filter in force first and change nothing when that fails (ErrKillSwitch).
  base::Error set(firewall::Mode m) EXCLUDES(mu);
  firewall::Mode mode();
  // The routing mark of the core's and the service's sockets: firewall::kMark unless off, else 0.
  uint32_t mark();
  // Whether the filter for a session could be put in force now, whatever the setting; changes
  // nothing.
  base::Error check();

 private:
  // Puts the filter for `mode` and `protecting` in force (or removes it).
  base::Error enforceLocked(firewall::Mode m, bool session) REQUIRES(mu);

  // Constant after construction.
  const Config& cfg;
  const base::Logger log;
  Account& account;

  base::Mutex mu;
  // A connect's protection runs (until disconnect, sign-out or the stop), whatever the setting:
  // turning the switch on then protects the session at once.
  bool protecting GUARDED_BY(mu) = false;
};

// The boot unit's work: when the state file at `statePath` sets the kill switch to always, the
// filter without a session is put in force (the system's resolvers from /etc/resolv.conf);
// otherwise nothing is done. A missing state file is the default setting, off.
base::Error ApplyKillSwitchAtBoot(const std::string& statePath);

// How a failure to install the filter reads: "cannot install the kill switch rules: <why>; ...".
base::Error killSwitchFailure(const base::Error& why);

}  // namespace marvek::daemon
