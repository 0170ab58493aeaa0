// The tunnel core never outlives marvekd, with the fake panel and the stand-in core in a private
// network namespace: a service killed with SIGKILL while connected takes its core and the
// interface with it, and a new service stops a core that an earlier one left running (found
// through the record beside the configuration, pid and start time), but leaves alone a process
// that merely holds the recorded pid now.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "testing/fake_panel.h"
#include "testing/interfaces.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/process.h"
#include "testing/procfs.h"
#include "testing/service_harness.h"

namespace marvek {
namespace {

using namespace std::chrono_literals;
using testing::FakePanel;

const char kConnect[] = "{\"cmd\":\"connect\",\"args\":{\"country\":\"DE\"}}\n";

// Field 22 of /proc/PID/stat (the start time in clock ticks), read past the parenthesised name.
std::string startTimeOf(pid_t pid) {
  const std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return "";
  for (int field = 3; field < 22 && at != std::string::npos; field++) at = stat.find(' ', at + 2);
  if (at == std::string::npos) return "";
  return stat.substr(at + 1, stat.find(' ', at + 1) - at - 1);
}

class CoreLifetimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MARVEK_REQUIRE_PRIVATE_NETWORK();
    panel_ = std::make_unique<FakePanel>();  // inside the namespace: on its loopback
    h_ = std::make_unique<testing::ServiceHarness>(panel_->URL());
    h_->SeedSignedIn(*panel_);
  }

  std::string recordFile() const { return h_->runDir() + "/sing-box.pid"; }

  // Writes the record as an earlier service would have left it, making the run directory.
  void WriteRecord(pid_t pid, const std::string& startTime) {
    mkdir(h_->runDir().c_str(), 0755);
    testing::WriteFile(recordFile(), std::to_string(pid) + " " + startTime + "\n", 0644);
  }

  // A stand-in core started by hand, as a killed service's core that survived would be: it
  // brings up marvek0 and runs until SIGTERM.
  std::unique_ptr<testing::Process> StartCoreByHand() {
    const std::string config = h_->dir() / "hand.json", ready = h_->dir() / "hand-ready";
    testing::WriteFile(config, R"({"inbounds":[{"type":"tun","interface_name":"marvek0"}]})");
    testing::ProcessOptions o;
    o.argv = {testing::kFakeCore, "run", "-c", config, "-D", h_->dir().path(), "--disable-color"};
    o.env = {{"FAKE_SINGBOX_COPY_TO", ready}};
    auto core = std::make_unique<testing::Process>(o);
    EXPECT_TRUE(
        testing::PollUntil([&] { return access(ready.c_str(), F_OK) == 0 && testing::InterfaceExists("marvek0"); }, 5s))
        << "the core by hand never came up: " << core->Stderr();
    return core;
  }

  std::unique_ptr<FakePanel> panel_;
  std::unique_ptr<testing::ServiceHarness> h_;
};

TEST_F(CoreLifetimeTest, AServiceKilledWhileConnectedTakesItsCoreAndInterfaceAlong) {
  auto service = h_->Start();
  const std::string answer = h_->Ask(kConnect);
  ASSERT_NE(answer.find("\"state\":\"connected\""), std::string::npos) << answer << service->Stderr();
  const auto starts = h_->CoreEvents("start");
  ASSERT_EQ(starts.size(), 1u);
  const pid_t core = starts[0].pid;
  ASSERT_TRUE(testing::InterfaceExists("marvek0"));
  EXPECT_EQ(testing::ReadFile(recordFile()), std::to_string(core) + " " + startTimeOf(core) + "\n");

  service->Signal(SIGKILL);
  ASSERT_EQ(service->ExitCode(5s), -SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(testing::PollUntil([&] { return !testing::Alive(core); }, 1s, 2ms)) << "the core outlived the service";
  EXPECT_TRUE(testing::PollUntil([&] { return !testing::InterfaceExists("marvek0"); }, 1s, 2ms))
      << "the interface outlived the service";
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 1s);
  EXPECT_EQ(h_->CoreEvents("term").size(), 1u) << "the core was not asked to stop with SIGTERM";
  if (testing::Alive(core)) kill(core, SIGKILL);

  // The next service finds only the record of a core that is gone: it starts none and signals
  // nothing.
  auto next = h_->Start();
  EXPECT_EQ(access(recordFile().c_str(), F_OK), -1) << "the stale record stayed";
  EXPECT_TRUE(testing::ChildrenOf(next->pid()).empty());
  EXPECT_EQ(h_->CoreEvents("start").size(), 1u);
  EXPECT_EQ(next->Stderr().find("earlier run"), std::string::npos) << next->Stderr();
  next->Signal(SIGTERM);
  EXPECT_EQ(next->ExitCode(10s), 0) << next->Stderr();
}

TEST_F(CoreLifetimeTest, ANewServiceStopsTheCoreAnEarlierOneLeftRunning) {
  auto core = StartCoreByHand();
  const std::string start = startTimeOf(core->pid());
  ASSERT_FALSE(start.empty());
  WriteRecord(core->pid(), start);

  auto service = h_->Start();
  // Stopped during the start, before the service was ready, with SIGTERM (the stand-in core
  // then exits 0); its interface went with it.
  EXPECT_EQ(core->ExitCode(1s), 0) << core->Stderr();
  EXPECT_FALSE(testing::InterfaceExists("marvek0"));
  EXPECT_EQ(access(recordFile().c_str(), F_OK), -1);
  EXPECT_NE(service->Stderr().find("level=WARN msg=\"stopped the tunnel core of an earlier run\" pid=" +
                                   std::to_string(core->pid()) + " killed=false\n"),
            std::string::npos)
      << service->Stderr();
  EXPECT_TRUE(testing::ChildrenOf(service->pid()).empty()) << "a core was started";

  // The service's own core after that is recorded and runs as usual.
  const std::string answer = h_->Ask(kConnect);
  ASSERT_NE(answer.find("\"state\":\"connected\""), std::string::npos) << answer << service->Stderr();
  service->Signal(SIGTERM);
  EXPECT_EQ(service->ExitCode(10s), 0) << service->Stderr();
  EXPECT_EQ(access(recordFile().c_str(), F_OK), -1) << "the record outlived the service's core";
}

// The recorded pid belongs to another process now (another start time): it is left running.
TEST_F(CoreLifetimeTest, ANewServiceLeavesAProcessThatReusedTheRecordedPidAlone) {
  auto other = StartCoreByHand();
  const std::string start = startTimeOf(other->pid());
  ASSERT_FALSE(start.empty());
  WriteRecord(other->pid(), std::to_string(std::stoull(start) + 1));

  auto service = h_->Start();
  EXPECT_EQ(access(recordFile().c_str(), F_OK), -1);
  EXPECT_TRUE(testing::Alive(other->pid()));
  EXPECT_EQ(service->Stderr().find("earlier run"), std::string::npos) << service->Stderr();
  service->Signal(SIGTERM);
  EXPECT_EQ(service->ExitCode(10s), 0) << service->Stderr();
  EXPECT_TRUE(testing::Alive(other->pid()));
}

}  // namespace
}  // namespace marvek
