// The status watch of the real marvekd, and marvek status --watch and marvek wait on it, with the
// fake panel and the stand-in core in a private network namespace: the states of a connect, a
// killed core and a disconnect as a watcher sees them, 256 watchers that read nothing while
// "status" is answered and a 257th refused, hang-ups, and the stop while watchers are open.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fd.h"
#include "testing/control.h"
#include "testing/fake_panel.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/procfs.h"
#include "testing/service_harness.h"

namespace marvek {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakePanel;

const char kWatch[] = "{\"cmd\":\"watch\"}\n";
const std::string kStopping = R"({"ok":false,"error":{"code":"INTERNAL","message":"marvekd is stopping"}})"
                              "\n";
const std::string kTooMany =
    R"x({"ok":false,"error":{"code":"INTERNAL","message":"too many watchers (at most 256 at once)"}})x"
    "\n";

// One watch connection, read line by line with bounded waits.
class Watcher {
 public:
  explicit Watcher(const std::string& socket) : reader_(testing::Dial(socket)) {
    if (reader_.ok()) (void)::send(reader_.fd(), kWatch, sizeof kWatch - 1, MSG_NOSIGNAL);
  }
  bool ok() const { return reader_.ok(); }
  void HangUp() { reader_.HangUp(); }

  // The next line; "<eof>" at the end of the stream, "<none>" when nothing came in time.
  std::string Line(Clock::duration bound = 10s) { return reader_.Line(bound); }

  // Reads lines until one has state `until`; returns the states on the way, each run of the same
  // state once, `until` last (or the line that was not a status).
  std::vector<std::string> StatesUntil(const std::string& until, std::string* last = nullptr) {
    std::vector<std::string> states;
    for (int i = 0; i < 100; i++) {
      const std::string line = Line();
      if (last) *last = line;
      const std::string s = StateOf(line);
      if (s.empty()) {
        states.push_back(line);
        break;
      }
      if (states.empty() || states.back() != s) states.push_back(s);
      if (s == until) break;
    }
    return states;
  }

  static std::string StateOf(const std::string& line) {
    static const std::regex state(R"re(^\{"ok":true,"data":\{"version":"[^"]*","state":"([a-z_]+)")re");
    std::smatch m;
    return std::regex_search(line, m, state) ? m[1].str() : "";
  }

 private:
  testing::LineReader reader_;
};

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MARVEK_REQUIRE_PRIVATE_NETWORK();
    panel_ = std::make_unique<FakePanel>();
    h_ = std::make_unique<testing::ServiceHarness>(panel_->URL());
  }
  std::string Status() { return h_->Ask("{\"cmd\":\"status\"}\n"); }

  std::unique_ptr<FakePanel> panel_;
  std::unique_ptr<testing::ServiceHarness> h_;
};

using States = std::vector<std::string>;

// The process holds a socket (marvek: its connection to the service).
bool HasSocket(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code rc;
    if (std::filesystem::read_symlink(e.path(), rc).string().rfind("socket:", 0) == 0) return true;
  }
  return false;
}

TEST_F(WatchTest, AWatcherSeesEveryStateOfAConnectAKilledCoreAndADisconnect) {
  h_->SeedSignedIn(*panel_);
  auto service = h_->Start();
  Watcher w(h_->socket());
  ASSERT_TRUE(w.ok());
  std::string last;
  EXPECT_EQ(w.StatesUntil("disconnected", &last), States{"disconnected"});
  EXPECT_EQ(last, Status());

  const std::string connected = h_->Ask("{\"cmd\":\"connect\",\"args\":{\"country\":\"DE\"}}\n");
  ASSERT_NE(connected.find("\"state\":\"connected\""), std::string::npos) << connected << service->Stderr();
  EXPECT_EQ(w.StatesUntil("connected", &last), (States{"connecting", "connected"}));
  EXPECT_EQ(last, Status()) << "the latest record is the one delivered last";

  const std::vector<testing::CoreEvent> started = h_->CoreEvents("start");
  ASSERT_EQ(started.size(), 1u);
  ::kill(started[0].pid, SIGKILL);
  // The session waits 2 s and starts a new core.
  EXPECT_EQ(w.StatesUntil("connected", &last), (States{"reconnecting", "connected"}));
  EXPECT_EQ(last, Status());
  EXPECT_EQ(h_->CoreEvents("start").size(), 2u);

  const std::string disconnected = h_->Ask("{\"cmd\":\"disconnect\"}\n");
  ASSERT_NE(disconnected.find("\"state\":\"disconnected\""), std::string::npos) << disconnected;
  EXPECT_EQ(w.StatesUntil("disconnected", &last), States{"disconnected"});
  EXPECT_EQ(last, Status());
  EXPECT_EQ(w.Line(200ms), "<none>") << "nothing more without a change";
}

TEST_F(WatchTest, TwoHundredFiftySixWatchersThatReadNothingLeaveStatusAnsweredAndA257thIsRefused) {
  h_->SeedSignedIn(*panel_);
  auto service = h_->Start();
  std::vector<Watcher> watchers;
  watchers.reserve(257);
  for (int i = 0; i < 256; i++) {
    watchers.emplace_back(h_->socket());
    ASSERT_TRUE(watchers.back().ok()) << i;
    // Its first line says it is counted; it reads nothing after that.
    ASSERT_EQ(Watcher::StateOf(watchers.back().Line()), "disconnected") << i;
  }
  Watcher refused(h_->socket());
  EXPECT_EQ(refused.Line(), kTooMany);
  EXPECT_EQ(refused.Line(), "<eof>");

  // Changes pile up, unread, on every watcher; "status" does not wait for them.
  for (int i = 0; i < 20; i++) {
    const std::string set =
        std::string("{\"cmd\":\"autoconnect\",\"args\":{\"enabled\":") + (i % 2 ? "false" : "true") + "}}\n";
    ASSERT_NE(h_->Ask(set).find("\"ok\":true"), std::string::npos);
  }
  Clock::duration slowest{};
  for (int i = 0; i < 20; i++) {
    const auto start = Clock::now();
    const std::string answer = Status();
    slowest = std::max(slowest, Clock::now() - start);
    ASSERT_NE(answer.find("\"state\":\"disconnected\""), std::string::npos) << answer;
  }
  // A generous bound: the benchmark measures it; this only catches a loop held up by watchers.
  EXPECT_LT(slowest, 1s);

  // A watcher that hangs up frees its place.
  watchers.front().HangUp();
  std::string got;
  EXPECT_TRUE(testing::PollUntil(
      [&] {
        Watcher again(h_->socket());
        got = again.Line();
        return Watcher::StateOf(got) == "disconnected";
      },
      5s))
      << got;
}

TEST_F(WatchTest, TheStopEndsEveryWatchAndTheServiceExitsPromptly) {
  h_->SeedSignedIn(*panel_);
  auto service = h_->Start();
  Watcher reading(h_->socket()), idle(h_->socket());
  ASSERT_EQ(Watcher::StateOf(reading.Line()), "disconnected");
  ASSERT_EQ(Watcher::StateOf(idle.Line()), "disconnected");
  const size_t fds = testing::FdCount(service->pid());
  testing::ProcessOptions o;
  o.argv = {testing::kMarvek, "--socket", h_->socket(), "wait", "connected"};
  testing::Process wait(o);
  testing::ProcessOptions so;
  so.argv = {testing::kMarvek, "--socket", h_->socket(), "status", "--json", "--watch"};
  testing::Process watch(so);
  ASSERT_TRUE(watch.WaitForStdout("\"state\":\"disconnected\"", 10s)) << watch.Stderr();
  // Both programs' connections are open in the service.
  ASSERT_TRUE(testing::PollUntil([&] { return testing::FdCount(service->pid()) >= fds + 2; }, 10s));

  const auto stopped = Clock::now();
  service->Signal(SIGTERM);
  EXPECT_EQ(service->ExitCode(10s), 0) << service->Stderr();
  EXPECT_LT(Clock::now() - stopped, 2s);
  EXPECT_EQ(reading.Line(), kStopping);
  EXPECT_EQ(reading.Line(), "<eof>");
  EXPECT_EQ(idle.Line(), kStopping);
  EXPECT_EQ(idle.Line(), "<eof>");
  EXPECT_EQ(wait.ExitCode(10s), 1);
  EXPECT_EQ(wait.Stderr(), "marvek: marvekd is stopping\n");
  EXPECT_EQ(watch.ExitCode(10s), 1);
  EXPECT_EQ(watch.Stderr(), "marvek: marvekd is stopping\n");
}

TEST_F(WatchTest, WaitReachesTimesOutIsCancelledAndRefusesBadWords) {
  h_->SeedSignedIn(*panel_);
  auto service = h_->Start();
  // Reached: the wait runs before the connect and ends with it.
  testing::ProcessOptions o;
  o.argv = {testing::kMarvek, "--socket", h_->socket(), "wait", "--timeout", "1m"};
  testing::Process wait(o);
  const testing::Outcome connected = h_->Cli({"connect"});
  ASSERT_EQ(connected.code, 0) << connected.err;
  EXPECT_EQ(wait.ExitCode(10s), 0) << wait.Stderr();
  EXPECT_EQ(wait.Stdout() + wait.Stderr(), "");

  const testing::Outcome already = h_->Cli({"wait", "signed-in"});
  EXPECT_EQ(already.code, 0) << already.err;
  const testing::Outcome timedOut = h_->Cli({"wait", "--timeout", "300ms", "signed-out"});
  EXPECT_EQ(timedOut.code, 1);
  EXPECT_EQ(timedOut.err, "marvek: still connected after 300ms\n");
  const testing::Outcome bad = h_->Cli({"wait", "up"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err, "marvek: unknown state \"up\" (connected, disconnected, signed-in or signed-out)\n");

  // Ctrl+C: wait exits 130, status --watch ends its output with exit 0.
  testing::ProcessOptions w;
  w.argv = {testing::kMarvek, "--socket", h_->socket(), "wait", "disconnected"};
  testing::Process waiting(w);
  testing::ProcessOptions s;
  s.argv = {testing::kMarvek, "--socket", h_->socket(), "status", "--watch"};
  testing::Process watching(s);
  ASSERT_TRUE(watching.WaitForStdout("State:        connected\n", 10s)) << watching.Stderr();
  // The wait has bound Ctrl+C before it opens its connection.
  ASSERT_TRUE(testing::PollUntil([&] { return HasSocket(waiting.pid()); }, 10s));
  waiting.Signal(SIGINT);
  watching.Signal(SIGINT);
  EXPECT_EQ(waiting.ExitCode(10s), 130);
  EXPECT_EQ(waiting.Stderr(), "marvek: cancelled\n");
  EXPECT_EQ(watching.ExitCode(10s), 0);
  EXPECT_EQ(watching.Stderr(), "");

  // The service not running.
  service->Signal(SIGTERM);
  ASSERT_EQ(service->ExitCode(10s), 0);
  const testing::Outcome gone = h_->Cli({"wait"});
  EXPECT_EQ(gone.code, 1);
  EXPECT_EQ(gone.err, "marvek: marvekd is not running (" + h_->socket() +
                          ")\n"
                          "  Start it with: sudo systemctl enable --now marvekd\n"
                          "  See why it is not running: journalctl -u marvekd -e\n");
}

}  // namespace
}  // namespace marvek
