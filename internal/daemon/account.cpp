// The account owner: the record and its saves, the token step with its one refresh flight,
// authenticated calls, the end of a session, sign-in, sign-out, autoconnect and activation.
#include "internal/daemon/account.h"

#include <chrono>

#include "internal/api/client.h"
#include "internal/daemon/errors.h"
#include "internal/daemon/status_board.h"

namespace marvek::daemon {

namespace {

// A stored access token is used only while its expiry is further away than this.
constexpr auto kRefreshMargin = std::chrono::seconds(60);
// The logout request gets this long; the local sign-out never waits for the panel longer.
constexpr auto kLogoutTimeout = std::chrono::seconds(5);

const char* const kSessionEndedReason = "the Marvek account signed this device out; sign in again";

bool tokenRefused(const base::Error& err) {
  return api::HasCode(err, "AUTH_TOKEN_EXPIRED") || api::HasCode(err, "AUTH_INVALID_CREDENTIALS");
}

}  // namespace

Account::Account(const Env& e, const base::Logger& l, const std::string& statePath, StatusBoard& b, Counters& c,
                 base::TaskGroup& t, std::function<void()> ended)
    : env(e),
      log(l),
      board(b),
      counters(c),
      tasks(t),
      sessionEnded(std::move(ended)),
      store(statePath, e.Write),
      root(base::Context::Background()) {}

base::Error Account::Init(const base::Context& ctx) {
  base::MutexLock serial(saveMu);
  auto loaded = store.Load();
  if (!loaded.ok()) return base::Prefix("loading state: ", loaded.error());
  if (loaded->tightened) {
    log.Warn("state file was readable by others; tightened to 0600", {{"path", store.Path()}});
  }
  state::State s = loaded->state;
  if (s.DeviceKey.empty()) {
    auto key = state::NewDeviceKey();
    if (!key.ok()) return key.error();
    s.DeviceKey = *key;
    if (base::Error e = store.Save(s)) return base::Prefix("saving state: ", e);
  }
  // The panel may repeat any of them in an answer to a request that did not carry it.
  for (const std::string* secret : {&s.DeviceKey, &s.AccessToken, &s.RefreshToken}) env.API->RememberSecret(*secret);
  base::MutexLock l(mu);
  st = s;
  root = ctx;
  publishLocked(std::nullopt);
  return {};
}

void Account::RemoveLeftovers() { store.RemoveLeftovers(); }

bool Account::loggedIn() {
  base::MutexLock l(mu);
  return st.LoggedIn();
}

state::State Account::record() {
  base::MutexLock l(mu);
  return st;
}

void Account::publishLocked(std::optional<std::string> lastErr) {
  StatusBoard::AccountPart a;
  a.loggedIn = st.LoggedIn();
  a.autoConnect = st.AutoConnect;
  a.device = proto::Device{st.DeviceID, st.DeviceName, "linux", ""};
  if (!st.LastServerID.empty()) {
    a.lastServer = proto::ConnectedServer{st.LastServerID, st.LastServerName, st.LastServerCountry, "", {}};
  }
  a.paused = paused;
  a.killSwitch = st.KillSwitch;
  board.Update([&](StatusBoard::Parts& p) {
    p.account = std::move(a);
    if (lastErr) p.lastErr = std::move(*lastErr);
  });
}

base::Error Account::commit(const std::function<bool(state::State&)>& change, OnSaveFailure onFailure,
                            std::optional<std::string> lastErr, bool clearPaused) {
  base::MutexLock serial(saveMu);
  state::State next = record();
  if (!change(next)) return {};
  // The save runs under saveMu only: status and the token step read on meanwhile.
  base::Error saved = store.Save(next);
  if (saved && onFailure == OnSaveFailure::kDrop) return saved;
  base::MutexLock l(mu);
  st = std::move(next);
  if (clearPaused) paused.reset();
  publishLocked(std::move(lastErr));
  return saved;
}

base::Result<Account::Credentials> Account::auth(const base::Context& ctx) { return obtain(ctx, nullptr); }

base::Result<Account::Credentials> Account::refreshAfter(const base::Context& ctx, const std::string& refused) {
  return obtain(ctx, &refused);
}

base::Result<Account::Credentials> Account::obtain(const base::Context& ctx, const std::string* refused) {
  std::shared_ptr<Flight> f;
  {
    base::MutexLock l(mu);
    if (!st.LoggedIn()) return ErrNotSignedIn;
    const bool good = !st.AccessToken.empty() &&
                      (refused ? st.AccessToken != *refused : env.Now().Add(kRefreshMargin) < st.AccessExpiresAt);
    if (good) return Credentials{st.AccessToken, st.DeviceID};
    // One refresh for every caller that finds this pair wanting: the panel replaces the
    // refresh token when it answers, so a second refresh would spend the pair the first got.
    if (!flight) {
      auto started = std::make_shared<Flight>();
      const state::State copy = st;
      // The refresh runs on a task of its own under the service's context: a caller that gives
      // up (a client hanging up) neither waits for it nor cuts it short, since an answer dropped
      // halfway would leave a spent refresh token behind, which the panel reports as reused,
      // ending the session.
      if (!tasks.Go([this, started, copy] { runRefresh(started, copy); })) {
        return base::Error::New("cannot start the token refresh");
      }
      flight = std::move(started);
    }
    f = flight;
  }
  if (base::WaitAny({&f->done, &ctx}) != 0) return ctx.Err();
  if (base::Error e = ctx.Err()) return e;
  return *f->result;
}

void Account::runRefresh(const std::shared_ptr<Flight>& f, const state::State& copy) {
  base::Context service = base::Context::Background();
  {
    base::MutexLock l(mu);
    service = root;
  }
  base::Result<Credentials> out = ErrNotSignedIn;
  counters.Add(Counter::kTokenRefreshes);
  auto fresh = env.API->Refresh(service, copy.RefreshToken, copy.DeviceID);
  if (!fresh.ok()) {
    counters.Add(Counter::kTokenRefreshFailures);
    if (api::IsSessionEnded(fresh.error())) {
      endSessionHolding(kSessionEndedReason, &copy.RefreshToken);
    } else {
      out = fresh.error();
    }
  } else {
    bool current = false;
    base::Error saved = commit(
        [&](state::State& s) {
          // Signed out or signed in anew meanwhile: the pair belongs to a sign-in that is gone.
          if (!s.LoggedIn() || s.RefreshToken != copy.RefreshToken) return false;
          current = true;
          s.AccessToken = fresh->AccessToken;
          s.RefreshToken = fresh->RefreshToken;
          s.AccessExpiresAt = env.Now().Add(base::ClampedSeconds(fresh->ExpiresIn));
          out = Credentials{s.AccessToken, s.DeviceID};
          return true;
        },
        OnSaveFailure::kKeep);
    if (saved) log.Error("cannot save state", {{"err", saved}});
    if (!current) revoke(fresh->RefreshToken);
  }
  {
    base::MutexLock l(mu);
    if (flight == f) flight.reset();
  }
  f->result = std::move(out);
  f->done.Set();
}

base::Error Account::call(const base::Context& ctx, const PanelFunc& fn) {
  auto creds = auth(ctx);
  if (!creds.ok()) return creds.error();
  base::Error err = fn(creds->token, creds->deviceID);
  if (err && tokenRefused(err)) {
    // A caller that is gone neither repeats nor ends anything: one refusal never ends a session.
    if (base::Error gone = ctx.Err()) return gone;
    creds = refreshAfter(ctx, creds->token);
    if (!creds.ok()) return creds.error();
    err = fn(creds->token, creds->deviceID);
  }
  if (!err) {
    setPaused(nullptr);
    return {};
  }
  if (auto panel = api::AsError(err); panel && panel->Code == "DEVICE_OVER_LIMIT") {
    setPaused(&*panel);
    return err;
  }
  if (api::IsSessionEnded(err)) {
    endSession(kSessionEndedReason);
    return ErrNotSignedIn;
  }
  return err;
}

base::Result<std::vector<api::Server>> Account::servers(const base::Context& ctx) {
  base::Result<std::vector<api::Server>> list = std::vector<api::Server>{};
  base::Error err = call(ctx, [&](const std::string& token, const std::string& deviceID) {
    list = env.API->Servers(ctx, token, deviceID);
    return list.ok() ? base::Error() : list.error();
  });
  if (err) return err;
  return list;
}

void Account::endSession(const std::string& reason) { endSessionHolding(reason, nullptr); }

void Account::endSessionHolding(const std::string& reason, const std::string* refreshToken) {
  bool ended = false;
  base::Error saved = commit(
      [&](state::State& s) {
        if (refreshToken && (!s.LoggedIn() || s.RefreshToken != *refreshToken)) return false;
        s.ClearSession();
        ended = true;
        return true;
      },
      OnSaveFailure::kKeep, reason, true);
  if (!ended) return;
  counters.Add(Counter::kSessionsEndedByPanel);
  if (saved) log.Error("cannot save state", {{"err", saved}});
  log.Warn("session ended", {{"reason", reason}});
  // The session's task ends by itself; this may run on that very task, so never wait here.
  if (sessionEnded) sessionEnded();
}

base::Error Account::signIn(const std::string& deviceKey, const std::string& deviceID, const std::string& deviceName,
                            const api::Tokens& tokens) {
  return commit(
      [&](state::State& s) {
        s.DeviceKey = deviceKey;
        s.DeviceID = deviceID;
        s.DeviceName = deviceName;
        s.AccessToken = tokens.AccessToken;
        s.RefreshToken = tokens.RefreshToken;
        s.AccessExpiresAt = env.Now().Add(base::ClampedSeconds(tokens.ExpiresIn));
        return true;
      },
      OnSaveFailure::kDrop, "", true);
}

base::Error Account::signOut(const base::Context& ctx, bool removeDevice) {
  const state::State before = record();
  if (before.LoggedIn()) {
    if (removeDevice) {
      // A failed token step skips the removal silently (and has ended the session itself when
      // the panel said so); a failed removal is only logged: signing out goes on either way.
      if (auto creds = auth(ctx); creds.ok()) {
        if (base::Error err = env.API->RemoveDevice(ctx, creds->token, creds->deviceID)) {
          log.Warn("could not remove the device from the account", {{"err", err}});
        }
      }
    }
    // The refresh token held before any refresh above: the panel revokes the whole chain.
    auto [lctx, cancel] = base::WithTimeout(ctx, kLogoutTimeout);
    (void)env.API->Logout(lctx, before.RefreshToken);
    cancel();
  }
  return commit(
      [](state::State& s) {
        s.ClearSession();
        return true;
      },
      OnSaveFailure::kKeep, "", true);
}

base::Error Account::setAutoConnect(bool enabled) {
  bool signedIn = false;
  base::Error saved = commit(
      [&](state::State& s) {
        signedIn = s.LoggedIn();
        if (!signedIn) return false;
        s.AutoConnect = enabled;
        return true;
      },
      OnSaveFailure::kDrop);
  if (!signedIn) return ErrNotSignedIn;
  return saved;
}

base::Error Account::setKillSwitch(const std::string& mode) {
  return commit(
      [&](state::State& s) {
        if (s.KillSwitch == mode) return false;
        s.KillSwitch = mode;
        return true;
      },
      OnSaveFailure::kDrop);
}

bool Account::recordServer(const proto::ConnectedServer& server) {
  bool signedIn = false, same = false;
  base::Error saved = commit(
      [&](state::State& s) {
        signedIn = s.LoggedIn();
        if (!signedIn) return false;
        // A connect to the server already recorded writes nothing; only the last failure goes.
        same = s.LastServerID == server.id && s.LastServerName == server.name && s.LastServerCountry == server.country;
        if (same) return false;
        s.LastServerID = server.id;
        s.LastServerName = server.name;
        s.LastServerCountry = server.country;
        return true;
      },
      OnSaveFailure::kKeep, "");
  if (saved) log.Error("cannot save state", {{"err", saved}});
  if (same) board.SetLastErr("");
  return signedIn;
}

base::Result<api::ActivateResult> Account::activate(const base::Context& ctx) {
  auto creds = auth(ctx);
  if (!creds.ok()) return creds.error();
  auto done = env.API->Activate(ctx, creds->token, creds->deviceID);
  // One more try with a fresh token, for this code only.
  if (!done.ok() && api::HasCode(done.error(), "AUTH_TOKEN_EXPIRED")) {
    if (base::Error gone = ctx.Err()) return gone;
    auto again = refreshAfter(ctx, creds->token);
    if (!again.ok()) return again.error();
    done = env.API->Activate(ctx, again->token, again->deviceID);
  }
  if (!done.ok()) {
    if (api::IsSessionEnded(done.error())) {
      endSession("the account signed this device out");
      return ErrNotSignedIn;
    }
    return done.error();
  }
  setPaused(nullptr);
  board.SetLastErr("");
  return done;
}

void Account::revoke(const std::string& refreshToken) {
  // Its own time limit, apart from the caller's, so it works after a cancellation too.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  (void)env.API->Logout(ctx, refreshToken);
  cancel();
}

}  // namespace marvek::daemon
