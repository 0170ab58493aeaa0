// marvekd: the marvek service. Parses its flags (environment variables give the defaults),
// refuses to run without root, binds SIGINT and SIGTERM to the run context and runs the
// Daemon until one of them arrives. Under a service manager that asked for it (NOTIFY_SOCKET)
// it reports readiness, the status line at every change and the start of the stop through
// sd_notify.
#include <malloc.h>
#include <sys/resource.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/build_config.h"
#include "internal/base/flags.h"
#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/base/quote.h"
#include "internal/base/signals.h"
#include "internal/daemon/daemon.h"

namespace {

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Every control connection holds a descriptor while it is open: the soft limit (often 1,024) is
// raised to the hard one, so thousands of waiting clients fit. Failure leaves the limit as it was.
void RaiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace marvek;
  // Before any thread exists, so every thread inherits the blocked mask.
  base::BlockTerminationSignals();
  RaiseDescriptorLimit();
  // Worker threads would each get a malloc arena of their own; the service allocates little, so
  // sharing two keeps its idle memory small.
  mallopt(M_ARENA_MAX, 2);

  base::FlagSet flags("marvekd", base::FdWriter(2));
  std::string statePath, socketPath, singbox, group, metricsFile, maxWatchers;
  bool debug = false, version = false, allowNonRoot = false, applyKillSwitch = false;
  flags.StringVar(statePath, "state", EnvOr("MARVEK_STATE", daemon::kDefaultStatePath),
                  "state file (tokens, device id); mode 0600");
  flags.StringVar(socketPath, "socket", EnvOr("MARVEK_SOCKET", daemon::kDefaultSocketPath),
                  "unix socket of the marvek CLI");
  flags.StringVar(singbox, "singbox", "",
                  "sing-box binary (default: $MARVEK_SINGBOX, /opt/marvek-vpn/bin/sing_box/sing-box, $PATH)");
  flags.StringVar(group, "group", daemon::kDefaultGroup, "group allowed to use the socket");
  flags.StringVar(metricsFile, "metrics-file", EnvOr("MARVEK_METRICS_FILE", ""),
                  "keep the metrics in this file for the node exporter's textfile collector (default: "
                  "$MARVEK_METRICS_FILE; none)");
  flags.BoolVar(debug, "debug", false, "verbose logging");
  flags.BoolVar(version, "version", false, "print the version and exit");
  flags.BoolVar(
      applyKillSwitch, "apply-kill-switch", false,
      "put the kill switch's rules in force when the state file sets it to always, then exit (the boot unit)");
  flags.BoolVar(allowNonRoot, "allow-non-root", false,
                "development only: run without root (the tunnel will not start)");
  flags.StringVar(maxWatchers, "max-watchers", std::to_string(daemon::kDefaultMaxWatchers),
                  "most `N` status watchers (marvek status --watch, marvek wait) at once");
  if (flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) return 2;
  size_t watchers = 0;
  {
    const char* end = maxWatchers.data() + maxWatchers.size();
    auto [at, ec] = std::from_chars(maxWatchers.data(), end, watchers);
    if (ec != std::errc() || at != end || watchers == 0) {
      std::fprintf(stderr, "invalid value %s for flag -max-watchers: a whole number from 1 is needed\n",
                   base::Quote(maxWatchers).c_str());
      flags.PrintUsage();
      return 2;
    }
  }

  if (version) {
    std::printf("marvekd %s\n", base::kVersion);
    return 0;
  }

  base::Logger log(2, debug ? base::Level::Debug : base::Level::Info);
  if (geteuid() != 0 && !allowNonRoot) {
    log.Error(
        "marvekd must run as root (it creates the TUN device); use the systemd service: sudo systemctl enable "
        "--now marvekd");
    return 1;
  }

  // Relative paths are taken against the start directory, once: nothing later depends on the
  // current directory.
  for (std::string* path : {&statePath, &socketPath, &metricsFile}) {
    if (path->empty()) continue;
    auto abs = base::Absolute(*path);
    if (!abs.ok()) {
      log.Error("marvekd stopped", {{"err", abs.error()}});
      return 1;
    }
    *path = std::move(*abs);
  }

  if (applyKillSwitch) {
    if (base::Error err = daemon::ApplyKillSwitchAtBoot(statePath)) {
      log.Error("kill switch not applied", {{"err", err}});
      return 1;
    }
    return 0;
  }

  base::Context ctx = base::NotifyOnTermination(base::Context::Background());
  daemon::Config cfg;
  cfg.StatePath = statePath;
  cfg.SocketPath = socketPath;
  cfg.SingboxPath = singbox;
  cfg.Group = group;
  cfg.MetricsFile = metricsFile;
  cfg.Log = log;
  cfg.MaxWatchers = watchers;
  // Only under a manager that listens (sd_notify would do nothing without NOTIFY_SOCKET), so
  // without one no status line is made; a failure to tell the manager changes nothing here.
  if (const char* notifySocket = std::getenv("NOTIFY_SOCKET"); notifySocket && *notifySocket) {
    cfg.env.Notify = [](const char* state) { (void)sd_notify(0, state); };
  }
  auto d = daemon::Daemon::New(std::move(cfg));
  if (base::Error err = d->Run(ctx)) {
    log.Error("marvekd stopped", {{"err", err}});
    return 1;
  }
  return 0;
}
