// The Daemon's commands: each routed to its owner, in the order a sign-out needs, and answered
// as control records or control errors.
#include "internal/api/client.h"
#include "internal/base/build_config.h"
#include "internal/base/quote.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/errors.h"
#include "internal/daemon/metrics_text.h"

namespace marvek::daemon {

// Returned by value: the caller gets its own copy, which later changes on the board do not touch.
proto::Status Daemon::status() const { return *board_.Status(); }

Daemon::Answer<proto::Status> Daemon::setAutoConnect(bool enabled) {
  base::Error err = account_.setAutoConnect(enabled);
  // Not being signed in is no failure to save, so that error skips this branch and goes through
  // statusOr like a command's own result.
  if (err && !base::Is(err, ErrNotSignedIn)) {
    return proto::MakeError("INTERNAL", "cannot save the setting: " + err.text());
  }
  return statusOr(err);
}

Daemon::Answer<proto::LoginInfo> Daemon::loginStart(const base::Context& ctx) { return answer(signIn_.start(ctx)); }

Daemon::Answer<proto::LoginState> Daemon::loginStatus() { return answer(signIn_.state()); }

void Daemon::cancelLogin() { signIn_.cancel(); }

Daemon::Answer<proto::Status> Daemon::connect(const base::Context& ctx, const proto::ConnectArgs& args) {
  return statusOr(sessions_.connect(ctx, args));
}

Daemon::Answer<proto::Status> Daemon::disconnect(const base::Context& ctx) {
  return statusOr(sessions_.disconnect(ctx));
}

Daemon::Answer<proto::Status> Daemon::logout(const base::Context& ctx, bool removeDevice) {
  // A request that has already ended is refused before anything is touched: the sign-in and the
  // session go on as they were.
  if (base::Error gone = ctx.Err()) return account_.fail(gone);
  // The sign-in first: a completing one takes connMu on its way out.
  signIn_.stop();
  // Carries the save error out of the callback. The callback itself reports success every time, so
  // a failed save is not mixed up with an error from whileStopped.
  base::Error saved;
  base::Error err = sessions_.whileStopped(ctx, [&] {
    killSwitch_.sessionStopped();
    saved = account_.signOut(ctx, removeDevice);
    return base::Error();
  });
  // Checked before `saved`, which may be empty just because the sign-out was not reached; going on
  // would then answer with a plain status, as if it had worked.
  if (err) return account_.fail(err);
  if (saved) {
    return proto::MakeError("INTERNAL", "signed out, but the state file could not be saved: " + saved.text());
  }
  return status();
}

Daemon::Answer<proto::ActivateResult> Daemon::activate(const base::Context& ctx) {
  auto done = account_.activate(ctx);
  if (!done.ok()) return account_.fail(done.error());
  proto::ActivateResult out;
  out.suspended.reserve(done->Suspended.size());
  for (const api::DeviceBrief& d : done->Suspended) {
    out.suspended.push_back(proto::Device{d.ID, d.Name, d.Platform, d.LastSeenAt});
  }
  return out;
}

Daemon::Answer<proto::KillSwitchInfo> Daemon::setKillSwitch(const proto::KillSwitchArgs& args) {
  // An empty mode is a question, not a change: the block is skipped and the answer names the mode
  // in force.
  if (!args.mode.empty()) {
    // Parsed before the switch is touched, so an unknown word changes nothing.
    auto m = firewall::ParseMode(args.mode);
    if (!m) {
      return proto::MakeError("BAD_REQUEST",
                              "unknown kill switch mode " + base::Quote(args.mode) + " (off, on or always)");
    }
    // Read before set(), which may change it. The comparison below restarts the tunnel only when
    // the mark differs; a new mode that keeps the mark leaves the connection up.
    const uint32_t before = killSwitch_.mark();
    if (base::Error e = killSwitch_.set(*m)) {
      // A failure of the kill switch itself gets its own code; any other error from set() is
      // reported as a setting that could not be saved.
      if (base::Is(e, ErrKillSwitch)) return proto::MakeError("KILL_SWITCH", e.text());
      return proto::MakeError("INTERNAL", "cannot save the setting: " + e.text());
    }
    // A core started with the other mark: its connections would be held back, or would
    // carry a mark nothing lets out any more.
    if (killSwitch_.mark() != before) sessions_.restartTunnel("the kill switch changed");
  }
  // Read back from the kill switch rather than copied from the request, so the answer also holds
  // when no mode was given.
  return proto::KillSwitchInfo{std::string(firewall::ModeName(killSwitch_.mode()))};
}

std::string Daemon::metrics() const { return metricsText(*board_.Status(), counters_.ReadAll()); }

}  // namespace marvek::daemon
