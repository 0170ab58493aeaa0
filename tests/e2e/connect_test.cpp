// The real marvekd connecting through the stand-in tunnel core against the fake panel, in a
// private network namespace: connect and disconnect over the socket, a stop while a connect
// waits, and autoconnect at start.
#include <dirent.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "testing/control.h"
#include "testing/fake_panel.h"
#include "testing/netns.h"
#include "testing/process.h"
#include "testing/service_harness.h"

namespace marvek {
namespace {

using namespace std::chrono_literals;

const std::string kFakeCore = MARVEK_BINARY_DIR "/testing/fake-singbox";

bool interfaceUp(const char* name) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  const bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP);
  close(s);
  return up;
}

// Whether any process on the machine was started with `text` among its arguments.
bool processWithArgument(const std::string& text) {
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::string cmd = testing::ReadFile(std::string("/proc/") + e->d_name + "/cmdline");
    for (char& c : cmd) c = c == '\0' ? ' ' : c;
    if (cmd.find(text) != std::string::npos) found = true;
  }
  closedir(proc);
  return found;
}

class ConnectEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    MARVEK_REQUIRE_PRIVATE_NETWORK();
    panel_ = std::make_unique<testing::FakePanel>();  // inside the namespace: on its loopback
  }

  // A state file signed in with the panel's current pair; with `autoconnect`, the last
  // server recorded and autoconnect on.
  void Seed(bool autoconnect) {
    auto [access, refresh] = panel_->IssueTokens();
    testing::SeedStateFile(state(), {access, refresh, autoconnect, autoconnect});
  }

  std::unique_ptr<testing::Process> Start(std::vector<std::pair<std::string, std::string>> env = {}) {
    testing::ProcessOptions o;
    o.argv = {MARVEK_BINARY_DIR "/marvekd", "--state", state(), "--socket", socket(), "--singbox", kFakeCore};
    o.env = std::move(env);
    o.env.emplace_back("MARVEK_API_BASE", panel_->URL());
    o.unsetEnv = {"MARVEK_STATE", "MARVEK_SOCKET", "MARVEK_SINGBOX"};
    auto p = std::make_unique<testing::Process>(o);
    EXPECT_TRUE(p->WaitForStderr("msg=\"marvekd ready\"", 10s)) << p->Stderr();
    return p;
  }

  std::string Ask(const std::string& line) { return testing::Exchange(socket(), line).value_or("<no answer>"); }

  std::string state() const { return dir_ / "lib/state.json"; }
  std::string socket() const { return dir_ / "run/marvekd.sock"; }
  std::string config() const { return dir_ / "run/sing-box.json"; }
  bool ConfigExists() const { return access(config().c_str(), F_OK) == 0; }

  testing::TempDir dir_;
  std::unique_ptr<testing::FakePanel> panel_;
};

TEST_F(ConnectEndToEnd, ConnectAndDisconnectOverTheSocket) {
  Seed(false);
  auto service = Start();
  const std::string up = Ask("{\"cmd\":\"connect\",\"args\":{\"server_id\":\"Frankfurt 1\"}}\n");
  EXPECT_NE(up.find("\"state\":\"connected\""), std::string::npos) << up << service->Stderr();
  EXPECT_NE(up.find("\"server\":{\"id\":\"srv-de-1\",\"name\":\"Frankfurt 1\",\"country\":\"DE\",\"city\":"
                    "\"Frankfurt\",\"protocols\":[\"vless-reality\",\"hysteria2\"]}"),
            std::string::npos)
      << up;
  EXPECT_TRUE(interfaceUp("marvek0"));
  struct stat st {};
  ASSERT_EQ(stat(config().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(testing::ReadFile(state()).find("\"last_server_id\": \"srv-de-1\""), std::string::npos);

  const std::string down = Ask("{\"cmd\":\"disconnect\"}\n");
  EXPECT_NE(down.find("\"state\":\"disconnected\""), std::string::npos) << down;
  EXPECT_FALSE(ConfigExists());
  EXPECT_FALSE(processWithArgument(config())) << "the core has ended";

  service->Signal(SIGTERM);
  EXPECT_EQ(service->ExitCode(15s), 0) << service->Stderr();
}

TEST_F(ConnectEndToEnd, AStopWhileConnectWaitsAnswersItAndLeavesNothingRunning) {
  Seed(false);
  auto service = Start({{"FAKE_SINGBOX_NO_UP", "1"}});  // the interface never comes up
  std::string answer;
  std::thread client([&] { answer = Ask("{\"cmd\":\"connect\"}\n"); });
  ASSERT_TRUE(service->WaitForStderr("fake-singbox: running on", 10s)) << service->Stderr();

  service->Signal(SIGTERM);
  client.join();
  EXPECT_EQ(answer, "{\"ok\":false,\"error\":{\"code\":\"INTERNAL\",\"message\":\"cancelled\"}}\n");
  EXPECT_EQ(service->ExitCode(15s), 0) << service->Stderr();
  EXPECT_FALSE(ConfigExists());
  EXPECT_EQ(access(socket().c_str(), F_OK), -1);
  EXPECT_FALSE(processWithArgument(config()));
  EXPECT_EQ(service->Stderr().find("tunnel start failed"), std::string::npos) << service->Stderr();
}

TEST_F(ConnectEndToEnd, AutoconnectAtStartAndAStopEndsTheTunnel) {
  Seed(true);
  auto service = Start();
  const std::string log = service->Stderr();
  ASSERT_NE(log.find("level=INFO msg=\"autoconnect: reconnecting to the last server\" server=\"Frankfurt 1\"\n"),
            std::string::npos)
      << log;
  EXPECT_LT(log.find("autoconnect:"), log.find("marvekd ready"));
  ASSERT_TRUE(service->WaitForStderr("level=INFO msg=connected server=\"Frankfurt 1\"", 10s)) << service->Stderr();
  EXPECT_NE(Ask("{\"cmd\":\"status\"}\n").find("\"state\":\"connected\""), std::string::npos);

  service->Signal(SIGTERM);
  EXPECT_EQ(service->ExitCode(15s), 0) << service->Stderr();
  EXPECT_NE(service->Stderr().find("level=INFO msg=disconnected\n"), std::string::npos) << service->Stderr();
  EXPECT_FALSE(ConfigExists());
  EXPECT_FALSE(processWithArgument(config()));
  EXPECT_FALSE(interfaceUp("marvek0"));
}

}  // namespace
}  // namespace marvek
