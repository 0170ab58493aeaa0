// Device-link sign-in: the handlers of "login_start", "login_status" and "login_cancel", and
// the attempt's task that polls the panel, registers the device and stores its tokens.
#include "internal/daemon/login.h"

#include "internal/api/client.h"
#include "internal/base/build_config.h"
#include "internal/base/defer.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/sysinfo.h"

namespace marvek::daemon {

// Returns as soon as the panel has issued a code; approval is awaited by a task whose progress
// loginStatus() reports. An earlier attempt is cancelled and has ended before the new code is
// requested.
Daemon::Answer<proto::LoginInfo> Daemon::loginStart(const base::Context& ctx) {
  // Held for the whole call, including the wait for the old attempt and the panel's answer, so two
  // starts at once cannot both install an attempt.
  base::MutexLock serial(loginStartMu);
  const proto::Error already =
      proto::MakeError("ALREADY_LOGGED_IN", "already signed in: run `marvek logout` first to use another account");
  if (loggedIn()) return already;
  cancelLogin();
  // An attempt past its registration completes instead of stopping: when it signed the device
  // in meanwhile, a second sign-in would replace that identity and lose its tokens.
  if (loggedIn()) return already;
  std::string name = deviceName();
  auto ls = cfg.API->LinkStart(ctx, name);
  if (!ls.ok()) return fail(ls.error());
  // Read before the task starts: the code's lifetime counts from the panel's answer.
  const base::Time expiresAt = cfg.Now().Add(base::ClampedSeconds(ls->ExpiresIn));

  auto attempt = std::make_shared<linkSession>();
  base::Context actx = base::Context::Background();
  {
    base::MutexLock l(mu);
    // Derived from root and not from ctx, so the attempt goes on after the request that started it
    // has been answered.
    auto [c, cancel] = base::WithCancel(root);
    actx = c;
    attempt->cancel = cancel;
    attempt->state = proto::kLoginPending;
    link = attempt;
  }
  // If the task cannot start, nobody else will fire done. It is set here, as otherwise the next
  // cancelLogin() would wait for ever.
  if (!tasks.Go([this, actx, attempt, start = *ls] { runLogin(actx, attempt, start); })) {
    attempt->cancel();
    setLink(*attempt, proto::kLoginFailed, "cannot start the sign-in task");
    attempt->done.Set();
    return proto::MakeError("INTERNAL", "cannot start the sign-in task");
  }

  proto::LoginInfo info;
  info.code = ls->Code;
  info.url = ls->URL;
  info.expiresAt = expiresAt;
  info.deviceName = name;
  return info;
}

// A recorded attempt is reported first, even after it has ended. Only without one does the stored
// sign-in count, for instance when the service started with a device already signed in.
Daemon::Answer<proto::LoginState> Daemon::loginStatus() {
  base::MutexLock l(mu);
  if (link) return proto::LoginState{link->state, link->message};
  if (st.LoggedIn()) return proto::LoginState{proto::kLoginApproved, ""};
  return proto::MakeError("NO_LOGIN_IN_PROGRESS", "no sign-in in progress");
}

// The pointer is copied under mu and the wait happens outside it, because the ending task takes mu
// in setLink(). The copy also keeps the attempt alive during the wait. Calling this from the
// attempt's own task would deadlock.
void Daemon::cancelLogin() {
  std::shared_ptr<linkSession> attempt;
  {
    base::MutexLock l(mu);
    attempt = link;
  }
  if (!attempt) return;
  attempt->cancel();
  attempt->done.Wait();
}

void Daemon::setLink(linkSession& attempt, const std::string& state, const std::string& message) {
  base::MutexLock l(mu);
  attempt.state = state;
  attempt.message = message;
}

// The deferred call fires done on every return, after the final state was written, so whoever
// waited in cancelLogin() then finds that state.
void Daemon::runLogin(const base::Context& ctx, std::shared_ptr<linkSession> attempt, const api::LinkStart& ls) {
  base::Defer fire([&] { attempt->done.Set(); });

  auto tokens = cfg.API->WaitLink(ctx, cfg.Sleep, ls);
  if (!tokens.ok()) {
    const base::Error& err = tokens.error();
    // Tested first, since a cancelled poll also comes back as an error and would otherwise be
    // reported as a panel failure.
    if (ctx.Done()) {
      setLink(*attempt, proto::kLoginFailed, "cancelled");
    } else if (api::HasCode(err, "LINK_DENIED")) {
      setLink(*attempt, proto::kLoginDenied, "the sign-in was declined");
    } else if (api::HasCode(err, "LINK_EXPIRED") || api::HasCode(err, "LINK_NOT_FOUND")) {
      setLink(*attempt, proto::kLoginExpired, "the code expired before it was approved");
    } else {
      setLink(*attempt, proto::kLoginFailed, fail(err).message);
    }
    return;
  }
  if (base::Error err = completeLogin(ctx, *tokens)) {
    log.Warn("sign-in could not be completed", {{"err", err}});
    setLink(*attempt, proto::kLoginFailed, fail(err).message);
    return;
  }
  setLink(*attempt, proto::kLoginApproved, "");
}

// Works on a copy of the state and puts it in place only after the save, so a failure at any step
// leaves the current record in memory as it was. connMu is taken before mu and is held across the
// panel calls.
base::Error Daemon::completeLogin(const base::Context& ctx, const api::Tokens& tok) {
  base::MutexLock conn(connMu);
  state::State next;
  {
    base::MutexLock l(mu);
    next = st;
  }
  // An existing key is kept, so a repeated sign-in registers with the same device key.
  if (next.DeviceKey.empty()) {
    auto key = state::NewDeviceKey();
    if (!key.ok()) return key.error();
    next.DeviceKey = *key;
  }
  std::string name = deviceName();
  api::Registration reg;
  reg.DeviceKey = next.DeviceKey;
  reg.Name = name;
  reg.Platform = "linux";
  reg.AppVersion = base::kVersion;
  reg.OSVersion = osVersion();
  reg.HardwareID = hardwareID();
  reg.Capabilities = api::ClientCapabilities();

  auto dev = cfg.API->RegisterDevice(ctx, tok.AccessToken, reg);
  if (!dev.ok()) {
    // Nothing will store these tokens, so the panel is asked to end them.
    revoke(tok.RefreshToken);
    return dev.error();
  }
  // A refresh bound to the registered device; when it fails, the poll's pair serves.
  auto refreshed = cfg.API->Refresh(ctx, tok.RefreshToken, dev->ID);
  // From here on only the kept pair counts: its lifetime sets the expiry, and its refresh token is
  // the one revoked if the save fails.
  const api::Tokens& kept = refreshed.ok() ? *refreshed : tok;

  next.DeviceID = dev->ID;
  next.DeviceName = dev->Name.empty() ? name : dev->Name;
  next.AccessToken = kept.AccessToken;
  next.RefreshToken = kept.RefreshToken;
  next.AccessExpiresAt = cfg.Now().Add(base::ClampedSeconds(kept.ExpiresIn));
  // Saved before it is published in memory: the service must not act as signed in with credentials
  // that a restart would lose.
  if (base::Error e = store.Save(next)) {
    revoke(kept.RefreshToken);
    return base::Prefix("cannot save the credentials: ", e);
  }
  {
    // The old error and pause report are cleared in the same locked step, so no reader sees the
    // new sign-in with the previous trouble.
    base::MutexLock l(mu);
    st = next;
    lastErr.clear();
    paused.reset();
  }
  log.Info("signed in", {{"device", next.DeviceName}});
  return {};
}

// The result of the logout is ignored: the caller already has an error to report, and this one
// would hide it.
void Daemon::revoke(const std::string& refreshToken) {
  // Its own time limit, apart from the attempt, so it works after a cancellation too.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  (void)cfg.API->Logout(ctx, refreshToken);
  cancel();
}

}  // namespace marvek::daemon
