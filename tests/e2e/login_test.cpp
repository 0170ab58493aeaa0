// marvek login with the real marvekd and marvek against the fake panel: the device is
// approved, the service stores its tokens, and "status" shows it.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/fake_panel.h"
#include "testing/netns.h"
#include "testing/process.h"

namespace marvek {
namespace {

using namespace std::chrono_literals;

// Runs the service and the command-line client as two processes that share just the socket path,
// and follows one login through the client's output, the service's log, a later "status" and the
// state file. The order matters: the panel must listen before the service gets its URL, and the
// service must report ready before the client looks for the socket.
TEST(LoginEndToEnd, ApprovedDeviceIsSignedIn) {
  MARVEK_REQUIRE_PRIVATE_NETWORK();
  testing::FakePanel panel;  // made inside the namespace: it listens on its loopback
  panel.Update([](testing::FakePanel::Scenario& s) {
    s.linkInterval = 1;
    s.pendingPolls = 1;
    s.linkCode = "QWER7890";
  });
  testing::TempDir dir;
  const std::string state = dir / "lib/state.json", socket = dir / "run/marvekd.sock";
  testing::ProcessOptions d;
  d.argv = {MARVEK_BINARY_DIR "/marvekd", "--state", state, "--socket", socket};
  d.env = {{"MARVEK_API_BASE", panel.URL()}};
  testing::Process service(d);
  ASSERT_TRUE(service.WaitForStderr("marvekd ready", 10s)) << service.Stderr();

  testing::ProcessOptions c;
  c.argv = {MARVEK_BINARY_DIR "/marvek", "--socket", socket, "login", "--no-qr"};
  auto login = testing::RunProgram(c, 60s);
  EXPECT_EQ(login.code, 0) << login.err;
  // The panel's code QWER7890 is shown to the user in two groups of four, QWER-7890.
  EXPECT_NE(login.out.find("  2. Check that the code is  QWER-7890\n"), std::string::npos) << login.out;
  EXPECT_EQ(login.out.find("\xE2\x96\x88"), std::string::npos) << "no QR code with --no-qr";
  const std::string tail =
      "Signed in. Connect with:  marvek connect\nReconnect automatically at boot:  marvek autoconnect on\n";
  // Without this check a shorter output would wrap the unsigned subtraction below and make substr
  // throw instead of failing with a message.
  ASSERT_GE(login.out.size(), tail.size());
  EXPECT_EQ(login.out.substr(login.out.size() - tail.size()), tail);
  EXPECT_NE(service.Stderr().find("level=INFO msg=\"signed in\" device="), std::string::npos) << service.Stderr();

  c.argv = {MARVEK_BINARY_DIR "/marvek", "--socket", socket, "status"};
  auto status = testing::RunProgram(c);
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("State:        disconnected\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("Device:       "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("Autoconnect:  off\n"), std::string::npos) << status.out;

  // Read while the service still runs, so the tokens must reach the disk during the login and not
  // just at shutdown.
  std::string file = testing::ReadFile(state);
  EXPECT_NE(file.find("\"device_id\": \"dev-1\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"access_token\": \"access-2\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"refresh_token\": \"refresh-2\""), std::string::npos) << file;
  struct stat st {};
  ASSERT_EQ(stat(state.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so equality rules
  // those out too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  service.Signal(SIGTERM);
  EXPECT_EQ(service.ExitCode(15s), 0);
}

}  // namespace
}  // namespace marvek
