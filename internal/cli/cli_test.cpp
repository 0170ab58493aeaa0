/*
 * Runs commands in-process and compares their exit codes and the exact text on both output
 * streams. A Captured supplies the Env: it collects the output and, unless the real control client
 * is asked for, answers requests itself and records them. The socket and interrupt tests use the
 * real client with the path of a FakeService, or a path where no service is expected. The
 * remaining tests call the helpers directly: the error report, the device-limit text, the country
 * code and the Env defaults.
 */
#include "internal/cli/cli.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/build_config.h"
#include "internal/proto/errno.h"
#include "internal/proto/proto.h"
#include "testing/cli_fake_env.h"
#include "testing/fake_service.h"
#include "testing/process.h"

namespace marvek::cli {
namespace {

using namespace std::chrono_literals;

// The help text is spelled out in full, except for the sign-in address, which comes from
// base::kAccountSite. A change to a command or its wording therefore has to be made here too.
// Asked-for help puts this text on stdout with code 0; a missing or unknown command puts it on
// stderr with code 2.
const std::string kUsage = std::string(
                               "marvek - control the Marvek VPN daemon (marvekd)\n"
                               "\n"
                               "Usage: marvek [--socket PATH] <command> [options]\n"
                               "\n"
                               "Commands:\n"
                               "  login                 sign in: shows a code to approve at ") +
                           base::kAccountSite +
                           "\n"
                           "  logout                sign out  (--remove-device also deletes this "
                           "device from the "
                           "account)\n"
                           "  servers [--json]      list locations\n"
                           "  connect               connect to the best server\n"
                           "          --country tr  ... the best server of a country\n"
                           "          --server ID   ... a specific server (id or name)\n"
                           "  status [--json]       connection state\n"
                           "          --watch       ... and again at every change\n"
                           "  disconnect            disconnect\n"
                           "  activate              use this device when the plan paused it\n"
                           "  autoconnect on|off    reconnect to the last server when marvekd starts\n"
                           "  killswitch [MODE]     show or set the kill switch:\n"
                           "          on            ... traffic only through the tunnel while "
                           "connected or reconnecting\n"
                           "          always        ... also while disconnected and while marvekd is stopped\n"
                           "          off           ... no rules\n"
                           "  metrics               print the service's metrics (Prometheus text format)\n"
                           "  doctor [--json]       check what a connection needs\n"
                           "  wait [STATE]          wait until connected (or disconnected, signed-in, signed-out)\n"
                           "          --timeout 1m  ... give up after a time\n"
                           "  version               print the version\n"
                           "\n"
                           "The daemon runs as a system service: sudo systemctl enable --now "
                           "marvekd\n";

// Stands right after the "marvek: ..." line, so the expected texts below join the two without a
// blank line.
const std::string kNotRunningHints =
    "  Start it with: sudo systemctl enable --now marvekd\n"
    "  See why it is not running: journalctl -u marvekd -e\n";
// $USER is expected literally; it is left for the user's own shell to expand when the line is
// pasted.
const std::string kNoPermissionHints =
    "  Add yourself to the marvek group, then log out and in again:\n"
    "    sudo usermod -aG marvek $USER\n";

// Global options are read before the command word, so "--socket /x" uses up both words and leaves
// no command. The option is known only as two words: "--socket=/x", or "--socket" with nothing
// after it, is taken for a command name. Command words are case-sensitive, and an unknown one is
// quoted with its quotes and line feed escaped. After a command, -h is an option of that command:
// its usage goes to stderr with code 2, unlike the global -h, which gives 0.
TEST(Run, HelpVersionAndWrongUse) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{}, 2, "", kUsage},
      {{"--socket", "/x"}, 2, "", kUsage},
      {{"help"}, 0, kUsage, ""},
      {{"-h", "status"}, 0, kUsage, ""},
      {{"--help", "--bogus"}, 0, kUsage, ""},
      {{"version"}, 0, "marvek 1.9.2\n", ""},
      {{"-v"}, 0, "marvek 1.9.2\n", ""},
      {{"--version", "extra"}, 0, "marvek 1.9.2\n", ""},
      {{"Status"}, 2, "", "marvek: unknown command \"Status\"\n\n" + kUsage},
      {{"--socket=/x", "status"}, 2, "", "marvek: unknown command \"--socket=/x\"\n\n" + kUsage},
      {{"--socket"}, 2, "", "marvek: unknown command \"--socket\"\n\n" + kUsage},
      {{"-help"}, 2, "", "marvek: unknown command \"-help\"\n\n" + kUsage},
      {{"say \"hi\"\n"}, 2, "", "marvek: unknown command \"say \\\"hi\\\"\\n\"\n\n" + kUsage},
      {{"status", "extra"}, 2, "", "marvek: marvek status takes 0 argument(s)\n"},
      {{"status", "-h"},
       2,
       "",
       "Usage of marvek status:\n  -json\n    \tmachine-readable output\n  -watch\n    \tprint the status again at "
       "every change, until Ctrl+C\n"},
      {{"status", "--help"},
       2,
       "",
       "Usage of marvek status:\n  -json\n    \tmachine-readable output\n  -watch\n    \tprint the status again at "
       "every change, until Ctrl+C\n"},
      {{"status", "--bogus"},
       2,
       "",
       "flag provided but not defined: -bogus\nUsage of marvek status:\n  "
       "-json\n    \tmachine-readable output\n  -watch\n    \tprint the status again at every change, until Ctrl+C\n"},
      {{"status", "--json=maybe"},
       2,
       "",
       "invalid boolean value \"maybe\" for -json: parse error\nUsage of "
       "marvek status:\n  -json\n    \tmachine-"
       "readable output\n  -watch\n    \tprint the status again at every change, until Ctrl+C\n"},
  };
  for (const auto& c : cases) {
    // The first case has no words at all, so args[0] may be read only after the empty check.
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    Outcome o = runCommand(c.args);
    EXPECT_EQ(o.code, c.code) << name;
    EXPECT_EQ(o.out, c.out) << name;
    EXPECT_EQ(o.err, c.err) << name;
    EXPECT_EQ(o.seen.size(), 0u) << name << ": wrong use never contacts the service";
  }
}

// The socket a command uses: the global option over the Env's path
// (MARVEK_SOCKET in the program) over the default; the real control client,
// against fake services.
class SocketChoice : public ::testing::Test {
 protected:
  // Runs "status" with `envSocket` as the Env's path; returns which fake got
  // the request.
  std::string runStatus(const std::string& envSocket, std::vector<std::string> globals) {
    Captured c;
    // The real client is needed here because the canned call would answer without looking at any
    // socket path.
    Env env = c.env(/*realCall=*/true);
    env.Socket = envSocket;
    // Both fakes get the same answer, so the command can finish whichever one it asks, and only
    // the request counts tell them apart.
    a_.Answer("{\"ok\":true,\"data\":{\"state\":\"disconnected\"}}");
    b_.Answer("{\"ok\":true,\"data\":{\"state\":\"disconnected\"}}");
    // The command word has to come last: words after it would be read as options of "status", not
    // as global ones.
    globals.push_back("status");
    code_ = cli::Run(base::Context::Background(), globals, env);
    err_ = c.err;
    std::string got;
    // The fakes live for the whole test and their request lists keep growing, so each run compares
    // with the counts left by the run before. If a had 1 request and still has 1 while b went from
    // 0 to 1, the result is "b"; it is "ab" if both were asked and empty if neither was.
    if (a_.Requests().size() > seenA_) got += "a";
    if (b_.Requests().size() > seenB_) got += "b";
    seenA_ = a_.Requests().size();
    seenB_ = b_.Requests().size();
    return got;
  }

  // Declared before the fakes, so the directory exists when they create their sockets and is
  // destroyed after them.
  testing::TempDir dir_;
  testing::FakeService a_{dir_ / "a.sock"}, b_{dir_ / "b.sock"};
  size_t seenA_ = 0, seenB_ = 0;
  // Starts at -1, which no test expects, so a check made before any run cannot pass by accident.
  int code_ = -1;
  std::string err_;
};

// The option is accepted with one or two dashes and beats the Env's path. In the last call the
// Env's path is empty and b is named first, so reaching a shows that a repeated option replaces
// the earlier value.
TEST_F(SocketChoice, OptionWinsOverTheEnvironment) {
  EXPECT_EQ(runStatus(a_.path(), {}), "a");
  EXPECT_EQ(code_, 0) << err_;
  EXPECT_EQ(runStatus(a_.path(), {"--socket", b_.path()}), "b");
  EXPECT_EQ(runStatus(a_.path(), {"-socket", b_.path()}), "b");
  EXPECT_EQ(runStatus("", {"--socket", b_.path(), "--socket", a_.path()}), "a") << "the last one wins";
}

// Neither fake is asked when the path is empty, so the path named in the error text is what shows
// that the default was tried.
TEST_F(SocketChoice, EmptyMeansTheDefault) {
  // The expected error needs nothing to be listening at the default path, which a machine with the
  // daemon installed cannot promise.
  if (access(kDefaultSocket, F_OK) == 0) GTEST_SKIP() << "a service is installed on this machine";
  for (auto globals : {std::vector<std::string>{}, std::vector<std::string>{"--socket", ""}}) {
    EXPECT_EQ(runStatus("", globals), "");
    EXPECT_EQ(code_, 1);
    EXPECT_EQ(err_, std::string("marvek: marvekd is not running (") + kDefaultSocket + ")\n" + kNotRunningHints);
  }
  // An empty option still counts as given: it overrides the Env's usable path and leads to the
  // default, not back to a.
  EXPECT_EQ(runStatus(a_.path(), {"--socket", ""}), "");
  EXPECT_NE(err_.find(kDefaultSocket), std::string::npos) << err_;
}

// The Env brings its own Call here, and Run must keep it and not build a client for the --socket
// path. Nothing listens at /nowhere, so code 0 and one recorded request show that the option was
// parsed but had no effect.
TEST(Run, ACallersOwnCallIgnoresTheOption) {
  Captured c;
  Env env = c.env();
  c.call->data = "{\"state\":\"disconnected\"}";
  EXPECT_EQ(cli::Run(base::Context::Background(), {"--socket", "/nowhere", "status"}, env), 0) << c.err;
  ASSERT_EQ(c.call->seen.size(), 1u);
}

TEST(Run, NotRunning) {
  testing::TempDir dir;
  Captured c;
  Env env = c.env(true);
  // The directory is new and empty, so the path does not exist. The error names the path that was
  // tried, followed by the hints.
  env.Socket = dir / "none.sock";
  EXPECT_EQ(cli::Run(base::Context::Background(), {"status"}, env), 1);
  EXPECT_EQ(c.err, "marvek: marvekd is not running (" + env.Socket + ")\n" + kNotRunningHints);
  EXPECT_EQ(c.out, "");
}

TEST(Run, InterruptEndsAWaitingCall) {
  testing::TempDir dir;
  testing::FakeService svc(dir / "s.sock");
  svc.Push({"", true, true});  // never answers
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // cancel is a structured binding, so it is copied into the lambda by name instead of relying on
  // the default capture, which C++17 does not allow for such bindings.
  std::thread signal([&, cancel = cancel] {
    // Cancelling waits until the request has arrived; otherwise Run might start with a context
    // that is already cancelled and the waiting call would not be tested.
    svc.WaitRequests(1, 5s);
    cancel();
  });
  Captured c;
  Env env = c.env(true);
  env.Socket = svc.path();
  // 130 is the shell convention for a program ended by Ctrl+C: 128 plus signal number 2.
  EXPECT_EQ(cli::Run(ctx, {"status"}, env), 130);
  // Must come before the end of the scope: destroying a thread that is still joinable terminates
  // the program, and the thread uses svc by reference.
  signal.join();
  EXPECT_EQ(c.err, "marvek: cancelled\n");
}

// Calls report directly, one error per case. Not-running, no-permission, control and cancelled
// errors are recognised through their wraps. A control error shows its own message without the
// outer prefix, a cancelled one becomes plain "cancelled" with code 130, and an error of no
// special kind prints its whole text.
TEST(Report, EveryRule) {
  // The second device has no platform, which gives the empty brackets in "pi ()" below.
  const std::string paused =
      "{\"device_limit\":2,\"active_devices\":[{\"id\":\"1\",\"name\":"
      "\"laptop\",\"platform\":\"macos\"},"
      "{\"id\":\"2\",\"name\":\"pi\"}]}";
  const std::string pausedText =
      "  The plan allows 2 active device(s).\n"
      "  Active: laptop (macos)\n"
      "  Active: pi ()\n"
      "  `marvek activate` uses this device instead "
      "and pauses the least recently used one.\n";
  // Builds an error as a control answer would carry it. The data is raw JSON text, so a case can
  // also pass data of the wrong type or shape; the report then falls back to the message alone.
  auto ctl = [](std::string code, std::string msg, std::string data = {}) {
    return proto::ToError(proto::MakeError(std::move(code), std::move(msg), std::move(data)));
  };
  // The cases with control characters expect them as visible escapes. The "\r\nmarvek: forged"
  // text thus stays on the same line and cannot pass for a second message, and an escape sequence
  // in a device name does not reach the terminal.
  struct Case {
    std::string name;
    base::Error err;
    int code;
    std::string text;
  } cases[] = {
      {"not running", base::Error::Wrap("marvekd is not running (/s)", proto::ErrNotRunning), 1,
       "marvek: marvekd is not running (/s)\n" + kNotRunningHints},
      {"no permission", base::Error::Wrap("no permission to use the marvekd socket (/s)", proto::ErrNoPermission), 1,
       "marvek: no permission to use the marvekd socket (/s)\n" + kNoPermissionHints},
      {"paused", ctl("DEVICE_PAUSED", "this device is paused", paused), 1,
       "marvek: this device is paused\n" + pausedText},
      {"paused without data", ctl("DEVICE_PAUSED", "this device is paused"), 1, "marvek: this device is paused\n"},
      {"paused with bad data", ctl("DEVICE_PAUSED", "this device is paused", "{\"device_limit\":\"two\"}"), 1,
       "marvek: this device is paused\n"},
      {"paused with data of another shape", ctl("DEVICE_PAUSED", "this device is paused", "[1]"), 1,
       "marvek: this device is paused\n"},
      {"control error: code not shown", ctl("NOT_LOGGED_IN", "not signed in: run `marvek login`"), 1,
       "marvek: not signed in: run `marvek login`\n"},
      {"control error inside a wrap", base::Prefix("outer: ", ctl("TIMEOUT", "timed out")), 1, "marvek: timed out\n"},
      {"cancelled", base::Canceled, 130, "marvek: cancelled\n"},
      {"cancelled inside a wrap", base::Prefix("dial unix /s: ", base::Canceled), 130, "marvek: cancelled\n"},
      {"time-out", base::DeadlineExceeded, 1, "marvek: context deadline exceeded\n"},
      {"anything else", base::Prefix("no answer from marvekd: ", base::Error::New("EOF")), 1,
       "marvek: no answer from marvekd: EOF\n"},
      {"panel words with control characters", ctl("UPSTREAM_ERROR", "X: \x1b[2Jgone\r\nmarvek: forged"), 1,
       "marvek: X: \\x1b[2Jgone\\r\\nmarvek: forged\n"},
      {"paused device names with control characters",
       ctl("DEVICE_PAUSED", "paused",
           R"({"device_limit":1,"active_devices":[{"name":"a\u001b]0;t\u0007","platform":"l\nx"}]})"),
       1,
       "marvek: paused\n  The plan allows 1 active device(s).\n  Active: a\\x1b]0;t\\a (l\\nx)\n  `marvek activate` "
       "uses this "
       "device instead and pauses the least recently used one.\n"},
  };
  for (const auto& c : cases) {
    Captured cap;
    Env env = cap.env();
    EXPECT_EQ(report(env, c.err), c.code) << c.name;
    EXPECT_EQ(cap.err, c.text) << c.name;
    EXPECT_EQ(cap.out, "") << c.name;
  }
}

// A Paused whose limit was not set leaves out the "The plan allows" line, while the device list
// and the advice stay.
TEST(PrintPaused, WithoutALimit) {
  std::string out;
  proto::Paused p;
  p.activeDevices = {{"1", "box", "linux", ""}};
  // printPaused writes through a function given by the caller, so the same text can go to stderr
  // from report and to stdout from the status.
  printPaused([&](std::string_view s) { out += s; }, p);
  EXPECT_EQ(out,
            "  Active: box (linux)\n"
            "  `marvek activate` uses this device instead and pauses the "
            "least recently used one.\n");
}

TEST(CountryUpper, TrimsAndUpperCases) {
  EXPECT_EQ(countryUpper(" de\t\n"), "DE");
  EXPECT_EQ(countryUpper("Tr"), "TR");
  // Trimming and upper-casing work on Unicode characters, not bytes: the no-break space and the em
  // space are removed, and the two-byte å becomes Å.
  EXPECT_EQ(countryUpper("\u00a0\u00e5x\u2003"), "\u00c5X");
  EXPECT_EQ(countryUpper("  "), "");
}

TEST(Env, Defaults) {
  Env env;
  env.defaults();
  EXPECT_EQ(env.Socket, kDefaultSocket);
  EXPECT_TRUE(env.Stdout && env.Stderr && env.Call && env.IsTerminal && env.Sleep && env.Now);
  // The default Sleep ends at once with the context's error, and waits
  // otherwise.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // An Error is true when it holds a failure, so EXPECT_FALSE means that the whole wait passed
  // undisturbed.
  EXPECT_FALSE(env.Sleep(ctx, 1ms));
  cancel();
  auto start = std::chrono::steady_clock::now();
  // The context is already cancelled, so the one-hour wait must not begin; the limit of one second
  // below leaves room for a slow machine.
  EXPECT_EQ(env.Sleep(ctx, 1h), base::Canceled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace marvek::cli
