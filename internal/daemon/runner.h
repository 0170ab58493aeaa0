// The tunnel core's process: finding the sing-box executable, starting it on a
// configuration file so that it dies with the service, reporting its end through a one-value
// queue, and stopping it with SIGTERM, a grace period and SIGKILL.
//
// Thread safety: FindSingbox and Start may be called from any thread. A Process may be used
// from several threads: Done() can be received from by any of them (one gets the exit
// value, the others see the closed queue) and Stop may run while others wait on Done().
// The grace period of Stop runs on the execRunner's clock (the real one unless a test
// passes a base::FakeClock).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/event.h"
#include "internal/base/result.h"
#include "internal/base/waitable.h"

namespace marvek::daemon {

// Every failure of FindSingbox wraps this.
inline const base::Error ErrCoreNotFound = base::Error::New("sing-box was not found");

// Where the marvek-vpn package installs the core.
inline constexpr std::string_view fixedSingboxPath = "/opt/marvek-vpn/bin/sing_box/sing-box";

// The executable to run: the explicit path (--singbox), then $MARVEK_SINGBOX, then
// fixedSingboxPath, each taken when it exists and is not a directory; then "sing-box" on
// PATH (absolute directories only). A missing path that the user set is an error of its own.
base::Result<std::string> FindSingbox(const std::string& explicitPath);

// A child's end as waitpid reports it: empty for exit status 0, otherwise "exit status N" or
// "signal: killed" (and the like).
base::Error exitStatusError(int status);

// A running tunnel core.
class Process {
 public:
  virtual ~Process() = default;
  // Delivers exactly one value when the process has ended (an empty Error for exit status
  // 0, otherwise "exit status N" or "signal: ..."), then stays closed: later receives
  // return nullopt at once.
  virtual base::Queue<base::Error>& Done() = 0;
  // Sends SIGTERM, waits up to `grace` for the end, then sends SIGKILL and waits for it.
  // Returns only once the process has ended. Receives the exit value if nobody had.
  virtual void Stop(base::Clock::duration grace) = 0;
};

// Starts tunnel cores; the service's one seam for replacing the core in tests.
class Runner {
 public:
  virtual ~Runner() = default;
  // Runs `exe run -c configPath -D workDir --disable-color`, creating workDir (mode 0700)
  // first.
  virtual base::Result<std::shared_ptr<Process>> Start(const std::string& exe, const std::string& configPath,
                                                       const std::string& workDir) = 0;
};

// The real Runner: a child process sharing the service's environment and current
// directory, standard input from /dev/null, standard output and error to the service's
// standard error, no other descriptor, default signal handling and an empty signal mask.
// The child never outlives the service: it gets SIGTERM when the service dies (the death
// signal of the process's waiting thread, which forks it and lives as long as it), and while
// it runs it is recorded beside its configuration (core_record.h) for the next service, should
// it survive all the same.
// Dropping the last reference to a Process that is still running kills it (SIGKILL) and
// reaps it without a grace period; stop it with Stop first for a graceful end.
class execRunner : public Runner {
 public:
  // The grace periods of its processes' Stop run on `clock`, which must outlive them.
  explicit execRunner(const base::SteadyClock& clock = base::SteadyClock::Real()) : clock_(clock) {}

  base::Result<std::shared_ptr<Process>> Start(const std::string& exe, const std::string& configPath,
                                               const std::string& workDir) override;

 private:
  const base::SteadyClock& clock_;
};

}  // namespace marvek::daemon
