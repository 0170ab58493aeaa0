// The service's status as its owners last published it: the account's part (signed in, the
// device, autoconnect, the last server, the device-limit report), the connection session's
// part (its state, server and since) and the last failure text. Every change recomposes one
// immutable Status record; readers take a reference to the current one.
//
// Thread safety: all methods are safe from any thread. The lock is held only to swap or copy
// the record and is the innermost of the service, never held across I/O or a call out, so the
// control loop's "status" never waits on anything slow.
#pragma once

#include <memory>
#include <optional>
#include <string>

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
  };
  // What the owners publish; every member is replaced whole.
  struct Parts {
    AccountPart account;
    std::optional<SessionPart> session;  // none: no session runs
    std::string lastErr;
  };

  StatusBoard();

  // Changes the parts under the lock (`change` must not block or call out) and publishes the
  // record they make.
  template <class F>
  void Update(F change) EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    change(parts_);
    publishLocked();
  }
  void SetLastErr(std::string text) EXCLUDES(mu_);

  // The current record.
  std::shared_ptr<const proto::Status> Status() const EXCLUDES(mu_);

 private:
  void publishLocked() REQUIRES(mu_);

  mutable base::Mutex mu_;
  Parts parts_ GUARDED_BY(mu_);
  std::shared_ptr<const proto::Status> current_ GUARDED_BY(mu_);
};

}  // namespace marvek::daemon
