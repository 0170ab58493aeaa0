/*
 * Renders a status and a set of counter values as one block of metrics text. For each metric,
 * metricsText calls family for the header lines and then sample once per series, with labels built
 * by label, which passes the value through labelValue. The helpers append to one string that
 * metricsText owns, so the order of calls is the order of the output, and nothing is kept between
 * calls.
 */
#include "internal/daemon/metrics_text.h"

#include <string_view>

namespace marvek::daemon {

namespace {

// A label value: backslash, double quote and line feed escaped.
std::string labelValue(std::string_view v) {
  std::string out;
  // One pass over the input, so a backslash added for an escape is not escaped again: a"b becomes
  // a\"b.
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The help text goes out as given, so it must hold no line feed or backslash; the callers pass
// literals without either.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// Expects labels already quoted and escaped, as label returns them; with empty labels the braces
// are left out.
void sample(std::string& out, std::string_view name, std::string_view labels, uint64_t value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(std::to_string(value)).append("\n");
}

std::string label(std::string_view key, std::string_view value) {
  return std::string(key) + "=\"" + labelValue(value) + "\"";
}

uint64_t count(const Counters::Values& v, Counter c) { return v[static_cast<size_t>(c)]; }

}  // namespace

// The series of a metric follow its header directly, because the format wants the lines of one
// metric in one group.
std::string metricsText(const proto::Status& s, const Counters::Values& v) {
  std::string out;
  family(out, "marvek_build_info", "gauge", "The version of marvekd that runs; always 1.");
  sample(out, "marvek_build_info", label("version", s.version), 1);

  family(out, "marvek_state", "gauge", "The connection state: 1 for the current one, 0 for the others.");
  // A state outside this list would leave all five series at 0.
  for (const char* state : {proto::kStateLoggedOut, proto::kStateDisconnected, proto::kStateConnecting,
                            proto::kStateConnected, proto::kStateReconnecting}) {
    sample(out, "marvek_state", label("state", state), s.state == state ? 1 : 0);
  }

  family(out, "marvek_signed_in", "gauge", "Whether the device is signed in (1) or not (0).");
  sample(out, "marvek_signed_in", "", s.loggedIn ? 1 : 0);

  family(out, "marvek_tunnel_up_timestamp_seconds", "gauge",
         "When the current tunnel came up, in seconds since the Unix epoch; 0 while no tunnel is up.");
  // A missing time counts as 0. The check below also turns a negative time into 0, since the cast
  // would make -1 into 18446744073709551615.
  const int64_t since = s.since ? s.since->Unix() : 0;
  sample(out, "marvek_tunnel_up_timestamp_seconds", "", since > 0 ? static_cast<uint64_t>(since) : 0);

  family(out, "marvek_kill_switch_mode", "gauge",
         "The kill switch's setting: 1 for the current mode, 0 for the others.");
  // An empty setting counts as off, so that one mode still reads 1.
  const std::string mode = s.killSwitch.empty() ? std::string(proto::kKillSwitchOff) : s.killSwitch;
  for (const char* m : {proto::kKillSwitchOff, proto::kKillSwitchOn, proto::kKillSwitchAlways}) {
    sample(out, "marvek_kill_switch_mode", label("mode", m), mode == m ? 1 : 0);
  }

  family(out, "marvek_tunnel_start_attempts_total", "counter", "Attempts to bring the tunnel up.");
  sample(out, "marvek_tunnel_start_attempts_total", "", count(v, Counter::kTunnelStartAttempts));
  family(out, "marvek_tunnel_start_failures_total", "counter", "Attempts to bring the tunnel up that failed.");
  sample(out, "marvek_tunnel_start_failures_total", "", count(v, Counter::kTunnelStartFailures));

  // One header serves all three causes, as a metric may have only one TYPE line.
  family(out, "marvek_reconnects_total", "counter",
         "Reconnects of a running tunnel by cause: the tunnel core exited, the network changed, or a setting "
         "restarted the core.");
  sample(out, "marvek_reconnects_total", label("cause", "core_exit"), count(v, Counter::kReconnectsCoreExit));
  sample(out, "marvek_reconnects_total", label("cause", "network_change"), count(v, Counter::kReconnectsNetworkChange));
  sample(out, "marvek_reconnects_total", label("cause", "restart"), count(v, Counter::kReconnectsRestart));

  family(out, "marvek_panel_session_ends_total", "counter", "Sign-ins that the panel ended (the device signed out).");
  sample(out, "marvek_panel_session_ends_total", "", count(v, Counter::kSessionsEndedByPanel));

  family(out, "marvek_token_refreshes_total", "counter", "Refreshes of the access token asked of the panel.");
  sample(out, "marvek_token_refreshes_total", "", count(v, Counter::kTokenRefreshes));
  family(out, "marvek_token_refresh_failures_total", "counter", "Refreshes of the access token that failed.");
  sample(out, "marvek_token_refresh_failures_total", "", count(v, Counter::kTokenRefreshFailures));
  return out;
}

}  // namespace marvek::daemon
