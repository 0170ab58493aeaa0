// The service's device-link sign-in against the fake panel, with an injected clock and sleep.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "internal/api/client.h"
#include "internal/base/event.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/sysinfo.h"
#include "testing/daemon_fake_env.h"
#include "testing/fake_panel.h"
#include "testing/process.h"

namespace marvek::daemon {
namespace {

using namespace std::chrono_literals;
using testing::FakePanel;

// Runs a real Daemon and API client against a fake panel. Time is a fake clock shared by both, so
// code lifetimes and token expiries can be compared exactly and polling costs no real waiting.
// What the service stored is checked by reading its state file.
class LoginTest : public ::testing::Test {
 protected:
  // blockingSleep: sleeps wait for the context (so an attempt stays pending); otherwise they
  // return at once after moving the clock.
  void Make(bool blockingSleep = false, const std::string& stateText = "") {
    // Make() can run several times in one test; the directory then exists already and the failed
    // mkdir does not matter.
    mkdir((dir_ / "lib").c_str(), 0700);
    testing::WriteFile(statePath(), stateText.empty() ? kSignedOut : stateText, 0600);
    auto client = api::New(panel_.URL());
    // The client and the service must read the same clock, or the client's view of a code's
    // lifetime would drift from the expiry the service reports.
    client->Now = [this] { return clock_.Now(); };
    Config c;
    c.StatePath = statePath();
    c.SocketPath = dir_ / "run/s.sock";
    c.env.API = std::move(client);
    c.env.Now = [this] { return clock_.Now(); };
    c.env.Sleep = [this, blockingSleep](const base::Context& ctx, Duration d) -> base::Error {
      {
        std::lock_guard<std::mutex> l(sleepMu_);
        sleeps_.push_back(d);
      }
      if (blockingSleep) {
        {
          std::lock_guard<std::mutex> l(sleepMu_);
          // Counted before the wait and taken back after it, so a value above zero means that a
          // task is still inside its sleep.
          sleeping_++;
        }
        // Ends on the attempt's cancellation or on release_, whichever comes first. After release_
        // alone ctx.Err() reports no cancellation.
        base::WaitAny({&ctx, &release_});
        std::lock_guard<std::mutex> l(sleepMu_);
        sleeping_--;
        return ctx.Err();
      }
      // Moving the clock by the requested delay lets an interval pass at once while still using up
      // the code's lifetime.
      clock_.Advance(d);
      return ctx.Err();
    };
    c.Log = base::Logger([this](std::string_view s) {
      std::lock_guard<std::mutex> l(logMu_);
      logged_ += s;
    });
    d_ = Daemon::New(std::move(c));
    ASSERT_TRUE(d_->Init(base::Context::Background()).ok());
  }

  // Waits (bounded) for the attempt's task to reach a final state.
  proto::LoginState Final() {
    // 2000 rounds of 5 ms give the task about ten seconds of real time. After that the made-up
    // state "timeout" makes the caller's comparison fail instead of hanging the test.
    for (int i = 0; i < 2000; i++) {
      auto s = d_->loginStatus();
      if (auto* ls = std::get_if<proto::LoginState>(&s); ls && ls->state != proto::kLoginPending) return *ls;
      std::this_thread::sleep_for(5ms);
    }
    return {"timeout", ""};
  }

  // Uses EXPECT because a function that returns a value cannot use ASSERT; on an error it returns
  // an empty LoginInfo and the test goes on.
  proto::LoginInfo Start() {
    auto a = d_->loginStart(base::Context::Background());
    EXPECT_TRUE(std::holds_alternative<proto::LoginInfo>(a))
        << (std::holds_alternative<proto::Error>(a) ? std::get<proto::Error>(a).message : "");
    return std::holds_alternative<proto::LoginInfo>(a) ? std::get<proto::LoginInfo>(a) : proto::LoginInfo{};
  }

  std::string statePath() const { return dir_ / "lib/state.json"; }
  std::string Logged() {
    std::lock_guard<std::mutex> l(logMu_);
    return logged_;
  }

  const std::string kKey = std::string(64, 'e');
  const std::string kSignedOut = "{\"schema\":1,\"device_key\":\"" + kKey + "\"}";

  testing::TempDir dir_;
  FakePanel panel_;
  FakeClock clock_;
  std::mutex sleepMu_, logMu_;
  std::vector<Duration> sleeps_;
  int sleeping_ = 0;     // guarded by sleepMu_: tasks inside a blocking sleep
  base::Event release_;  // ends every blocking sleep
  std::string logged_;
  std::unique_ptr<Daemon> d_;
};

// Follows a whole successful sign-in: the code handed out, the polls, the registration, the
// refresh, the saved record and the status. It ends with a further start, which must be refused.
TEST_F(LoginTest, ApprovalAfterAFewPollsStoresTheRefreshedTokens) {
  panel_.Update([](FakePanel::Scenario& s) { s.pendingPolls = 2; });
  Make();
  // A pause and an error are planted first, to show that completing the sign-in clears both.
  api::Error over{403, "DEVICE_OVER_LIMIT", "", 1, {}};
  d_->account().setPaused(&over);
  d_->board().SetLastErr("earlier trouble");
  // Taken before the start, because the instant sleeps of the polling move the clock on.
  base::Time t0 = clock_.Now();

  proto::LoginInfo info = Start();
  EXPECT_EQ(info.code, "WXYZ-2345");
  EXPECT_EQ(info.url, "https://my.marvek.net/link?code=WXYZ-2345");
  EXPECT_EQ(info.expiresAt, t0.Add(600s)) << "Now plus expires_in";
  EXPECT_EQ(info.deviceName, deviceName());

  proto::LoginState fin = Final();
  EXPECT_EQ(fin.state, "approved");
  EXPECT_EQ(fin.message, "");
  // Two pending answers and then the approving one.
  EXPECT_EQ(panel_.Polls(), 3);

  auto loaded = state::Store(statePath()).Load();
  ASSERT_TRUE(loaded.ok());
  const state::State& s = loaded->state;
  EXPECT_EQ(s.DeviceKey, kKey);
  EXPECT_EQ(s.DeviceID, "dev-1");
  EXPECT_EQ(s.DeviceName, deviceName());
  // The poll's pair was 1; the refresh bound to the registered device gave 2.
  EXPECT_EQ(s.AccessToken, "access-2");
  EXPECT_EQ(s.RefreshToken, "refresh-2");
  // The clock no longer moves once the polling is over, so the expiry is exactly now plus the 900
  // s of the refreshed pair.
  EXPECT_EQ(s.AccessExpiresAt, clock_.Now().Add(900s));
  struct stat st {};
  ASSERT_EQ(stat(statePath().c_str(), &st), 0);
  // The file holds tokens, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  proto::Status status = d_->status();
  EXPECT_TRUE(status.loggedIn);
  EXPECT_EQ(status.lastError, "");
  EXPECT_FALSE(status.paused);
  EXPECT_NE(Logged().find("level=INFO msg=\"signed in\" device="), std::string::npos) << Logged();

  auto reg = panel_.Requests("/devices/register");
  ASSERT_EQ(reg.size(), 1u);
  auto body = base::ParseJson(reg[0].body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ((*body)["device_key"], kKey);
  EXPECT_EQ((*body)["platform"], "linux");
  EXPECT_EQ((*body)["app_version"], "1.9.2");
  // The registration has to use the poll's own access token, as the refresh needs the device ID
  // that the registration returns.
  EXPECT_EQ(reg[0].Header("Authorization").value_or(""), "Bearer access-1");

  auto again = d_->loginStart(base::Context::Background());
  ASSERT_TRUE(std::holds_alternative<proto::Error>(again));
  EXPECT_EQ(std::get<proto::Error>(again).code, "ALREADY_LOGGED_IN");
  EXPECT_EQ(std::get<proto::Error>(again).message,
            "already signed in: run `marvek logout` first to use another account");
}

// Each way the poll can end without tokens must give its own state and message and leave the
// record alone. Denied and expired codes have fixed wordings; other panel errors go through the
// general failure mapping.
TEST_F(LoginTest, PanelEndingsOfThePollGiveTheirStates) {
  struct Case {
    std::string name;
    std::function<void(FakePanel&)> setup;
    std::string state, message;
  } cases[] = {
      {"denied", [](FakePanel& p) { p.Update([](auto& s) { s.linkOutcome = FakePanel::LinkOutcome::kDeny; }); },
       "denied", "the sign-in was declined"},
      {"expired at the panel",
       [](FakePanel& p) { p.Update([](auto& s) { s.linkOutcome = FakePanel::LinkOutcome::kExpire; }); }, "expired",
       "the code expired before it was approved"},
      {"not found",
       [](FakePanel& p) {
         p.Inject({"POST", "/auth/link/poll", 404, FakePanel::Envelope("LINK_NOT_FOUND", "no such code")});
       },
       "expired", "the code expired before it was approved"},
      {"local expiry",
       [](FakePanel& p) {
         p.Update([](auto& s) {
           s.linkOutcome = FakePanel::LinkOutcome::kPending;
           // The panel stays undecided, so this attempt can end only by the client counting the 30
           // s lifetime itself. The sleeps advance the fake clock, so that takes no real half
           // minute.
           s.linkExpiresIn = 30;
           s.linkInterval = 5;
         });
       },
       "expired", "the code expired before it was approved"},
      {"other panel error",
       [](FakePanel& p) {
         // Not one of the link codes, so the message comes from describeAPIError() with the code
         // in parentheses.
         p.Inject({"POST", "/auth/link/poll", 403, FakePanel::Envelope("QUOTA_EXCEEDED", "")});
       },
       "failed", "the traffic quota of the plan is used up (QUOTA_EXCEEDED)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The panel is shared by all cases, so faults and scenario are reset before the next setup.
    panel_.ClearFaults();
    panel_.SetScenario({});
    c.setup(panel_);
    Make();
    std::string before = testing::ReadFile(statePath());
    Start();
    proto::LoginState fin = Final();
    EXPECT_EQ(fin.state, c.state);
    EXPECT_EQ(fin.message, c.message);
    // The whole file is compared, so even a rewrite that changed one unrelated field would show.
    EXPECT_EQ(testing::ReadFile(statePath()), before);
    EXPECT_FALSE(d_->status().loggedIn);
  }
}

// Covers three ways a pending attempt can end early: replaced by a new start, cancelled by the
// user, and stopped with the service. The blocking sleep keeps each attempt pending until then.
TEST_F(LoginTest, CancelDuringPendingAndANewStartReplacingIt) {
  panel_.Update([](FakePanel::Scenario& s) { s.linkOutcome = FakePanel::LinkOutcome::kPending; });
  Make(/*blockingSleep=*/true);
  auto none = d_->loginStatus();
  ASSERT_TRUE(std::holds_alternative<proto::Error>(none));
  EXPECT_EQ(std::get<proto::Error>(none).code, "NO_LOGIN_IN_PROGRESS");
  EXPECT_EQ(std::get<proto::Error>(none).message, "no sign-in in progress");
  d_->cancelLogin();  // nothing to cancel

  Start();
  // A poll has to reach the panel first, so that the second start meets a task that is really
  // running.
  ASSERT_TRUE(panel_.WaitForRequests("/auth/link/poll", 1, 5s));
  Start();  // replaces the pending attempt, whose task has ended by now
  auto s = d_->loginStatus();
  ASSERT_TRUE(std::holds_alternative<proto::LoginState>(s));
  // The status must describe the new attempt, not the cancelled one it replaced.
  EXPECT_EQ(std::get<proto::LoginState>(s).state, "pending");
  EXPECT_EQ(panel_.Requests("/auth/link/start").size(), 2u);

  std::string before = testing::ReadFile(statePath());
  d_->cancelLogin();
  s = d_->loginStatus();
  // A cancellation has no state of its own: it is a failure whose message says so.
  EXPECT_EQ(std::get<proto::LoginState>(s).state, "failed");
  EXPECT_EQ(std::get<proto::LoginState>(s).message, "cancelled");
  EXPECT_EQ(testing::ReadFile(statePath()), before);

  // Shutting down during a pending attempt ends it and writes nothing.
  size_t polls = panel_.Requests("/auth/link/poll").size();
  Start();
  // The panel keeps counting requests over the whole test, so the wait is for one more than before
  // this start.
  ASSERT_TRUE(panel_.WaitForRequests("/auth/link/poll", polls + 1, 5s));
  d_->Shutdown();
  EXPECT_EQ(std::get<proto::LoginState>(d_->loginStatus()).message, "cancelled");
  EXPECT_EQ(testing::ReadFile(statePath()), before);
}

// Four starts race. loginStartMu lets them through one at a time, and each cancels the attempt
// before it and waits for its end, so the last cancel must leave no task behind.
TEST_F(LoginTest, ConcurrentStartsLeaveOneTask) {
  panel_.Update([](FakePanel::Scenario& s) { s.linkOutcome = FakePanel::LinkOutcome::kPending; });
  Make(/*blockingSleep=*/true);
  std::vector<std::thread> starts;
  for (int i = 0; i < 4; i++) starts.emplace_back([this] { Start(); });
  for (auto& t : starts) t.join();
  d_->cancelLogin();
  // Every earlier attempt was cancelled and awaited by the next start, and the last one just
  // now: no task may still be waiting between polls. A leaked one would wait there for ever.
  {
    std::lock_guard<std::mutex> l(sleepMu_);
    EXPECT_EQ(sleeping_, 0) << "a sign-in task outlived its attempt";
  }
  // Sleeps block, so an attempt gets no further than one poll, and one cancelled early may not
  // poll at all. Four starts therefore give four polls at most.
  EXPECT_LE(panel_.Requests("/auth/link/poll").size(), 4u);
  EXPECT_EQ(std::get<proto::LoginState>(d_->loginStatus()).state, "failed");
  release_.Set();  // lets a leaked task end, so the test fails instead of hanging
}

// A panel that says too much: its error texts reach the answers clipped, so no answer comes
// near the control line limit.
TEST_F(LoginTest, HugePanelTextsAreClippedInAnswers) {
  // 3 << 20 is 3,145,728 characters, far above the 1000 that the answers below may reach.
  const std::string huge(3 << 20, 'w');
  panel_.Inject({"POST", "/auth/link/start", 403, FakePanel::Envelope("QUOTA_X", huge), 1});
  Make();
  auto a = d_->loginStart(base::Context::Background());
  ASSERT_TRUE(std::holds_alternative<proto::Error>(a));
  EXPECT_LT(std::get<proto::Error>(a).message.size(), 1000u);

  // The second half sends the text through the poll instead, where it arrives by way of runLogin()
  // and the attempt's message.
  panel_.Inject({"POST", "/auth/link/poll", 500, FakePanel::Envelope("BROKEN", huge)});
  Start();
  proto::LoginState fin = Final();
  EXPECT_EQ(fin.state, "failed");
  EXPECT_LT(fin.message.size(), 1000u);
  // Clipping must keep the beginning: the code and the first part of the text are what tells the
  // user something.
  EXPECT_EQ(fin.message.rfind("BROKEN: www", 0), 0u) << fin.message.substr(0, 100);

  panel_.ClearFaults();
  // An overlong link is refused outright and not clipped, since a shortened link would lead
  // nowhere.
  panel_.Update([&](FakePanel::Scenario& s) { s.linkURL = "https://x/" + huge; });
  auto b = d_->loginStart(base::Context::Background());
  ASSERT_TRUE(std::holds_alternative<proto::Error>(b));
  EXPECT_EQ(std::get<proto::Error>(b).message,
            "cannot reach the Marvek service: the panel answered with a sign-in code or link too long to show");
}

// An "expires_in" of any size gives an expiry instead of an overflow.
TEST_F(LoginTest, HugePanelDurationsAreClamped) {
  // Both lifetimes are set to the largest 64-bit value, so adding them to the clock without a
  // clamp would overflow.
  panel_.Update([](FakePanel::Scenario& s) {
    s.linkExpiresIn = INT64_MAX;
    s.tokenExpiresIn = INT64_MAX;
  });
  Make();
  const base::Time t0 = clock_.Now();
  proto::LoginInfo info = Start();
  // The bound is 99 years of 365 days, loose enough not to depend on the exact clamp. An overflow
  // that wrapped into the past would fail it.
  EXPECT_GT(info.expiresAt.Sub(t0), std::chrono::hours(24 * 365 * 99));
  EXPECT_EQ(Final().state, "approved");
  auto loaded = state::Store(statePath()).Load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_GT(loaded->state.AccessExpiresAt, t0.Add(std::chrono::hours(24 * 365 * 99)));
}

// The poll has already produced tokens when the registration is refused. They must be handed back
// in a single logout request, and the stored record must stay as it was.
TEST_F(LoginTest, RegistrationRefusedRevokesThePollTokenOnce) {
  panel_.Inject({"POST", "/devices/register", 403, FakePanel::Envelope("DEVICE_LIMIT_REACHED", "full")});
  Make();
  std::string before = testing::ReadFile(statePath());
  Start();
  proto::LoginState fin = Final();
  EXPECT_EQ(fin.state, "failed");
  // The code in parentheses shows that the refusal was worded by describeAPIError() and did not
  // fall into the general message.
  EXPECT_NE(fin.message.find("(DEVICE_LIMIT_REACHED)"), std::string::npos) << fin.message;
  auto logout = panel_.Requests("/auth/logout");
  ASSERT_EQ(logout.size(), 1u);
  // The first pair is the one revoked, because the refresh comes only after a successful
  // registration.
  EXPECT_NE(logout[0].body.find("\"refresh-1\""), std::string::npos) << logout[0].body;
  EXPECT_EQ(testing::ReadFile(statePath()), before);
  EXPECT_NE(Logged().find("level=WARN msg=\"sign-in could not be completed\""), std::string::npos);
}

// Two fallbacks at once: the refresh fails, so the poll's pair is stored, and the registration
// answer has no name, so the device keeps the name it sent.
TEST_F(LoginTest, FailedRefreshKeepsThePollPairAndANamelessAnswerKeepsTheLocalName) {
  panel_.Inject({"POST", "/auth/refresh", 500, ""});
  panel_.Inject({"POST", "/devices/register", 200, "{\"id\":\"dev-1\"}"});
  // An unusual lifetime, so the expiry checked below can only come from the panel's answer and not
  // from a default.
  panel_.Update([](FakePanel::Scenario& s) { s.tokenExpiresIn = 1234; });
  Make();
  Start();
  EXPECT_EQ(Final().state, "approved");
  auto loaded = state::Store(statePath()).Load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->state.AccessToken, "access-1");
  EXPECT_EQ(loaded->state.RefreshToken, "refresh-1");
  EXPECT_EQ(loaded->state.AccessExpiresAt, clock_.Now().Add(1234s));
  EXPECT_EQ(loaded->state.DeviceName, deviceName());
  // The poll's pair is now the one in use, so revoking it would sign the device out again.
  EXPECT_TRUE(panel_.Requests("/auth/logout").empty());
}

// The panel accepts everything and only the last step, the save, fails. The service must then stay
// signed out in memory too and give the tokens back.
TEST_F(LoginTest, UnwritableStateFileLeavesTheDeviceSignedOut) {
  Make();
  // A file in place of the directory makes the save fail for root as well, which permission bits
  // alone would not.
  std::filesystem::remove_all(dir_ / "lib");
  testing::WriteFile(dir_ / "lib", "a file where the directory was", 0600);
  Start();
  proto::LoginState fin = Final();
  EXPECT_EQ(fin.state, "failed");
  EXPECT_NE(fin.message.find("cannot save the credentials: "), std::string::npos) << fin.message;
  EXPECT_FALSE(d_->status().loggedIn);
  auto logout = panel_.Requests("/auth/logout");
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_NE(logout[0].body.find("\"refresh-2\""), std::string::npos) << "the kept pair is handed back";
}

// loginStart() replaces the recorded attempt only after the panel has issued a code. When that
// request fails, the status goes on reporting the earlier attempt, here a declined one.
TEST_F(LoginTest, UnreachablePanelKeepsThePreviousRecord) {
  panel_.Update([](FakePanel::Scenario& s) { s.linkOutcome = FakePanel::LinkOutcome::kDeny; });
  Make();
  Start();
  EXPECT_EQ(Final().state, "denied");
  // Without a known code the failure is reported under the general UPSTREAM_ERROR.
  panel_.Inject({"POST", "/auth/link/start", 503, ""});
  auto a = d_->loginStart(base::Context::Background());
  ASSERT_TRUE(std::holds_alternative<proto::Error>(a));
  EXPECT_EQ(std::get<proto::Error>(a).code, "UPSTREAM_ERROR");
  EXPECT_EQ(std::get<proto::LoginState>(d_->loginStatus()).state, "denied");
}

}  // namespace
}  // namespace marvek::daemon

namespace marvek::daemon {
namespace {

// A new start once cancelled an attempt that was already past its registration; that attempt
// completed anyway, and the new one went on to replace the device it had just signed in.
TEST_F(LoginTest, StartDuringACompletingAttemptFindsTheDeviceSignedIn) {
  // The refresh is slow and then fails, which holds the attempt between its registration and its
  // save. Whether it is cancelled or answered with the error, the attempt goes on with the poll's
  // pair.
  FakePanel::Fault slow{"POST", "/auth/refresh", 500, ""};
  slow.delay = 3s;
  panel_.Inject(slow);
  Make();
  Start();
  // The refresh request proves that the registration is done, the point after which an attempt
  // completes even when cancelled.
  ASSERT_TRUE(panel_.WaitForRequests("/auth/refresh", 1, 5s));
  // This start passes the first sign-in check, waits in cancelLogin() until the old attempt has
  // saved, and is refused by the second check.
  auto again = d_->loginStart(base::Context::Background());
  ASSERT_TRUE(std::holds_alternative<proto::Error>(again));
  EXPECT_EQ(std::get<proto::Error>(again).code, "ALREADY_LOGGED_IN");
  // The refusal must come before a new code is requested, so the panel has seen one link start
  // only.
  EXPECT_EQ(panel_.Requests("/auth/link/start").size(), 1u);
  EXPECT_TRUE(d_->status().loggedIn);
}

}  // namespace
}  // namespace marvek::daemon
