// marvek login with a replaced Env: a scripted call per command, a recorded sleep and a
// fixed clock.
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "internal/base/build_config.h"
#include "internal/cli/commands.h"
#include "internal/proto/client.h"
#include "internal/proto/errno.h"
#include "internal/proto/proto.h"

namespace marvek::cli {
namespace {

using namespace std::chrono_literals;

const base::Time kNow = base::Time::FromUnix(1800000000);

struct LoginRig {
  std::string out, err;
  std::vector<std::string> calls;  // commands in the order sent
  std::vector<Duration> sleeps;
  std::deque<std::string> states;  // answers of login_status, in order ({"state":...} JSON)
  std::string startData = R"({"code":"ABCD2345","url":"https://my.marvek.net/link?c=ABCD2345",)"
                          R"("expires_at":"2027-01-15T08:10:00Z","device_name":"box \"one\""})";
  base::Error startErr;
  bool terminal = false;
  bool cancelDuringStatus = false;  // the signal arrives while login_status runs
  std::function<void()> cancelRoot;
  bool cancelSawFreshContext = false;

  Env env() {
    Env e;
    e.Stdout = [this](std::string_view s) { out += s; };
    e.Stderr = [this](std::string_view s) { err += s; };
    e.Now = [] { return kNow; };
    e.IsTerminal = [this] { return terminal; };
    e.Sleep = [this](const base::Context& ctx, Duration d) {
      sleeps.push_back(d);
      return ctx.Err();
    };
    e.Call = [this](const base::Context& ctx, const std::string& cmd, const proto::Args&, const proto::Into& result,
                    Duration) -> base::Error {
      calls.push_back(cmd);
      if (cmd == "login_start") return startErr ? startErr : result(base::ParseJson(startData).value());
      if (cmd == "login_cancel") {
        cancelSawFreshContext = !ctx.Done();
        return {};
      }
      if (cancelDuringStatus) {
        cancelRoot();
        return base::Canceled;
      }
      if (states.empty()) return proto::ToError(proto::MakeError("NO_LOGIN_IN_PROGRESS", "no sign-in in progress"));
      std::string s = states.front();
      states.pop_front();
      return result(base::ParseJson(s).value());
    };
    return e;
  }

  int Run(std::vector<std::string> args, base::Context ctx = base::Context::Background()) {
    return cmdLogin(ctx, args, env());
  }
};

std::string Instructions() {
  const std::string site = base::kAccountSite;
  return "To sign in, approve this device in your Marvek account:\n\n"
         "  1. Open  https://my.marvek.net/link?c=ABCD2345\n"
         "     (or go to " +
         site +
         "/link on any signed-in device)\n"
         "  2. Check that the code is  ABCD-2345\n"
         "     and the device is \"box \"one\"\", then approve it.\n";
}

TEST(Login, ExactOutputUntilApproval) {
  LoginRig rig;
  rig.states = {R"({"state":"pending"})", R"({"state":"pending"})", R"({"state":"approved"})"};
  rig.startData = R"({"code":"ABCD2345","url":"https://my.marvek.net/link?c=ABCD2345",)"
                  R"("expires_at":")" +
                  kNow.Add(10min + 29s).RFC3339() + R"(","device_name":"box \"one\""})";
  EXPECT_EQ(rig.Run({}), 0);
  EXPECT_EQ(rig.out, Instructions() +
                         "\nWaiting for approval (the code is valid for about 10 min)... Ctrl+C cancels.\n"
                         "Signed in. Connect with:  marvek connect\n"
                         "Reconnect automatically at boot:  marvek autoconnect on\n");
  EXPECT_EQ(rig.err, "");
  EXPECT_EQ(rig.calls, (std::vector<std::string>{"login_start", "login_status", "login_status", "login_status"}));
  EXPECT_EQ(rig.sleeps, (std::vector<Duration>{2s, 2s, 2s}));
}

TEST(Login, QRCodeFollowsTheOptionsAndTheTerminal) {
  struct {
    std::vector<std::string> args;
    bool terminal;
    bool drawn;
  } cases[] = {
      {{}, false, false},
      {{}, true, true},
      {{"--qr"}, false, true},
      {{"--no-qr"}, true, false},
      {{"-qr", "-no-qr"}, true, false},
  };
  for (const auto& c : cases) {
    LoginRig rig;
    rig.terminal = c.terminal;
    rig.states = {R"({"state":"approved"})"};
    EXPECT_EQ(rig.Run(c.args), 0);
    bool drawn = rig.out.find("\xE2\x96\x88") != std::string::npos;  // a full block
    EXPECT_EQ(drawn, c.drawn) << (c.args.empty() ? "" : c.args[0]) << " terminal=" << c.terminal;
    if (!c.drawn) {
      EXPECT_NE(rig.out.find("then approve it.\n\nWaiting"), std::string::npos) << "no empty line for a drawing";
    }
  }
}

TEST(Login, AURLTooLongForAnyQRVersionDrawsNothing) {
  LoginRig rig;
  rig.startData = R"({"code":"X","url":"https://x/)" + std::string(4000, 'a') + R"(","device_name":"b"})";
  rig.states = {R"({"state":"approved"})"};
  EXPECT_EQ(rig.Run({"--qr"}), 0);
  EXPECT_EQ(rig.err, "");
  EXPECT_NE(rig.out.find(" then approve it.\n\nWaiting for approval (the code is valid for about a few minutes)"),
            std::string::npos)
      << rig.out;
}

TEST(Login, EndStatesAndTheirExitCodes) {
  struct {
    std::string state;
    int code;
    std::string err;
  } cases[] = {
      {R"({"state":"denied"})", 1, "marvek: the sign-in was declined in your account.\n"},
      {R"({"state":"expired"})", 1, "marvek: the code expired before it was approved. Run `marvek login` again.\n"},
      {R"({"state":"failed","message":"cancelled"})", 1, "marvek: cancelled\n"},
      {R"({"state":"failed"})", 1, "marvek: sign-in failed\n"},
      {R"({"state":"odd"})", 1, "marvek: sign-in failed\n"},
  };
  for (const auto& c : cases) {
    LoginRig rig;
    rig.states = {c.state};
    EXPECT_EQ(rig.Run({}), c.code) << c.state;
    EXPECT_EQ(rig.err, c.err) << c.state;
  }
}

TEST(Login, FailedCallsAreReported) {
  LoginRig start;
  start.startErr = proto::ToError(
      proto::MakeError("ALREADY_LOGGED_IN", "already signed in: run `marvek logout` first to use another account"));
  EXPECT_EQ(start.Run({}), 1);
  EXPECT_EQ(start.err, "marvek: already signed in: run `marvek logout` first to use another account\n");
  EXPECT_EQ(start.out, "");

  LoginRig gone;  // the service goes away while polling
  Env e = gone.env();
  e.Call = [inner = e.Call](const base::Context& ctx, const std::string& cmd, const proto::Args& a,
                            const proto::Into& r, Duration t) -> base::Error {
    if (cmd == "login_status") return base::Error::Wrap("marvekd is not running (/x.sock)", proto::ErrNotRunning);
    return inner(ctx, cmd, a, r, t);
  };
  EXPECT_EQ(cmdLogin(base::Context::Background(), {}, e), 1);
  EXPECT_EQ(gone.err.rfind("marvek: marvekd is not running (/x.sock)\n  Start it with:", 0), 0u) << gone.err;

  LoginRig extra;
  EXPECT_EQ(extra.Run({"now"}), 2);
  EXPECT_EQ(extra.err, "marvek: marvek login takes 0 argument(s)\n");
  EXPECT_TRUE(extra.calls.empty());
}

TEST(Login, CtrlCDuringTheSleepOrAStatusCallCancelsTheSignIn) {
  for (bool duringStatus : {false, true}) {
    SCOPED_TRACE(duringStatus ? "during login_status" : "during the sleep");
    LoginRig rig;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    rig.cancelRoot = cancel;
    rig.cancelDuringStatus = duringStatus;
    if (!duringStatus) cancel();
    EXPECT_EQ(rig.Run({}, ctx), 130);
    EXPECT_EQ(rig.err, "marvek: sign-in cancelled\n");
    ASSERT_FALSE(rig.calls.empty());
    EXPECT_EQ(rig.calls.back(), "login_cancel");
    EXPECT_TRUE(rig.cancelSawFreshContext) << "login_cancel runs under a context of its own";
  }
}

TEST(Login, CodeAndMinutes) {
  EXPECT_EQ(prettyCode("ABCD2345"), "ABCD-2345");
  EXPECT_EQ(prettyCode("ABC2345"), "ABC2345");
  EXPECT_EQ(prettyCode("ABCD-2345"), "ABCD-2345");
  EXPECT_EQ(prettyCode(""), "");
  struct {
    Duration d;
    std::string want;
  } cases[] = {{-1s, "a few minutes"}, {0s, "a few minutes"},   {29s, "1 min"},
               {90s, "2 min"},         {10min + 29s, "10 min"}, {10min + 30s, "11 min"}};
  for (const auto& c : cases) EXPECT_EQ(roundMinutes(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace marvek::cli
