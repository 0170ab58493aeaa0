// Chaos on the tunnel core: the real marvekd, the fake panel and the stand-in core in a private
// network namespace, the core killed with SIGKILL 50 times at random moments: while it starts,
// while the service waits for its interface, and while the tunnel is up (once also again while
// the replacement starts). Each round begins with a fresh connect, so the session's waits stay
// short. Every time the session comes back after the waits the service's backoff gives, there
// are never two cores, no zombie, and after the round nothing is left: no core, no configuration
// file, no interface. The seed of the moments is printed; MARVEK_CHAOS_SEED repeats a run.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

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
using testing::FakePanel;

const char kConnect[] = "{\"cmd\":\"connect\",\"args\":{\"country\":\"DE\"}}\n";
const char kKilledWhileStarting[] = "sing-box exited while starting: signal: killed";
// The stand-in core brings its interface up this long after it starts; the service looks every
// 200 ms, so it sees the interface up at its second look.
constexpr auto kUpAfter = 150ms;

enum class Moment {
  kStarting,          // as soon as the core has started (just after its exec)
  kWaitingForIface,   // between its start and its interface coming up
  kUp,                // while the tunnel is up
  kUpThenReplacement  // while it is up, then its replacement as soon as it exists
};

const char* nameOf(Moment m) {
  switch (m) {
    case Moment::kStarting:
      return "while starting";
    case Moment::kWaitingForIface:
      return "while the service waits for the interface";
    case Moment::kUp:
      return "while up";
    case Moment::kUpThenReplacement:
      return "while up, then while its replacement starts";
  }
  return "?";
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class ChaosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MARVEK_REQUIRE_PRIVATE_NETWORK();
    panel_ = std::make_unique<FakePanel>();  // inside the namespace: on its loopback
    h_ = std::make_unique<testing::ServiceHarness>(panel_->URL());
    h_->SeedSignedIn(*panel_);
  }

  // The next core, as soon as it has recorded its start (1 ms between looks at the record, which
  // it writes right after its exec): its pid and start time. At that moment it must be the
  // service's only child, zombies included.
  std::pair<pid_t, Clock::time_point> NewCore(pid_t service) {
    std::pair<pid_t, Clock::time_point> found{0, {}};
    EXPECT_TRUE(testing::PollUntil(
        [&] {
          for (const testing::CoreEvent& e : h_->CoreEvents("start")) {
            if (known_.insert(e.pid).second) found = {e.pid, e.at};
          }
          return found.first != 0;
        },
        10s, 1ms))
        << "no new core";
    const std::vector<testing::ProcInfo> now = testing::ChildrenOf(service);
    EXPECT_LE(now.size(), 1u) << "two cores at once";
    return found;
  }

  bool CameUp(pid_t pid) {
    for (const testing::CoreEvent& e : h_->CoreEvents("up")) {
      if (e.pid == pid) return true;
    }
    return false;
  }

  std::string State() {
    const std::string s = h_->Ask("{\"cmd\":\"status\"}\n");
    for (const char* state : {"connected", "reconnecting", "connecting", "disconnected"}) {
      if (s.find(std::string("\"state\":\"") + state + "\"") != std::string::npos) return state;
    }
    return s;
  }

  // A killed core is reaped at once: no zombie of it stays.
  void ExpectReaped(pid_t service, pid_t core) {
    EXPECT_TRUE(testing::PollUntil(
        [&] {
          for (const testing::ProcInfo& c : testing::ChildrenOf(service)) {
            if (c.pid == core) return false;
          }
          return true;
        },
        1s))
        << "core " << core << " was not reaped";
  }

  // After a kill while up: "reconnecting", a new core after the backoff's `wait` (counted from
  // the kill), and "connected" again. Returns the new core.
  pid_t ExpectComesBack(pid_t service, Clock::time_point killed, Clock::duration wait) {
    const auto [next, started] = NewCore(service);
    const Clock::duration after = started - killed;
    EXPECT_GE(after, wait) << "replaced after " << seconds(after) << " s";
    EXPECT_LT(after, wait + 1500ms) << "replaced after " << seconds(after) << " s";
    return next;
  }

  void ExpectNothingLeft(pid_t service) {
    EXPECT_TRUE(testing::ChildrenOf(service).empty()) << "a core or a zombie is left";
    EXPECT_FALSE(h_->ConfigExists());
    EXPECT_FALSE(testing::InterfaceExists("marvek0"));
  }

  std::unique_ptr<FakePanel> panel_;
  std::unique_ptr<testing::ServiceHarness> h_;
  std::set<pid_t> known_;
};

TEST_F(ChaosTest, FiftyKillsOfTheCoreAtRandomMoments) {
  unsigned seed = std::random_device{}();
  if (const char* s = std::getenv("MARVEK_CHAOS_SEED"); s && *s)
    seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("MARVEK_CHAOS_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  auto between = [&](int lo, int hi) {
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(lo, hi)(rng));
  };

  // 18 + 18 + 10 + 2 * 2 = 50 kills, in a random order.
  std::vector<Moment> rounds;
  rounds.insert(rounds.end(), 18, Moment::kStarting);
  rounds.insert(rounds.end(), 18, Moment::kWaitingForIface);
  rounds.insert(rounds.end(), 10, Moment::kUp);
  rounds.insert(rounds.end(), 2, Moment::kUpThenReplacement);
  std::shuffle(rounds.begin(), rounds.end(), rng);

  auto service = h_->Start({{"FAKE_SINGBOX_UP_AFTER_MS", std::to_string(kUpAfter.count())}});
  const pid_t svc = service->pid();
  testing::ChildWatch children(svc);
  int kills = 0, failedAttempts = 0;
  const Clock::time_point began = Clock::now();

  for (size_t round = 0; round < rounds.size() && !HasFatalFailure(); round++) {
    const Moment m = rounds[round];
    SCOPED_TRACE("round " + std::to_string(round) + ": " + nameOf(m));
    std::string answer;
    std::thread client([&] { answer = h_->Ask(kConnect); });
    const pid_t core = NewCore(svc).first;
    Clock::time_point killed{};
    if (m == Moment::kStarting || m == Moment::kWaitingForIface) {
      if (m == Moment::kWaitingForIface) std::this_thread::sleep_for(between(10, 100));
      killed = Clock::now();  // before the kill: the service notices the death after it
      kill(core, SIGKILL);
      kills++;
      client.join();
      if (answer.find("\"state\":\"connected\"") == std::string::npos) {
        // The connect's only attempt failed: it answers that, after the session has ended.
        failedAttempts++;
        EXPECT_NE(answer.find(kKilledWhileStarting), std::string::npos) << answer;
        ExpectNothingLeft(svc);
        continue;
      }
      // Late: the service had seen the interface up, so this was a kill while up.
      EXPECT_TRUE(CameUp(core));
    } else {
      client.join();
      ASSERT_NE(answer.find("\"state\":\"connected\""), std::string::npos) << answer << service->Stderr();
      std::this_thread::sleep_for(between(0, 300));
      killed = Clock::now();  // before the kill: the service notices the death after it
      kill(core, SIGKILL);
      kills++;
    }
    ExpectReaped(svc, core);
    EXPECT_TRUE(testing::PollUntil([&] { return State() == "reconnecting"; }, 1s, 5ms));
    const pid_t next = ExpectComesBack(svc, killed, 2s);
    if (m == Moment::kUpThenReplacement) {
      const Clock::time_point killedAgain = Clock::now();
      kill(next, SIGKILL);
      kills++;
      failedAttempts++;
      ExpectReaped(svc, next);
      // The tunnel was not up for 30 s: the wait has grown to 4 s.
      ExpectComesBack(svc, killedAgain, 4s);
    }
    EXPECT_TRUE(testing::PollUntil([&] { return State() == "connected"; }, 5s, 10ms)) << service->Stderr();
    EXPECT_NE(h_->Ask("{\"cmd\":\"disconnect\"}\n").find("\"state\":\"disconnected\""), std::string::npos);
    ExpectNothingLeft(svc);
  }

  EXPECT_GE(kills, 50);
  EXPECT_LE(children.MaxAtOnce(), 1u) << "two cores at once";
  EXPECT_GT(children.Samples(), 100u);
  const std::string log = service->Stderr();
  int logged = 0;
  for (size_t at = log.find("msg=\"tunnel start failed\""); at != std::string::npos;
       at = log.find("msg=\"tunnel start failed\"", at + 1)) {
    logged++;
  }
  EXPECT_EQ(logged, failedAttempts) << log;
  service->Signal(SIGTERM);
  EXPECT_EQ(service->ExitCode(15s), 0) << service->Stderr();
  ExpectNothingLeft(svc);
  RecordProperty("seconds", std::to_string(seconds(Clock::now() - began)));
}

}  // namespace
}  // namespace marvek
