/*
 * Answers the "status" command: it parses the options, asks the daemon through env.Call and prints
 * the record as JSON or as rows of text, while --watch hands over to watchStatus. The rows are
 * gathered in one string and passed to env.Stdout together, except around the device-limit report,
 * which writes for itself. Text that comes from the daemon goes through terminalText before it
 * reaches a row, and JSON goes through scriptSafe.
 */
#include "internal/cli/commands.h"

#include <cinttypes>
#include <cstdio>
#include <string_view>

#include "internal/base/time.h"
#include "internal/cli/terminal_text.h"
#include "internal/proto/client.h"

namespace marvek::cli {

namespace {

// "%-13s %s\n" with "label:".
void row(std::string& out, std::string_view label, std::string_view value) {
  // The padding is measured from here because out already holds the earlier rows. "State:" has 6
  // characters and gets 7 blanks, then the separating one, so values start after 14 characters; a
  // label too long for the column just keeps the single blank.
  size_t start = out.size();
  out += label;
  out += ':';
  while (out.size() - start < 13) out += ' ';
  out += ' ';
  out += value;
  out += '\n';
}

// "2006-01-02 15:04:05" in the machine's local zone.
std::string localText(const base::Time& t) {
  base::Time::Civil c = t.Local();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                c.second);
  return buf;
}

}  // namespace

// The order decides: a live state wins over a device-limit report, and so does being signed out.
// Any other word, even an unknown or empty one, is shown as paused or disconnected.
std::string stateText(const proto::Status& s) {
  if (s.state == proto::kStateConnected || s.state == proto::kStateConnecting || s.state == proto::kStateReconnecting) {
    return s.state;
  }
  if (s.state == proto::kStateLoggedOut) return "signed out";
  return s.paused ? "paused (device limit)" : "disconnected";
}

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// `text` (serialised JSON) with a line feed, and with '<', '>', '&', U+2028 and U+2029 escaped.
std::string scriptSafe(const std::string& text) {
  std::string out;
  // One byte more for the closing line feed; escapes make the text longer still, and the string
  // then grows by itself.
  out.reserve(text.size() + 1);
  // These characters can only stand inside strings in serialised JSON, so
  // replacing them in the text is exact.
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // The character takes three bytes; the loop's own step passes one, so two more are skipped
      // here.
      i += 2;
    } else {
      out += c;
    }
  }
  out += '\n';
  return out;
}

}  // namespace

void writeJSON(const Env& env, const base::OJson& value) { write(env.Stdout, scriptSafe(base::Dump(value, 2))); }

void writeJSONLine(const Env& env, const base::OJson& value) { write(env.Stdout, scriptSafe(base::Dump(value))); }

void printStatus(const Env& env, const proto::Status& s) {
  std::string out;
  row(out, "State", stateText(s));
  // The kill switch outlives the sign-in: signed out, its row stands with the state, before
  // the advice; otherwise right after the autoconnect row.
  const bool signedOut = s.state == proto::kStateLoggedOut;
  if (signedOut) {
    if (!s.killSwitch.empty()) row(out, "Kill switch", terminalText(s.killSwitch));
    out += "\nSign in with `marvek login`.\n";
  }
  // The daemon may still name a server while disconnected; showing it would look like a live
  // connection.
  if (s.server && s.state != proto::kStateDisconnected) {
    row(out, "Server", terminalText(serverLabel(*s.server)));
    if (!s.server->protocols.empty()) row(out, "Transports", terminalText(join(s.server->protocols, ", ")));
  }
  if (s.since) row(out, "Since", localText(*s.since) + " (" + ago(env.Now().Sub(*s.since)) + ")");
  if (s.loggedIn) {
    if (s.device) row(out, "Device", terminalText(s.device->name));
    std::string autoconnect = "off";
    // The label is escaped by itself and then put in brackets, so a label with its own brackets
    // nests: "on (Frankfurt 1 (Frankfurt, DE))".
    if (s.autoConnect) autoconnect = s.lastServer ? "on (" + terminalText(serverLabel(*s.lastServer)) + ")" : "on";
    row(out, "Autoconnect", autoconnect);
  }
  if (!signedOut && !s.killSwitch.empty()) row(out, "Kill switch", terminalText(s.killSwitch));
  if (s.paused) {
    out +=
        "\nThis device is paused: the plan allows fewer devices than are "
        "signed in.\n";
    // printPaused writes straight to env.Stdout, so the rows gathered so far must go out first to
    // keep the order. Clearing out keeps them from being printed again with the last error.
    write(env.Stdout, out);
    out.clear();
    printPaused(env.Stdout, *s.paused);
  }
  if (!s.lastError.empty()) row(out, "Last error", terminalText(s.lastError));
  if (!out.empty()) write(env.Stdout, out);
}

// Returns the names as they came, without escaping, so a caller that prints to a terminal has to
// pass the result through terminalText.
std::string serverLabel(const proto::ConnectedServer& server) {
  std::string name = server.name.empty() ? server.id : server.name;
  std::vector<std::string> where;
  if (!server.city.empty()) where.push_back(server.city);
  if (!server.country.empty()) where.push_back(server.country);
  if (where.empty()) return name;
  return name + " (" + join(where, ", ") + ")";
}

std::string ago(std::chrono::nanoseconds d) {
  // A start time ahead of the local clock gives a negative span, which would otherwise print as
  // "-90s".
  if (d < std::chrono::nanoseconds::zero()) d = std::chrono::nanoseconds::zero();
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (secs < 60) return std::to_string(secs) + "s";
  const int64_t mins = secs / 60;
  if (mins < 60) return std::to_string(mins) + "m";
  const int64_t hours = mins / 60;
  // Hours run up to 47 before days begin, and each form drops the smaller units: 3723 s is 62 min
  // and gives "1h 2m", while 49 h 30 min gives "2d 1h".
  if (hours < 48) return std::to_string(hours) + "h " + std::to_string(mins % 60) + "m";
  return std::to_string(hours / 24) + "d " + std::to_string(hours % 24) + "h";
}

int cmdStatus(const base::Context& ctx, const std::vector<std::string>& args, const Env& env) {
  base::FlagSet flags = newFlags("status", env);
  bool json = false, watch = false;
  flags.BoolVar(json, "json", false, "machine-readable output");
  flags.BoolVar(watch, "watch", false, "print the status again at every change, until Ctrl+C");
  if (!parse(flags, args, 0)) return kExitUsage;
  // Checked before the request because watching does its own asking; json is passed on to choose
  // its output form.
  if (watch) return watchStatus(ctx, env, json);

  proto::Status status;
  if (base::Error err = env.Call(ctx, "status", {}, status, kStatusTimeout)) return report(env, err);
  if (json) {
    // The JSON is made from the parsed record, not copied from the answer, so a field the record
    // does not know is dropped.
    writeJSON(env, proto::ToJson(status));
  } else {
    printStatus(env, status);
  }
  return kExitOK;
}

}  // namespace marvek::cli
