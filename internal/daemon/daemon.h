// The service: its settings (Config, every default applied by New), its owners, the start-up
// and shutdown sequence, and the dispatcher Handle that the control socket server calls for
// every request. The Daemon holds no state of its own: each concern has one owner with its
// state private behind its own lock (the account: the record, the store, the tokens; the
// sessions: the connection session; the kill switch: the packet filter; the sign-in: the
// attempt), and the status they publish
// is read from the StatusBoard. The Daemon routes each request to its owner and decides the
// order in which a sign-out, the start and the stop reach them.
//
// Locks across owners, always taken in this order: the sign-in's, the sessions' (connMu, then
// its brief one), the kill switch's, the account's (saveMu, then its brief one), then the
// StatusBoard's and the state store's own. Only connMu, the kill switch's lock (across a
// filter change) and the account's saveMu are held across I/O or a wait, and "status" needs
// none of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/base/tasks.h"
#include "internal/base/time.h"
#include "internal/daemon/account.h"
#include "internal/daemon/counters.h"
#include "internal/daemon/env.h"
#include "internal/daemon/killswitch.h"
#include "internal/daemon/sessions.h"
#include "internal/daemon/signin.h"
#include "internal/daemon/status_board.h"
#include "internal/daemon/status_feed.h"
#include "internal/daemon/status_publisher.h"
#include "internal/proto/doctor_report.h"
#include "internal/proto/proto.h"
#include "internal/proto/records.h"
#include "internal/state/state.h"

namespace marvek::api {
class Client;
struct Error;
struct Server;
struct LinkStart;
struct Tokens;
}  // namespace marvek::api

namespace marvek::daemon {

inline constexpr const char* kDefaultStatePath = state::kDefaultPath;
inline constexpr const char* kDefaultSocketPath = "/run/marvek/marvekd.sock";
inline constexpr const char* kDefaultGroup = "marvek";
inline constexpr const char* kDefaultInterface = "marvek0";
inline constexpr size_t kDefaultMaxWatchers = 256;
// The tunnel configuration file in RunDir, and the pattern of its temporary files.
inline constexpr const char* kConfigFileName = "sing-box.json";
inline constexpr const char* kConfigTempPattern = ".sing-box-*.tmp";

// The service's construction settings. main fills StatePath, SocketPath, SingboxPath, Group
// and Log; New replaces every empty or invalid field, and every empty seam of env, by its
// default.
struct Config {
  std::string StatePath;
  std::string SocketPath;
  std::string SingboxPath;  // empty: search (FindCore)
  std::string APIBase;      // empty: the panel client's own default
  std::string Group;
  std::string Interface;
  std::string DNS;  // passed on as given; the tunnel document decides
  // The system's resolver configuration, read for the kill switch's rules.
  std::string ResolvConf;  // default: /etc/resolv.conf
  // The metrics file kept for the node exporter's textfile collector; empty: none.
  std::string MetricsFile;
  std::optional<base::Logger> Log;
  Env env;
  std::string WorkDir;       // default: directory of StatePath + "/singbox"
  std::string RunDir;        // default: directory of SocketPath
  Duration ReadyTimeout{0};  // 25 s when zero or negative
  Duration Settle{0};        // negative becomes 0; 0 means no settling pause
  std::function<Duration(int)> Backoff;
  // The most status watchers at once (kDefaultMaxWatchers when 0).
  size_t MaxWatchers = 0;
};

// The pause before reconnect attempt `attempt` (from 0): 2 s doubled per attempt, capped at
// 60 s (attempt 5 and later).
Duration defaultBackoff(int attempt);

class Daemon {
 public:
  // Applies the defaults and makes the owners. No I/O.
  static std::unique_ptr<Daemon> New(Config cfg);
  ~Daemon();

  // Loads or creates the state file and its device key; background work runs under ctx.
  base::Error Init(const base::Context& ctx);
  // The whole life of the service: returns when ctx is cancelled and everything has
  // stopped, or on a start-up or serving error.
  base::Error Run(const base::Context& ctx);
  // Cancels a running sign-in and stops the connection session, waiting for both.
  void Shutdown();
  // The control handler: decodes the command's arguments and calls its handler.
  proto::Reply Handle(const base::Context& ctx, const proto::Request& req);

  const Config& config() const { return cfg; }
  Account& account() { return account_; }
  KillSwitch& killSwitch() { return killSwitch_; }
  Sessions& sessions() { return sessions_; }
  SignIn& signIn() { return signIn_; }
  StatusBoard& board() { return board_; }
  const Counters& counters() const { return counters_; }

  // A command's answer: its result record or a control error.
  template <class T>
  using Answer = std::variant<T, proto::Error>;

  // The commands, answered as the control protocol says.
  proto::Status status() const;
  Answer<proto::Status> setAutoConnect(bool enabled);
  Answer<proto::LoginInfo> loginStart(const base::Context& ctx);
  Answer<proto::LoginState> loginStatus();
  void cancelLogin();
  // The panel's list as control records sorted by country and name, encoded as the answer's
  // JSON. Requests that come while one is being fetched share its answer.
  Answer<std::shared_ptr<const std::string>> servers(const base::Context& ctx);
  Answer<proto::Status> connect(const base::Context& ctx, const proto::ConnectArgs& args);
  Answer<proto::Status> disconnect(const base::Context& ctx = base::Context::Background());
  // Ends a sign-in in progress and the connection (a pending connect is cancelled), optionally
  // removes the device from the account, revokes the refresh token (at most 5 s), and clears
  // the session from the state whatever the panel answers. Nothing happens when ctx has ended
  // before it could.
  Answer<proto::Status> logout(const base::Context& ctx, bool removeDevice);
  Answer<proto::ActivateResult> activate(const base::Context& ctx);
  // "killswitch": with a mode, sets it; answers the setting. Needs neither a sign-in nor the
  // panel.
  Answer<proto::KillSwitchInfo> setKillSwitch(const proto::KillSwitchArgs& args);
  // "doctor": what a connection needs, checked one by one (doctor.h). Changes nothing.
  proto::DoctorReport doctor(const base::Context& ctx);
  // "metrics": the metrics in the Prometheus text format, as the metrics file holds them.
  std::string metrics() const;

 private:
  explicit Daemon(Config c);

  template <class T>
  Answer<T> answer(base::Result<T> r) {
    if (!r.ok()) return account_.fail(r.error());
    return std::move(*r);
  }
  Answer<proto::Status> statusOr(const base::Error& err) {
    if (err) return account_.fail(err);
    return status();
  }

  // Constant after New.
  const Config cfg;
  const base::Logger log;
  // The owners' background tasks (sign-in, sessions, token refreshes). The destructor stops
  // the owners and waits for every task before any owner goes.
  base::TaskGroup tasks;
  StatusBoard board_;
  Counters counters_;
  // The "watch" stream's source; wakes with every change of board_.
  StatusFeed feed_;
  Account account_;
  KillSwitch killSwitch_;
  Sessions sessions_;
  SignIn signIn_;
  // The service manager's status line and the metrics file, from Run's start to its end.
  StatusPublisher publisher_;
  // One "servers" fetch at a time; later requests share it (see servers).
  struct ServersFlight;
  base::Mutex serversMu;
  std::shared_ptr<ServersFlight> serversFlight GUARDED_BY(serversMu);
};

// The message of a panel refusal, with the account-site wording for the account codes.
std::string describeAPIError(const api::Error& err);

// Fills `out` from the raw "args" of `cmd` with `decode`; empty args leave it at its zero
// value. A failure is BAD_REQUEST "bad arguments for <cmd>".
std::optional<proto::Error> decodeArgs(const std::string& cmd, const std::string& args,
                                       const std::function<base::Error(const base::Json&)>& decode);

}  // namespace marvek::daemon
