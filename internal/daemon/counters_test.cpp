// The service's counters, counted where things happen: tunnel start attempts and failures and
// reconnects by cause on the session's task, token refreshes and their failures and sessions
// the panel ended in the account; the "metrics" command shows them with the state.
#include "internal/daemon/counters.h"

#include <gtest/gtest.h>

#include "testing/daemon_fake_env.h"

namespace marvek::daemon {
namespace {

using testing::FakePanel;

class CountersTest : public DaemonEnv {
 protected:
  uint64_t Count(Counter c) { return d_->counters().Read(c); }
  bool Up(size_t starts) {
    return Eventually([&] {
      return runner_->Starts().size() == starts && runner_->Running() == 1 &&
             d_->status().state == proto::kStateConnected;
    });
  }
};

TEST_F(CountersTest, AttemptsFailuresAndReconnectsByCause) {
  panel().AnswerOnce("/config", 500, "");  // the first attempt fails
  Make(nullptr, SignedIn(3600s, "srv-de-1"));
  AllowInstantSleeps(1000);
  d_->sessions().autoConnectAtStart();
  ASSERT_TRUE(Up(1));
  EXPECT_EQ(Count(Counter::kTunnelStartAttempts), 2u);
  EXPECT_EQ(Count(Counter::kTunnelStartFailures), 1u);

  runner_->Last()->Exit(base::Error::New("signal: killed"));
  ASSERT_TRUE(Up(2));
  EXPECT_EQ(Count(Counter::kReconnectsCoreExit), 1u);
  EXPECT_EQ(Count(Counter::kTunnelStartAttempts), 3u);

  // The kill switch's new mark needs a new core: a restart, not a failure.
  ASSERT_TRUE(std::holds_alternative<proto::KillSwitchInfo>(d_->setKillSwitch({"on"})));
  ASSERT_TRUE(Up(3));
  EXPECT_EQ(Count(Counter::kReconnectsRestart), 1u);
  EXPECT_EQ(Count(Counter::kReconnectsCoreExit), 1u);
  EXPECT_EQ(Count(Counter::kReconnectsNetworkChange), 0u);
  EXPECT_EQ(Count(Counter::kTunnelStartAttempts), 4u);
  EXPECT_EQ(Count(Counter::kTunnelStartFailures), 1u);

  // A connect whose panel work fails counts its attempt and the failure, once each.
  panel().AnswerOnce("/config", 500, "");
  auto failed = d_->connect(base::Context::Background(), {});
  ASSERT_TRUE(std::holds_alternative<proto::Error>(failed));
  EXPECT_EQ(Count(Counter::kTunnelStartAttempts), 5u);
  EXPECT_EQ(Count(Counter::kTunnelStartFailures), 2u);

  const std::string text = d_->metrics();
  for (const char* line :
       {"marvek_state{state=\"connected\"} 1\n", "marvek_tunnel_start_attempts_total 5\n",
        "marvek_tunnel_start_failures_total 2\n", "marvek_reconnects_total{cause=\"core_exit\"} 1\n",
        "marvek_reconnects_total{cause=\"restart\"} 1\n", "marvek_kill_switch_mode{mode=\"on\"} 1\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  // The command answers the same text.
  const proto::Reply reply = d_->Handle(base::Context::Background(), proto::Request{"metrics", ""});
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.Encode().value(), base::Dump(base::OJson{{"text", d_->metrics()}}));
}

TEST_F(CountersTest, RefreshesTheirFailuresAndSessionsThePanelEnded) {
  Make(nullptr, SignedIn(0s));
  ASSERT_TRUE(d_->account().auth(base::Context::Background()).ok());
  EXPECT_EQ(Count(Counter::kTokenRefreshes), 1u);
  EXPECT_EQ(Count(Counter::kTokenRefreshFailures), 0u);

  panel().AnswerOnce("/auth/refresh", 500, "");
  const std::string token = d_->account().record().AccessToken;
  EXPECT_FALSE(d_->account().refreshAfter(base::Context::Background(), token).ok());
  EXPECT_EQ(Count(Counter::kTokenRefreshes), 2u);
  EXPECT_EQ(Count(Counter::kTokenRefreshFailures), 1u);
  EXPECT_EQ(Count(Counter::kSessionsEndedByPanel), 0u);

  panel().AnswerOnce("/auth/refresh", 401, FakePanel::Envelope("DEVICE_REVOKED", "no"));
  EXPECT_FALSE(d_->account().refreshAfter(base::Context::Background(), token).ok());
  EXPECT_EQ(Count(Counter::kTokenRefreshes), 3u);
  EXPECT_EQ(Count(Counter::kTokenRefreshFailures), 2u);
  EXPECT_EQ(Count(Counter::kSessionsEndedByPanel), 1u);
  EXPECT_EQ(d_->status().state, proto::kStateLoggedOut);
}

}  // namespace
}  // namespace marvek::daemon
