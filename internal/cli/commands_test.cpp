/*
 * Checks the text and JSON that the status code produces, character by character. The first part
 * fills Status records by hand and prints them with a fixed clock and time zone, then tries the
 * label and elapsed-time helpers at their limits. The second part runs the whole "status" command
 * through cli::Run with a canned answer, and looks at the request that was sent, the output and
 * the exit code.
 */
#include "internal/cli/commands.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include "internal/proto/proto.h"
#include "testing/cli_fake_env.h"
#include "testing/zone.h"

// The tables below name only the fields each case sets; the others keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace marvek::cli {
namespace {

using namespace std::chrono_literals;
using proto::ConnectedServer;
using proto::Status;

// The local zone of these tests, so "Since" and the JSON times are fixed texts.
class ZoneTest : public ::testing::Test {
 protected:
  // For a test that needs another zone; it has to be called before printing, since local times are
  // worked out at that moment.
  void setZone(const char* tz) { zone_.Set(tz); }

 private:
  // Zero offset by default, so a test that sets no zone expects the same clock time as in UTC.
  marvek::testing::ScopedZone zone_{"UTC0"};
};

// 2026-01-02 03:00:00 UTC, the fake clock of Captured.
const base::Time kNow = base::Time::FromUnix(1767322800);

// A server with every part filled in. The country comes before the city in the record, while the
// label shows the city first.
ConnectedServer fra() { return {"s-1", "Frankfurt 1", "DE", "Frankfurt", {"vless-reality", "hysteria2"}}; }

// Returns what went to stdout and checks on the way that stderr stayed empty. The clock is passed
// in, so the elapsed time in the "Since" row does not depend on when the test runs.
std::string printed(const Status& s, base::Time now = kNow) {
  Captured c;
  printStatus(c.env(false, now), s);
  EXPECT_EQ(c.err, "");
  return c.out;
}

using PrintStatus = ZoneTest;

// Whole outputs are compared, so a missing, extra or misplaced row fails a case. The first case
// sets a device and autoconnect although nobody is signed in, to show that loggedIn decides about
// those rows and not the presence of the data.
TEST_F(PrintStatus, Rows) {
  proto::Paused paused{1, {{"d-2", "laptop", "windows", ""}}};
  // Starts with an empty line, which sets the report apart from the rows above it. A "Last error"
  // row follows the report directly.
  const std::string pausedText =
      "\n"
      "This device is paused: the plan allows fewer "
      "devices than are signed in.\n"
      "  The plan allows 1 active device(s).\n"
      "  Active: laptop (windows)\n"
      "  `marvek activate` uses this device instead "
      "and pauses the least recently used one.\n";
  const proto::Device box{"d-1", "box", "linux", ""};

  // The connected case puts the start 3723 s before 03:00:00, which is 01:57:57, and 62 full
  // minutes print as "1h 2m". The last case starts 90 s after the clock: the row keeps the future
  // time 03:01:30, but the elapsed part is held at "0s".
  struct Case {
    std::string name;
    Status status;
    std::string want;
  } cases[] = {
      {"signed out: the sentence, and no device rows without a sign-in",
       {.state = "logged_out", .loggedIn = false, .device = box, .autoConnect = true},
       "State:        signed out\n"
       "\n"
       "Sign in with `marvek login`.\n"},
      {"disconnected hides the server",
       {.state = "disconnected", .loggedIn = true, .device = box, .server = fra()},
       "State:        disconnected\n"
       "Device:       box\n"
       "Autoconnect:  off\n"},
      {"connected: every row, the autoconnect label nested",
       {.state = "connected",
        .loggedIn = true,
        .device = box,
        .server = fra(),
        .since = kNow.Add(-3723s),
        .autoConnect = true,
        .lastServer = fra(),
        .lastError = "sing-box exited"},
       "State:        connected\n"
       "Server:       Frankfurt 1 (Frankfurt, DE)\n"
       "Transports:   vless-reality, hysteria2\n"
       "Since:        2026-01-02 01:57:57 (1h 2m)\n"
       "Device:       box\n"
       "Autoconnect:  on (Frankfurt 1 (Frankfurt, DE))\n"
       "Last error:   sing-box exited\n"},
      {"connecting: a server without a name or a place, no transports; "
       "autoconnect without a last server",
       {.state = "connecting", .loggedIn = true, .server = ConnectedServer{"s-7", "", "", "", {}}, .autoConnect = true},
       "State:        connecting\n"
       "Server:       s-7\n"
       "Autoconnect:  on\n"},
      {"reconnecting: only a country",
       {.state = "reconnecting", .server = ConnectedServer{"s-2", "Ankara", "tr", "", {"tuic"}}},
       "State:        reconnecting\n"
       "Server:       Ankara (tr)\n"
       "Transports:   tuic\n"},
      {"an unknown state word shows disconnected",
       {.state = "hibernating", .loggedIn = true},
       "State:        disconnected\n"
       "Autoconnect:  off\n"},
      {"an unknown state word with a device-limit report",
       {.state = "", .loggedIn = true, .paused = paused, .lastError = "device limit reached"},
       "State:        paused (device limit)\n"
       "Autoconnect:  off\n" +
           pausedText + "Last error:   device limit reached\n"},
      {"connected with a device-limit report still says connected",
       {.state = "connected", .server = ConnectedServer{"s-1", "Frankfurt 1", "", "", {}}, .paused = paused},
       "State:        connected\n"
       "Server:       Frankfurt 1\n" +
           pausedText},
      {"kill switch right after the autoconnect row",
       {.state = "connected",
        .loggedIn = true,
        .device = box,
        .server = fra(),
        .autoConnect = true,
        .lastError = "sing-box exited",
        .killSwitch = "on"},
       "State:        connected\n"
       "Server:       Frankfurt 1 (Frankfurt, DE)\n"
       "Transports:   vless-reality, hysteria2\n"
       "Device:       box\n"
       "Autoconnect:  on\n"
       "Kill switch:  on\n"
       "Last error:   sing-box exited\n"},
      {"kill switch while signed out: with the state, before the advice",
       {.state = "logged_out", .loggedIn = false, .killSwitch = "always"},
       "State:        signed out\n"
       "Kill switch:  always\n"
       "\n"
       "Sign in with `marvek login`.\n"},
      {"kill switch before the device-limit report; a strange mode word escaped",
       {.state = "disconnected", .loggedIn = true, .paused = paused, .killSwitch = "al\x1b[2Jways"},
       "State:        paused (device limit)\n"
       "Autoconnect:  off\n"
       "Kill switch:  al\\x1b[2Jways\n" +
           pausedText},
      {"kill switch without a sign-in or an autoconnect row",
       {.state = "reconnecting", .killSwitch = "on"},
       "State:        reconnecting\n"
       "Kill switch:  on\n"},
      {"a since in the future is zero seconds ago",
       {.state = "connected", .since = kNow.Add(90s)},
       "State:        connected\n"
       "Since:        2026-01-02 03:01:30 (0s)\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(printed(c.status), c.want) << c.name;
}

TEST_F(PrintStatus, SinceInTheLocalZone) {
  // POSIX zone texts count westward, so the minus sign means ahead of UTC: 03:00 becomes 08:30.
  setZone("IST-5:30");  // a zone with a half-hour offset, no zone database needed
  // Fractions are cut, never rounded: the time shows :00 and the elapsed time misses 48 h by 1 ns.
  Status s{.state = "connected", .since = base::Time::FromUnix(1767322800, 999999999)};
  // The elapsed time is 47 h 59 min and a little over 59 s. That is 172799 whole seconds, 2879
  // whole minutes, and so "47h 59m"; rounding at any step would have reached two days.
  EXPECT_EQ(printed(s, kNow.Add(2h * 24)),
            "State:        connected\n"
            "Since:        2026-01-02 08:30:00 (47h 59m)\n");
}

// The id stands in only when the name is empty and is not shown beside one. The brackets disappear
// when both places are empty, and the country keeps the case it came in.
TEST(ServerLabel, Parts) {
  struct Case {
    ConnectedServer server;
    std::string want;
  } cases[] = {
      {{"s-1", "Frankfurt 1", "DE", "Frankfurt", {}}, "Frankfurt 1 (Frankfurt, DE)"},
      {{"s-1", "Frankfurt 1", "", "Frankfurt", {}}, "Frankfurt 1 (Frankfurt)"},
      {{"s-1", "Frankfurt 1", "de", "", {}}, "Frankfurt 1 (de)"},
      {{"s-1", "Frankfurt 1", "", "", {}}, "Frankfurt 1"},
      {{"s-1", "", "", "", {}}, "s-1"},
      {{"", "", "", "", {}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(serverLabel(c.server), c.want);
}

// Pairs of values around each change of unit: 59.999 s is still seconds and 60 s is a minute,
// 47:59:59 is still hours and 48 h is two days. 1000 h is 41 days of 24 h, 984 h, with 16 h left
// over.
TEST(Ago, Boundaries) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {-5s, "0s"},
      {0s, "0s"},
      {59s + 999ms, "59s"},
      {60s, "1m"},
      {59min + 59s, "59m"},
      {1h, "1h 0m"},
      {47h + 59min + 59s, "47h 59m"},
      {48h, "2d 0h"},
      {49h + 30min, "2d 1h"},
      {1000h, "41d 16h"},
  };
  for (const auto& c : cases) EXPECT_EQ(ago(c.d), c.want) << c.d.count();
}

TEST(WriteJSON, IndentedWithHTMLCharactersEscaped) {
  Captured c;
  // "b" is put in before "a" to show that keys keep their order and are not sorted. The é checks
  // that other characters beyond ASCII stay as they are while U+2028 and U+2029 are escaped.
  base::OJson v = {{"b", "a<b>&c\u2028\u2029 \u00e9"}, {"a", {{"list", {1, 2}}, {"empty", base::OJson::array()}}}};
  writeJSON(c.env(), v);
  EXPECT_EQ(c.out,
            "{\n"
            "  \"b\": \"a\\u003cb\\u003e\\u0026c\\u2028\\u2029 \u00e9\",\n"
            "  \"a\": {\n"
            "    \"list\": [\n"
            "      1,\n"
            "      2\n"
            "    ],\n"
            "    \"empty\": []\n"
            "  }\n"
            "}\n");
}

using StatusCommand = ZoneTest;

TEST_F(StatusCommand, AsksTheServiceOnce) {
  Captured c;
  c.call->data =
      "{\"version\":\"1.9.2\",\"state\":\"disconnected\",\"logged_"
      "in\":true,\"autoconnect\":false}";
  EXPECT_EQ(cli::Run(base::Context::Background(), {"status"}, c.env()), 0);
  // An ASSERT rather than an EXPECT, because the next line reads the first entry and must not run
  // on an empty list.
  ASSERT_EQ(c.call->seen.size(), 1u);
  const auto& seen = c.call->seen[0];
  EXPECT_EQ(seen.cmd, "status");
  // "status" sends no arguments at all, which the fake records as nullopt and not as an empty
  // object.
  EXPECT_EQ(seen.args, std::nullopt);
  EXPECT_TRUE(seen.wantsResult);
  // Written as a number and not as kStatusTimeout, so changing the constant has to be confirmed
  // here.
  EXPECT_EQ(seen.timeout, 20s);
  EXPECT_EQ(c.out, "State:        disconnected\nAutoconnect:  off\n");
}

// The answer carries a field the record does not know, which must not appear, and fields missing
// from the answer are not filled in with empty values. Names with &, < and > come out escaped, so
// this also covers the path from the command to writeJSON.
TEST_F(StatusCommand, Json) {
  Captured c;
  c.call->data =
      "{\"version\":\"1.9.2\",\"state\":\"connected\",\"logged_in\":"
      "true,\"device\":{\"id\":\"d\",\"name\":\"a&b\"},"
      "\"server\":{\"id\":\"s\",\"name\":\"<n>\",\"protocols\":["
      "\"tuic\"]},\"since\":\"2026-01-02T03:00:00Z\","
      "\"autoconnect\":true,\"unknown\":1}";
  EXPECT_EQ(cli::Run(base::Context::Background(), {"status", "--json"}, c.env()), 0) << c.err;
  EXPECT_EQ(c.out,
            "{\n"
            "  \"version\": \"1.9.2\",\n"
            "  \"state\": \"connected\",\n"
            "  \"logged_in\": true,\n"
            "  \"device\": {\n"
            "    \"id\": \"d\",\n"
            "    \"name\": \"a\\u0026b\"\n"
            "  },\n"
            "  \"server\": {\n"
            "    \"id\": \"s\",\n"
            "    \"name\": \"\\u003cn\\u003e\",\n"
            "    \"protocols\": [\n"
            "      \"tuic\"\n"
            "    ]\n"
            "  },\n"
            "  \"since\": \"2026-01-02T03:00:00Z\",\n"
            "  \"autoconnect\": true\n"
            "}\n");
  EXPECT_EQ(c.err, "");

  // A second Captured keeps this output apart from the JSON above. The same answer with
  // -json=false must give the text form, which shows that the option takes a value and is not just
  // switched on by being present.
  Captured off;
  off.call->data = c.call->data;
  EXPECT_EQ(cli::Run(base::Context::Background(), {"status", "-json=false"}, off.env()), 0);
  // rfind with position 0 can match only at the very start, so this tests for a prefix; the later
  // rows are left to the tests above.
  EXPECT_EQ(off.out.rfind("State:        connected\n", 0), 0u) << off.out;
}

// Only the end of the output is compared. With a mode in the answer, kill_switch is the last key;
// without one the key is left out, and last_error closes the object with no comma.
TEST_F(StatusCommand, JsonPassesTheKillSwitchThrough) {
  struct Case {
    std::string data, tail;
  } cases[] = {
      {R"({"state":"disconnected","autoconnect":false,"last_error":"x","kill_switch":"always"})",
       "  \"last_error\": \"x\",\n  \"kill_switch\": \"always\"\n}\n"},
      {R"({"state":"disconnected","autoconnect":false,"last_error":"x"})", "  \"last_error\": \"x\"\n}\n"},
  };
  for (const auto& c : cases) {
    Outcome o = runCommand({"status", "--json"}, c.data);
    EXPECT_EQ(o.code, 0) << o.err;
    // Guards the next line: with an output shorter than the tail, the unsigned subtraction would
    // wrap to a huge position and substr would throw.
    ASSERT_GE(o.out.size(), c.tail.size()) << o.out;
    EXPECT_EQ(o.out.substr(o.out.size() - c.tail.size()), c.tail) << o.out;
  }
}

// A failed request is reported as plain text on stderr even with --json. Stdout stays empty, so a
// program reading it gets no half-written record and has to go by the exit code.
TEST_F(StatusCommand, FailureIsReported) {
  Captured c;
  c.call->fail = proto::ToError(proto::MakeError("INTERNAL", "cannot read state"));
  EXPECT_EQ(cli::Run(base::Context::Background(), {"status", "--json"}, c.env()), 1);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "marvek: cannot read state\n");
}

}  // namespace
}  // namespace marvek::cli
