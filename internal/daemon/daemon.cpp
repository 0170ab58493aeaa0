#include "internal/daemon/daemon.h"

#include <filesystem>
#include <mutex>

#include "internal/api/client.h"
#include "internal/base/atomic_file.h"
#include "internal/base/build_config.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/daemon/core_record.h"
#include "internal/daemon/core_version.h"
#include "internal/daemon/doctor.h"
#include "internal/daemon/errors.h"
#include "internal/daemon/iface.h"
#include "internal/daemon/pick.h"
#include "internal/daemon/runner.h"
#include "internal/daemon/tunnel.h"
#include "internal/netwatch/watcher.h"
#include "internal/proto/server.h"

namespace marvek::daemon {

namespace {

Config WithDefaults(Config c) {
  if (c.StatePath.empty()) c.StatePath = kDefaultStatePath;
  if (c.SocketPath.empty()) c.SocketPath = kDefaultSocketPath;
  if (c.Group.empty()) c.Group = kDefaultGroup;
  if (c.Interface.empty()) c.Interface = kDefaultInterface;
  if (!c.Log) c.Log = base::Logger();
  Env& e = c.env;
  if (!e.API) e.API = api::New(c.APIBase);
  if (!e.Steady) e.Steady = &base::SteadyClock::Real();
  if (!e.Runner) e.Runner = std::make_shared<execRunner>(*e.Steady);
  if (!e.FindCore) e.FindCore = FindSingbox;
  if (!e.IfaceUp) e.IfaceUp = interfaceUp;
  if (!e.Watch) e.Watch = netwatch::Open;
  if (!e.Firewall) e.Firewall = firewall::NewNftFirewall();
  if (c.ResolvConf.empty()) c.ResolvConf = "/etc/resolv.conf";
  if (!e.Write) e.Write = base::WriteFileAtomic;
  if (!e.Sleep) {
    e.Sleep = [](const base::Context& ctx, Duration d) { return ctx.SleepFor(d); };
  }
  if (!e.Now) e.Now = base::Time::Now;
  if (!e.CoreVersion) e.CoreVersion = RunCoreVersion;
  if (!e.OpenTun) e.OpenTun = openTun;
  if (c.WorkDir.empty()) c.WorkDir = (std::filesystem::path(base::DirOf(c.StatePath)) / "singbox").string();
  if (c.RunDir.empty()) c.RunDir = base::DirOf(c.SocketPath);
  if (c.ReadyTimeout <= Duration::zero()) c.ReadyTimeout = std::chrono::seconds(25);
  if (c.Settle < Duration::zero()) c.Settle = Duration::zero();
  if (!c.Backoff) c.Backoff = defaultBackoff;
  if (c.MaxWatchers == 0) c.MaxWatchers = kDefaultMaxWatchers;
  return c;
}

}  // namespace

Duration defaultBackoff(int attempt) {
  int n = attempt < 5 ? attempt : 5;
  Duration d = std::chrono::seconds(2) * (1 << n);
  return d < std::chrono::seconds(60) ? d : std::chrono::seconds(60);
}

Daemon::Daemon(Config c)
    : cfg(WithDefaults(std::move(c))),
      log(*cfg.Log),
      board_(),
      feed_(board_),
      account_(cfg.env, log, cfg.StatePath, board_, counters_, tasks, [this] { sessions_.cancel(); }),
      killSwitch_(cfg, account_),
      sessions_(cfg, account_, killSwitch_, board_, counters_, tasks),
      signIn_(cfg.env, log, account_, sessions_, board_, tasks),
      publisher_(board_, counters_, log, cfg.env.Notify, cfg.MetricsFile) {
  // Before any thread starts; both only signal the publisher.
  board_.AddListener([this] { publisher_.Wake(); });
  counters_.SetHook([this] { publisher_.Wake(); });
}

Daemon::~Daemon() {
  Shutdown();
  tasks.Wait();
}

std::unique_ptr<Daemon> Daemon::New(Config cfg) { return std::unique_ptr<Daemon>(new Daemon(std::move(cfg))); }

base::Error Daemon::Init(const base::Context& ctx) {
  if (base::Error e = account_.Init(ctx)) return e;
  sessions_.setRoot(ctx);
  signIn_.setRoot(ctx);
  return {};
}

base::Error Daemon::Run(const base::Context& ctx) {
  if (base::Error e = Init(ctx)) return e;
  // The tunnel configuration lives in the socket's directory by default; its files do not make
  // that directory a shared one.
  const bool configBeside = cfg.RunDir == base::DirOf(cfg.SocketPath);
  auto ownEntry = [configBeside](std::string_view name) {
    return configBeside && (name == kConfigFileName || base::IsTemporaryName(name, kConfigTempPattern) ||
                            name == kCoreRecordFileName || base::IsTemporaryName(name, kCoreRecordTempPattern));
  };
  auto listener = proto::Listen(cfg.SocketPath, cfg.Group, proto::kGroupFile, ownEntry);
  if (!listener.ok()) return listener.error();
  // The only instance: a core that a killed one left running goes before anything could start
  // another (its record names it; a pid that another process holds now is left alone).
  const Leftover left = stopLeftoverCore(coreRecordFile(cfg.RunDir), *cfg.env.Steady, kStopGrace);
  if (left.found == LeftoverCore::kStopped || left.found == LeftoverCore::kKilled) {
    log.Warn("stopped the tunnel core of an earlier run",
             {{"pid", left.pid}, {"killed", left.found == LeftoverCore::kKilled}});
  }
  // Listening, this is the only instance: the kill switch's rules come first, then what a
  // killed one left behind goes (temporary files and a configuration file hold credentials; no
  // core of this service runs yet).
  killSwitch_.atStart(sessions_.autoConnectDue());
  account_.RemoveLeftovers();
  base::RemoveTemporaries(cfg.RunDir, kConfigTempPattern);
  base::RemoveTemporaries(cfg.RunDir, kCoreRecordTempPattern);
  removeFile(configFile(cfg.RunDir));
  if (!listener->sharedDir.empty()) {
    log.Warn("socket directory holds other files; its mode and group were left unchanged",
             {{"dir", listener->sharedDir}});
  }
  sessions_.autoConnectAtStart();
  log.Info("marvekd ready", {{"version", base::kVersion}, {"socket", cfg.SocketPath}});
  // The stop begins when the run context ends (a signal), or when serving fails.
  std::once_flag stopping;
  auto notifyStopping = [&] {
    std::call_once(stopping, [&] {
      if (cfg.env.Notify) cfg.env.Notify("STOPPING=1");
    });
  };
  base::OnCancel onStop(ctx, notifyStopping);
  if (cfg.env.Notify) cfg.env.Notify("READY=1");
  publisher_.Start();
  proto::ServeOptions opts;
  opts.clock = cfg.env.Steady;
  // These answer from published records, never waiting on a lock held across I/O: the loop
  // thread answers them itself, so no slow request delays them.
  opts.runInline = [](const proto::Request& r) {
    return r.cmd == "ping" || r.cmd == "status" || r.cmd == "login_status" || r.cmd == "metrics";
  };
  // Watchers are served by the loop itself from the published record.
  opts.streams = [](const proto::Request& r) { return r.cmd == kWatchCommand; };
  opts.feed = &feed_.feed();
  opts.maxStreams = cfg.MaxWatchers;
  // Once per shortage, not per connection: the connections that wait are served as others close.
  opts.onShortage = [this](const base::Error& err) {
    log.Warn("cannot accept more control connections for now; they wait until others close", {{"err", err}});
  };
  base::Error served = proto::Serve(
      ctx, std::move(listener->fd), [this](const base::Context& c, const proto::Request& r) { return Handle(c, r); },
      opts);
  notifyStopping();
  Shutdown();
  // The last change (the session gone) is published before the thread ends.
  publisher_.Stop();
  std::error_code ec;
  std::filesystem::remove(cfg.SocketPath, ec);
  return served;
}

void Daemon::Shutdown() {
  signIn_.cancel();
  sessions_.stop();
}

namespace {

template <class T>
proto::Reply ToReply(Daemon::Answer<T> a) {
  if (auto* e = std::get_if<proto::Error>(&a)) return *e;
  return proto::Reply::Of(std::get<T>(a));
}

template <class Record>
std::optional<proto::Error> decodeInto(const proto::Request& req, Record& out) {
  return decodeArgs(req.cmd, req.args, [&](const base::Json& v) { return proto::FromJson(v, out); });
}

}  // namespace

proto::Reply Daemon::Handle(const base::Context& ctx, const proto::Request& req) {
  const std::string& cmd = req.cmd;
  if (cmd == "ping") return base::OJson{{"version", base::kVersion}};
  if (cmd == "status") return proto::Reply::Of(status());
  if (cmd == "login_start") return ToReply(loginStart(ctx));
  if (cmd == "login_status") return ToReply(loginStatus());
  if (cmd == "login_cancel") {
    signIn_.cancel();
    return base::OJson::object();
  }
  if (cmd == "autoconnect") {
    proto::AutoConnectArgs args;
    if (auto bad = decodeInto(req, args)) return *bad;
    return ToReply(setAutoConnect(args.enabled));
  }
  if (cmd == "servers") {
    auto list = servers(ctx);
    if (auto* e = std::get_if<proto::Error>(&list)) return *e;
    return proto::Reply::Raw(*std::get<std::shared_ptr<const std::string>>(list));
  }
  if (cmd == "connect") {
    proto::ConnectArgs args;
    if (auto bad = decodeInto(req, args)) return *bad;
    return ToReply(connect(ctx, args));
  }
  if (cmd == "disconnect") return ToReply(disconnect(ctx));
  if (cmd == "logout") {
    proto::LogoutArgs args;
    if (auto bad = decodeInto(req, args)) return *bad;
    return ToReply(logout(ctx, args.removeDevice));
  }
  if (cmd == "activate") return ToReply(activate(ctx));
  if (cmd == "killswitch") {
    proto::KillSwitchArgs args;
    if (auto bad = decodeInto(req, args)) return *bad;
    return ToReply(setKillSwitch(args));
  }
  if (cmd == "doctor") return proto::Reply::Of(doctor(ctx));
  if (cmd == "metrics") return base::OJson{{"text", metrics()}};
  return proto::MakeError("UNKNOWN_COMMAND", "unknown command " + cmd);
}

std::optional<proto::Error> decodeArgs(const std::string& cmd, const std::string& args,
                                       const std::function<base::Error(const base::Json&)>& decode) {
  if (args.empty()) return std::nullopt;
  auto v = base::ParseJson(args);
  if (v.ok() && !decode(*v)) return std::nullopt;
  return proto::MakeError("BAD_REQUEST", "bad arguments for " + cmd);
}

}  // namespace marvek::daemon
