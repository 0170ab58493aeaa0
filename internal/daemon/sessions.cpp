// The sessions owner: connect, disconnect, autoconnect at start, stopping, and the session's
// task that keeps the tunnel up and reconnects with growing waits.
#include "internal/daemon/sessions.h"

#include "internal/api/client.h"
#include "internal/base/defer.h"
#include "internal/daemon/account.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/errors.h"
#include "internal/daemon/killswitch.h"
#include "internal/daemon/pick.h"
#include "internal/daemon/tunnel.h"
#include "internal/singbox/config.h"

namespace marvek::daemon {

namespace {

// A tunnel that ran at least this long resets the attempt counter.
constexpr auto kStableRun = std::chrono::seconds(30);

const char* const kCoreExited = "the tunnel process exited; reconnecting";

}  // namespace

bool panelUnreachable(const base::Error& err) {
  if (base::Is(err, ErrNotSignedIn) || base::Is(err, base::Canceled)) return false;
  const auto panel = api::AsError(err);
  // A refusal carries one of the panel's codes; a network error carries no answer at all.
  return !panel || (panel->Code.empty() && panel->Status >= 500);
}

bool hardError(const base::Error& err) {
  return base::Is(err, ErrNotSignedIn) || base::Is(err, ErrCoreNotFound) ||
         base::Is(err, singbox::ErrNoSupportedTransport) || api::HasCode(err, "DEVICE_OVER_LIMIT");
}

Sessions::Sessions(const Config& c, Account& a, KillSwitch& k, StatusBoard& b, Counters& n, base::TaskGroup& t)
    : cfg(c),
      env(c.env),
      log(*c.Log),
      account(a),
      killSwitch(k),
      board(b),
      counters(n),
      tasks(t),
      root(base::Context::Background()) {}

void Sessions::setRoot(const base::Context& ctx) {
  base::MutexLock l(mu);
  root = ctx;
}

base::Error Sessions::connect(const base::Context& outer, const proto::ConnectArgs& args) {
  // A stopping command cancels this context (cancelPending), whether it waits for connMu or
  // holds it.
  const std::pair<base::Context, base::CancelFunc> made = base::WithCancel(outer);
  const base::Context& ctx = made.first;
  const base::CancelFunc& cancelThis = made.second;
  uint64_t id;
  {
    base::MutexLock l(mu);
    id = nextPending++;
    pending.emplace(id, cancelThis);
  }
  base::Defer forget([&] {
    {
      base::MutexLock l(mu);
      pending.erase(id);
    }
    cancelThis();
  });

  base::MutexLock conn(connMu);
  if (base::Error e = ctx.Err()) return e;
  if (!account.loggedIn()) return ErrNotSignedIn;

  // Everything that may fail on the panel's side comes before the current session goes.
  auto list = account.servers(ctx);
  if (!list.ok()) return list.error();
  auto chosen = PickServer(*list, args.serverID, args.country);
  if (!chosen.ok()) return chosen.error();
  const Target target{chosen->ID, chosen->Name, chosen->Country, chosen->City};
  // The new session's first attempt begins here; its task goes on with what this prepared.
  counters.Add(Counter::kTunnelStartAttempts);
  auto prepared = prepare(ctx, target);
  if (!prepared.ok()) {
    // The new session's first attempt failed before it could replace the current one.
    if (!ctx.Done()) {
      counters.Add(Counter::kTunnelStartFailures);
      log.Warn("tunnel start failed", {{"err", prepared.error()}, {"attempt", 1}});
      // A session the panel ended has its reason recorded already.
      if (!base::Is(prepared.error(), ErrNotSignedIn)) board.SetLastErr(account.fail(prepared.error()).message);
    }
    return prepared.error();
  }
  // No session starts unprotected.
  if (base::Error e = killSwitch.sessionStarting()) return e;
  stopSession();

  auto started = startSession(target, false, std::move(*prepared));
  if (!started.ok()) return proto::ToError(proto::MakeError("INTERNAL", started.error().text()));
  const std::shared_ptr<session>& s = *started;

  if (base::WaitAny({&s->first, &ctx}) == 0) {
    base::Error result = s->first.Recv().value_or(base::Canceled);
    if (!result) return {};
    s->done.Wait();
    // Ended by the panel signing the device out while this request waited: say so, rather
    // than "cancelled".
    if (base::Is(result, base::Canceled) && !ctx.Done() && !account.loggedIn()) return ErrNotSignedIn;
    return result;
  }
  s->cancel();
  s->done.Wait();
  return ctx.Err();
}

base::Error Sessions::disconnect(const base::Context& ctx) {
  return whileStopped(ctx, [&] {
    killSwitch.sessionStopped();
    board.SetLastErr("");
    return base::Error();
  });
}

base::Error Sessions::whileStopped(const base::Context& ctx, const std::function<base::Error()>& fn) {
  cancelPending();
  base::MutexLock conn(connMu);
  if (base::Error e = ctx.Err()) return e;
  stopSession();
  return fn();
}

void Sessions::stop() {
  cancelPending();
  base::MutexLock conn(connMu);
  stopSession();
  killSwitch.sessionStopped();
}

void Sessions::cancelPending() {
  std::vector<base::CancelFunc> cancels;
  {
    base::MutexLock l(mu);
    for (const auto& [id, c] : pending) cancels.push_back(c);
  }
  for (const auto& c : cancels) c();
}

void Sessions::cancel() {
  std::shared_ptr<session> s;
  {
    base::MutexLock l(mu);
    s = sess;
  }
  if (s) s->cancel();
}

bool Sessions::autoConnectDue() {
  const state::State st = account.record();
  return st.AutoConnect && st.LoggedIn() && !st.LastServerID.empty();
}

void Sessions::restartTunnel(const std::string& why) {
  std::shared_ptr<Process> core;
  {
    base::MutexLock l(mu);
    if (!sess || !sess->core) return;
    sess->restartWhy = why;
    core = sess->core;
  }
  core->Stop(kStopGrace);
}

void Sessions::autoConnectAtStart() {
  if (!autoConnectDue()) return;
  const state::State st = account.record();
  const Target target{st.LastServerID, st.LastServerName, st.LastServerCountry, ""};
  log.Info("autoconnect: reconnecting to the last server", {{"server", target.Name}});
  base::MutexLock conn(connMu);
  if (base::Error e = killSwitch.sessionStarting()) {
    log.Error("autoconnect: no session without the kill switch", {{"err", e}});
    board.SetLastErr(e.text());
    return;
  }
  auto started = startSession(target, true);
  if (!started.ok()) board.SetLastErr(started.error().text());
}

void Sessions::publish(const std::shared_ptr<session>& s, const StatusBoard::SessionPart& part,
                       std::optional<std::string> lastErr) {
  base::MutexLock l(mu);
  if (sess != s) return;
  board.Update([&](StatusBoard::Parts& p) {
    p.session = part;
    if (lastErr) p.lastErr = std::move(*lastErr);
  });
}

base::Result<std::shared_ptr<session>> Sessions::startSession(const Target& target, bool retryFirst,
                                                              std::optional<Prepared> prepared) {
  auto s = std::make_shared<session>();
  s->target = target;
  s->prepared = std::move(prepared);
  s->retryFirst = retryFirst;
  const StatusBoard::SessionPart connecting{
      proto::kStateConnecting,
      proto::ConnectedServer{target.ServerID, target.Name, target.Country, target.City, {}},
      {},
      ""};
  base::Context ctx = base::Context::Background();
  {
    base::MutexLock l(mu);
    auto [c, cancel] = base::WithCancel(root);
    ctx = c;
    s->cancel = cancel;
    sess = s;
    board.Update([&](StatusBoard::Parts& p) {
      p.session = connecting;
      p.lastErr.clear();
    });
  }
  if (!tasks.Go([this, ctx, s] { runSession(ctx, s); })) {
    s->cancel();
    {
      base::MutexLock l(mu);
      if (sess == s) {
        sess.reset();
        board.Update([](StatusBoard::Parts& p) { p.session.reset(); });
      }
    }
    s->first.Close();
    s->done.Set();
    return base::Error::New("cannot start the connection task");
  }
  return s;
}

void Sessions::stopSession() {
  std::shared_ptr<session> s;
  {
    base::MutexLock l(mu);
    s = sess;
  }
  if (!s) return;
  s->cancel();
  s->done.Wait();
}

void Sessions::runSession(const base::Context& ctx, std::shared_ptr<session> s) {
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
      if (sess == s) {
        sess.reset();
        board.Update([](StatusBoard::Parts& p) { p.session.reset(); });
      }
    }
    s->done.Set();
  });

  int n = 0;  // the attempt counter
  proto::ConnectedServer server{s->target.ServerID, s->target.Name, s->target.Country, s->target.City, {}};
  std::optional<Prepared> last;  // what brought this session up last
  for (;;) {
    const base::Time t0 = env.Now();
    // An attempt that connect prepared is counted already.
    if (!s->prepared) counters.Add(Counter::kTunnelStartAttempts);
    base::Result<Prepared> prep =
        s->prepared ? base::Result<Prepared>(*std::exchange(s->prepared, std::nullopt)) : prepare(ctx, s->target);
    // A panel that cannot be reached does not keep a session down that it already configured.
    if (!prep.ok() && last && !ctx.Done() && panelUnreachable(prep.error())) {
      log.Info("panel unreachable; reusing the last configuration", {{"err", prep.error()}});
      prep = *last;
    }
    base::Result<Tunnel> up = prep.ok() ? launch(ctx, *prep) : base::Result<Tunnel>(prep.error());
    if (!up.ok()) {
      const base::Error& err = up.error();
      if (ctx.Done()) return;
      counters.Add(Counter::kTunnelStartFailures);
      log.Warn("tunnel start failed", {{"err", err}, {"attempt", n + 1}});
      board.SetLastErr(account.fail(err).message);
      if (hardError(err) || (owed && !s->retryFirst)) {
        giveFirst(err);
        return;
      }
      if (env.Sleep(ctx, cfg.Backoff(n)) || ctx.Done()) return;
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
    // Signed out while the tunnel came up (the sign-out cancels this session once it has
    // cleared the record): nothing is recorded, least of all a last server.
    if (ctx.Done() || !account.recordServer(tun.server)) {
      stop();
      return;
    }
    server = tun.server;
    last = *prep;
    {
      base::MutexLock l(mu);
      s->core = tun.process;
    }
    publish(s, {proto::kStateConnected, server, env.Now(), ""});
    log.Info("connected", {{"server", tun.server.name}, {"transports", tun.server.protocols}});
    giveFirst({});

    const std::string netWhy = watchUplink(ctx, tun);
    if (ctx.Done()) {
      stop();
      return;
    }
    if (!netWhy.empty()) {
      // The servers are now reached another way: a new core on the new route, at once, as a
      // restart (no pause, not counted as a failure).
      log.Warn("network changed; reconnecting", {{"why", netWhy}});
      counters.Add(Counter::kReconnectsNetworkChange);
      publish(s, {proto::kStateReconnecting, server, {}, "the network changed (" + netWhy + ")"});
      {
        base::MutexLock l(mu);
        s->core.reset();
        s->restartWhy.clear();
      }
      tun.process->Stop(kStopGrace);
      removeFile(tun.file);
      continue;
    }
    const base::Error exit = tun.process->Done().Recv().value_or(base::Error());
    removeFile(tun.file);
    std::string restartWhy;
    {
      base::MutexLock l(mu);
      s->core.reset();
      restartWhy = std::exchange(s->restartWhy, "");
    }
    if (ctx.Done()) return;
    if (!restartWhy.empty()) {
      log.Info("restarting the tunnel", {{"why", restartWhy}});
      counters.Add(Counter::kReconnectsRestart);
      publish(s, {proto::kStateReconnecting, server, {}, restartWhy});
      continue;
    }
    log.Warn("sing-box exited; reconnecting", {{"err", exit}});
    counters.Add(Counter::kReconnectsCoreExit);
    publish(s, {proto::kStateReconnecting, server, {}, "the tunnel process exited"}, kCoreExited);
    if (env.Now().Sub(t0) >= kStableRun) n = 0;
    if (env.Sleep(ctx, cfg.Backoff(n)) || ctx.Done()) return;
    n++;
  }
}

std::string Sessions::watchUplink(const base::Context& ctx, Tunnel& tun) {
  netwatch::Debounce debounce(*env.Steady);
  for (;;) {
    // Absent parts of the wait are stood in for by ctx, which is in it anyway.
    const std::optional<base::Context> news =
        tun.watch ? std::optional<base::Context>(base::WhenReadable(ctx, tun.watch->Fd())) : std::nullopt;
    const std::optional<base::Clock::time_point> due = debounce.Due();
    std::optional<base::Alarm> alarm;
    if (due) alarm.emplace(*env.Steady, *due);
    const base::Waitable* newsPart = news ? static_cast<const base::Waitable*>(&*news) : &ctx;
    const base::Waitable* alarmPart = alarm ? static_cast<const base::Waitable*>(&*alarm) : &ctx;
    (void)base::WaitAny({&tun.process->Done(), &ctx, newsPart, alarmPart});
    if (tun.process->Done().Ready() || ctx.Done()) return "";
    if (std::string why = debounce.Take(); !why.empty()) return why;
    if (!news || !news->Done()) continue;
    auto events = tun.watch->Read();
    if (!events.ok()) {
      // Notifications were lost: watch anew and compare the way out with what was known.
      log.Warn("network watch interrupted; watching anew", {{"err", events.error()}});
      const std::vector<std::string> before = tun.uplink->Interfaces();
      tun.watch.reset();
      auto again = env.Watch();
      if (!again.ok()) {
        log.Warn("cannot watch the network", {{"err", again.error()}});
        continue;
      }
      tun.watch = std::move(*again);
      tun.uplink = std::make_shared<netwatch::Uplink>(cfg.Interface);
      for (const netwatch::Event& e : tun.watch->Initial()) (void)tun.uplink->Feed(e);
      if (tun.uplink->Interfaces() != before) debounce.Note("default route moved while notifications were lost");
      continue;
    }
    for (const netwatch::Event& e : *events) {
      if (std::string why = tun.uplink->Feed(e); !why.empty()) debounce.Note(why);
    }
  }
}

}  // namespace marvek::daemon
