// The connection session: starting and stopping it, the autoconnect start, and the session's
// task that keeps the tunnel up and reconnects with growing waits.
#include "internal/daemon/session.h"

#include "internal/api/client.h"
#include "internal/base/defer.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/errors.h"
#include "internal/daemon/tunnel.h"
#include "internal/singbox/config.h"

namespace marvek::daemon {

namespace {

// A tunnel that ran at least this long resets the attempt counter.
constexpr auto kStableRun = std::chrono::seconds(30);

const char* const kCoreExited = "the tunnel process exited; reconnecting";

}  // namespace

bool hardError(const base::Error& err) {
  return base::Is(err, ErrNotSignedIn) || base::Is(err, ErrCoreNotFound) ||
         base::Is(err, singbox::ErrNoSupportedTransport) || api::HasCode(err, "DEVICE_OVER_LIMIT");
}

void Daemon::autoConnectAtStart() {
  Target target;
  {
    base::MutexLock l(mu);
    if (!st.AutoConnect || !st.LoggedIn() || st.LastServerID.empty()) return;
    target = Target{st.LastServerID, st.LastServerName, st.LastServerCountry, ""};
  }
  log.Info("autoconnect: reconnecting to the last server", {{"server", target.Name}});
  base::MutexLock conn(connMu);
  auto started = startSession(target, true);
  if (!started.ok()) setLastErr(started.error().text());
}

base::Result<std::shared_ptr<session>> Daemon::startSession(const Target& target, bool retryFirst) {
  auto s = std::make_shared<session>();
  s->target = target;
  s->retryFirst = retryFirst;
  s->state = proto::kStateConnecting;
  s->server = proto::ConnectedServer{target.ServerID, target.Name, target.Country, target.City, {}};
  base::Context ctx = base::Context::Background();
  {
    base::MutexLock l(mu);
    auto [c, cancel] = base::WithCancel(root);
    ctx = c;
    s->cancel = cancel;
    sess = s;
    lastErr.clear();
  }
  if (!tasks.Go([this, ctx, s] { runSession(ctx, s); })) {
    s->cancel();
    {
      base::MutexLock l(mu);
      if (sess == s) sess.reset();
    }
    s->first.Close();
    s->done.Set();
    return base::Error::New("cannot start the connection task");
  }
  return s;
}

void Daemon::stopSession() {
  std::shared_ptr<session> s;
  {
    base::MutexLock l(mu);
    s = sess;
  }
  if (!s) return;
  s->cancel();
  s->done.Wait();
}

void Daemon::runSession(const base::Context& ctx, std::shared_ptr<session> s) {
  bool owed = true;  // the first result has not been given yet
  auto giveFirst = [&](const base::Error& result) {
    if (!owed) return;
    s->first.SendAndClose(result);
    owed = false;
  };
  base::Defer end([&] {
    giveFirst(base::Canceled);
    {
      base::MutexLock l(mu);
      if (sess == s) sess.reset();
    }
    s->done.Set();
  });

  int n = 0;  // the attempt counter
  for (;;) {
    const base::Time t0 = cfg.Now();
    auto up = startTunnel(ctx, *s);
    if (!up.ok()) {
      const base::Error& err = up.error();
      if (ctx.Done()) return;
      log.Warn("tunnel start failed", {{"err", err}, {"attempt", n + 1}});
      setLastErr(fail(err).message);
      if (hardError(err) || (owed && !s->retryFirst)) {
        giveFirst(err);
        return;
      }
      if (cfg.Sleep(ctx, cfg.Backoff(n)) || ctx.Done()) return;
      n++;
      continue;
    }

    Tunnel& tun = *up;
    // The core and its file belong to this task until they are gone, whatever ends it.
    base::Defer release([&] { removeFile(tun.file); });
    auto stop = [&] {
      tun.process->Stop(kStopGrace);
      removeFile(tun.file);
      log.Info("disconnected");
    };
    {
      base::MutexLock l(mu);
      // Signed out while the tunnel came up (the sign-out cancels this session right after
      // clearing the state): nothing is recorded, least of all a last server.
      if (ctx.Done() || !st.LoggedIn()) {
        l.Unlock();
        stop();
        return;
      }
      s->state = proto::kStateConnected;
      s->since = cfg.Now();
      s->server = tun.server;
      lastErr.clear();
      st.LastServerID = tun.server.id;
      st.LastServerName = tun.server.name;
      st.LastServerCountry = tun.server.country;
      saveLocked();
    }
    log.Info("connected", {{"server", tun.server.name}, {"transports", tun.server.protocols}});
    giveFirst({});

    if (base::WaitAny({&tun.process->Done(), &ctx}) != 0) {
      stop();
      return;
    }
    const base::Error exit = tun.process->Done().Recv().value_or(base::Error());
    removeFile(tun.file);
    if (ctx.Done()) return;
    log.Warn("sing-box exited; reconnecting", {{"err", exit}});
    {
      base::MutexLock l(mu);
      s->state = proto::kStateReconnecting;
      lastErr = kCoreExited;
    }
    if (cfg.Now().Sub(t0) >= kStableRun) n = 0;
    if (cfg.Sleep(ctx, cfg.Backoff(n)) || ctx.Done()) return;
    n++;
  }
}

}  // namespace marvek::daemon
