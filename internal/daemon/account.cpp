// Sign-out and device activation: the "logout" and "activate" commands.
#include <chrono>

#include "internal/api/client.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/errors.h"

namespace marvek::daemon {

namespace {

// The logout request gets this long; the local sign-out never waits for the panel longer.
constexpr auto kLogoutTimeout = std::chrono::seconds(5);

}  // namespace

Daemon::Answer<proto::Status> Daemon::logout(const base::Context& ctx, bool removeDevice) {
  // Before connMu: a completing sign-in takes connMu on its way out.
  cancelLogin();
  base::MutexLock conn(connMu);
  stopSession();

  state::State before;
  {
    base::MutexLock l(mu);
    before = st;
  }
  if (before.LoggedIn()) {
    if (removeDevice) {
      // A failed token step skips the removal silently (and has ended the session itself when
      // the panel said so); a failed removal is only logged: signing out goes on either way.
      if (auto creds = auth(ctx, false); creds.ok()) {
        if (base::Error err = cfg.API->RemoveDevice(ctx, creds->token, creds->deviceID)) {
          log.Warn("could not remove the device from the account", {{"err", err}});
        }
      }
    }
    // The refresh token held before any refresh above: the panel revokes the whole chain.
    auto [lctx, cancel] = base::WithTimeout(ctx, kLogoutTimeout);
    (void)cfg.API->Logout(lctx, before.RefreshToken);
    cancel();
  }

  base::Error saved;
  {
    base::MutexLock l(mu);
    st.ClearSession();
    lastErr.clear();
    paused.reset();
    link.reset();
    saved = store.Save(st);
  }
  if (saved) {
    return proto::MakeError("INTERNAL", "signed out, but the state file could not be saved: " + saved.text());
  }
  return status();
}

Daemon::Answer<proto::ActivateResult> Daemon::activate(const base::Context& ctx) {
  base::Error err;
  api::ActivateResult result;
  auto creds = auth(ctx, false);
  if (!creds.ok()) {
    err = creds.error();
  } else {
    auto done = cfg.API->Activate(ctx, creds->token, creds->deviceID);
    // One more try with a fresh token, for this code only.
    if (!done.ok() && api::HasCode(done.error(), "AUTH_TOKEN_EXPIRED")) {
      if (auto again = auth(ctx, true); again.ok()) {
        done = cfg.API->Activate(ctx, again->token, again->deviceID);
      } else {
        err = again.error();
      }
    }
    if (!err && done.ok()) result = std::move(*done);
    if (!err && !done.ok()) err = done.error();
  }
  if (err) {
    if (api::IsSessionEnded(err)) {
      endSession("the account signed this device out");
      err = ErrNotSignedIn;
    }
    return fail(err);
  }
  setPaused(nullptr);
  setLastErr("");
  proto::ActivateResult out;
  out.suspended.reserve(result.Suspended.size());
  for (const api::DeviceBrief& d : result.Suspended) {
    out.suspended.push_back(proto::Device{d.ID, d.Name, d.Platform, d.LastSeenAt});
  }
  return out;
}

}  // namespace marvek::daemon
