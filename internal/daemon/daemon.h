// The service's central object: its settings (Config, every default applied by New), the
// in-memory state and the records of the running sign-in and connection session, the locks
// that guard them, the start-up and shutdown sequence, and the dispatcher Handle that the
// control socket server calls for every request.
//
// Locks, always taken in this order: connMu (starting or stopping a session, replacing the
// signed-in identity), tokMu (one token refresh at a time), mu (the fields marked below;
// held briefly, never across a panel call or while waiting for a task), then the state
// store's own lock. Waiting for a task happens with no lock held that the task needs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/tasks.h"
#include "internal/base/time.h"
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

class Runner;
class Process;
struct session;
struct linkSession;
struct Target;
struct Tunnel;

using Duration = std::chrono::nanoseconds;

inline constexpr const char* kDefaultStatePath = state::kDefaultPath;
inline constexpr const char* kDefaultSocketPath = "/run/marvek/marvekd.sock";
inline constexpr const char* kDefaultGroup = "marvek";
inline constexpr const char* kDefaultInterface = "marvek0";
// The tunnel configuration file in RunDir, and the pattern of its temporary files.
inline constexpr const char* kConfigFileName = "sing-box.json";
inline constexpr const char* kConfigTempPattern = ".sing-box-*.tmp";

// The service's construction settings. main fills StatePath, SocketPath, SingboxPath, Group
// and Log; New replaces every empty or invalid field by its default.
struct Config {
  std::string StatePath;
  std::string SocketPath;
  std::string SingboxPath;  // empty: search (FindCore)
  std::string APIBase;      // empty: the panel client's own default
  std::string Group;
  std::string Interface;
  std::string DNS;  // passed on as given; the tunnel document decides
  std::optional<base::Logger> Log;
  std::shared_ptr<api::Client> API;
  std::shared_ptr<daemon::Runner> Runner;
  std::function<base::Result<std::string>(const std::string&)> FindCore;
  std::string WorkDir;  // default: directory of StatePath + "/singbox"
  std::string RunDir;   // default: directory of SocketPath
  std::function<bool(const std::string&)> IfaceUp;
  Duration ReadyTimeout{0};  // 25 s when zero or negative
  Duration Settle{0};        // negative becomes 0; 0 means no settling pause
  std::function<base::Error(const base::Context&, Duration)> Sleep;
  std::function<Duration(int)> Backoff;
  std::function<base::Time()> Now;
  // Tells the service manager how the service is doing: "READY=1" once the control socket
  // accepts connections, "STOPPING=1" when the service begins to stop. Empty: nobody is told.
  std::function<void(const char* state)> Notify;
};

// The pause before reconnect attempt `attempt` (from 0): 2 s doubled per attempt, capped at
// 60 s (attempt 5 and later).
Duration defaultBackoff(int attempt);

class Daemon {
 public:
  // Applies the defaults, creates the store and sets root to the background context. No I/O.
  static std::unique_ptr<Daemon> New(Config cfg);
  ~Daemon();

  // Loads or creates the state file and its device key; sets st and root.
  base::Error Init(const base::Context& ctx);
  // The whole life of the service: returns when ctx is cancelled and everything has
  // stopped, or on a start-up or serving error.
  base::Error Run(const base::Context& ctx);
  // Cancels a running sign-in and stops the connection session, waiting for both.
  void Shutdown();
  // The control handler: decodes the command's arguments and calls its handler.
  proto::Reply Handle(const base::Context& ctx, const proto::Request& req);

  const Config& config() const { return cfg; }

  // A handler's answer: its result record or a control error.
  template <class T>
  using Answer = std::variant<T, proto::Error>;

  // Status and settings.
  proto::Status status() EXCLUDES(mu);
  void setLastErr(const std::string& text) EXCLUDES(mu);
  Answer<proto::Status> setAutoConnect(bool enabled) EXCLUDES(mu);
  bool loggedIn() EXCLUDES(mu);

  // Device-link sign-in.
  Answer<proto::LoginInfo> loginStart(const base::Context& ctx) EXCLUDES(loginStartMu, connMu, mu);
  Answer<proto::LoginState> loginStatus() EXCLUDES(mu);
  // Ends a running attempt and waits for its task, which may need connMu and mu.
  void cancelLogin() EXCLUDES(connMu, mu);

  // Token refresh and authenticated calls.
  struct Credentials {
    std::string token;     // a current access token
    std::string deviceID;  // the panel's id of this device
  };
  // A current access token: the stored one while it is good for more than 60 s (unless
  // `force`), else a new pair from the panel, stored and saved. Holds tokMu for its whole
  // run, so one refresh runs at a time. ErrNotSignedIn when signed out, or when the panel
  // ended the session (then the session is ended here) or the sign-in changed meanwhile.
  base::Result<Credentials> auth(const base::Context& ctx, bool force) EXCLUDES(tokMu, mu);
  // The work of one authenticated panel call; it may run twice.
  using PanelFunc = std::function<base::Error(const std::string& token, const std::string& deviceID)>;
  // Runs fn with a current token; once more after a forced refresh when the panel refuses the
  // token (AUTH_TOKEN_EXPIRED, AUTH_INVALID_CREDENTIALS). Keeps the paused report current and
  // ends the session on a session-ending code (then ErrNotSignedIn).
  base::Error call(const base::Context& ctx, const PanelFunc& fn) EXCLUDES(tokMu, mu);
  // Signs the device out locally because the panel ended its session: clears the session
  // from the state and saves it, sets the last error to `reason`, clears the paused report
  // and cancels the connection session without waiting for it (safe on the session's task).
  void endSession(const std::string& reason) EXCLUDES(mu);

  // Servers and the connection.
  // The "servers" command: the panel's list as control records, sorted by country and name.
  Answer<std::vector<proto::Server>> servers(const base::Context& ctx) EXCLUDES(tokMu, mu);
  // The "connect" command: stops the current session, chooses a server, starts a session and
  // answers once its first attempt has ended (the status, or the attempt's error after the
  // session has ended). A cancelled ctx cancels the attempt; the answer waits for its end.
  Answer<proto::Status> connect(const base::Context& ctx, const proto::ConnectArgs& args) EXCLUDES(connMu, tokMu, mu);
  // The "disconnect" command: stops the session, clears the last error, answers the status.
  proto::Status disconnect() EXCLUDES(connMu, mu);
  // At start: a session to the last server when signed in with autoconnect on; returns at once.
  void autoConnectAtStart() EXCLUDES(connMu, mu);

  // One attempt to bring the tunnel up for the session's target, on the session's task: the
  // preference and the configuration from the panel, the document, the core started on it
  // and the wait for its interface. On failure nothing it started is left behind.
  base::Result<Tunnel> startTunnel(const base::Context& ctx, const session& s) EXCLUDES(tokMu, mu);
  // Waits until the interface is up (and the settle pause has passed), the process ends, the
  // readiness time-out passes or ctx ends; 200 ms between checks.
  base::Error waitReady(const base::Context& ctx, Process& p);

  // Sign-out and activation.
  // The "logout" command: ends a sign-in in progress and the connection, optionally removes
  // the device from the account, revokes the refresh token (at most 5 s), and clears the
  // session from the state whatever the panel answers.
  Answer<proto::Status> logout(const base::Context& ctx, bool removeDevice) EXCLUDES(connMu, tokMu, mu);
  // The "activate" command: the device takes one of the plan's slots; the answer names the
  // devices the panel paused to make room, in the panel's order.
  Answer<proto::ActivateResult> activate(const base::Context& ctx) EXCLUDES(tokMu, mu);

  // Failure reporting: every failure leaving the service becomes a control error.
  proto::Error fail(const base::Error& err) EXCLUDES(mu);
  proto::Error pausedError() EXCLUDES(mu);
  // nullptr clears the device-limit report.
  void setPaused(const api::Error* err) EXCLUDES(mu);

 private:
  explicit Daemon(Config c);

  proto::Status statusLocked() REQUIRES(mu);
  // Writes st to the state file; a failure is logged, not returned.
  void saveLocked() REQUIRES(mu);

  void runLogin(const base::Context& ctx, std::shared_ptr<linkSession> attempt, const api::LinkStart& ls)
      EXCLUDES(connMu, mu);
  base::Error completeLogin(const base::Context& ctx, const api::Tokens& tok) EXCLUDES(connMu, mu);
  void setLink(linkSession& attempt, const std::string& state, const std::string& message) EXCLUDES(mu);
  void revoke(const std::string& refreshToken);

  // endSession, but only while the state still holds `refreshToken` when one is given (a
  // refresh refused for a sign-in that has been replaced meanwhile ends nothing). Returns
  // whether the session was ended.
  bool endSessionHolding(const std::string& reason, const std::string* refreshToken) EXCLUDES(mu);

  // The panel's server list, through call.
  base::Result<std::vector<api::Server>> fetchServers(const base::Context& ctx) EXCLUDES(tokMu, mu);

  // Creates and registers a session and starts its task; the caller holds connMu. Fails only
  // when no task can be started (then nothing is registered).
  base::Result<std::shared_ptr<session>> startSession(const Target& target, bool retryFirst) REQUIRES(connMu)
      EXCLUDES(mu);
  // Cancels the current session, if any, and returns when its task has ended (the core
  // stopped, the file removed). Never called on the session's own task.
  void stopSession() EXCLUDES(mu);
  // The session's task.
  void runSession(const base::Context& ctx, std::shared_ptr<session> s) EXCLUDES(tokMu, mu);
  // Waits up to `d` (with cfg.Sleep, so tests replace it) for `w` or the end of ctx.
  enum class Woken { kElapsed, kReady, kCancelled };
  Woken sleepUnless(const base::Context& ctx, const base::Waitable& w, Duration d);

  // Constant after New.
  const Config cfg;
  const base::Logger log;
  state::Store store;

  base::Mutex loginStartMu;  // serialises loginStart, so one sign-in task runs at a time
  base::Mutex connMu ACQUIRED_AFTER(loginStartMu);
  base::Mutex tokMu ACQUIRED_AFTER(connMu);
  base::Mutex mu ACQUIRED_AFTER(tokMu);
  base::Context root GUARDED_BY(mu);
  state::State st GUARDED_BY(mu);
  std::string lastErr GUARDED_BY(mu);
  std::optional<proto::Paused> paused GUARDED_BY(mu);  // the last device-limit report
  std::shared_ptr<session> sess GUARDED_BY(mu);        // also guards its state, server and since
  std::shared_ptr<linkSession> link GUARDED_BY(mu);    // also guards its state and message

  // The sign-in and session tasks. Declared last, so destruction waits for them first.
  base::TaskGroup tasks;
};

// The message of a panel refusal, with the account-site wording for the account codes.
std::string describeAPIError(const api::Error& err);

// Fills `out` from the raw "args" of `cmd` with `decode`; empty args leave it at its zero
// value. A failure is BAD_REQUEST "bad arguments for <cmd>".
std::optional<proto::Error> decodeArgs(const std::string& cmd, const std::string& args,
                                       const std::function<base::Error(const base::Json&)>& decode);

}  // namespace marvek::daemon
