// Status and settings: the Status record assembled from the Daemon's fields, the last
// failure text, and the autoconnect setting with its persistence.
#include "internal/base/build_config.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/errors.h"
#include "internal/daemon/session.h"

namespace marvek::daemon {

proto::Status Daemon::status() {
  base::MutexLock l(mu);
  return statusLocked();
}

// The caller must hold mu. When signed out, the record carries only the version, autoConnect, the
// last error and the state; the early return leaves paused, server, since, device and lastServer
// at their defaults.
proto::Status Daemon::statusLocked() {
  proto::Status s;
  s.version = base::kVersion;
  s.loggedIn = st.LoggedIn();
  s.autoConnect = st.AutoConnect;
  s.lastError = lastErr;
  if (!s.loggedIn) {
    s.state = proto::kStateLoggedOut;
    return s;
  }
  s.paused = paused;
  if (sess) {
    s.state = sess->state;
    s.server = sess->server;
    // Filled in for a connected session only; in other states since keeps its default.
    if (sess->state == proto::kStateConnected) s.since = sess->since;
  } else {
    s.state = proto::kStateDisconnected;
  }
  s.device = proto::Device{st.DeviceID, st.DeviceName, "linux", ""};
  if (!st.LastServerID.empty()) {
    s.lastServer = proto::ConnectedServer{st.LastServerID, st.LastServerName, st.LastServerCountry, "", {}};
  }
  return s;
}

void Daemon::setLastErr(const std::string& text) {
  base::MutexLock l(mu);
  lastErr = text;
}

bool Daemon::loggedIn() {
  base::MutexLock l(mu);
  return st.LoggedIn();
}

// A failed save is only logged: st keeps its new value in memory and the caller is not told.
void Daemon::saveLocked() {
  if (base::Error e = store.Save(st)) log.Error("cannot save state", {{"err", e}});
}

Daemon::Answer<proto::Status> Daemon::setAutoConnect(bool enabled) {
  base::MutexLock l(mu);
  if (!st.LoggedIn()) {
    l.Unlock();  // fail may read the paused report under mu
    return fail(ErrNotSignedIn);
  }
  // Kept so that a failed save can put the old value back; otherwise the status would report a
  // setting that was not stored.
  bool before = st.AutoConnect;
  st.AutoConnect = enabled;
  if (base::Error e = store.Save(st)) {
    st.AutoConnect = before;
    return proto::MakeError("INTERNAL", "cannot save the setting: " + e.text());
  }
  // mu is still held here, so this calls statusLocked and not status, which takes it.
  return statusLocked();
}

}  // namespace marvek::daemon
