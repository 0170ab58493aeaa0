// Tunnel start and readiness: one attempt to bring the tunnel up for a session's target, the
// wait for the core's interface, and the configuration file.
#include "internal/daemon/tunnel.h"

#include <unistd.h>

#include <algorithm>

#include "internal/api/client.h"
#include "internal/base/atomic_file.h"
#include "internal/base/defer.h"
#include "internal/base/fs.h"
#include "internal/daemon/account.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/killswitch.h"
#include "internal/daemon/runner.h"
#include "internal/daemon/sessions.h"
#include "internal/singbox/config.h"

namespace marvek::daemon {

namespace {

// The text member `key` of a JSON object, or "" when it is absent or not a text.
std::string textMember(const base::Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// The server the tunnel runs on: the target, with what the panel's configuration says about
// its server, and the labels of the transports in use.
proto::ConnectedServer connectedServer(const Target& t, const api::Config& conf, std::vector<std::string> labels) {
  proto::ConnectedServer r{t.ServerID, t.Name, t.Country, t.City, std::move(labels)};
  const std::string id = conf.ServerID();
  if (id.empty()) return r;
  if (id != t.ServerID) r = proto::ConnectedServer{id, "", "", "", std::move(r.protocols)};
  if (std::string name = textMember(conf.Server, "name"); !name.empty()) r.name = name;
  if (std::string country = textMember(conf.Server, "country"); !country.empty()) r.country = country;
  return r;
}

base::Error exitedWhileStarting(Process& p) {
  std::optional<base::Error> exit = p.Done().TryRecv().second;
  return base::Error::New("sing-box exited while starting: " + exitText(exit.value_or(base::Error())));
}

}  // namespace

std::string configFile(const std::string& dir) {
  return (!dir.empty() && dir.back() == '/' ? dir : dir + "/") + kConfigFileName;
}

base::Result<std::string> writeConfig(const std::string& dir, std::string_view document) {
  if (base::Error err = base::MkdirAll(dir, 0750)) return err;
  const std::string path = configFile(dir);
  if (base::Error err = base::ReplaceFile(path, document, kConfigTempPattern)) return err;
  return path;
}

std::string exitText(const base::Error& exit) { return exit ? exit.text() : "exit status 0"; }

void removeFile(const std::string& path) {
  if (!path.empty()) (void)::unlink(path.c_str());
}

base::Result<Prepared> Sessions::prepare(const base::Context& ctx, const Target& t) {
  api::Preference pref;
  pref.Protocol = "auto";
  pref.NodeID = t.ServerID;
  api::Config conf;
  base::Error err = account.call(ctx, [&](const std::string& token, const std::string& deviceID) -> base::Error {
    if (base::Error e = env.API->SetPreference(ctx, token, deviceID, pref)) return e;
    auto c = env.API->Config(ctx, token, deviceID);
    if (!c.ok()) return c.error();
    conf = std::move(*c);
    return {};
  });
  if (err) return err;

  Prepared p;
  p.candidates.reserve(conf.Candidates.size());
  for (const api::Candidate& c : conf.Candidates) p.candidates.push_back({c.Protocol, c.Profile.Payload});
  if (p.candidates.empty() && !conf.Profile.Payload.empty()) p.candidates.push_back({"", conf.Profile.Payload});
  p.server = connectedServer(t, conf, {});
  return p;
}

base::Result<Tunnel> Sessions::launch(const base::Context& ctx, const Prepared& p) {
  // Built at every start, so the document follows the kill switch's mark of the moment.
  singbox::Built built = singbox::Build(p.candidates, cfg.Interface, cfg.DNS, "", killSwitch.mark());
  if (built.err) return built.err;
  for (const std::string& why : built.skipped) log.Info("transport skipped", {{"why", why}});

  auto core = env.FindCore(cfg.SingboxPath);
  if (!core.ok()) return core.error();
  // An attempt cancelled during the panel calls starts no core.
  if (base::Error e = ctx.Err()) return e;

  auto path = writeConfig(cfg.RunDir, built.document);
  if (!path.ok()) return base::Prefix("cannot write the sing-box config: ", path.error());
  // Until the tunnel is handed over, every way out removes the file (an exception included;
  // a dropped Process kills its core).
  bool handedOver = false;
  base::Defer removeUnlessHandedOver([&] {
    if (!handedOver) removeFile(*path);
  });
  // The watch begins before the core starts, so its interface coming up is never missed.
  std::shared_ptr<netwatch::Watcher> watch;
  auto uplink = std::make_shared<netwatch::Uplink>(cfg.Interface);
  if (auto w = env.Watch(); w.ok()) {
    watch = std::move(*w);
    for (const netwatch::Event& e : watch->Initial()) (void)uplink->Feed(e);
  } else {
    log.Warn("cannot watch the network", {{"err", w.error()}});
  }
  auto proc = env.Runner->Start(*core, *path, cfg.WorkDir);
  if (!proc.ok()) return proc.error();
  if (base::Error e = waitReady(ctx, **proc, watch.get(), uplink.get())) {
    (*proc)->Stop(kStopGrace);
    return e;
  }
  proto::ConnectedServer server = p.server;
  server.protocols = std::move(built.labels);
  Tunnel up{*proc, *path, std::move(server), std::move(watch), std::move(uplink)};
  handedOver = true;
  return up;
}

base::Result<Tunnel> Sessions::startTunnel(const base::Context& ctx, const Target& t) {
  auto p = prepare(ctx, t);
  if (!p.ok()) return p.error();
  return launch(ctx, *p);
}

base::Error Sessions::waitReady(const base::Context& ctx, Process& p, netwatch::Watcher* watch,
                                netwatch::Uplink* uplink) {
  Duration left = cfg.ReadyTimeout;
  // Notifications do not count as ticks; this bounds the wait when they never stop.
  const base::Clock::time_point deadline = env.Steady->Now() + cfg.ReadyTimeout;
  for (;;) {
    if (env.IfaceUp(cfg.Interface)) {
      if (cfg.Settle <= Duration::zero()) return {};
      switch (sleepUnless(ctx, p.Done(), cfg.Settle)) {
        case Woken::kElapsed:
          return {};
        case Woken::kReady:
          return exitedWhileStarting(p);
        case Woken::kCancelled:
          return ctx.Err();
      }
    }
    if (left <= Duration::zero() || env.Steady->Now() >= deadline) return ErrNotReadyInTime;
    const Duration tick = std::min<Duration>(kReadyTick, left);
    // The tick also ends when the watch has news, which is then checked at once.
    const base::Context wait = watch ? base::WhenReadable(ctx, watch->Fd()) : ctx;
    switch (sleepUnless(wait, p.Done(), tick)) {
      case Woken::kElapsed:
        left -= tick;
        break;
      case Woken::kReady:
        return exitedWhileStarting(p);
      case Woken::kCancelled: {
        if (ctx.Done()) return ctx.Err();
        auto events = watch->Read();
        if (!events.ok()) {
          log.Warn("cannot watch the network", {{"err", events.error()}});
          watch = nullptr;
          break;
        }
        for (const netwatch::Event& e : *events) {
          if (uplink) (void)uplink->Feed(e);
        }
        break;
      }
    }
  }
}

Sessions::Woken Sessions::sleepUnless(const base::Context& ctx, const base::Waitable& w, Duration d) {
  // The sleep's context ends with ctx or as soon as w is ready.
  std::pair<base::Context, base::CancelFunc> waitCtx = base::WithCancel(ctx);
  const base::Context& wait = waitCtx.first;
  const base::CancelFunc cancel = waitCtx.second;
  const uint64_t token = w.Subscribe([cancel] { cancel(); });
  {
    base::Defer unsubscribe([&] {
      w.Unsubscribe(token);
      cancel();
    });
    (void)env.Sleep(wait, d);
  }
  if (w.Ready()) return Woken::kReady;
  if (ctx.Done()) return Woken::kCancelled;
  return Woken::kElapsed;
}

}  // namespace marvek::daemon
