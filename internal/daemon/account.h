// The account owner: the state record and its store, the tokens, the device-limit report,
// and everything done with the panel on the signed-in device's behalf: the token step (one
// refresh flight at a time, shared by every caller that needs it), the wrapper around every
// authenticated panel call, the end of a session the panel ended, sign-in's and sign-out's
// changes of the record, the autoconnect setting and device activation. It publishes its part
// of the status to the StatusBoard after every change.
//
// Thread safety: every method is safe from any thread. Two locks, in this order: saveMu
// serialises every change of the record together with its save (so the file never goes back
// to an older record) and is held across the save's I/O; mu guards the fields below and is
// held only briefly, never across I/O. Neither is held while calling the panel or the
// session-ended hook. Comes after the sessions' locks and before the StatusBoard's.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/event.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/tasks.h"
#include "internal/daemon/counters.h"
#include "internal/daemon/env.h"
#include "internal/proto/proto.h"
#include "internal/proto/records.h"
#include "internal/state/state.h"

namespace marvek::api {
struct ActivateResult;
struct Server;
struct Error;
struct Tokens;
}  // namespace marvek::api

namespace marvek::daemon {

class StatusBoard;

class Account {
 public:
  struct Credentials {
    std::string token;     // a current access token
    std::string deviceID;  // the panel's id of this device
  };
  // The work of one authenticated panel call; it may run twice.
  using PanelFunc = std::function<base::Error(const std::string& token, const std::string& deviceID)>;

  // `sessionEnded` is called (with no lock held, possibly on the session's own task) when the
  // panel has ended the session; it must not wait for the connection session.
  Account(const Env& env, const base::Logger& log, const std::string& statePath, StatusBoard& board, Counters& counters,
          base::TaskGroup& tasks, std::function<void()> sessionEnded);

  // Loads or creates the state file and its device key; background work (a token refresh)
  // runs under `root` from now on.
  base::Error Init(const base::Context& root) EXCLUDES(saveMu, mu);
  // Removes what a killed save left beside the state file; only at start.
  void RemoveLeftovers();

  bool loggedIn() EXCLUDES(mu);
  // A copy of the record.
  state::State record() EXCLUDES(mu);

  // A current access token: the stored one while it is good for more than 60 s, else a new
  // pair from the panel, stored and saved. ErrNotSignedIn when signed out, or when the panel
  // ended the session (then the session is ended) or the sign-in changed meanwhile.
  base::Result<Credentials> auth(const base::Context& ctx) EXCLUDES(mu);
  // After the panel refused `refused`: a new pair, unless the stored token is no longer the
  // refused one (another caller has refreshed it already), then the stored one.
  base::Result<Credentials> refreshAfter(const base::Context& ctx, const std::string& refused) EXCLUDES(mu);
  // Runs fn with a current token; once more after refreshAfter when the panel refuses the
  // token (AUTH_TOKEN_EXPIRED, AUTH_INVALID_CREDENTIALS) while the caller still waits. Keeps
  // the paused report current and ends the session on a session-ending code (then
  // ErrNotSignedIn).
  base::Error call(const base::Context& ctx, const PanelFunc& fn);
  // The panel's server list, through call.
  base::Result<std::vector<api::Server>> servers(const base::Context& ctx);
  // Signs the device out locally because the panel ended its session: clears the session
  // from the record and saves it, sets the last error to `reason`, clears the paused report
  // and calls the session-ended hook.
  void endSession(const std::string& reason);

  // Sign-in: the record becomes signed in as the registered device with the pair, when the
  // save succeeds (otherwise nothing changes and the save's error is returned).
  base::Error signIn(const std::string& deviceKey, const std::string& deviceID, const std::string& deviceName,
                     const api::Tokens& tokens) EXCLUDES(saveMu, mu);
  // Sign-out: revokes the refresh token (after removing the device from the account when
  // asked; at most 5 s for the panel), then clears the session from the record, the last error
  // and the paused report whatever the panel answered. Returns the save's error.
  base::Error signOut(const base::Context& ctx, bool removeDevice) EXCLUDES(saveMu, mu);
  // ErrNotSignedIn when signed out; a failed save keeps the old setting and is returned.
  base::Error setAutoConnect(bool enabled) EXCLUDES(saveMu, mu);
  // The kill switch's setting ("" for off, "on", "always"), signed in or not; a failed save keeps
  // the old one and is returned.
  base::Error setKillSwitch(const std::string& mode) EXCLUDES(saveMu, mu);
  // The server a session came up on becomes the last server, and the last error is cleared;
  // false when signed out (nothing is recorded).
  bool recordServer(const proto::ConnectedServer& server) EXCLUDES(saveMu, mu);
  // The "activate" command's panel work, with one more try after a refresh on
  // AUTH_TOKEN_EXPIRED.
  base::Result<api::ActivateResult> activate(const base::Context& ctx);

  // Failure reporting: every failure leaving the service becomes a control error. An error
  // that carries a control error already is answered as it is.
  proto::Error fail(const base::Error& err) EXCLUDES(mu);
  proto::Error pausedError() EXCLUDES(mu);
  // nullptr clears the device-limit report.
  void setPaused(const api::Error* err) EXCLUDES(mu);
  // Revokes a refresh token at the panel, within 5 s of its own; the answer is ignored.
  void revoke(const std::string& refreshToken);

 private:
  // A refresh in flight; `result` is set before `done`.
  struct Flight {
    base::Event done;
    std::optional<base::Result<Credentials>> result;
  };
  enum class OnSaveFailure { kKeep, kDrop };
  // Applies `change` to a copy of the record and saves the copy; it becomes the record when
  // the save succeeded, or (kKeep) anyway. `change` returns false when there is nothing to
  // change (nothing is saved). With a change, `lastErr` (when given) is published with it, and
  // `clearPaused` drops the device-limit report. Returns the save's error.
  base::Error commit(const std::function<bool(state::State&)>& change, OnSaveFailure onFailure,
                     std::optional<std::string> lastErr = std::nullopt, bool clearPaused = false) EXCLUDES(saveMu, mu);
  base::Result<Credentials> obtain(const base::Context& ctx, const std::string* refused) EXCLUDES(mu);
  void runRefresh(const std::shared_ptr<Flight>& f, const state::State& copy) EXCLUDES(saveMu, mu);
  // endSession, but only while the record still holds `refreshToken` when one is given (a
  // refresh refused for a sign-in that has been replaced meanwhile ends nothing).
  void endSessionHolding(const std::string& reason, const std::string* refreshToken) EXCLUDES(saveMu, mu);
  void publishLocked(std::optional<std::string> lastErr) REQUIRES(mu);

  // Constant after construction.
  const Env& env;
  const base::Logger log;
  StatusBoard& board;
  Counters& counters;  // token refreshes and their failures, sessions the panel ended
  base::TaskGroup& tasks;
  const std::function<void()> sessionEnded;
  state::Store store;

  base::Mutex saveMu;
  base::Mutex mu ACQUIRED_AFTER(saveMu);
  base::Context root GUARDED_BY(mu);
  state::State st GUARDED_BY(mu);
  std::optional<proto::Paused> paused GUARDED_BY(mu);  // the last device-limit report
  std::shared_ptr<Flight> flight GUARDED_BY(mu);       // the refresh in flight, if any
};

}  // namespace marvek::daemon
