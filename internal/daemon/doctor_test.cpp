// "doctor" in the service: each check's verdicts, one outside edge changed at a time (the fake
// panel, a recording filter, and probes of the core and the TUN device that answer as told),
// and the deadlines of the core and the panel on a clock that moves by hand.
#include "internal/daemon/doctor.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "internal/base/fd.h"
#include "internal/proto/server.h"
#include "testing/daemon_fake_env.h"

namespace marvek::daemon {
namespace {

using proto::DoctorCheck;
using testing::FakePanel;

// A state with a device key and no sign-in data, from which the Daemon starts signed out.
const std::string kSignedOut = R"({"schema":1,"device_key":")" + std::string(64, 'a') + R"("})";

// Holds the outside edges that a test may change while the Daemon exists. The hooks set in Start
// read `coreVersion_` and `tunError_` at the time of the call, so a new value takes effect at the
// next doctor run.
class DoctorTest : public DaemonEnv {
 protected:
  // The members below are destroyed before those of DaemonEnv, which holds `d_`. Without this
  // reset the Daemon would briefly outlive `steady_` and the functions its hooks read.
  ~DoctorTest() override { d_.reset(); }  // before the clock it reads

  // A Daemon whose core answers `coreLine` and whose socket exists as the service makes it,
  // with group root (gid 0, in every group file) so the socket check can pass.
  void Start(std::function<void(Config&)> adjust = nullptr, std::string stateText = "") {
    // Start can run many times in one test, so the previous listener is closed before the next one
    // is opened.
    listener_.reset();
    Make(
        [&](Config& c) {
          // The defaults are set before `adjust` runs, which lets a test override any of them, the
          // group included.
          c.Group = "root";
          // Captures `this` and not a copy of the function; otherwise a `coreVersion_` assigned
          // after Start would be ignored.
          c.env.CoreVersion = [this](const base::Context& ctx, const std::string& exe) {
            return coreVersion_(ctx, exe);
          };
          c.env.OpenTun = [this] { return tunError_; };
          if (adjust) adjust(c);
        },
        stateText);
    // Uses the path and group of the finished configuration, so what `adjust` changed counts here
    // too. A failed ASSERT leaves only Start, not the test that called it.
    auto l = proto::Listen(d_->config().SocketPath, d_->config().Group);
    ASSERT_TRUE(l.ok()) << l.error().text();
    listener_ = std::move(l->fd);
    // Sets the panel's date to the test's wall clock, which makes the skew 0 until a test moves
    // it.
    panel().Update([&](FakePanel::Scenario& s) { s.dateAt = clock_.Now().Unix(); });
  }

  // Runs the whole doctor on every call, so each use sends the panel another request. A missing
  // name is recorded as a failure and gives an empty check, which then matches no expected
  // verdict.
  DoctorCheck Check(const std::string& name) {
    for (const DoctorCheck& c : d_->doctor(base::Context::Background()).checks) {
      if (c.check == name) return c;
    }
    ADD_FAILURE() << "no check " << name;
    return {};
  }

  std::function<base::Result<std::string>(const base::Context&, const std::string&)> coreVersion_ =
      [](const base::Context&, const std::string&) -> base::Result<std::string> {
    return std::string("sing-box version 1.13.0");
  };
  // Empty means that the TUN device opens.
  base::Error tunError_;
  base::UniqueFd listener_;
  base::FakeClock steady_;
};

TEST_F(DoctorTest, AllWellSignedIn) {
  Start();
  const proto::DoctorReport r = d_->doctor(base::Context::Background());
  const std::string run = runDir();
  // Comparing the whole list fixes the order of the checks as well as their words. The state
  // file's owner is expected to be root, so the test has to run as root.
  const std::vector<DoctorCheck> want = {
      {"core", "ok", "sing-box 1.13.0 at /opt/test/sing-box"},
      {"tun", "ok", "/dev/net/tun opens"},
      {"kill_switch", "ok", "its rules can be installed (setting: off)"},
      {"state_file", "ok", statePath() + ": mode 0600, owner root"},
      {"socket", "ok", run + " (0750) and the socket (0660) belong to group root"},
      {"panel", "ok", panel().URL() + " answers"},
      {"clock", "ok", "within 0 s of the panel's"},
      {"sign_in", "ok", "signed in as box (headless)"},
  };
  EXPECT_EQ(r.checks, want);
  EXPECT_FALSE(r.failed());
  // The rules checked are a session's, on the service's interface; nothing was installed.
  ASSERT_TRUE(firewall_->Checked());
  EXPECT_TRUE(firewall_->Checked()->session);
  EXPECT_EQ(firewall_->Checked()->tunnelInterface, "marvek0");
  EXPECT_TRUE(firewall_->TakeChanges().empty());
  // The panel was asked without credentials.
  auto asked = panel().Requests("/servers");
  // Exactly one request shows that a run asks the panel once and that the clock check reuses that
  // answer.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "GET");
  EXPECT_FALSE(asked[0].Header("Authorization"));
  EXPECT_FALSE(asked[0].Header("X-Device-ID"));
}

TEST_F(DoctorTest, EachCheckVerdict) {
  // Turns the kill switch on through the state file, as the verdict on refused rules depends on
  // the setting.
  const std::string killSwitchOn = R"({"schema":1,"device_key":")" + std::string(64, 'a') + R"(","kill_switch":"on"})";
  struct Case {
    const char* name;
    std::function<void(Config&)> adjust;  // before the Daemon is made
    std::string state;                    // empty: signed in
    std::function<void()> change;         // after it is made
    std::string check, result, detail;
  };
  const std::string run = runDir();
  // Each row names the one check it looks at and the full text expected from it. The clock rows
  // follow the rounding in distance(): 420 s ahead reads "7 min", 259200 s behind "3 days", and
  // 299 s is within the limit and reads "4 min".
  const Case cases[] = {
      {"core not found", nullptr, "",
       [&] { findCore_ = base::Error::Wrap("sing-box was not found: install it", ErrCoreNotFound); }, "core", "fail",
       "sing-box was not found: install it"},
      {"core does not run", nullptr, "",
       [&] {
         // Fails at once, well before the deadline, so the detail carries this error's text and
         // not the time limit.
         coreVersion_ = [](const base::Context&, const std::string&) -> base::Result<std::string> {
           return base::Error::New("exit status 2");
         };
       },
       "core", "fail", "`/opt/test/sing-box version` failed: exit status 2"},
      {"core deprecates the stack key", nullptr, "",
       [&] {
         // A version that runs but is judged with a warning, which shows that an answer from the
         // core alone does not make the check ok.
         coreVersion_ = [](const base::Context&, const std::string&) -> base::Result<std::string> {
           return std::string("sing-box version 1.16.1");
         };
       },
       "core", "warn",
       "sing-box 1.16.1 at /opt/test/sing-box deprecates the TUN \"stack\" key of the tunnel configuration; "
       "sing-box 1.12 to 1.14 take it unchanged"},
      {"the explicit path is the one looked up", [](Config& c) { c.SingboxPath = "/srv/core/sing-box"; }, "", nullptr,
       "core", "ok", "sing-box 1.13.0 at /srv/core/sing-box"},
      {"no TUN device", nullptr, "", [&] { tunError_ = base::Error::New("No such device"); }, "tun", "fail",
       "cannot open /dev/net/tun: No such device; the tunnel needs the tun module"},
      {"rules refused, switch off", nullptr, "", [&] { firewall_->failCheck = base::Error::New("nft: no nf_tables"); },
       "kill_switch", "warn",
       "its rules cannot be installed: nft: no nf_tables; turning it on would fail (setting: off)"},
      {"rules refused, switch on", nullptr, killSwitchOn,
       [&] { firewall_->failCheck = base::Error::New("nft: no nf_tables"); }, "kill_switch", "fail",
       "its rules cannot be installed: nft: no nf_tables (setting: on)"},
      {"state file readable by others", nullptr, "", [&] { ::chmod(statePath().c_str(), 0644); }, "state_file", "fail",
       statePath() + " has mode 0644 (want 0600); it holds the device's tokens"},
      {"state file owned by another user", nullptr, "", [&] { ASSERT_EQ(::chown(statePath().c_str(), 1234, -1), 0); },
       "state_file", "fail", statePath() + " has owner uid 1234 (want root); it holds the device's tokens"},
      {"state file gone", nullptr, "", [&] { ::unlink(statePath().c_str()); }, "state_file", "fail",
       "cannot read " + statePath() + ": No such file or directory"},
      {"no such group", [](Config& c) { c.Group = "no-such-group-here"; }, "", nullptr, "socket", "warn",
       "there is no group no-such-group-here: only root can use " + run + "/marvekd.sock"},
      {"socket directory open to others", nullptr, "", [&] { ::chmod(run.c_str(), 0755); }, "socket", "warn",
       run + " has mode 0755, group id 0 (want 0750, root): members of root may not reach it"},
      {"socket writable by anyone", nullptr, "", [&] { ::chmod((run + "/marvekd.sock").c_str(), 0666); }, "socket",
       "fail", run + "/marvekd.sock (mode 0666) in " + run + " (mode 0750) is open to every user"},
      {"socket gone", nullptr, "", [&] { ::unlink((run + "/marvekd.sock").c_str()); }, "socket", "fail",
       "cannot read " + run + "/marvekd.sock: No such file or directory"},
      {"panel in trouble", nullptr, "",
       [&] {
         // The body is a well-formed panel error, yet the verdict is fail, because 5xx is judged
         // before the error code is looked at.
         panel().Inject({"GET", "/servers", 503, FakePanel::Envelope("UNAVAILABLE", "down")});
       },
       "panel", "fail", panel().URL() + " answers HTTP 503: the panel is in trouble; try again later"},
      {"something else answers", nullptr, "",
       [&] {
         // HTML carries no error code, so this 404 is taken for some other server at the address.
         panel().Inject({"GET", "/servers", 404, "<html>no</html>"});
       },
       "panel", "fail", panel().URL() + " answers HTTP 404, not as the panel does: is it the panel's address?"},
      {"a refusal in the panel's words is an answer", nullptr, "",
       [&] {
         // Also a 4xx, but with a code in the panel's format, which is enough to show that the
         // panel is there.
         panel().Inject({"GET", "/servers", 429, FakePanel::Envelope("RATE_LIMITED", "slow down")});
       },
       "panel", "ok", panel().URL() + " answers"},
      {"clock ahead", nullptr, "",
       [&] { panel().Update([&](FakePanel::Scenario& s) { s.dateAt = clock_.Now().Unix() - 7 * 60; }); }, "clock",
       "warn",
       "the machine's clock is 7 min ahead of the panel's: sign-in and connections may fail; set the time "
       "(timedatectl set-ntp true)"},
      {"clock behind", nullptr, "",
       [&] { panel().Update([&](FakePanel::Scenario& s) { s.dateAt = clock_.Now().Unix() + 3 * 86400; }); }, "clock",
       "warn",
       "the machine's clock is 3 days behind the panel's: sign-in and connections may fail; set the time "
       "(timedatectl set-ntp true)"},
      {"clock within bounds", nullptr, "",
       [&] { panel().Update([&](FakePanel::Scenario& s) { s.dateAt = clock_.Now().Unix() + 299; }); }, "clock", "ok",
       "within 4 min of the panel's"},
      {"no date", nullptr, "", [&] { panel().Update([](FakePanel::Scenario& s) { s.sendDate = false; }); }, "clock",
       "warn", "not checked: the panel's answer carried no date"},
      {"signed out", nullptr, kSignedOut, nullptr, "sign_in", "warn", "not signed in: run `marvek login`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One fixture serves all the rows, so what the last row left in these members has to be put
    // back before the next.
    coreVersion_ = [](const base::Context&, const std::string&) -> base::Result<std::string> {
      return std::string("sing-box version 1.13.0");
    };
    tunError_ = {};
    findCore_ = {};
    panel().ClearFaults();
    // Undoes the "no date" row. The date itself needs no reset here, since Start sets it again.
    panel().Update([](FakePanel::Scenario& s) { s.sendDate = true; });
    ::unlink(statePath().c_str());  // a file of its own for each case, whatever the last did to it
    // Without this wrapper a fatal failure inside Start would only return from it, and the row
    // would go on with a half-built fixture.
    ASSERT_NO_FATAL_FAILURE(Start(c.adjust, c.state));
    ::chmod(run.c_str(), 0750);
    // Runs after Start, so the Daemon has loaded a sound state and has a proper socket before the
    // row spoils one of them.
    if (c.change) c.change();
    const DoctorCheck got = Check(c.check);
    EXPECT_EQ(got.result, c.result);
    EXPECT_EQ(got.detail, c.detail);
    // A second full run, so an injected answer has to serve more than one request. It also checks
    // the other seven: in a row that expects ok or warn, a failure anywhere in the report would
    // make this true.
    const bool failed = d_->doctor(base::Context::Background()).failed();
    EXPECT_EQ(failed, c.result == "fail");
  }
}

TEST_F(DoctorTest, APausedDeviceIsAWarning) {
  Start();
  // The pause is brought about by an ordinary servers() call that the panel refuses with
  // DEVICE_OVER_LIMIT. The Daemon remembers it, and the sign-in check reads it from status().
  panel().Inject({"GET", "/servers", 403, FakePanel::Envelope("DEVICE_OVER_LIMIT", "too many", 1), 1});
  ASSERT_TRUE(std::holds_alternative<proto::Error>(d_->servers(base::Context::Background())));
  ASSERT_TRUE(d_->status().paused);
  EXPECT_EQ(Check("sign_in"),
            (DoctorCheck{"sign_in", "warn",
                         "signed in as box (headless), but the plan paused this device: run `marvek activate`"}));
}

TEST_F(DoctorTest, APanelNobodyListensFor) {
  // Nothing is expected to listen on port 1 of the loopback address, so the request fails without
  // an HTTP status.
  Start([](Config& c) { c.env.API = api::New("http://127.0.0.1:1/api/v1"); });
  const DoctorCheck panel = Check("panel");
  EXPECT_EQ(panel.result, "fail");
  // Only the start is compared, by an rfind that may match at position 0 alone, because the rest
  // is the system's wording of the error.
  EXPECT_EQ(panel.detail.rfind("cannot reach the panel: GET \"http://127.0.0.1:1/api/v1/servers\": ", 0), 0u)
      << panel.detail;
  EXPECT_EQ(Check("clock"), (DoctorCheck{"clock", "warn", "not checked: the panel did not answer"}));
}

// A core that never answers and a panel that accepts but stays silent: each check ends at its
// own deadline, so the whole report comes within the sum of the two.
TEST_F(DoctorTest, SilentCoreAndPanelEndAtTheirDeadlines) {
  const testing::SilentPanel silent = testing::ListenSilently();
  ASSERT_FALSE(silent.url.empty());
  const std::string& url = silent.url;
  Start([&](Config& c) {
    // Time stands still on this clock until the test advances it, so the deadlines end through
    // their registered wakes.
    c.env.Steady = &steady_;
    c.env.API = api::New(url);
  });
  // Returns only when its context ends, so the check can finish only if its deadline really
  // cancels that context.
  coreVersion_ = [](const base::Context& ctx, const std::string&) -> base::Result<std::string> {
    ctx.Wait();
    return ctx.Err();
  };

  const auto start = steady_.Now();
  proto::DoctorReport report;
  // doctor() blocks until the clock moves, so it runs on a thread of its own while this one moves
  // the clock.
  std::thread run([&] { report = d_->doctor(base::Context::Background()); });
  // The clock may move only after the core check has registered its wake. If it moved earlier, the
  // check would count its 2 s from the later time and wait for a wake that does not come.
  const bool coreWaits = steady_.AwaitWake(start + kCoreCheckTime, std::chrono::seconds(10));
  EXPECT_TRUE(coreWaits);
  if (coreWaits) steady_.Advance(kCoreCheckTime);
  // The panel's time starts when the core's has ended, so its wake is due at 2 + 3 = 5 s after the
  // start and not at 3 s.
  const bool panelWaits = steady_.AwaitWake(start + kCoreCheckTime + kPanelCheckTime, std::chrono::seconds(10));
  EXPECT_TRUE(panelWaits);
  if (panelWaits) steady_.Advance(kPanelCheckTime);
  // The other thread writes `report`, so it may be read only after the join.
  run.join();
  EXPECT_LT(steady_.Now() - start, std::chrono::seconds(10));

  // An ASSERT, because the indexes below would reach past the end of a shorter report.
  ASSERT_EQ(report.checks.size(), 8u);
  EXPECT_EQ(report.checks[0],
            (DoctorCheck{"core", "fail", "`/opt/test/sing-box version` failed: no answer within 2 s"}));
  EXPECT_EQ(report.checks[5], (DoctorCheck{"panel", "fail", "no answer from " + url + " within 3 s"}));
  EXPECT_EQ(report.checks[6], (DoctorCheck{"clock", "warn", "not checked: the panel did not answer"}));
  EXPECT_TRUE(report.failed());
}

// The request's own end (the client hung up) ends the checks that wait as well.
TEST_F(DoctorTest, ACancelledRequestEndsTheWaits) {
  // The clock is never advanced in this test, so no deadline can pass and only the request's
  // context can end the waits.
  Start([&](Config& c) { c.env.Steady = &steady_; });
  coreVersion_ = [](const base::Context& ctx, const std::string&) -> base::Result<std::string> {
    ctx.Wait();
    return ctx.Err();
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the run begins, so the core probe's Wait() finds an ended context and
  // returns.
  cancel();
  const proto::DoctorReport r = d_->doctor(ctx);
  ASSERT_EQ(r.checks.size(), 8u);
  // The context's own error appears here, not "no answer within 2 s", since passed() is false
  // while the clock stands still.
  EXPECT_EQ(r.checks[0], (DoctorCheck{"core", "fail", "`/opt/test/sing-box version` failed: context canceled"}));
  EXPECT_EQ(r.checks[5].result, "fail");
  // Shows that each CheckDeadline withdrew its wake on the way out, although neither came due.
  EXPECT_EQ(steady_.Pending(), 0u);
}

}  // namespace
}  // namespace marvek::daemon
