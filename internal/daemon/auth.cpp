// Token refresh and authenticated calls: the token step auth, the wrapper call around every
// panel call made for the signed-in device, and endSession for a session the panel ended.
#include "internal/api/client.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/errors.h"
#include "internal/daemon/session.h"

namespace marvek::daemon {

namespace {

// A stored access token is used only while its expiry is further away than this.
constexpr auto kRefreshMargin = std::chrono::seconds(60);

const char* const kSessionEndedReason = "the Marvek account signed this device out; sign in again";

}  // namespace

base::Result<Daemon::Credentials> Daemon::auth(const base::Context& ctx, bool force) {
  base::MutexLock serial(tokMu);
  state::State copy;
  base::Context service = base::Context::Background();
  {
    base::MutexLock l(mu);
    copy = st;
    service = root;
  }
  if (!copy.LoggedIn()) return ErrNotSignedIn;
  if (!force && !copy.AccessToken.empty() && cfg.Now().Add(kRefreshMargin) < copy.AccessExpiresAt) {
    return Credentials{copy.AccessToken, copy.DeviceID};
  }

  // The panel replaces the refresh token when it answers; an answer dropped halfway would leave
  // a spent token behind, which the next refresh reports as reused, ending the session. So a
  // caller that gives up (a client hanging up) does not cut the refresh short: it runs to its
  // end under the service's own context, bounded by the panel client's request limit.
  auto fresh = cfg.API->Refresh(service, copy.RefreshToken, copy.DeviceID);
  if (!fresh.ok()) {
    if (api::IsSessionEnded(fresh.error())) {
      (void)endSessionHolding(kSessionEndedReason, &copy.RefreshToken);
      return ErrNotSignedIn;
    }
    if (base::Error e = ctx.Err()) return e;
    return fresh.error();
  }

  base::MutexLock l(mu);
  if (!st.LoggedIn() || st.RefreshToken != copy.RefreshToken) {
    // Signed out or signed in anew meanwhile: the pair belongs to a sign-in that is gone.
    l.Unlock();
    revoke(fresh->RefreshToken);
    return ErrNotSignedIn;
  }
  st.AccessToken = fresh->AccessToken;
  st.RefreshToken = fresh->RefreshToken;
  st.AccessExpiresAt = cfg.Now().Add(base::ClampedSeconds(fresh->ExpiresIn));
  saveLocked();
  if (base::Error e = ctx.Err()) return e;
  return Credentials{st.AccessToken, st.DeviceID};
}

base::Error Daemon::call(const base::Context& ctx, const PanelFunc& fn) {
  auto creds = auth(ctx, false);
  if (!creds.ok()) return creds.error();
  base::Error err = fn(creds->token, creds->deviceID);
  if (err && (api::HasCode(err, "AUTH_TOKEN_EXPIRED") || api::HasCode(err, "AUTH_INVALID_CREDENTIALS")) &&
      !ctx.Done()) {
    creds = auth(ctx, true);
    if (!creds.ok()) return creds.error();
    err = fn(creds->token, creds->deviceID);
  }
  if (!err) {
    setPaused(nullptr);
    return {};
  }
  if (auto panel = api::AsError(err); panel && panel->Code == "DEVICE_OVER_LIMIT") {
    setPaused(&*panel);
    return err;
  }
  if (api::IsSessionEnded(err)) {
    endSession(kSessionEndedReason);
    return ErrNotSignedIn;
  }
  return err;
}

void Daemon::endSession(const std::string& reason) { (void)endSessionHolding(reason, nullptr); }

bool Daemon::endSessionHolding(const std::string& reason, const std::string* refreshToken) {
  std::shared_ptr<session> current;
  {
    base::MutexLock l(mu);
    if (refreshToken && (!st.LoggedIn() || st.RefreshToken != *refreshToken)) return false;
    st.ClearSession();
    saveLocked();
    lastErr = reason;
    paused.reset();
    current = sess;
  }
  log.Warn("session ended", {{"reason", reason}});
  // The session's task ends by itself; this may run on that very task, so never wait here.
  if (current) current->cancel();
  return true;
}

}  // namespace marvek::daemon
