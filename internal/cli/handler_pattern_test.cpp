// What every command handler shares, checked for each: wrong use exits 2 before any
// request, and a failed call is reported by report with its exit code.
#include <gtest/gtest.h>

#include "internal/cli/commands.h"
#include "internal/proto/errno.h"
#include "internal/proto/proto.h"
#include "testing/cli_fake_env.h"

namespace marvek::cli {
namespace {

// Each row is a whole command line run from the command name on, and its standard error is
// compared in full rather than by prefix. A reworded option description or message in a handler
// therefore has to be changed here too.
TEST(HandlerPattern, WrongUseSendsNothing) {
  // The odd "-server marvek servers" comes from the option's description in cmdConnect: the flag
  // set takes the back-quoted words as the name of the value and prints them without the quotes.
  // The description of -country quotes nothing, so its value is shown by type, as "string".
  const std::string connectSummary =
      "Usage of marvek connect:\n"
      "  -country string\n"
      "    \tconnect to the best server of this country (two-letter code, e.g. tr)\n"
      "  -server marvek servers\n"
      "    \tconnect to this server (id or name, see marvek servers)\n";
  const std::string logoutSummary =
      "Usage of marvek logout:\n"
      "  -remove-device\n"
      "    \talso delete this device from your account\n";
  // A copy of kKillSwitchUsage, which cmdKillSwitch installs with SetUsage in place of the
  // generated option list. That constant is local to killswitch.cpp, so the two texts have to be
  // changed together.
  const std::string killSwitchSummary =
      "Usage of marvek killswitch:\n"
      "  marvek killswitch          show the setting\n"
      "  marvek killswitch MODE     set it to one of:\n"
      "    on      traffic leaves only through the tunnel while connected or reconnecting\n"
      "    always  as on, and also while disconnected and while marvekd is stopped\n"
      "    off     no rules\n";
  // Follows the quoted word in each unknown-mode message. modeWord lowers the case but does not
  // trim, so " on" is refused, and an empty word still counts as a word: it is refused instead of
  // showing the setting.
  const std::string killSwitchModes = ": use off, on or always\n";
  const std::string doctorSummary =
      "Usage of marvek doctor:\n"
      "  -json\n"
      "    \tmachine-readable output\n";
  // The rows cover help, unknown options, bad values and wrong argument counts. Words are counted
  // after the options are taken out: "--" ends the options and is not counted itself, so
  // "autoconnect -- on now" leaves two words where one is wanted.
  struct Case {
    std::vector<std::string> args;
    // Errors found while parsing options have no "marvek: " prefix and are followed by the
    // summary; a help request prints the summary alone. Errors in the count or the value of the
    // words have the prefix and no summary.
    std::string err;
  } cases[] = {
      {{"servers", "de"}, "marvek: marvek servers takes 0 argument(s)\n"},
      {{"servers", "-h"}, "Usage of marvek servers:\n  -json\n    \tmachine-readable output\n"},
      {{"servers", "--country", "de"},
       "flag provided but not defined: -country\nUsage of marvek servers:\n  -json\n    \tmachine-readable output\n"},
      {{"connect", "-h"}, connectSummary},
      {{"connect", "--help"}, connectSummary},
      {{"connect", "--json"}, "flag provided but not defined: -json\n" + connectSummary},
      {{"connect", "--server", "s-1", "now"}, "marvek: marvek connect takes 0 argument(s)\n"},
      {{"disconnect", "now"}, "marvek: marvek disconnect takes 0 argument(s)\n"},
      {{"disconnect", "-help"}, "Usage of marvek disconnect:\n"},
      {{"disconnect", "--force"}, "flag provided but not defined: -force\nUsage of marvek disconnect:\n"},
      {{"logout", "now"}, "marvek: marvek logout takes 0 argument(s)\n"},
      {{"logout", "-h"}, logoutSummary},
      {{"logout", "--remove-device=maybe"},
       "invalid boolean value \"maybe\" for -remove-device: parse error\n" + logoutSummary},
      {{"logout", "--keep"}, "flag provided but not defined: -keep\n" + logoutSummary},
      {{"activate", "me"}, "marvek: marvek activate takes 0 argument(s)\n"},
      {{"activate", "--help"}, "Usage of marvek activate:\n"},
      {{"autoconnect"}, "marvek: marvek autoconnect takes 1 argument(s)\n"},
      {{"autoconnect", "on", "off"}, "marvek: marvek autoconnect takes 1 argument(s)\n"},
      {{"autoconnect", "--", "on", "now"}, "marvek: marvek autoconnect takes 1 argument(s)\n"},
      {{"autoconnect", "-h"}, "Usage of marvek autoconnect:\n"},
      {{"autoconnect", "--on"}, "flag provided but not defined: -on\nUsage of marvek autoconnect:\n"},
      {{"autoconnect", "maybe"}, "marvek: usage: marvek autoconnect on|off\n"},
      {{"killswitch", "enable"}, "marvek: unknown kill switch mode \"enable\"" + killSwitchModes},
      {{"killswitch", "yes"}, "marvek: unknown kill switch mode \"yes\"" + killSwitchModes},
      {{"killswitch", " on"}, "marvek: unknown kill switch mode \" on\"" + killSwitchModes},
      {{"killswitch", ""}, "marvek: unknown kill switch mode \"\"" + killSwitchModes},
      {{"killswitch", "o\x1b[2Jn"}, "marvek: unknown kill switch mode \"o\\x1b[2Jn\"" + killSwitchModes},
      {{"killswitch", "on", "off"}, "marvek: marvek killswitch takes at most 1 argument\n"},
      {{"killswitch", "-h"}, killSwitchSummary},
      {{"killswitch", "--help"}, killSwitchSummary},
      {{"killswitch", "--json"}, "flag provided but not defined: -json\n" + killSwitchSummary},
      {{"doctor", "core"}, "marvek: marvek doctor takes 0 argument(s)\n"},
      {{"doctor", "-h"}, doctorSummary},
      {{"doctor", "--fix"}, "flag provided but not defined: -fix\n" + doctorSummary},
      {{"metrics", "now"}, "marvek: marvek metrics takes 0 argument(s)\n"},
      {{"metrics", "-h"}, "Usage of marvek metrics:\n"},
      {{"metrics", "--json"}, "flag provided but not defined: -json\nUsage of marvek metrics:\n"},
  };
  for (const auto& c : cases) {
    std::string name = ::testing::PrintToString(c.args);
    // No failure is passed in, so a call would succeed here: exit code 2 can only come from the
    // handler's own checks.
    Outcome o = runCommand(c.args);
    EXPECT_EQ(o.code, 2) << name;
    EXPECT_EQ(o.err, c.err) << name;
    // Help counts as wrong use as well, so its text belongs on standard error and standard output
    // stays empty.
    EXPECT_EQ(o.out, "") << name;
    EXPECT_TRUE(o.seen.empty()) << name;
  }
}

// Runs every command against every failure, 14 times 5 or 70 runs, so a handler that words an
// error itself or returns its own code shows up in its row.
TEST(HandlerPattern, FailedCallsGoThroughReport) {
  struct Command {
    std::vector<std::string> args;
    // Compared with all of standard output, so it also proves that no success line follows a
    // failed call.
    std::string outBefore;  // written before the request
  } commands[] = {
      {{"servers"}, ""},
      {{"servers", "--json"}, ""},
      {{"connect"}, "Connecting...\n"},
      {{"disconnect"}, ""},
      {{"logout"}, ""},
      {{"logout", "--remove-device"}, ""},
      {{"activate"}, ""},
      {{"autoconnect", "on"}, ""},
      {{"autoconnect", "off"}, ""},
      {{"killswitch"}, ""},
      {{"killswitch", "always"}, ""},
      {{"doctor"}, ""},
      {{"doctor", "--json"}, ""},
      {{"metrics"}, ""},
  };
  // The rows differ in what is added to the error's own text: start-up hints for a wrapped
  // ErrNotRunning, the limit and the active devices from the details of DEVICE_PAUSED, nothing for
  // NOT_LOGGED_IN. Cancellation gets its own wording.
  struct Failure {
    base::Error err;
    // 130 is the shell convention for a program ended by Ctrl+C, 128 plus signal 2. A deadline
    // that ran out is an ordinary failure, 1.
    int code;
    std::string text;
  } failures[] = {
      {base::Error::Wrap("marvekd is not running (/s)", proto::ErrNotRunning), 1,
       "marvek: marvekd is not running (/s)\n"
       "  Start it with: sudo systemctl enable --now marvekd\n"
       "  See why it is not running: journalctl -u marvekd -e\n"},
      {proto::ToError(proto::MakeError("DEVICE_PAUSED", "this device is paused",
                                       R"({"device_limit":1,"active_devices":[{"id":"2","name":"pi"}]})")),
       1,
       "marvek: this device is paused\n"
       "  The plan allows 1 active device(s).\n"
       "  Active: pi ()\n"
       "  `marvek activate` uses this device instead and pauses the least recently used one.\n"},
      {proto::ToError(proto::MakeError("NOT_LOGGED_IN", "not signed in: run `marvek login`")), 1,
       "marvek: not signed in: run `marvek login`\n"},
      {base::Canceled, 130, "marvek: cancelled\n"},
      {base::DeadlineExceeded, 1, "marvek: context deadline exceeded\n"},
  };
  for (const auto& cmd : commands) {
    for (const auto& f : failures) {
      std::string name = ::testing::PrintToString(cmd.args) + " " + f.err.text();
      Outcome o = runCommand(cmd.args, "", f.err);
      EXPECT_EQ(o.code, f.code) << name;
      EXPECT_EQ(o.err, f.text) << name;
      EXPECT_EQ(o.out, cmd.outBefore) << name;
      // One request even after a failure: neither the handler nor report retries or asks the
      // service for more.
      EXPECT_EQ(o.seen.size(), 1u) << name;
    }
  }
}

// The handlers send on the root context, so Ctrl+C (its cancellation) ends their call.
TEST(HandlerPattern, CallsRunOnTheRootContext) {
  // The first element names its type so that the element type of the braced list can be deduced;
  // the others convert to it.
  for (std::vector<std::string> args : {std::vector<std::string>{"servers"},
                                        {"connect"},
                                        {"disconnect"},
                                        {"logout"},
                                        {"activate"},
                                        {"autoconnect", "on"},
                                        {"killswitch", "off"},
                                        {"doctor"}}) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Cancelled before the command starts, so the test needs no second thread and no waiting.
    cancel();
    Captured cap;
    Env env = cap.env();
    // Answers with the state of the context it is handed. A handler that passed a fresh context
    // would get no error here, carry on as if the call had succeeded and miss the 130 below.
    env.Call = [](const base::Context& c, const std::string&, const proto::Args&, const proto::Into&,
                  Duration) -> base::Error { return c.Err(); };
    EXPECT_EQ(cli::Run(ctx, args, env), 130) << args[0];
    EXPECT_EQ(cap.err, "marvek: cancelled\n") << args[0];
  }
}

}  // namespace
}  // namespace marvek::cli
