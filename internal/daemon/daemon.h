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
struct LinkStart;
struct Tokens;
}  // namespace marvek::api

namespace marvek::daemon {

class Runner;
struct session;
struct linkSession;

using Duration = std::chrono::nanoseconds;

inline constexpr const char* kDefaultStatePath = state::kDefaultPath;
inline constexpr const char* kDefaultSocketPath = "/run/marvek/marvekd.sock";
inline constexpr const char* kDefaultGroup = "marvek";
inline constexpr const char* kDefaultInterface = "marvek0";
// The tunnel configuration file in RunDir, and the prefix of its temporary files
// (".sing-box-<random>.tmp").
inline constexpr const char* kConfigFileName = "sing-box.json";
inline constexpr const char* kConfigTempPrefix = ".sing-box-";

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
