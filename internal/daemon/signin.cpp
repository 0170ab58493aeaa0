// The sign-in owner: starting the device-link attempt, its record, cancelling it, and the
// attempt's task that polls the panel, registers the device and stores its tokens.
#include "internal/daemon/signin.h"

#include "internal/api/client.h"
#include "internal/base/build_config.h"
#include "internal/base/defer.h"
#include "internal/daemon/account.h"
#include "internal/daemon/errors.h"
#include "internal/daemon/sessions.h"
#include "internal/daemon/status_board.h"
#include "internal/daemon/sysinfo.h"

namespace marvek::daemon {

SignIn::SignIn(const Env& e, const base::Logger& l, Account& a, Sessions& s, StatusBoard& b, base::TaskGroup& t)
    : env(e), log(l), account(a), sessions(s), board(b), tasks(t), root(base::Context::Background()) {}

void SignIn::setRoot(const base::Context& ctx) {
  base::MutexLock l(mu);
  root = ctx;
}

base::Result<proto::LoginInfo> SignIn::start(const base::Context& ctx) {
  base::MutexLock serial(startMu);
  const base::Error already = proto::ToError(
      proto::MakeError("ALREADY_LOGGED_IN", "already signed in: run `marvek logout` first to use another account"));
  if (account.loggedIn()) return already;
  cancel();
  // An attempt past its registration completes instead of stopping: when it signed the device
  // in meanwhile, a second sign-in would replace that identity and lose its tokens.
  if (account.loggedIn()) return already;
  uint64_t startedIn;
  {
    base::MutexLock l(mu);
    startedIn = epoch;
  }
  std::string name = deviceName();
  auto ls = env.API->LinkStart(ctx, name);
  if (!ls.ok()) return ls.error();
  // Read before the task starts: the code's lifetime counts from the panel's answer.
  const base::Time expiresAt = env.Now().Add(base::ClampedSeconds(ls->ExpiresIn));

  auto a = std::make_shared<attempt>();
  {
    base::MutexLock l(mu);
    // Cancelled (login_cancel, a sign-out) while the panel answered: the code is dropped.
    if (epoch != startedIn) return base::Canceled;
    auto [c, cancelAttempt] = base::WithCancel(root);
    a->cancel = cancelAttempt;
    a->state = proto::kLoginPending;
    link = a;
    // Under mu, so no cancel comes between the record and its task.
    if (!tasks.Go([this, c = c, a, start = *ls] { run(c, a, start); })) {
      a->cancel();
      a->state = proto::kLoginFailed;
      a->message = "cannot start the sign-in task";
      a->done.Set();
      return proto::ToError(proto::MakeError("INTERNAL", "cannot start the sign-in task"));
    }
  }

  proto::LoginInfo info;
  info.code = ls->Code;
  info.url = ls->URL;
  info.expiresAt = expiresAt;
  info.deviceName = name;
  return info;
}

base::Result<proto::LoginState> SignIn::state() {
  {
    base::MutexLock l(mu);
    if (link) return proto::LoginState{link->state, link->message};
  }
  // The published status: the control loop answers this itself and must not wait on a save.
  if (board.Status()->loggedIn) return proto::LoginState{proto::kLoginApproved, ""};
  return proto::ToError(proto::MakeError("NO_LOGIN_IN_PROGRESS", "no sign-in in progress"));
}

void SignIn::cancel() { end(false); }

void SignIn::stop() { end(true); }

void SignIn::end(bool forget) {
  std::shared_ptr<attempt> a;
  {
    base::MutexLock l(mu);
    epoch++;
    a = link;
    if (forget) link.reset();
  }
  if (!a) return;
  a->cancel();
  a->done.Wait();
}

void SignIn::set(attempt& a, const std::string& state, const std::string& message) {
  base::MutexLock l(mu);
  a.state = state;
  a.message = message;
}

void SignIn::run(const base::Context& ctx, std::shared_ptr<attempt> a, const api::LinkStart& ls) {
  base::Defer fire([&] { a->done.Set(); });

  auto tokens = env.API->WaitLink(ctx, env.Sleep, ls);
  if (!tokens.ok()) {
    const base::Error& err = tokens.error();
    if (ctx.Done()) {
      set(*a, proto::kLoginFailed, "cancelled");
    } else if (api::HasCode(err, "LINK_DENIED")) {
      set(*a, proto::kLoginDenied, "the sign-in was declined");
    } else if (api::HasCode(err, "LINK_EXPIRED") || api::HasCode(err, "LINK_NOT_FOUND")) {
      set(*a, proto::kLoginExpired, "the code expired before it was approved");
    } else {
      set(*a, proto::kLoginFailed, account.fail(err).message);
    }
    return;
  }
  base::Error err = sessions.whileStopped(base::Context::Background(), [&] { return complete(ctx, *tokens); });
  if (err) {
    log.Warn("sign-in could not be completed", {{"err", err}});
    set(*a, proto::kLoginFailed, account.fail(err).message);
    return;
  }
  set(*a, proto::kLoginApproved, "");
}

base::Error SignIn::complete(const base::Context& ctx, const api::Tokens& tok) {
  std::string key = account.record().DeviceKey;
  if (key.empty()) {
    auto made = state::NewDeviceKey();
    if (!made.ok()) return made.error();
    key = *made;
  }
  std::string name = deviceName();
  api::Registration reg;
  reg.DeviceKey = key;
  reg.Name = name;
  reg.Platform = "linux";
  reg.AppVersion = base::kVersion;
  reg.OSVersion = osVersion();
  reg.HardwareID = hardwareID();
  reg.Capabilities = api::ClientCapabilities();

  auto dev = env.API->RegisterDevice(ctx, tok.AccessToken, reg);
  if (!dev.ok()) {
    account.revoke(tok.RefreshToken);
    return dev.error();
  }
  // A refresh bound to the registered device; when it fails, the poll's pair serves.
  auto refreshed = env.API->Refresh(ctx, tok.RefreshToken, dev->ID);
  const api::Tokens& kept = refreshed.ok() ? *refreshed : tok;
  const std::string deviceName = dev->Name.empty() ? name : dev->Name;
  if (base::Error e = account.signIn(key, dev->ID, deviceName, kept)) {
    account.revoke(kept.RefreshToken);
    return base::Prefix("cannot save the credentials: ", e);
  }
  log.Info("signed in", {{"device", deviceName}});
  return {};
}

}  // namespace marvek::daemon
