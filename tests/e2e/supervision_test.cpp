// How the real marvekd looks after the tunnel core, with the fake panel and the stand-in core (whose
// own record says when it started, came up, got SIGTERM and left) in a private network
// namespace: a client that hangs up during "connect", SIGTERM to the service while connected or
// while a connect waits, a core that ignores SIGTERM, a core that keeps exiting, and a core
// killed while the panel is down.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/fd.h"
#include "testing/control.h"
#include "testing/fake_panel.h"
#include "testing/interfaces.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/procfs.h"
#include "testing/service_harness.h"

namespace marvek {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::CoreEvent;
using testing::FakePanel;

const char kConnect[] = "{\"cmd\":\"connect\",\"args\":{\"country\":\"DE\"}}\n";
const char kCancelled[] = "{\"ok\":false,\"error\":{\"code\":\"INTERNAL\",\"message\":\"cancelled\"}}\n";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class SupervisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MARVEK_REQUIRE_PRIVATE_NETWORK();
    panel_ = std::make_unique<FakePanel>();  // inside the namespace: on its loopback
    h_ = std::make_unique<testing::ServiceHarness>(panel_->URL());
    h_->SeedSignedIn(*panel_);
  }

  // Waits for the n-th record of `event` and returns it.
  CoreEvent WaitForCore(const std::string& event, size_t n = 1, std::chrono::milliseconds bound = 10s) {
    std::vector<CoreEvent> got;
    EXPECT_TRUE(testing::PollUntil(
        [&] {
          got = h_->CoreEvents(event);
          return got.size() >= n;
        },
        bound))
        << "no " << event << " record number " << n;
    return got.size() >= n ? got[n - 1] : CoreEvent{};
  }

  // Nothing of the tunnel is left (the session may still be on its way out): no child, no
  // configuration file, no interface.
  void ExpectNothingLeft(pid_t service) {
    EXPECT_TRUE(testing::PollUntil([&] { return testing::ChildrenOf(service).empty(); }, 5s));
    EXPECT_TRUE(testing::PollUntil([&] { return !h_->ConfigExists(); }, 5s));
    EXPECT_FALSE(testing::InterfaceExists("marvek0"));
  }

  std::unique_ptr<FakePanel> panel_;
  std::unique_ptr<testing::ServiceHarness> h_;
};

TEST_F(SupervisionTest, AClientThatHangsUpDuringConnectCancelsTheAttemptAtOnce) {
  auto service = h_->Start({{"FAKE_SINGBOX_NO_UP", "1"}});  // the connect waits for the interface
  base::UniqueFd client = testing::Dial(h_->socket());
  ASSERT_TRUE(client);
  ASSERT_EQ(send(client.get(), kConnect, sizeof kConnect - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof kConnect - 1));
  WaitForCore("start");
  ASSERT_TRUE(testing::PollUntil([&] { return h_->ConfigExists(); }, 5s));

  const Clock::time_point hungUp = Clock::now();
  client.reset();
  const CoreEvent term = WaitForCore("term", 1, 5s);
  EXPECT_LT(term.at - hungUp, 100ms) << "SIGTERM " << seconds(term.at - hungUp) << " s after the hang-up";
  ExpectNothingLeft(service->pid());
  std::string status;
  EXPECT_TRUE(testing::PollUntil(
      [&] {
        status = h_->Ask("{\"cmd\":\"status\"}\n");
        return status.find("\"state\":\"disconnected\"") != std::string::npos;
      },
      5s))
      << status;
  EXPECT_EQ(status.find("last_error"), std::string::npos) << "a cancellation is no failure: " << status;
  EXPECT_EQ(service->Stderr().find("tunnel start failed"), std::string::npos) << service->Stderr();
}

TEST_F(SupervisionTest, SigtermStopsTheCoreRemovesTheFileAndExitsZero) {
  enum class When { kConnected, kConnectWaits, kReconnecting };
  for (When when : {When::kConnected, When::kConnectWaits, When::kReconnecting}) {
    SCOPED_TRACE(when == When::kConnected      ? "connected"
                 : when == When::kConnectWaits ? "while a connect waits"
                                               : "while the session waits to reconnect");
    std::remove(h_->record().c_str());
    testing::ServiceHarness::Env env;
    if (when == When::kConnectWaits) env.emplace_back("FAKE_SINGBOX_NO_UP", "1");
    auto service = h_->Start(env);
    std::string answer;
    std::thread client([&] { answer = h_->Ask(kConnect); });
    if (when != When::kConnectWaits) {
      client.join();
      ASSERT_NE(answer.find("\"state\":\"connected\""), std::string::npos) << answer << service->Stderr();
    }
    const pid_t core = WaitForCore("start").pid;
    if (when == When::kReconnecting) {
      kill(core, SIGKILL);
      ASSERT_TRUE(testing::PollUntil(
          [&] { return h_->Ask("{\"cmd\":\"status\"}\n").find("\"state\":\"reconnecting\"") != std::string::npos; },
          5s));
    }

    const Clock::time_point stopped = Clock::now();
    service->Signal(SIGTERM);
    EXPECT_EQ(service->ExitCode(15s), 0) << service->Stderr();
    if (when == When::kConnectWaits) {
      client.join();
      EXPECT_EQ(answer, kCancelled);
    }
    // A running core is asked to stop; a wait for the next attempt ends at once.
    EXPECT_EQ(h_->CoreEvents("term").size(), when == When::kReconnecting ? 0u : 1u);
    // Well under the 2 s backoff and the 8 s grace period: the stop waited for neither.
    EXPECT_LT(Clock::now() - stopped, 1500ms) << seconds(Clock::now() - stopped) << " s";
    EXPECT_FALSE(testing::Alive(core));
    EXPECT_EQ(h_->CoreEvents("start").size(), 1u) << "no new core while stopping";
    ExpectNothingLeft(service->pid());
    EXPECT_EQ(access(h_->socket().c_str(), F_OK), -1);
    EXPECT_EQ(service->Stderr().find("level=INFO msg=disconnected\n") != std::string::npos, when == When::kConnected)
        << service->Stderr();
  }
}

// The one test that waits out the real 8 s grace period.
TEST_F(SupervisionTest, ACoreThatIgnoresSigtermIsKilledAfterTheGracePeriod) {
  auto service = h_->Start({{"FAKE_SINGBOX_IGNORE_TERM", "1"}});
  const std::string answer = h_->Ask(kConnect);
  ASSERT_NE(answer.find("\"state\":\"connected\""), std::string::npos) << answer << service->Stderr();
  const pid_t core = WaitForCore("start").pid;

  service->Signal(SIGTERM);
  const CoreEvent term = WaitForCore("term", 1, 5s);
  Clock::time_point gone{};
  EXPECT_TRUE(testing::PollUntil(
      [&] {
        gone = Clock::now();
        return !testing::Alive(core);
      },
      15s, 10ms));
  EXPECT_EQ(service->ExitCode(15s), 0) << service->Stderr();
  EXPECT_GE(gone - term.at, 7900ms) << "killed " << seconds(gone - term.at) << " s after SIGTERM";
  EXPECT_LT(gone - term.at, 11s) << "killed " << seconds(gone - term.at) << " s after SIGTERM";
  ExpectNothingLeft(service->pid());
}

TEST_F(SupervisionTest, ACoreThatKeepsExitingIsRestartedWithGrowingWaits) {
  auto service = h_->Start({{"FAKE_SINGBOX_EXIT_AFTER_MS", "700"}, {"FAKE_SINGBOX_EXIT_CODE", "3"}});
  testing::ChildWatch children(service->pid());
  const std::string answer = h_->Ask(kConnect);
  ASSERT_NE(answer.find("\"state\":\"connected\""), std::string::npos) << answer << service->Stderr();

  WaitForCore("exit", 1);
  EXPECT_TRUE(testing::PollUntil(
      [&] {
        const std::string s = h_->Ask("{\"cmd\":\"status\"}\n");
        return s.find("\"state\":\"reconnecting\"") != std::string::npos &&
               s.find("\"last_error\":\"the tunnel process exited; reconnecting\"") != std::string::npos;
      },
      1500ms, 20ms));
  // Not stable for 30 s: the waits grow, 2 s and then 4 s.
  WaitForCore("start", 3, 15s);
  const std::vector<CoreEvent> starts = h_->CoreEvents("start"), exits = h_->CoreEvents("exit");
  ASSERT_EQ(starts.size(), 3u);
  ASSERT_GE(exits.size(), 2u);
  const Clock::duration wait1 = starts[1].at - exits[0].at, wait2 = starts[2].at - exits[1].at;
  EXPECT_GE(wait1, 2s) << seconds(wait1);
  EXPECT_LT(wait1, 3500ms) << seconds(wait1);
  EXPECT_GE(wait2, 4s) << seconds(wait2);
  EXPECT_LT(wait2, 5500ms) << seconds(wait2);

  EXPECT_NE(h_->Ask("{\"cmd\":\"disconnect\"}\n").find("\"state\":\"disconnected\""), std::string::npos);
  ExpectNothingLeft(service->pid());
  EXPECT_LE(children.MaxAtOnce(), 1u) << "two cores at once";
  // Every exit of its own was logged (the third core may have left before the disconnect).
  const std::string log = service->Stderr();
  const std::string line = "level=WARN msg=\"sing-box exited; reconnecting\" err=\"exit status 3\"\n";
  size_t logged = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) logged++;
  EXPECT_EQ(logged, h_->CoreEvents("exit").size()) << log;
}

TEST_F(SupervisionTest, ACoreKilledWhileThePanelIsDownComesBackOnTheLastConfiguration) {
  auto service = h_->Start();
  const std::string answer = h_->Ask(kConnect);
  ASSERT_NE(answer.find("\"state\":\"connected\""), std::string::npos) << answer << service->Stderr();
  const std::string config = h_->runDir() + "/sing-box.json";
  const std::string document = testing::ReadFile(config);
  const int port = panel_->Port();

  // The panel goes away (its port refuses connections); the core is killed.
  panel_.reset();
  kill(WaitForCore("start", 1).pid, SIGKILL);
  WaitForCore("start", 2, 10s);
  EXPECT_TRUE(testing::PollUntil(
      [&] { return h_->Ask("{\"cmd\":\"status\"}\n").find("\"state\":\"connected\"") != std::string::npos; }, 5s))
      << service->Stderr();
  EXPECT_TRUE(service->WaitForStderr("level=INFO msg=\"panel unreachable; reusing the last configuration\"", 1s))
      << service->Stderr();
  EXPECT_EQ(testing::ReadFile(config), document) << "not the document that brought the session up";

  // The panel is back on its port. Its first pair is the one the service holds (a fresh panel
  // issues the same serial tokens), so the service's sign-in stays good there.
  panel_ = std::make_unique<FakePanel>("127.0.0.1", port);
  panel_->IssueTokens();
  kill(WaitForCore("start", 2).pid, SIGKILL);
  // The core ran for less than 30 s: the wait before this attempt is 4 s.
  WaitForCore("start", 3, 10s);
  EXPECT_EQ(panel_->Requests("/me/preferences").size(), 1u) << "the reconnect did not ask the panel";
  EXPECT_EQ(panel_->Requests("/config").size(), 1u);
  EXPECT_TRUE(testing::PollUntil(
      [&] { return h_->Ask("{\"cmd\":\"status\"}\n").find("\"state\":\"connected\"") != std::string::npos; }, 5s))
      << service->Stderr();
  EXPECT_NE(h_->Ask("{\"cmd\":\"disconnect\"}\n").find("\"state\":\"disconnected\""), std::string::npos);
  ExpectNothingLeft(service->pid());
}

}  // namespace
}  // namespace marvek
