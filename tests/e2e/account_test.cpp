// The account commands with the real marvek and marvekd, the fake panel and the stand-in core in
// a private network namespace: sign in, connect and sign out with the device removed; activate a
// device the plan paused; autoconnect on and a restart that reconnects.
#include <net/if.h>
#include <signal.h>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "testing/fake_panel.h"
#include "testing/netns.h"
#include "testing/process.h"
#include "testing/service_harness.h"

namespace marvek {
namespace {

using namespace std::chrono_literals;
using testing::FakePanel;

// Drives the built programs from outside and judges them by exit codes, exact output, network
// interfaces, the state file and the requests the fake panel saw. The fixture holds the panel, a
// harness pointed at its URL and the running service, and commands go through the harness to that
// service. A test that begins signed in calls Seed before StartService; the sign-in test starts
// without it. StopService ends a run and checks for a clean exit, and StartService may then be
// called again on the same harness.
class AccountEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    MARVEK_REQUIRE_PRIVATE_NETWORK();
    panel_ = std::make_unique<FakePanel>();  // inside the namespace: on its loopback
    panel_->Update([](FakePanel::Scenario& s) { s.linkInterval = 1; });
    h_ = std::make_unique<testing::ServiceHarness>(panel_->URL());
  }

  // A state file signed in with the panel's current pair.
  void Seed() { h_->SeedSignedIn(*panel_); }

  void StartService() { service_ = h_->Start(); }
  // Needs a started service. service_ keeps the ended process until StartService assigns a new
  // one.
  void StopService() {
    service_->Signal(SIGTERM);
    EXPECT_EQ(service_->ExitCode(15s), 0) << service_->Stderr();
  }

  testing::Outcome marvek(std::vector<std::string> args) { return h_->Cli(std::move(args)); }

  // Members are destroyed in reverse order, so the service goes first and the panel it talks to
  // goes last.
  std::unique_ptr<FakePanel> panel_;
  std::unique_ptr<testing::ServiceHarness> h_;
  std::unique_ptr<testing::Process> service_;
};

TEST_F(AccountEndToEnd, SignInConnectAndSignOutRemovingTheDevice) {
  StartService();
  auto login = marvek({"login", "--no-qr"});
  ASSERT_EQ(login.code, 0) << login.err;
  auto connect = marvek({"connect", "--country", "de"});
  ASSERT_EQ(connect.code, 0) << connect.err << service_->Stderr();
  // if_nametoindex gives 0 for a missing interface. Proving here that the tunnel exists gives
  // meaning to the checks after logout that it is gone.
  ASSERT_NE(if_nametoindex("marvek0"), 0u);
  ASSERT_TRUE(h_->ConfigExists());

  auto logout = marvek({"logout", "--remove-device"});
  EXPECT_EQ(logout.code, 0) << logout.err;
  EXPECT_EQ(logout.out, "Signed out.\n");
  EXPECT_EQ(if_nametoindex("marvek0"), 0u) << "the core stopped";
  EXPECT_FALSE(h_->ConfigExists());
  EXPECT_TRUE(panel_->DeviceRemoved());
  EXPECT_EQ(panel_->Requests("/auth/logout").size(), 1u);

  auto status = marvek({"status"});
  EXPECT_EQ(status.code, 0);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(status.out.rfind("State:        signed out\n", 0), 0u) << status.out;
  EXPECT_EQ(testing::ReadFile(h_->state()).find("token"), std::string::npos);
  StopService();
}

TEST_F(AccountEndToEnd, ActivateAfterAConnectRefusedAsPaused) {
  Seed();
  const base::Json active = base::Json::parse(R"([{"id":"d9","name":"old laptop","platform":"macos"}])");
  // The 1 and the device list inside the envelope return in the expected text as "allows 1 active
  // device(s)" and "old laptop (macos)".
  panel_->Inject({"GET", "/servers", 403, FakePanel::Envelope("DEVICE_OVER_LIMIT", "full", 1, active), 1});
  panel_->Update([](FakePanel::Scenario& s) {
    s.suspended = base::Json::parse(R"([{"id":"d9","name":"old laptop","platform":"macos"}])");
  });
  StartService();

  auto refused = marvek({"connect"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            "marvek: this device is paused: the plan allows fewer devices. Run `marvek activate` to use this device "
            "instead\n"
            "  The plan allows 1 active device(s).\n"
            "  Active: old laptop (macos)\n"
            "  `marvek activate` uses this device instead and pauses the least recently used one.\n");
  // This is a separate run of marvek, so the pause has to outlast the refused command.
  EXPECT_NE(marvek({"status"}).out.find("paused (device limit)"), std::string::npos);

  auto activate = marvek({"activate"});
  EXPECT_EQ(activate.code, 0) << activate.err;
  EXPECT_EQ(activate.out, "This device is active now.\n  Paused to make room: old laptop (macos)\n");
  auto status = marvek({"status"});
  // Activating lifts the pause but does not connect.
  EXPECT_NE(status.out.find("State:        disconnected\n"), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find("paused"), std::string::npos) << status.out;
  StopService();
}

TEST_F(AccountEndToEnd, AutoconnectOnReconnectsAfterARestart) {
  Seed();
  StartService();
  ASSERT_EQ(marvek({"connect", "--server", "Frankfurt 1"}).code, 0) << service_->Stderr();
  // Disconnecting first means the later reconnect cannot come from a session still up at the stop.
  ASSERT_EQ(marvek({"disconnect"}).code, 0);
  auto on = marvek({"autoconnect", "on"});
  EXPECT_EQ(on.code, 0) << on.err;
  EXPECT_EQ(on.out, "Autoconnect is on: marvekd reconnects to Frankfurt 1 (DE) at start.\n");
  StopService();

  StartService();
  // No connect command is sent after the restart; the log line is awaited before status is asked.
  EXPECT_TRUE(service_->WaitForStderr("level=INFO msg=connected server=\"Frankfurt 1\"", 10s)) << service_->Stderr();
  EXPECT_NE(marvek({"status"}).out.find("State:        connected\n"), std::string::npos);
  EXPECT_NE(if_nametoindex("marvek0"), 0u);

  auto off = marvek({"autoconnect", "off"});
  EXPECT_EQ(off.out, "Autoconnect is off.\n");
  StopService();
  // The service was stopped without a disconnect, so its shutdown must remove the interface
  // itself.
  EXPECT_EQ(if_nametoindex("marvek0"), 0u);
}

}  // namespace
}  // namespace marvek
