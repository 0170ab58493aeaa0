// The sessions owner: the connection session and everything that starts or stops it: the
// "connect" and "disconnect" commands, autoconnect at start, the session's task with its
// tunnel starts and reconnect waits, and stopping it for a sign-out or the service's stop. It
// publishes the session's part of the status to the StatusBoard at every change of state.
//
// Thread safety: every method is safe from any thread. Locks, in this order: connMu (held by
// whatever starts, replaces or stops the session, and while the signed-in identity is
// replaced: whileStopped), then mu (the fields below, held briefly, never across I/O or a
// wait); both come before the account's locks. A pending connect holds connMu for its whole
// run, so stopping commands cancel it first (cancelPending) and then wait for connMu.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/tasks.h"
#include "internal/daemon/counters.h"
#include "internal/daemon/env.h"
#include "internal/daemon/session.h"
#include "internal/daemon/status_board.h"
#include "internal/proto/records.h"

namespace marvek::daemon {

class Account;
class KillSwitch;
struct Config;

class Sessions {
 public:
  Sessions(const Config& cfg, Account& account, KillSwitch& killSwitch, StatusBoard& board, Counters& counters,
           base::TaskGroup& tasks);

  // Sessions run under `root` (a child context each) from now on.
  void setRoot(const base::Context& root) EXCLUDES(mu);

  // The "connect" command: chooses a server and asks the panel for its configuration, then (only
  // then, so a failed choice or panel keeps the current tunnel) replaces the current session by
  // a new one and returns once its first attempt has ended (empty when the tunnel came up, else the
  // attempt's error after the session has ended). The end of ctx, or a stopping command
  // (cancelPending), cancels it; it then returns base::Canceled or ctx's error.
  base::Error connect(const base::Context& ctx, const proto::ConnectArgs& args) EXCLUDES(connMu, mu);
  // The "disconnect" command: cancels a pending connect, stops the session, ends the kill
  // switch's protection and clears the last error; does nothing when ctx has ended before it
  // could (then ctx's error).
  base::Error disconnect(const base::Context& ctx) EXCLUDES(connMu, mu);
  // At start: a session to the last server when signed in with autoconnect on; returns at once.
  void autoConnectAtStart() EXCLUDES(connMu, mu);
  // Whether autoConnectAtStart would start a session.
  bool autoConnectDue();
  // Cancels every connect that waits for or holds connMu.
  void cancelPending() EXCLUDES(mu);
  // Runs fn with connMu held and no session running (the current one stopped), unless ctx has
  // ended first (then ctx's error): no session starts while the identity changes.
  base::Error whileStopped(const base::Context& ctx, const std::function<base::Error()>& fn) EXCLUDES(connMu, mu);
  // The service's stop: cancels pending connects and stops the session, waiting for its task;
  // the kill switch's protection ends as at a disconnect.
  void stop() EXCLUDES(connMu, mu);
  // Cancels the current session without waiting for it (safe on the session's own task).
  void cancel() EXCLUDES(mu);
  // Restarts the running core at once (no pause, not counted as a failure), so the next one
  // starts from a new document; `why` is logged. Returns once the old core has stopped; does
  // nothing while no tunnel is up.
  void restartTunnel(const std::string& why) EXCLUDES(mu);

  // One attempt to bring the tunnel up for `target`, on the session's task: prepare, then launch.
  base::Result<Tunnel> startTunnel(const base::Context& ctx, const Target& target);
  // The panel's part of an attempt: the preference and the configuration for `target`.
  base::Result<Prepared> prepare(const base::Context& ctx, const Target& target);
  // The rest: the document, the core started on it and the wait for its interface. On failure
  // nothing it started is left behind.
  base::Result<Tunnel> launch(const base::Context& ctx, const Prepared& p);
  // Waits until the interface is up (and the settle pause has passed), the process ends, the
  // readiness time-out passes or ctx ends; 200 ms between checks, and a check at once at each
  // notification of `watch` (when there is one), whose events go to `uplink`.
  base::Error waitReady(const base::Context& ctx, Process& p, netwatch::Watcher* watch = nullptr,
                        netwatch::Uplink* uplink = nullptr);

 private:
  // Creates and registers a session and starts its task. Fails only when no task can be
  // started (then nothing is registered).
  base::Result<std::shared_ptr<session>> startSession(const Target& target, bool retryFirst,
                                                      std::optional<Prepared> prepared = std::nullopt) REQUIRES(connMu)
      EXCLUDES(mu);
  // Cancels the current session, if any, and returns when its task has ended (the core
  // stopped, the file removed). Never called on the session's own task.
  void stopSession() EXCLUDES(mu);
  void runSession(const base::Context& ctx, std::shared_ptr<session> s) EXCLUDES(mu);
  // While the tunnel is up: waits until its core ends, ctx ends, or the uplink changed (after
  // the debounce); then returns what changed, or "" for the other two. A watch that lost
  // notifications is begun anew, and a default route that moved meanwhile is a change.
  std::string watchUplink(const base::Context& ctx, Tunnel& tun);
  // Publishes `part` as the status of `s` while `s` is the current session.
  void publish(const std::shared_ptr<session>& s, const StatusBoard::SessionPart& part,
               std::optional<std::string> lastErr = std::nullopt) EXCLUDES(mu);
  // Waits up to `d` (with the environment's Sleep, so tests replace it) for `w` or ctx's end.
  enum class Woken { kElapsed, kReady, kCancelled };
  Woken sleepUnless(const base::Context& ctx, const base::Waitable& w, Duration d);

  // Constant after construction.
  const Config& cfg;
  const Env& env;
  const base::Logger log;
  Account& account;
  KillSwitch& killSwitch;
  StatusBoard& board;
  Counters& counters;  // tunnel start attempts and failures, reconnects by cause
  base::TaskGroup& tasks;

  base::Mutex connMu;
  base::Mutex mu ACQUIRED_AFTER(connMu);
  base::Context root GUARDED_BY(mu);
  std::shared_ptr<session> sess GUARDED_BY(mu);
  std::map<uint64_t, base::CancelFunc> pending GUARDED_BY(mu);  // the connects under way
  uint64_t nextPending GUARDED_BY(mu) = 0;
};

}  // namespace marvek::daemon
