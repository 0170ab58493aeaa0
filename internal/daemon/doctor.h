// "doctor": the checks of what a connection needs, run with the service's rights, each
// answered ok, warn or fail with what was found or what to do. In order:
//   core         the tunnel core that a connect would run (Env::FindCore), and its version
//                (core_version.h), at most kCoreCheckTime
//   tun          /dev/net/tun opens (Env::OpenTun)
//   kill_switch  the kill switch's rules for a session would be taken (checked, not installed)
//   state_file   the state file: a file of the service's user, mode 0600
//   socket       the control socket's directory (0750) and the socket (0660), both of the group
//   panel        the panel answers a request that needs no sign-in and changes nothing (the
//                server list without a token: its refusal shows the panel), at most
//                kPanelCheckTime
//   clock        the panel's Date within kClockSkew of the machine's clock
//   sign_in      signed in or not (ok or warn, never fail)
// The deadlines run on Env::Steady, so the whole run takes at most their sum and a little
// more. Nothing is changed, written or logged. Thread-safe, like every Daemon command.
#pragma once

#include <chrono>

#include "internal/base/error.h"

namespace marvek::daemon {

inline constexpr std::chrono::seconds kCoreCheckTime{2};
inline constexpr std::chrono::seconds kPanelCheckTime{3};
inline constexpr std::chrono::minutes kClockSkew{5};

// Opens /dev/net/tun for reading and writing and closes it again; the real Env::OpenTun.
base::Error openTun();

}  // namespace marvek::daemon
