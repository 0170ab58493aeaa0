// The service's status as its owners last published it: the account's part (signed in, the
// device, autoconnect, the last server, the device-limit report), the connection session's
// part (its state, server and since) and the last failure text. Every change recomposes one
// immutable Status record; readers take a reference to the current one. A change that leaves
// the record as it was publishes nothing; each one that alters it gets the next serial and
// wakes the listeners.
//
// Thread safety: all methods are safe from any thread. The lock is held only to swap or copy
// the record and is the innermost of the service, never held across I/O or a call out, so the
// control loop's "status" never waits on anything slow. Listeners are called after the lock is
// released, on the thread that made the change.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/time.h"
#include "internal/proto/records.h"

namespace marvek::daemon {

class StatusBoard {
 public:
  struct AccountPart {
    bool loggedIn = false;
    bool autoConnect = false;
    proto::Device device;
    std::optional<proto::ConnectedServer> lastServer;
    std::optional<proto::Paused> paused;
    std::string killSwitch;  // the setting when not off ("on", "always")
  };
  struct SessionPart {
    std::string state;  // proto::kStateConnecting, kStateConnected or kStateReconnecting
    proto::ConnectedServer server;
    base::Time since;  // when the last successful attempt completed
    // Why the session reconnects ("the tunnel process exited"); not part of the record, it
    // rides along with the record it was published with (the service manager's status line).
    std::string why;
  };
  // What the owners publish; every member is replaced whole.
  struct Parts {
    AccountPart account;
    std::optional<SessionPart> session;  // none: no session runs
    std::string lastErr;
  };

  // The current record and its serial (0 for the first, counting each change after it), and
  // the session's reason for reconnecting as it was when the record was published.
  struct Snapshot {
    std::shared_ptr<const proto::Status> status;
    uint64_t serial = 0;
    std::string why;
  };
  using Listener = std::function<void()>;

  StatusBoard();

  // Adds a listener called after every published change. It must not block or take the
  // service's locks (it wakes whoever reads the record: an eventfd, a notifier). Listeners are
  // added before the service's threads start and stay for the board's life.
  void AddListener(Listener l) EXCLUDES(mu_);

  // Changes the parts under the lock (`change` must not block or call out) and publishes the
  // record they make when it differs from the current one.
  template <class F>
  void Update(F change) EXCLUDES(mu_) {
    bool changed;
    {
      base::MutexLock l(mu_);
      change(parts_);
      changed = publishLocked();
    }
    if (changed) notify();
  }
  void SetLastErr(std::string text) EXCLUDES(mu_);

  // The current record.
  std::shared_ptr<const proto::Status> Status() const EXCLUDES(mu_);
  Snapshot Current() const EXCLUDES(mu_);

 private:
  bool publishLocked() REQUIRES(mu_);
  void notify() EXCLUDES(mu_);

  mutable base::Mutex mu_;
  Parts parts_ GUARDED_BY(mu_);
  std::shared_ptr<const proto::Status> current_ GUARDED_BY(mu_);
  uint64_t serial_ GUARDED_BY(mu_) = 0;
  std::string why_ GUARDED_BY(mu_);  // the session's why of current_
  std::vector<Listener> listeners_ GUARDED_BY(mu_);
};

}  // namespace marvek::daemon
