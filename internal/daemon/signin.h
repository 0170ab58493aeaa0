// The sign-in owner: the device-link sign-in attempt. "login_start" asks the panel for a code
// and starts the attempt's task, which polls the panel until the code is approved, then
// registers the device and signs the account in; "login_status" reads the attempt's record;
// "login_cancel" and the sign-out cancel it.
//
// Thread safety: every method is safe from any thread. startMu serialises start, so one
// attempt's task runs at a time; mu guards the record and is held briefly, never across I/O
// or a wait. A cancel counts as an epoch: a start whose panel call was under way when a
// cancel came registers nothing, so no attempt polls without a record. The attempt's
// completion takes the sessions' connMu (through whileStopped), so cancel and stop are
// called without it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/event.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/tasks.h"
#include "internal/daemon/env.h"
#include "internal/proto/records.h"

namespace marvek::api {
struct LinkStart;
struct Tokens;
}  // namespace marvek::api

namespace marvek::daemon {

class Account;
class Sessions;
class StatusBoard;

class SignIn {
 public:
  SignIn(const Env& env, const base::Logger& log, Account& account, Sessions& sessions, StatusBoard& board,
         base::TaskGroup& tasks);

  // Attempts run under `root` (a child context each) from now on.
  void setRoot(const base::Context& root) EXCLUDES(mu);

  // "login_start": ALREADY_LOGGED_IN when signed in; otherwise ends a running attempt, asks
  // the panel for a code and starts the attempt's task.
  base::Result<proto::LoginInfo> start(const base::Context& ctx) EXCLUDES(startMu, mu);
  // "login_status": the attempt's record; approved when signed in without one.
  base::Result<proto::LoginState> state() EXCLUDES(mu);
  // "login_cancel": ends a running attempt and waits for its task; its record stays.
  void cancel() EXCLUDES(mu);
  // For the sign-out: cancel, and the record goes too.
  void stop() EXCLUDES(mu);

 private:
  struct attempt {
    base::CancelFunc cancel;
    base::Event done;     // fired when the task has ended, whatever the outcome
    std::string state;    // guarded by mu: proto::kLogin...
    std::string message;  // guarded by mu: the reason for denied, expired, failed
  };

  // Cancels the attempt and waits for its task; with `forget`, the record goes too.
  void end(bool forget) EXCLUDES(mu);
  void run(const base::Context& ctx, std::shared_ptr<attempt> a, const api::LinkStart& ls) EXCLUDES(mu);
  base::Error complete(const base::Context& ctx, const api::Tokens& tok);
  void set(attempt& a, const std::string& state, const std::string& message) EXCLUDES(mu);

  // Constant after construction.
  const Env& env;
  const base::Logger log;
  Account& account;
  Sessions& sessions;
  StatusBoard& board;
  base::TaskGroup& tasks;

  base::Mutex startMu;
  base::Mutex mu ACQUIRED_AFTER(startMu);
  base::Context root GUARDED_BY(mu);
  std::shared_ptr<attempt> link GUARDED_BY(mu);
  uint64_t epoch GUARDED_BY(mu) = 0;  // counts the cancels
};

}  // namespace marvek::daemon
