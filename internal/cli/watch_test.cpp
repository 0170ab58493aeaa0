// "marvek status --watch" and "marvek wait" with a scripted watch stream.
#include <gtest/gtest.h>

#include "internal/cli/commands.h"
#include "internal/proto/errno.h"
#include "internal/proto/proto.h"
#include "testing/cli_fake_env.h"
#include "testing/zone.h"

namespace marvek::cli {
namespace {

using namespace std::chrono_literals;

// Scripted status records go through the real command line: run() loads them into a fake watch
// stream, calls Run and hands back the exit code, both outputs and the fake itself. The
// StatusWatch tests check what is printed per record, the Wait tests when the stream is left and
// how its end is told. This record is also compared byte for byte as JSON output, so its key order
// and spacing matter.
const std::string kSignedOut = R"({"version":"1.9.2","state":"logged_out","logged_in":false,"autoconnect":false})";
// `more` is pasted in before the closing brace as raw JSON, so it must be empty or start with a
// comma.
std::string signedIn(const std::string& state, const std::string& more = "") {
  return R"({"version":"1.9.2","state":")" + state +
         R"(","logged_in":true,"device":{"id":"d","name":"box","platform":"linux"},"autoconnect":false)" + more + "}";
}
const std::string kConnecting = signedIn("connecting", R"(,"server":{"id":"s","name":"<Fra>","country":"DE"})");
const std::string kConnected =
    signedIn("connected", R"(,"server":{"id":"s","name":"<Fra>","country":"DE"},"since":"2026-01-02T02:59:00Z")");
const std::string kDisconnected = signedIn("disconnected");
// The state is still "disconnected", so this record satisfies that word, though its text reads
// "paused (device limit)".
const std::string kPaused = signedIn("disconnected", R"(,"paused":{"device_limit":1,"active_devices":null})");

const std::string kStopping = "marvekd is stopping";
base::Error stopping() { return proto::ToError(proto::MakeError("INTERNAL", kStopping)); }
// The message gains the socket path while ErrNotRunning stays the wrapped cause; the start advice
// is expected after it.
base::Error notRunning() {
  return base::Error::Wrap(proto::ErrNotRunning.text() + " (/run/marvek/marvekd.sock)", proto::ErrNotRunning);
}

// The fake is shared so that a test can still inspect it once run() has returned and its Captured
// is gone.
struct Result {
  int code;
  std::string out, err;
  std::shared_ptr<FakeWatch> watch;
};

Result run(const std::vector<std::string>& args, std::vector<std::string> lines, base::Error end = {}) {
  Captured c;
  c.watch->lines = std::move(lines);
  c.watch->end = std::move(end);
  // The background context is never cancelled, so a Ctrl+C can come only from the way the fake
  // ends the stream.
  const int code = Run(base::Context::Background(), args, c.env());
  EXPECT_TRUE(c.call->seen.empty()) << "only the watch is asked";
  return {code, c.out, c.err, c.watch};
}

class StatusWatch : public ::testing::Test {
  // "Since" is printed in local time; without a fixed zone the expected 02:59:00 would shift with
  // the machine's.
  marvek::testing::ScopedZone zone_{"UTC0"};
};

TEST_F(StatusWatch, PrintsEveryRecordApartUntilCtrlC) {
  Result r = run({"status", "--watch"}, {kConnecting, kConnected});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.watch->cmds, std::vector<std::string>{"watch"});
  // The blank line is written before a record unless it is the first, so none trails the last one.
  EXPECT_EQ(r.out,
            "State:        connecting\n"
            "Server:       <Fra> (DE)\n"
            "Device:       box\n"
            "Autoconnect:  off\n"
            "\n"
            "State:        connected\n"
            "Server:       <Fra> (DE)\n"
            "Since:        2026-01-02 02:59:00 (1m)\n"
            "Device:       box\n"
            "Autoconnect:  off\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(StatusWatch, JsonIsOneCompactRecordPerLine) {
  Result r = run({"status", "--json", "--watch"}, {kSignedOut, kConnecting});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, kSignedOut + "\n" +
                       R"({"version":"1.9.2","state":"connecting","logged_in":true,"device":{"id":"d","name":"box",)"
                       R"("platform":"linux"},"server":{"id":"s","name":"\u003cFra\u003e","country":"DE"},)"
                       R"("autoconnect":false})"
                       "\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(StatusWatch, AnEndOtherThanCtrlCIsReported) {
  // In the last case a numeric state fails to decode: the callback keeps that error and stops the
  // stream, and it is reported ahead of the stream's own end.
  const struct {
    std::vector<std::string> lines;
    base::Error end;
    std::string err;
  } cases[] = {
      {{kDisconnected}, stopping(), "marvek: marvekd is stopping\n"},
      {{},
       notRunning(),
       "marvek: marvekd is not running (/run/marvek/marvekd.sock)\n"
       "  Start it with: sudo systemctl enable --now marvekd\n"
       "  See why it is not running: journalctl -u marvekd -e\n"},
      {{R"({"state":7})"}, {}, "marvek: unreadable answer from marvekd: "},
  };
  for (const auto& c : cases) {
    Result r = run({"status", "--json", "--watch"}, c.lines, c.end);
    EXPECT_EQ(r.code, 1) << c.err;
    // Compared as a prefix, since the unreadable answer's message goes on with the decoder's own
    // detail.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
  }
}

TEST(Wait, EndsOnceTheStateIsReached) {
  // No word means "connected", letter case is ignored, and a signed-out device also counts as
  // disconnected.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> lines;
    size_t delivered;  // the line that reached it
  } cases[] = {
      {{}, {kDisconnected, kConnecting, kConnected, kDisconnected}, 3},
      {{"connected"}, {kConnected}, 1},
      {{"Signed-Out"}, {kSignedOut}, 1},
      {{"disconnected"}, {kConnected, kPaused}, 2},
      {{"disconnected"}, {kConnecting, kSignedOut}, 2},
      {{"signed-in"}, {kSignedOut, kConnecting}, 2},
      {{"signed-in"}, {kPaused}, 1},
      {{"signed-out"}, {kConnected, kDisconnected, kSignedOut}, 3},
      {{"--timeout", "0", "signed-out"}, {kSignedOut}, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"wait"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = run(args, c.lines);
    const std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.code, 0) << name << r.err;
    // In the first case the third of four records is the connected one, so the count is 3 and the
    // last record stays unread.
    EXPECT_EQ(r.watch->delivered, c.delivered) << name;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_EQ(r.err, "") << name;
  }
}

TEST(Wait, TimeOutCtrlCAndFailures) {
  // "still ..." needs a time-out, a status seen before it and a deadline error. Canceled under
  // --timeout therefore gives 130, and a service that never answered gets its own error reported.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> lines;
    base::Error end;  // empty: the time-out passes, or Ctrl+C without one
    int code;
    // The duration is parsed and formatted anew, not echoed: 90s comes back as 1m30s and 1h30m as
    // 1h30m0s.
    std::string err;
  } cases[] = {
      {{"--timeout", "90s"}, {kConnecting}, {}, 1, "marvek: still connecting after 1m30s\n"},
      {{"--timeout=1h30m", "connected"}, {kPaused}, {}, 1, "marvek: still paused (device limit) after 1h30m0s\n"},
      {{"-timeout", "2.5s", "signed-in"}, {kSignedOut}, {}, 1, "marvek: still signed out after 2.5s\n"},
      {{}, {kConnecting}, {}, 130, "marvek: cancelled\n"},
      {{"--timeout", "1m"}, {kConnecting}, base::Canceled, 130, "marvek: cancelled\n"},
      {{"--timeout", "1m"},
       {},
       notRunning(),
       1,
       "marvek: marvekd is not running (/run/marvek/marvekd.sock)\n"
       "  Start it with: sudo systemctl enable --now marvekd\n"
       "  See why it is not running: journalctl -u marvekd -e\n"},
      {{}, {kConnecting}, stopping(), 1, "marvek: marvekd is stopping\n"},
      {{},
       {kConnecting},
       base::Prefix("lost the connection to marvekd: ", base::Error::New("EOF")),
       1,
       "marvek: lost the connection to marvekd: EOF\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"wait"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = run(args, c.lines, c.end);
    const std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.code, c.code) << name;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_EQ(r.err, c.err) << name;
  }
}

TEST(Wait, TheTimeOutBoundsTheWatch) {
  Result r = run({"wait", "--timeout", "90s"}, {kConnecting});
  // ASSERT stops the test here, as the next lines dereference the optional.
  ASSERT_TRUE(r.watch->deadlineIn);
  EXPECT_LE(*r.watch->deadlineIn, 90s);
  // A range, because some real time passes between setting the deadline and the fake reading what
  // is left.
  EXPECT_GT(*r.watch->deadlineIn, 80s);
  // A zero duration leaves the time-out unset, so the watch gets the caller's context, which has
  // no deadline.
  Result none = run({"wait", "--timeout", "0s"}, {kConnecting});
  EXPECT_FALSE(none.watch->deadlineIn) << "zero is no limit";
}

TEST(Wait, WrongUseNeverContactsTheService) {
  // The backquoted word in the flag's help text becomes the placeholder after -timeout and loses
  // its quotes.
  const std::string summary =
      "Usage of marvek wait:\n"
      "  -timeout DURATION\n"
      "    \tgive up after DURATION (for example 30s, 5m or 1h30m; default: never)\n";
  // cmdWait checks in order: flags, argument count, state word, duration. A bare 30 fails for want
  // of a unit, while -1s parses and is then turned down for its sign.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"bogus"}, "marvek: unknown state \"bogus\" (connected, disconnected, signed-in or signed-out)\n"},
      {{"signed_in"}, "marvek: unknown state \"signed_in\" (connected, disconnected, signed-in or signed-out)\n"},
      {{"connected", "now"}, "marvek: marvek wait takes at most 1 argument(s)\n"},
      {{"--timeout", "soon"}, "marvek: invalid value \"soon\" for --timeout: time: invalid duration \"soon\"\n"},
      {{"--timeout", "30"}, "marvek: invalid value \"30\" for --timeout: time: missing unit in duration \"30\"\n"},
      {{"--timeout", "-1s"}, "marvek: --timeout must not be negative\n"},
      {{"--timeout"}, "flag needs an argument: -timeout\n" + summary},
      {{"-h"}, summary},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"wait"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // This record would satisfy the default state at once, so a bad time-out that slipped through
    // would exit 0, not 2.
    Result r = run(args, {kConnected});
    const std::string name = ::testing::PrintToString(c.args);
    // Asking for help counts as wrong use too, since Parse ends with an error for -h.
    EXPECT_EQ(r.code, 2) << name;
    EXPECT_EQ(r.err, c.err) << name;
    // No command recorded means the arguments were refused before env.Watch was reached.
    EXPECT_TRUE(r.watch->cmds.empty()) << name;
  }
}

}  // namespace
}  // namespace marvek::cli
