/*
 * Checks the metrics text in two ways: one test compares the whole output for a filled status, the
 * other looks for single lines in the output for a nearly empty one. Each test builds its own
 * status, and counts supplies the counter values for the first.
 */
#include "internal/daemon/metrics_text.h"

#include <gtest/gtest.h>

namespace marvek::daemon {
namespace {

// Starts from zeroed values and sets only the counters listed, at the same index the renderer
// reads; if a counter is listed twice, the last number wins.
Counters::Values counts(std::initializer_list<std::pair<Counter, uint64_t>> set) {
  Counters::Values v{};
  for (const auto& [c, n] : set) v[static_cast<size_t>(c)] = n;
  return v;
}

TEST(MetricsText, Golden) {
  proto::Status s;
  s.version = "1.9.2";
  s.state = proto::kStateConnected;
  s.loggedIn = true;
  // The second argument is not zero, yet the sample is expected as the whole number 1798000000.
  s.since = base::Time::FromUnix(1798000000, 500000000);
  s.killSwitch = proto::kKillSwitchAlways;
  // The raw string starts right after the parenthesis and ends with a line feed, just as the
  // output does. The comparison is exact, so a changed help text, a new metric or a moved block
  // must be changed here too.
  const std::string want = R"(# HELP marvek_build_info The version of marvekd that runs; always 1.
# TYPE marvek_build_info gauge
marvek_build_info{version="1.9.2"} 1
# HELP marvek_state The connection state: 1 for the current one, 0 for the others.
# TYPE marvek_state gauge
marvek_state{state="logged_out"} 0
marvek_state{state="disconnected"} 0
marvek_state{state="connecting"} 0
marvek_state{state="connected"} 1
marvek_state{state="reconnecting"} 0
# HELP marvek_signed_in Whether the device is signed in (1) or not (0).
# TYPE marvek_signed_in gauge
marvek_signed_in 1
# HELP marvek_tunnel_up_timestamp_seconds When the current tunnel came up, in seconds since the Unix epoch; 0 while no tunnel is up.
# TYPE marvek_tunnel_up_timestamp_seconds gauge
marvek_tunnel_up_timestamp_seconds 1798000000
# HELP marvek_kill_switch_mode The kill switch's setting: 1 for the current mode, 0 for the others.
# TYPE marvek_kill_switch_mode gauge
marvek_kill_switch_mode{mode="off"} 0
marvek_kill_switch_mode{mode="on"} 0
marvek_kill_switch_mode{mode="always"} 1
# HELP marvek_tunnel_start_attempts_total Attempts to bring the tunnel up.
# TYPE marvek_tunnel_start_attempts_total counter
marvek_tunnel_start_attempts_total 7
# HELP marvek_tunnel_start_failures_total Attempts to bring the tunnel up that failed.
# TYPE marvek_tunnel_start_failures_total counter
marvek_tunnel_start_failures_total 2
# HELP marvek_reconnects_total Reconnects of a running tunnel by cause: the tunnel core exited, the network changed, or a setting restarted the core.
# TYPE marvek_reconnects_total counter
marvek_reconnects_total{cause="core_exit"} 3
marvek_reconnects_total{cause="network_change"} 1
marvek_reconnects_total{cause="restart"} 0
# HELP marvek_panel_session_ends_total Sign-ins that the panel ended (the device signed out).
# TYPE marvek_panel_session_ends_total counter
marvek_panel_session_ends_total 1
# HELP marvek_token_refreshes_total Refreshes of the access token asked of the panel.
# TYPE marvek_token_refreshes_total counter
marvek_token_refreshes_total 4
# HELP marvek_token_refresh_failures_total Refreshes of the access token that failed.
# TYPE marvek_token_refresh_failures_total counter
marvek_token_refresh_failures_total 18446744073709551615
)";
  // kReconnectsRestart is left out on purpose of the list's zero default, which the text above
  // expects as 0. UINT64_MAX must come out with all 20 digits, which a signed conversion would not
  // give.
  EXPECT_EQ(metricsText(s, counts({{Counter::kTunnelStartAttempts, 7},
                                   {Counter::kTunnelStartFailures, 2},
                                   {Counter::kReconnectsCoreExit, 3},
                                   {Counter::kReconnectsNetworkChange, 1},
                                   {Counter::kSessionsEndedByPanel, 1},
                                   {Counter::kTokenRefreshes, 4},
                                   {Counter::kTokenRefreshFailures, UINT64_MAX}})),
            want);
}

// Signed out with the kill switch off: every series is there, the current state and mode 1,
// no tunnel time; a version with quotes, a backslash or a line end stays one label value.
TEST(MetricsText, SignedOutAndEscapedLabels) {
  proto::Status s;
  s.version = "1.9\"\\\n";
  // The kill switch setting and the tunnel time stay unset, so the lines below for mode off and
  // timestamp 0 come from the renderer's fallbacks.
  s.state = proto::kStateLoggedOut;
  const std::string text = metricsText(s, Counters::Values{});
  // Each expected line ends with its line feed, so a value must match to its end: 1 does not pass
  // for 10. The order of the lines is not checked here.
  for (const char* line :
       {"marvek_build_info{version=\"1.9\\\"\\\\\\n\"} 1\n", "marvek_state{state=\"logged_out\"} 1\n",
        "marvek_state{state=\"connected\"} 0\n", "marvek_signed_in 0\n", "marvek_tunnel_up_timestamp_seconds 0\n",
        "marvek_kill_switch_mode{mode=\"off\"} 1\n", "marvek_kill_switch_mode{mode=\"on\"} 0\n",
        "marvek_reconnects_total{cause=\"core_exit\"} 0\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
}

}  // namespace
}  // namespace marvek::daemon
