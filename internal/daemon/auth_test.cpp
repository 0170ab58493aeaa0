// The token step and the authenticated call wrapper against the fake panel, with an injected
// clock.
#include <gtest/gtest.h>

#include <thread>

#include "internal/daemon/errors.h"
#include "testing/daemon_fake_env.h"

namespace marvek::daemon {
namespace {

using testing::FakePanel;

// Has to equal the reason text in auth.cpp character for character: the tests compare it with the
// status's last error and with the logged record.
const std::string kReason = "the Marvek account signed this device out; sign in again";

// Exercises the token step and the call wrapper directly through account(), without a client
// request in between. The remaining lifetime given to SignedIn decides whether a token is used or
// refreshed, and faults injected into the fake panel decide how the refresh ends. Each test then
// checks the returned error or token, the saved state and the number of refreshes. Where timing
// matters, a delayed refresh and WaitForRequests put a second thread or a sign-out into the middle
// of the exchange.
class AuthTest : public DaemonEnv {
 protected:
  // Counts the refresh requests the panel received, refused ones included. The count runs on until
  // ClearRequests, so loops clear it before the call they measure.
  size_t Refreshes() { return panel().Requests("/auth/refresh").size(); }
  // The refresh answers a new pair after 300 ms, so the test can act while it is in flight.
  void InjectSlowRefresh() {
    // The body is a fixed pair, not one issued by the fake panel, so tests using it compare with
    // "access-new" and "refresh-new" rather than with panel().AccessToken().
    FakePanel::Fault slow{"POST", "/auth/refresh", 200,
                          R"({"access_token":"access-new","refresh_token":"refresh-new","expires_in":900})"};
    slow.delay = 300ms;
    panel().Inject(slow);
  }
};

TEST_F(AuthTest, TheStoredTokenServesOnlyWhileItIsGoodForMoreThanAMinute) {
  // The first two rows sit on either side of the 60 s margin. With 59 s left, now + 60 s lies past
  // the expiry and the token is refreshed; with 61 s left it lies before it and the token is used.
  // The injected clock makes one second enough.
  struct {
    const char* name;
    Duration expiresIn;
    bool emptyToken, force;
    bool refreshed;
  } cases[] = {
      {"59 s left", 59s, false, false, true},
      {"61 s left", 61s, false, false, false},
      {"empty access token", 900s, true, false, true},
      {"forced", 900s, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::OJson st = SignedInJson(c.expiresIn);
    if (c.emptyToken) st.erase("access_token");
    // Read after the erase, so it is "" for the row without an access token; a refreshed token
    // then differs from it as in the other rows.
    const std::string before = st.value("access_token", "");
    Make(nullptr, base::Dump(st, 2));
    panel().ClearRequests();

    // The forced row passes the current token as the one to be replaced, and must refresh although
    // 900 s remain.
    auto got = c.force ? d_->account().refreshAfter(base::Context::Background(), before)
                       : d_->account().auth(base::Context::Background());
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->deviceID, "dev-1");
    EXPECT_EQ(Refreshes(), c.refreshed ? 1u : 0u);
    const state::State saved = Saved();
    if (c.refreshed) {
      EXPECT_EQ(got->token, panel().AccessToken());
      EXPECT_NE(got->token, before);
      // The panel's pair replaces the old one, in memory and in the file.
      EXPECT_EQ(saved.AccessToken, panel().AccessToken());
      EXPECT_EQ(saved.RefreshToken, panel().RefreshToken());
      // The expiry is the injected clock's time plus the 900 s lifetime the panel reports, so it
      // can be compared exactly.
      EXPECT_EQ(saved.AccessExpiresAt, clock_.Now().Add(900s));
      EXPECT_EQ(panel().Requests("/auth/refresh")[0].Header("X-Device-ID"), "dev-1");
    } else {
      EXPECT_EQ(got->token, before);
    }
  }
}

TEST_F(AuthTest, AFailedRefreshLeavesTokensAndFileAsTheyWere) {
  // The last row is a 200 that lacks the refresh token. It must count as a failure: storing it
  // would replace a usable refresh token with an empty one.
  struct {
    const char* name;
    bool unreachable;
    int status;
    std::string body;
  } cases[] = {
      {"no connection", true, 0, ""},
      {"panel fault", false, 500, ""},
      {"code that ends nothing", false, 401, FakePanel::Envelope("AUTH_TOKEN_EXPIRED", "expired")},
      {"answer without tokens", false, 200, "{\"access_token\":\"a\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make(
        [&](Config& cfg) {
          if (c.unreachable) cfg.env.API = api::New("http://127.0.0.1:1/api/v1");
        },
        SignedIn(10s));
    if (!c.unreachable) panel().AnswerOnce("/auth/refresh", c.status, c.body);
    // Taken after Make, so anything written at startup is already in it and the later comparison
    // shows just what auth changed.
    const std::string file = testing::ReadFile(statePath());

    auto got = d_->account().auth(base::Context::Background());
    ASSERT_FALSE(got.ok());
    // A passing failure must stay distinguishable from ErrNotSignedIn, which stands for a session
    // that is gone.
    EXPECT_FALSE(base::Is(got.error(), ErrNotSignedIn)) << got.error().text();
    EXPECT_EQ(testing::ReadFile(statePath()), file);
    EXPECT_TRUE(d_->status().loggedIn);
    EXPECT_EQ(d_->status().lastError, "");
    panel().ClearFaults();
  }
}

TEST_F(AuthTest, EverySessionEndingRefreshCodeSignsTheDeviceOut) {
  for (const char* code : {"AUTH_REFRESH_REUSED", "DEVICE_REVOKED", "DEVICE_NOT_FOUND", "DEVICE_TOKEN_MISMATCH",
                           "AUTH_INVALID_CREDENTIALS"}) {
    SCOPED_TRACE(code);
    // Dropped in each round; otherwise the "session ended" record of an earlier code would satisfy
    // the HasLog check for this one.
    logged_.clear();
    Make(nullptr, SignedIn(10s, "srv-de-1"));
    api::Error over{403, "DEVICE_OVER_LIMIT", "", 1, {}};
    // Gives the ended session a paused report to drop, which the last check of the round looks
    // for.
    d_->account().setPaused(&over);
    panel().AnswerOnce("/auth/refresh", 401, FakePanel::Envelope(code, "no"));

    auto got = d_->account().auth(base::Context::Background());
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), ErrNotSignedIn)) << got.error().text();
    const state::State saved = Saved();
    EXPECT_EQ(saved.DeviceID, "");
    EXPECT_EQ(saved.AccessToken, "");
    EXPECT_EQ(saved.RefreshToken, "");
    EXPECT_FALSE(saved.AutoConnect);
    EXPECT_EQ(saved.LastServerID, "");
    EXPECT_EQ(saved.DeviceKey, std::string(64, 'a')) << "the device key stays";
    EXPECT_EQ(saved.DeviceName, "box (headless)");
    proto::Status s = d_->status();
    EXPECT_EQ(s.state, "logged_out");
    EXPECT_EQ(s.lastError, kReason);
    EXPECT_TRUE(HasLog("level=WARN msg=\"session ended\" reason=\"" + kReason + "\"\n"));
    EXPECT_EQ(d_->account().pausedError().data, "") << "the paused report went with the session";
  }
}

TEST_F(AuthTest, TwoCallsWithAnExpiredTokenMakeOneRefresh) {
  // Both callers find a token with no time left. The first refreshes while holding tokMu; the
  // second waits there, then reads the state afresh and finds the new token good for 900 s. Had
  // both sent the same refresh token, the panel could report it as reused and end the session.
  Make(nullptr, SignedIn(0s));
  // The refresh answers late, so the second caller arrives while it is in flight.
  InjectSlowRefresh();

  // Guards seen, which both threads append to. After the joins below the test reads it without the
  // lock.
  std::mutex mu;
  std::vector<std::string> seen;
  auto work = [&] {
    base::Error err =
        d_->account().call(base::Context::Background(), [&](const std::string& token, const std::string&) {
          std::lock_guard<std::mutex> l(mu);
          seen.push_back(token);
          return base::Error();
        });
    EXPECT_FALSE(err) << err.text();
  };
  std::jthread first(work);
  // The second thread starts once the panel has the first refresh, so the two callers cannot
  // simply swap roles.
  ASSERT_TRUE(panel().WaitForRequests("/auth/refresh", 1, 5s));
  std::jthread second(work);
  first.join();
  second.join();
  EXPECT_EQ(Refreshes(), 1u);
  EXPECT_EQ(seen, (std::vector<std::string>{"access-new", "access-new"}));
}

TEST_F(AuthTest, ASignOutDuringARefreshKeepsTheDeviceSignedOut) {
  Make(nullptr, SignedIn(0s));
  InjectSlowRefresh();

  // The placeholder is not ErrNotSignedIn, so the check below fails if the thread never stored a
  // result.
  base::Result<Account::Credentials> got = base::Error::New("not run");
  std::jthread t([&] { got = d_->account().auth(base::Context::Background()); });
  ASSERT_TRUE(panel().WaitForRequests("/auth/refresh", 1, 5s));
  // Gets through in mid-refresh because auth holds tokMu, but not mu, while it waits for the
  // panel. On return auth finds the state signed out and must not write the new pair into it.
  d_->account().endSession("signed out elsewhere");
  // The thread writes got, so it may be read only after this join.
  t.join();

  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), ErrNotSignedIn)) << got.error().text();
  EXPECT_FALSE(d_->status().loggedIn);
  EXPECT_EQ(Saved().AccessToken, "");
  EXPECT_EQ(Saved().RefreshToken, "");
  // The pair belonged to the ended sign-in: it is revoked, not kept.
  auto logouts = panel().Requests("/auth/logout");
  // Counted right after the join: the revocation has to reach the panel before auth returns.
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].body, "{\"refresh_token\":\"refresh-new\"}");
}

// The panel function's answers, in order, and what call makes of them.
TEST_F(AuthTest, CallRepeatsOnceAfterAForcedRefresh) {
  auto refusal = [](const char* code) { return api::Error{401, code, "refused", 0, {}}.ToError(); };
  const base::Error ok;
  const base::Error other = base::Error::New("GET \"/servers\": connection reset");
  // Each row lists what the panel function answers on its successive runs. In "expired then
  // revoked" the first answer forces a refresh and a second run, whose answer ends the session: 2
  // runs, 1 refresh, signed out. A second AUTH_TOKEN_EXPIRED keeps the session, while a second
  // AUTH_INVALID_CREDENTIALS ends it.
  struct {
    const char* name;
    // Needs one entry for each expected run, since the run number is the index.
    std::vector<base::Error> answers;
    int runs, refreshes;
    bool signedIn;
    const char* code;  // the panel code of the result; "" for none
  } cases[] = {
      {"expired once", {refusal("AUTH_TOKEN_EXPIRED"), ok}, 2, 1, true, ""},
      {"expired twice",
       {refusal("AUTH_TOKEN_EXPIRED"), refusal("AUTH_TOKEN_EXPIRED")},
       2,
       1,
       true,
       "AUTH_TOKEN_EXPIRED"},
      {"invalid once", {refusal("AUTH_INVALID_CREDENTIALS"), ok}, 2, 1, true, ""},
      {"invalid twice", {refusal("AUTH_INVALID_CREDENTIALS"), refusal("AUTH_INVALID_CREDENTIALS")}, 2, 1, false, ""},
      {"revoked", {refusal("DEVICE_REVOKED")}, 1, 0, false, ""},
      {"expired then revoked", {refusal("AUTH_TOKEN_EXPIRED"), refusal("DEVICE_REVOKED")}, 2, 1, false, ""},
      {"no panel code", {other}, 1, 0, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    const std::string firstToken = panel().AccessToken();
    panel().ClearRequests();
    std::vector<std::string> tokens;
    base::Error err =
        d_->account().call(base::Context::Background(), [&](const std::string& token, const std::string& dev) {
          EXPECT_EQ(dev, "dev-1");
          tokens.push_back(token);
          // The token was pushed just before, so size() - 1 is the number of this run counted from
          // 0.
          return c.answers[tokens.size() - 1];
        });
    EXPECT_EQ(static_cast<int>(tokens.size()), c.runs);
    EXPECT_EQ(static_cast<int>(Refreshes()), c.refreshes);
    // The first run gets the stored token, which shows that the refresh comes from the refusal and
    // not from an expiry that was too near.
    EXPECT_EQ(tokens[0], firstToken);
    if (c.runs == 2) {
      EXPECT_EQ(tokens[1], panel().AccessToken()) << "the second run has the new token";
    }
    EXPECT_EQ(d_->status().loggedIn, c.signedIn);
    // The answer of the final run decides the result; the refusal that led to the repeat is not
    // reported.
    const base::Error& last = c.answers[tokens.size() - 1];
    if (!c.signedIn) {
      EXPECT_TRUE(base::Is(err, ErrNotSignedIn)) << err.text();
      EXPECT_EQ(d_->status().lastError, kReason);
    } else if (!last) {
      EXPECT_FALSE(err) << err.text();
    } else {
      // Errors that end nothing reach the caller as they were, so it can still look at the panel
      // code.
      EXPECT_TRUE(err == last) << "returned unchanged: " << err.text();
      if (*c.code) {
        EXPECT_TRUE(api::HasCode(err, c.code));
      }
    }
  }
}

TEST_F(AuthTest, CallWhileSignedOutRunsNothing) {
  Make(nullptr, "{\"schema\":1,\"device_key\":\"" + std::string(64, 'a') + "\"}");
  panel().ClearRequests();
  int runs = 0;
  base::Error err = d_->account().call(base::Context::Background(), [&](const std::string&, const std::string&) {
    runs++;
    return base::Error();
  });
  EXPECT_TRUE(base::Is(err, ErrNotSignedIn));
  // auth fails before the function is reached, so no run is wasted on empty credentials.
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(panel().Requests().empty());
}

TEST_F(AuthTest, DeviceOverLimitSetsThePausedReportAndTheNextSuccessClearsIt) {
  Make();
  api::Error over{
      403, "DEVICE_OVER_LIMIT", "too many devices", 2, {{"d-7", "laptop", "macos", "2026-01-02T03:04:05Z"}}};
  base::Error err = d_->account().call(base::Context::Background(),
                                       [&](const std::string&, const std::string&) { return over.ToError(); });
  // call stores the report but hands back the panel's own error; turning it into DEVICE_PAUSED
  // with the report as data is left to fail, checked below.
  EXPECT_TRUE(api::HasCode(err, "DEVICE_OVER_LIMIT"));
  EXPECT_TRUE(d_->status().loggedIn);
  auto paused = d_->status().paused;
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->deviceLimit, 2);
  EXPECT_EQ(paused->activeDevices, (std::vector<proto::Device>{{"d-7", "laptop", "macos", "2026-01-02T03:04:05Z"}}));
  proto::Error answer = d_->account().fail(err);
  EXPECT_EQ(answer.code, "DEVICE_PAUSED");
  EXPECT_NE(answer.data.find("\"device_limit\":2"), std::string::npos);

  // Success of any wrapped call is enough to clear the report, since call resets it whenever the
  // function returns no error.
  EXPECT_FALSE(d_->account().call(base::Context::Background(),
                                  [](const std::string&, const std::string&) { return base::Error(); }));
  EXPECT_FALSE(d_->status().paused);
}

TEST_F(AuthTest, ACallThatSignsTheDeviceOutStopsTheRunningConnection) {
  Make(nullptr, SignedIn(900s, "srv-de-1"));
  // Connects from the saved state alone: the server id given to SignedIn also makes it
  // auto-connect. The connection comes up on its own task, hence the wait.
  d_->sessions().autoConnectAtStart();
  ASSERT_TRUE(Eventually([&] { return d_->status().state == "connected"; }));
  ASSERT_TRUE(ConfigExists());

  // Returned on both runs, so call refreshes once, is refused again and ends the session.
  auto invalid = api::Error{401, "AUTH_INVALID_CREDENTIALS", "", 0, {}}.ToError();
  base::Error err =
      d_->account().call(base::Context::Background(), [&](const std::string&, const std::string&) { return invalid; });
  EXPECT_TRUE(base::Is(err, ErrNotSignedIn));
  // Its last record is written after the core is stopped and the file removed.
  ASSERT_TRUE(Eventually([&] { return HasLog("level=INFO msg=disconnected\n"); }));
  // One stop with a grace of 8000 ms: the cancelled connection still shuts its core down in an
  // orderly way, and does so once.
  EXPECT_EQ(runner_->Last()->stops, 1);
  EXPECT_EQ(runner_->Last()->lastGraceMs, 8000);
  EXPECT_FALSE(ConfigExists());
  proto::Status s = d_->status();
  EXPECT_EQ(s.state, "logged_out");
  EXPECT_EQ(s.lastError, kReason);
  // With auto-connect left on, the next start would try to connect without a session.
  EXPECT_FALSE(Saved().AutoConnect);
  EXPECT_EQ(Saved().LastServerID, "");
}

}  // namespace
}  // namespace marvek::daemon
