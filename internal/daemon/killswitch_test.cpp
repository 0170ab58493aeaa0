// The kill switch in the service: when the filter is put in force, replaced and removed for
// each setting, that no session starts unprotected, that the setting never depends on a
// sign-in, and what the tunnel document and the status carry. The filter is a recording fake.
#include "internal/daemon/killswitch.h"

#include <gtest/gtest.h>

#include "internal/daemon/errors.h"
#include "testing/daemon_fake_env.h"

namespace marvek::daemon {
namespace {

using Changes = std::vector<std::string>;

// Drives the service through the shared fake environment. The tests compare the list of changes
// the fake firewall recorded, so an extra or repeated change fails them as much as a missing one.
class KillSwitchTest : public DaemonEnv {
 protected:
  // Changes the setting through the daemon's own handler and expects it to succeed. It leaves its
  // filter changes in the recording, so tests that look at later steps take them out first.
  void Set(const std::string& mode) {
    auto a = d_->setKillSwitch({mode});
    ASSERT_TRUE(std::holds_alternative<proto::KillSwitchInfo>(a)) << std::get<proto::Error>(a).message;
    EXPECT_EQ(std::get<proto::KillSwitchInfo>(a).mode, mode);
  }
  // Folds an answer into one string, "ok" or "CODE message", so a failed comparison shows the
  // whole error.
  static std::string ErrorOf(const Daemon::Answer<proto::Status>& a) {
    if (auto* e = std::get_if<proto::Error>(&a)) return e->code + " " + e->message;
    return "ok";
  }
};

// Walks each setting through set, connect, a core's exit and disconnect. For on, set() without a
// session removes, the connect applies the session filter, the exit changes nothing and the
// disconnect removes again. Always differs at both ends, where it applies the filter without a
// session.
TEST_F(KillSwitchTest, EachSettingGuardsExactlyItsSpan) {
  struct {
    const char* mode;
    // The expected changes of each step; an empty list means that the filter must not be touched
    // at all.
    Changes onSet, onConnect, onCoreExit, onDisconnect;
    bool marked;
  } cases[] = {
      {"off", {"remove"}, {}, {}, {}, false},
      {"on", {"remove"}, {"apply session"}, {}, {"remove"}, true},
      {"always", {"apply"}, {"apply session"}, {}, {"apply"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Make();
    AllowInstantSleeps(100);
    Set(c.mode);
    EXPECT_EQ(firewall_->TakeChanges(), c.onSet);
    ASSERT_EQ(ErrorOf(d_->connect(base::Context::Background(), {})), "ok");
    EXPECT_EQ(firewall_->TakeChanges(), c.onConnect);
    const std::string doc = runner_->Starts().back().document;
    // The document must carry the mark exactly when the setting is not off.
    EXPECT_EQ(doc.find("\"default_mark\": 28022") != std::string::npos, c.marked) << doc;
    // The core dies and comes back: the filter stays as it is, so nothing leaks in between.
    runner_->Last()->Exit(base::Error::New("exit status 1"));
    // Waits for the second start, so the check below covers the whole restart and not just the
    // exit.
    ASSERT_TRUE(Eventually([&] { return runner_->Starts().size() == 2 && runner_->Running() == 1; }));
    EXPECT_EQ(firewall_->TakeChanges(), c.onCoreExit);
    ASSERT_TRUE(std::holds_alternative<proto::Status>(d_->disconnect()));
    EXPECT_EQ(firewall_->TakeChanges(), c.onDisconnect);
    // Off is not reported or stored under its mode name.
    EXPECT_EQ(d_->status().killSwitch, std::string(c.mode) == "off" ? "" : c.mode);
    EXPECT_EQ(Saved().KillSwitch, std::string(c.mode) == "off" ? "" : c.mode);
  }
}

// Logout and shutdown must leave the filter as a disconnect does: gone with on, kept without a
// session with always. The setting itself has to survive both.
TEST_F(KillSwitchTest, SignOutAndAStopEndProtectionLikeADisconnect) {
  struct {
    const char* mode;
    bool logout;
    Changes want;
  } cases[] = {
      {"on", true, {"remove"}},
      {"always", true, {"apply"}},
      {"on", false, {"remove"}},
      {"always", false, {"apply"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.logout ? " logout" : " stop"));
    Make();
    Set(c.mode);
    ASSERT_EQ(ErrorOf(d_->connect(base::Context::Background(), {})), "ok");
    (void)firewall_->TakeChanges();
    if (c.logout) {
      ASSERT_EQ(ErrorOf(d_->logout(base::Context::Background(), false)), "ok");
    } else {
      d_->Shutdown();
    }
    EXPECT_EQ(firewall_->TakeChanges(), c.want);
    EXPECT_EQ(Saved().KillSwitch, c.mode) << "the setting outlives the sign-in";
  }
}

// The connect runs with the setting off, yet the service notes that a session is protected.
// Turning the switch on therefore applies the session filter at once, and the core is started a
// second time because its first document had no mark.
TEST_F(KillSwitchTest, TurningItOnWhileConnectedRestartsTheCoreWithTheMarkAtOnce) {
  Make();
  ASSERT_EQ(ErrorOf(d_->connect(base::Context::Background(), {})), "ok");
  (void)firewall_->TakeChanges();
  Set("on");
  EXPECT_EQ(firewall_->TakeChanges(), Changes{"apply session"}) << "the running session is protected at once";
  ASSERT_TRUE(
      Eventually([&] { return runner_->Starts().size() == 2 && d_->status().state == proto::kStateConnected; }));
  EXPECT_NE(runner_->Starts().back().document.find("\"default_mark\": 28022"), std::string::npos);
  // The deliberate restart must not go through a waiting delay; the fake records each sleep, so an
  // empty list proves it.
  EXPECT_TRUE(Sleeps().empty()) << "a restart waits for nothing";
  EXPECT_TRUE(HasLog("restarting the tunnel")) << Logged();
  EXPECT_EQ(runner_->Running(), 1);
}

// A filter that cannot be installed must stop the session before a core is started, both for a
// connect and for autoconnect.
TEST_F(KillSwitchTest, NoSessionStartsUnprotected) {
  Make();
  Set("on");
  // Set after the mode was stored, so the failure hits the connect and not the setting.
  firewall_->failApply = base::Error::New("nft: Operation not permitted");
  auto a = d_->connect(base::Context::Background(), {});
  EXPECT_EQ(ErrorOf(a),
            "KILL_SWITCH cannot install the kill switch rules: nft: Operation not permitted; turn the kill switch off "
            "with `marvek killswitch off`");
  EXPECT_TRUE(runner_->Starts().empty());
  EXPECT_EQ(d_->status().state, proto::kStateDisconnected);

  // Autoconnect at start refuses the same way.
  Make(nullptr, SignedIn(900s, "srv-de-1"));
  // The order matters here: always applies its filter as soon as it is set, so with the failure
  // already in place this step would be refused.
  Set("always");
  firewall_->failApply = base::Error::New("nft: no nf_tables");
  d_->sessions().autoConnectAtStart();
  EXPECT_TRUE(runner_->Starts().empty());
  // Autoconnect has no caller to answer, so the reason has to show up in the status.
  EXPECT_NE(d_->status().lastError.find("cannot install the kill switch rules"), std::string::npos);
}

// set() enforces before it saves, so the refused setting must appear neither in the state file nor
// in the status, and no filter may be left in force.
TEST_F(KillSwitchTest, AlwaysThatCannotBeEnforcedChangesNothing) {
  Make();
  firewall_->failApply = base::Error::New("nft: no nf_tables");
  auto a = d_->setKillSwitch({"always"});
  ASSERT_TRUE(std::holds_alternative<proto::Error>(a));
  EXPECT_EQ(std::get<proto::Error>(a).code, "KILL_SWITCH");
  EXPECT_EQ(Saved().KillSwitch, "");
  EXPECT_EQ(d_->status().killSwitch, "");
  EXPECT_FALSE(firewall_->InForce());
}

// The record holds a device key and the setting but no tokens, and the client points at a port
// where no panel is expected. Changing the setting must work all the same.
TEST_F(KillSwitchTest, TheSettingNeedsNeitherASignInNorThePanel) {
  Make([](Config& c) { c.env.API = api::New("http://127.0.0.1:1/api/v1"); },
       R"({"schema":1,"device_key":")" + std::string(64, 'a') + R"(","kill_switch":"always"})");
  EXPECT_EQ(d_->status().killSwitch, "always");
  EXPECT_EQ(d_->status().state, proto::kStateLoggedOut);
  Set("off");
  EXPECT_FALSE(firewall_->InForce());
  EXPECT_EQ(Saved().KillSwitch, "");
  // A mode outside the known ones is refused as a bad request.
  auto bad = d_->Handle(base::Context::Background(), {"killswitch", R"({"mode":"sometimes"})"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, "BAD_REQUEST");
  auto asked = d_->Handle(base::Context::Background(), {"killswitch", ""});
  ASSERT_TRUE(asked.ok());
  EXPECT_EQ(*asked.Encode(), R"({"mode":"off"})");
}

// Calls atStart directly for each stored setting. On without a coming session ends in a removal,
// always without one applies the plain filter, and with one both apply the session filter.
TEST_F(KillSwitchTest, TheStartTakesOverWhatTheSettingNeeds) {
  struct {
    const char* mode;
    bool sessionComing;
    Changes want;
  } cases[] = {
      {"", false, {}},            // off touches nothing
      {"on", false, {"remove"}},  // what a killed instance left goes
      {"on", true, {"apply session"}},
      {"always", false, {"apply"}},
      {"always", true, {"apply session"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.sessionComing ? " with autoconnect" : ""));
    base::OJson st = SignedInJson();
    // The first case leaves the key out of the record, which stands for the default setting.
    if (*c.mode) st["kill_switch"] = c.mode;
    Make(nullptr, base::Dump(st, 2));
    d_->killSwitch().atStart(c.sessionComing);
    EXPECT_EQ(firewall_->TakeChanges(), c.want);
  }
}

}  // namespace
}  // namespace marvek::daemon
