// Sign-out and device activation against the fake panel, with the fakes of the connection
// tests for the tunnel.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/daemon/errors.h"
#include "testing/daemon_fake_env.h"

namespace marvek::daemon {
namespace {

using testing::FakePanel;

// Drives a daemon built by Make through sign-out and activation, then compares three views of the
// outcome: the answer, the state file read back with Saved, and the requests the fake panel
// recorded. Tests first plant what the operation must clear, such as a last error or a paused
// report, since a check for emptiness proves nothing on a fresh daemon. The fake panel keeps its
// faults and recorded requests when a loop calls Make again, so loops that count requests clear
// them between rounds.
class AccountTest : public DaemonEnv {
 protected:
  // Flattens an answer to "ok" or "code message", so a failed ASSERT_EQ prints the daemon's error
  // instead of just a wrong variant index.
  static std::string ErrorOf(const Daemon::Answer<proto::Status>& a) {
    if (auto* e = std::get_if<proto::Error>(&a)) return e->code + " " + e->message;
    return "ok";
  }
  Daemon::Answer<proto::Status> Logout(bool removeDevice) {
    return d_->logout(base::Context::Background(), removeDevice);
  }
  // The signed-out state the file must hold: the key and the name stay, nothing else.
  void ExpectSignedOutFile() {
    const state::State s = Saved();
    EXPECT_EQ(s.DeviceKey, std::string(64, 'a'));
    EXPECT_EQ(s.DeviceName, "box (headless)");
    EXPECT_EQ(s.DeviceID, "");
    EXPECT_EQ(s.AccessToken, "");
    EXPECT_EQ(s.RefreshToken, "");
    EXPECT_TRUE(s.AccessExpiresAt.IsZero());
    EXPECT_FALSE(s.AutoConnect);
    EXPECT_EQ(s.LastServerID, "");
    // Searches the raw text, because Saved could not tell a blank field from an absent one. The
    // names access_token and refresh_token both contain "token", so even an empty value left under
    // either name fails here.
    EXPECT_EQ(testing::ReadFile(statePath()).find("token"), std::string::npos) << "no token left in the file";
  }
};

TEST_F(AccountTest, LogoutSendsTheStoredRefreshTokenAndClearsTheSession) {
  Make(nullptr, SignedIn(900s, "srv-de-1"));
  // Read before the sign-out, which wipes it from the file; the request body is compared with it
  // below.
  const std::string refresh = Saved().RefreshToken;
  d_->board().SetLastErr("earlier trouble");
  api::Error over{403, "DEVICE_OVER_LIMIT", "", 1, {}};
  d_->account().setPaused(&over);

  auto a = Logout(false);
  ASSERT_EQ(ErrorOf(a), "ok");
  const proto::Status& s = std::get<proto::Status>(a);
  EXPECT_EQ(s.state, proto::kStateLoggedOut);
  EXPECT_FALSE(s.loggedIn);
  EXPECT_FALSE(s.autoConnect);
  EXPECT_EQ(s.lastError, "");
  EXPECT_FALSE(s.paused);
  ExpectSignedOutFile();

  auto logout = panel().Requests("/auth/logout");
  // Exactly one request: the sign-out is neither skipped nor repeated.
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0].body, "{\"refresh_token\":\"" + refresh + "\"}");
  EXPECT_TRUE(panel().Requests("/devices/dev-1").empty()) << "no removal asked for";
  EXPECT_FALSE(panel().DeviceRemoved());
  EXPECT_TRUE(std::holds_alternative<proto::Error>(d_->loginStatus()));
}

TEST_F(AccountTest, LogoutWithRemovalDeletesTheDeviceFirstWithACurrentToken) {
  // The stored token is about to expire: the removal refreshes it, the logout still sends
  // the refresh token held before.
  Make(nullptr, SignedIn(30s));
  // With 30 s left the token is inside the 60 s margin of auth, so the removal has to refresh
  // before it can send its DELETE. That refresh replaces the stored pair, hence the copy taken
  // here.
  const std::string before = Saved().RefreshToken;
  ASSERT_EQ(ErrorOf(Logout(true)), "ok");
  EXPECT_TRUE(panel().DeviceRemoved());
  auto reqs = panel().Requests();
  // Holds the method and path of every recorded request, so the comparison fails on a wrong order
  // and also on an extra or a missing request.
  std::vector<std::string> order;
  for (const auto& r : reqs) order.push_back(r.method + " " + r.path);
  EXPECT_EQ(order, (std::vector<std::string>{"POST /auth/refresh", "DELETE /devices/dev-1", "POST /auth/logout"}));
  // The stored pair was the panel's first; the refresh handed out the second.
  EXPECT_EQ(reqs[1].Header("Authorization").value_or(""), "Bearer access-2");
  EXPECT_EQ(reqs[2].body, "{\"refresh_token\":\"" + before + "\"}");
  ExpectSignedOutFile();
}

TEST_F(AccountTest, AFailedRemovalIsLoggedAndTheSignOutGoesOn) {
  // The panel answers the removal with a 500. Sign-out treats removal as best effort: the error
  // ends up in the log, while the answer stays "ok" and the logout request is still sent.
  panel().Inject({"DELETE", "/devices/dev-1", 500, FakePanel::Envelope("INTERNAL", "oops")});
  Make();
  ASSERT_EQ(ErrorOf(Logout(true)), "ok");
  EXPECT_TRUE(HasLog("level=WARN msg=\"could not remove the device from the account\" err=\"INTERNAL: oops\"\n"))
      << Logged();
  EXPECT_EQ(panel().Requests("/auth/logout").size(), 1u);
  ExpectSignedOutFile();
}

TEST_F(AccountTest, AnUnreachablePanelStillSignsOutLocally) {
  // The hook swaps in a panel client aimed at an endpoint where no panel answers, so neither the
  // removal nor the logout can get through. The local state must be cleared regardless.
  Make([](Config& c) { c.env.API = api::New("http://127.0.0.1:1/api/v1"); });
  auto a = Logout(true);
  ASSERT_EQ(ErrorOf(a), "ok");
  EXPECT_FALSE(std::get<proto::Status>(a).loggedIn);
  ExpectSignedOutFile();
}

TEST_F(AccountTest, LogoutWhileSignedOutContactsNobodyAndClearsTheLastError) {
  // A state with a key and a name but no tokens counts as signed out. Removal is requested below
  // on purpose: without a session there is no device to delete, so even that must send nothing.
  Make(nullptr, "{\"schema\":1,\"device_key\":\"" + std::string(64, 'a') + "\",\"device_name\":\"box (headless)\"}");
  d_->board().SetLastErr("stale");
  auto a = Logout(true);
  ASSERT_EQ(ErrorOf(a), "ok");
  EXPECT_EQ(std::get<proto::Status>(a).lastError, "");
  EXPECT_TRUE(panel().Requests().empty());
}

TEST_F(AccountTest, LogoutWhileConnectedStopsTheCoreBeforeTellingThePanel) {
  Make();
  // Starts at 99 so that a stop hook that never ran is noticed: with 0 as the start value, the
  // check for 0 below would pass without any stop.
  size_t logoutsAtStop = 99;
  // Runs at the moment the core is stopped and notes how many logout requests the panel has seen
  // by then. A count of 0 proves the order, which the final state alone could not show.
  runner_->onStop = [&] { logoutsAtStop = panel().Requests("/auth/logout").size(); };
  ASSERT_TRUE(std::holds_alternative<proto::Status>(d_->connect(base::Context::Background(), {})));
  // Makes sure there is a running connection and a config file to take down; otherwise the checks
  // after the sign-out would hold trivially.
  ASSERT_EQ(d_->status().state, proto::kStateConnected);
  ASSERT_TRUE(ConfigExists());

  auto a = Logout(false);
  ASSERT_EQ(ErrorOf(a), "ok");
  EXPECT_EQ(logoutsAtStop, 0u);
  EXPECT_EQ(runner_->Running(), 0);
  EXPECT_FALSE(ConfigExists());
  EXPECT_EQ(std::get<proto::Status>(a).state, proto::kStateLoggedOut);
  EXPECT_FALSE(std::get<proto::Status>(a).server);
  ExpectSignedOutFile();
}

TEST_F(AccountTest, LogoutEndsAPendingSignIn) {
  Make(nullptr, "{\"schema\":1,\"device_key\":\"" + std::string(64, 'a') + "\",\"device_name\":\"box (headless)\"}");
  // A link that stays pending keeps the sign-in polling, so it cannot finish by itself before the
  // sign-out reaches it.
  panel().Update([](FakePanel::Scenario& s) { s.linkOutcome = FakePanel::LinkOutcome::kPending; });
  ASSERT_TRUE(std::holds_alternative<proto::LoginInfo>(d_->loginStart(base::Context::Background())));
  // Waits until the sign-in's task is blocked on the clock. Signing out earlier could meet a task
  // that has not begun its wait, and the test would cover a different case from run to run.
  ASSERT_TRUE(Eventually([&] { return Blocked() == 1; })) << "the sign-in waits between polls";
  ASSERT_EQ(ErrorOf(Logout(false)), "ok");
  // Checked at once, without Eventually: the waiting task must have left its wait by the time
  // logout returns.
  EXPECT_EQ(Blocked(), 0);
  auto st = d_->loginStatus();
  ASSERT_TRUE(std::holds_alternative<proto::Error>(st));
  EXPECT_EQ(std::get<proto::Error>(st).code, "NO_LOGIN_IN_PROGRESS");
}

TEST_F(AccountTest, AFailedSaveAnswersInternalAndMemoryStaysSignedOut) {
  Make();
  std::filesystem::remove_all(dir_ / "lib");
  // A plain file in place of the directory makes the save fail whoever runs the test; permission
  // bits would not stop root.
  testing::WriteFile(dir_ / "lib", "a file where the directory was", 0600);
  auto a = Logout(false);
  ASSERT_TRUE(std::holds_alternative<proto::Error>(a));
  EXPECT_EQ(std::get<proto::Error>(a).code, "INTERNAL");
  // rfind with position 0 is a starts-with test. Only the fixed prefix is compared, because the
  // rest is the system's own error text.
  EXPECT_EQ(std::get<proto::Error>(a).message.rfind("signed out, but the state file could not be saved: ", 0), 0u)
      << std::get<proto::Error>(a).message;
  EXPECT_FALSE(d_->status().loggedIn);
  // The failed save does not hold back the logout request, so the session is given up at the panel
  // as well.
  EXPECT_EQ(panel().Requests("/auth/logout").size(), 1u);
}

TEST_F(AccountTest, ActivateAnswersTheSuspendedDevicesInThePanelsOrder) {
  // The expected text pins three things: an empty list is still written as a list, fields the
  // panel left out stay out, and the order is the panel's, with "z" before "a". The value
  // "yesterday" shows that last_seen_at passes through as text, without being parsed as a time.
  struct Case {
    std::string name;
    base::Json suspended;
    std::string want;
  } cases[] = {
      {"none", base::Json::array(), "{\"suspended\":[]}"},
      {"one", base::Json::parse(R"([{"id":"d2","name":"laptop","platform":"macos","last_seen_at":"yesterday"}])"),
       R"({"suspended":[{"id":"d2","name":"laptop","platform":"macos","last_seen_at":"yesterday"}]})"},
      {"several", base::Json::parse(R"([{"id":"z","name":"pi"},{"id":"a","name":"tv","platform":"android"}])"),
       R"({"suspended":[{"id":"z","name":"pi"},{"id":"a","name":"tv","platform":"android"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    panel().Update([&](FakePanel::Scenario& s) { s.suspended = c.suspended; });
    Make();
    api::Error over{403, "DEVICE_OVER_LIMIT", "", 1, {}};
    // Plants a paused report and a last error in each round, so the checks below show that a
    // successful activation clears both.
    d_->account().setPaused(&over);
    d_->board().SetLastErr("paused");
    auto a = d_->activate(base::Context::Background());
    ASSERT_TRUE(std::holds_alternative<proto::ActivateResult>(a));
    EXPECT_EQ(base::Dump(proto::ToJson(std::get<proto::ActivateResult>(a))), c.want);
    EXPECT_FALSE(d_->status().paused);
    EXPECT_EQ(d_->status().lastError, "");
    EXPECT_TRUE(d_->status().loggedIn);
  }
}

TEST_F(AccountTest, ActivateRefreshesOnceForAnExpiredToken) {
  Make();
  // Expires the token at the panel only. The stored expiry still looks good, so the first try goes
  // out with the old token, is refused, and succeeds after one refresh: two activations, one
  // refresh.
  panel().ExpireAccessToken();
  auto once = d_->activate(base::Context::Background());
  EXPECT_TRUE(std::holds_alternative<proto::ActivateResult>(once));
  EXPECT_EQ(panel().Requests("/auth/refresh").size(), 1u);
  EXPECT_EQ(panel().Requests("/devices/dev-1/activate").size(), 2u);

  panel().ClearRequests();
  // The count of 2 covers the first try and the repeat, so the refreshed token is refused too. The
  // second refusal must come back as an error instead of starting another refresh.
  panel().Inject({"POST", "/devices/dev-1/activate", 401, FakePanel::Envelope("AUTH_TOKEN_EXPIRED", "again"), 2});
  auto twice = d_->activate(base::Context::Background());
  ASSERT_TRUE(std::holds_alternative<proto::Error>(twice));
  EXPECT_EQ(std::get<proto::Error>(twice).code, "UPSTREAM_ERROR");
  EXPECT_EQ(std::get<proto::Error>(twice).message, "AUTH_TOKEN_EXPIRED: again");
  EXPECT_EQ(panel().Requests("/devices/dev-1/activate").size(), 2u) << "no third try";
  EXPECT_TRUE(d_->status().loggedIn) << "the session is kept";
}

TEST_F(AccountTest, ActivateRefusedWithASessionEndingCodeSignsTheDeviceOut) {
  for (const char* code : {"DEVICE_REVOKED", "DEVICE_NOT_FOUND", "AUTH_REFRESH_REUSED", "DEVICE_TOKEN_MISMATCH",
                           "AUTH_INVALID_CREDENTIALS"}) {
    SCOPED_TRACE(code);
    panel().ClearFaults();
    panel().Inject({"POST", "/devices/dev-1/activate", 403, FakePanel::Envelope(code, "gone"), 1});
    // The server id gives the state an auto-connect setting and a last server, so there is
    // something for the ended session to clear.
    Make(nullptr, SignedIn(900s, "srv-de-1"));
    auto a = d_->activate(base::Context::Background());
    ASSERT_TRUE(std::holds_alternative<proto::Error>(a));
    EXPECT_EQ(std::get<proto::Error>(a).code, "NOT_LOGGED_IN");
    const proto::Status s = d_->status();
    EXPECT_FALSE(s.loggedIn);
    EXPECT_EQ(s.lastError, "the account signed this device out");
    EXPECT_EQ(Saved().RefreshToken, "");
    EXPECT_FALSE(Saved().AutoConnect);
    EXPECT_EQ(panel().Requests("/devices/dev-1/activate").size(), 1u) << "no retry for " << code;
    panel().ClearRequests();
  }
}

TEST_F(AccountTest, ActivateRefusedOverTheLimitAnswersTheReportItHolds) {
  Make();
  api::DeviceBrief laptop{"d2", "laptop", "macos", ""};
  // The held report says limit 2 with one laptop, the panel's refusal below says limit 1 with an
  // empty list. They differ so that the answer's data reveals which of the two was used. The
  // laptop's empty last-seen text is left out of the JSON.
  api::Error held{403, "DEVICE_OVER_LIMIT", "", 2, {laptop}};
  d_->account().setPaused(&held);
  panel().Inject({"POST", "/devices/dev-1/activate", 403,
                  FakePanel::Envelope("DEVICE_OVER_LIMIT", "full", 1, base::Json::array()), 1});
  auto a = d_->activate(base::Context::Background());
  ASSERT_TRUE(std::holds_alternative<proto::Error>(a));
  EXPECT_EQ(std::get<proto::Error>(a).code, "DEVICE_PAUSED");
  EXPECT_EQ(std::get<proto::Error>(a).data,
            R"({"device_limit":2,"active_devices":[{"id":"d2","name":"laptop","platform":"macos"}]})")
      << "activation does not replace the report";
}

TEST_F(AccountTest, ActivateWhileSignedOutAsksNobody) {
  Make(nullptr, "{\"schema\":1,\"device_key\":\"" + std::string(64, 'a') + "\"}");
  auto a = d_->activate(base::Context::Background());
  ASSERT_TRUE(std::holds_alternative<proto::Error>(a));
  EXPECT_EQ(std::get<proto::Error>(a).code, "NOT_LOGGED_IN");
  EXPECT_TRUE(panel().Requests().empty());
}

}  // namespace
}  // namespace marvek::daemon
