// The real marvekd connecting through the stand-in tunnel core against the fake panel, in a
// private network namespace: connect and disconnect over the socket, a failed connect that
// leaves the running tunnel alone, a stop while a connect waits, and autoconnect at start.
#include <dirent.h>
#include <net/if.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "testing/fake_panel.h"
#include "testing/interfaces.h"
#include "testing/netns.h"
#include "testing/process.h"
#include "testing/procfs.h"
#include "testing/service_harness.h"

namespace marvek {
namespace {

using namespace std::chrono_literals;

// Whether any process on the machine was started with `text` among its arguments.
bool processWithArgument(const std::string& text) {
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (dirent* e = readdir(proc)) {
    // Process directories are named by pid, which has no leading zero, so the first character is
    // enough to skip entries such as "self" or "..".
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::string cmd = testing::ReadFile(std::string("/proc/") + e->d_name + "/cmdline");
    // The kernel separates arguments with NUL bytes; as spaces they let `text` span several
    // arguments. The match is by substring, so part of an argument is enough.
    for (char& c : cmd) c = c == '\0' ? ' ' : c;
    if (cmd.find(text) != std::string::npos) found = true;
  }
  closedir(proc);
  return found;
}

// Gives each test its own panel and a harness pointed at it. The tests start the service
// themselves, after Seed(), since the state file must be there first.
class ConnectEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    MARVEK_REQUIRE_PRIVATE_NETWORK();
    panel_ = std::make_unique<testing::FakePanel>();  // inside the namespace: on its loopback
    h_ = std::make_unique<testing::ServiceHarness>(panel_->URL());
  }

  // A state file signed in with the panel's current pair; with `autoconnect`, the last
  // server recorded and autoconnect on.
  void Seed(bool autoconnect) {
    auto [access, refresh] = panel_->IssueTokens();
    // One flag fills both last fields, so autoconnect is not turned on without a server to
    // reconnect to.
    h_->Seed({access, refresh, autoconnect, autoconnect});
  }

  std::unique_ptr<testing::FakePanel> panel_;
  std::unique_ptr<testing::ServiceHarness> h_;
};

TEST_F(ConnectEndToEnd, ConnectAndDisconnectOverTheSocket) {
  Seed(false);
  auto service = h_->Start();
  // The server_id argument carries a name here; the answer shows it resolved to the id srv-de-1.
  const std::string up = h_->Ask("{\"cmd\":\"connect\",\"args\":{\"server_id\":\"Frankfurt 1\"}}\n");
  EXPECT_NE(up.find("\"state\":\"connected\""), std::string::npos) << up << service->Stderr();
  EXPECT_NE(up.find("\"server\":{\"id\":\"srv-de-1\",\"name\":\"Frankfurt 1\",\"country\":\"DE\",\"city\":"
                    "\"Frankfurt\",\"protocols\":[\"vless-reality\",\"hysteria2\"]}"),
            std::string::npos)
      << up;
  EXPECT_TRUE(testing::InterfaceUp("marvek0"));
  struct stat st {};
  ASSERT_EQ(stat(h_->config().c_str(), &st), 0);
  // The mask 07777 keeps the set-id and sticky bits as well, so exactly 0600 is required, with
  // nothing extra.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Seed(false) recorded no last server, so this entry can only come from the connect.
  EXPECT_NE(testing::ReadFile(h_->state()).find("\"last_server_id\": \"srv-de-1\""), std::string::npos);

  const std::string down = h_->Ask("{\"cmd\":\"disconnect\"}\n");
  EXPECT_NE(down.find("\"state\":\"disconnected\""), std::string::npos) << down;
  EXPECT_FALSE(h_->ConfigExists());
  // The core is started with the configuration's path among its arguments, which makes the path a
  // way to find it. There is no polling: the core must be gone by the time the disconnect is
  // answered.
  EXPECT_FALSE(processWithArgument(h_->config())) << "the core has ended";

  service->Signal(SIGTERM);
  EXPECT_EQ(service->ExitCode(15s), 0) << service->Stderr();
}

TEST_F(ConnectEndToEnd, AConnectThatFailsLeavesTheRunningTunnelAlone) {
  Seed(false);
  auto service = h_->Start();
  auto up = h_->Cli({"connect", "--country", "de"});
  ASSERT_EQ(up.code, 0) << up.err << service->Stderr();
  // The pid of this one start is the reference for the failed connects below.
  const auto core = h_->CoreEvents("start");
  ASSERT_EQ(core.size(), 1u);
  // A new interface of the same name would have another index.
  const unsigned index = if_nametoindex("marvek0");
  ASSERT_NE(index, 0u);

  // The order matters: the last case destroys the panel and nothing brings it back, so cases that
  // need its server list must come before.
  struct Case {
    std::vector<std::string> args;
    std::string err;
    bool panelDown;
  } cases[] = {
      {{"connect", "--server", "no-such-server"}, "no server with id or name \"no-such-server\"", false},
      {{"connect", "--country", "XX"}, "no online server in \"XX\"", false},
      {{"connect", "--country", "de"}, "cannot reach the Marvek service", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    if (c.panelDown) panel_.reset();  // its port refuses connections from now on
    auto failed = h_->Cli(c.args);
    EXPECT_EQ(failed.code, 1) << failed.out;
    EXPECT_NE(failed.err.find(c.err), std::string::npos) << failed.err;
    // The events add up over the whole test, so the count stays at 1 from the first connect; a
    // core that was started and quickly ended again would still show.
    EXPECT_EQ(h_->CoreEvents("start").size(), 1u) << "another core was started";
    EXPECT_TRUE(h_->CoreEvents("term").empty()) << "the running core was stopped";
    EXPECT_TRUE(testing::Alive(core[0].pid));
    EXPECT_EQ(if_nametoindex("marvek0"), index) << "the interface went away";
    EXPECT_TRUE(testing::InterfaceUp("marvek0"));
    EXPECT_NE(h_->Ask("{\"cmd\":\"status\"}\n").find("\"state\":\"connected\""), std::string::npos);
  }
  service->Signal(SIGTERM);
  EXPECT_EQ(service->ExitCode(15s), 0) << service->Stderr();
}

TEST_F(ConnectEndToEnd, AStopWhileConnectWaitsAnswersItAndLeavesNothingRunning) {
  Seed(false);
  auto service = h_->Start({{"FAKE_SINGBOX_NO_UP", "1"}});  // the interface never comes up
  std::string answer;
  // Ask() blocks until the service answers, so it needs a thread of its own. `answer` is written
  // there and read only after join().
  std::thread client([&] { answer = h_->Ask("{\"cmd\":\"connect\"}\n"); });
  // Once the core reports that it runs, the connect is waiting for the interface; an earlier
  // signal could arrive before there was a connect to cancel.
  ASSERT_TRUE(service->WaitForStderr("fake-singbox: running on", 10s)) << service->Stderr();

  service->Signal(SIGTERM);
  client.join();
  // The waiting client gets a proper error line, not just a closed connection.
  EXPECT_EQ(answer, "{\"ok\":false,\"error\":{\"code\":\"INTERNAL\",\"message\":\"cancelled\"}}\n");
  EXPECT_EQ(service->ExitCode(15s), 0) << service->Stderr();
  EXPECT_FALSE(h_->ConfigExists());
  EXPECT_EQ(access(h_->socket().c_str(), F_OK), -1);
  EXPECT_FALSE(processWithArgument(h_->config()));
  // A connect cancelled by the stop must not be logged as a failed one. The process has ended, so
  // its log is complete.
  EXPECT_EQ(service->Stderr().find("tunnel start failed"), std::string::npos) << service->Stderr();
}

TEST_F(ConnectEndToEnd, AutoconnectAtStartAndAStopEndsTheTunnel) {
  Seed(true);
  auto service = h_->Start();
  const std::string log = service->Stderr();
  ASSERT_NE(log.find("level=INFO msg=\"autoconnect: reconnecting to the last server\" server=\"Frankfurt 1\"\n"),
            std::string::npos)
      << log;
  // Only the announcement has to precede readiness; the connection itself may be finished later,
  // hence the wait that follows.
  EXPECT_LT(log.find("autoconnect:"), log.find("marvekd ready"));
  ASSERT_TRUE(service->WaitForStderr("level=INFO msg=connected server=\"Frankfurt 1\"", 10s)) << service->Stderr();
  EXPECT_NE(h_->Ask("{\"cmd\":\"status\"}\n").find("\"state\":\"connected\""), std::string::npos);

  // No disconnect is sent: the stop alone has to end the core and remove the configuration and the
  // interface.
  service->Signal(SIGTERM);
  EXPECT_EQ(service->ExitCode(15s), 0) << service->Stderr();
  EXPECT_NE(service->Stderr().find("level=INFO msg=disconnected\n"), std::string::npos) << service->Stderr();
  EXPECT_FALSE(h_->ConfigExists());
  EXPECT_FALSE(processWithArgument(h_->config()));
  EXPECT_FALSE(testing::InterfaceUp("marvek0"));
}

}  // namespace
}  // namespace marvek
