// The publisher thread: the status line only when its text changed, the metrics file after
// every change of the record or a counter (mode 0644, replaced whole), a write failure logged
// once per kind, and what is pending published before Stop returns.
#include "internal/daemon/status_publisher.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <mutex>

#include "testing/poll_until.h"
#include "testing/process.h"

namespace marvek::daemon {
namespace {

using namespace std::chrono_literals;

class StatusPublisherTest : public ::testing::Test {
 protected:
  // A publisher of board_ and counters_, woken as the Daemon wakes it.
  std::unique_ptr<StatusPublisher> Make(std::string metricsFile) {
    auto p = std::make_unique<StatusPublisher>(
        board_, counters_, base::Logger([this](std::string_view s) {
          std::lock_guard<std::mutex> l(mu_);
          log_ += s;
        }),
        [this](const char* line) {
          std::lock_guard<std::mutex> l(mu_);
          lines_.push_back(line);
        },
        std::move(metricsFile));
    board_.AddListener([p = p.get()] { p->Wake(); });
    counters_.SetHook([p = p.get()] { p->Wake(); });
    return p;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  std::string Log() {
    std::lock_guard<std::mutex> l(mu_);
    return log_;
  }
  bool FileHas(const std::string& path, const std::string& text) {
    return testing::PollUntil([&] { return testing::ReadFile(path).find(text) != std::string::npos; }, 5s);
  }

  StatusBoard board_;
  Counters counters_;
  testing::TempDir dir_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::string log_;
};

TEST_F(StatusPublisherTest, TellsTheLineWhenItChangesAndKeepsTheFileAfterEveryChange) {
  const std::string file = dir_ / "marvek.prom";
  testing::WriteFile(dir_ / ".marvek-metrics-123.tmp", "left by a killed writer");
  auto p = Make(file);
  p->Start();
  ASSERT_TRUE(testing::PollUntil([&] { return Lines().size() == 1; }, 5s));
  EXPECT_EQ(Lines()[0], "STATUS=Signed out");
  ASSERT_TRUE(FileHas(file, "marvek_state{state=\"logged_out\"} 1\n"));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_NE(access((dir_ / ".marvek-metrics-123.tmp").c_str(), F_OK), 0) << "the leftover went at the start";

  board_.Update([](StatusBoard::Parts& parts) { parts.account.loggedIn = true; });
  ASSERT_TRUE(FileHas(file, "marvek_signed_in 1\n"));
  // A change of the record that the line does not show, and a counter: the file follows, the
  // line is not told again.
  board_.Update([](StatusBoard::Parts& parts) { parts.account.autoConnect = true; });
  counters_.Add(Counter::kTokenRefreshes);
  ASSERT_TRUE(FileHas(file, "marvek_token_refreshes_total 1\n"));
  board_.Update([](StatusBoard::Parts& parts) {
    parts.session = StatusBoard::SessionPart{
        proto::kStateReconnecting, {"de-1", "Frankfurt 1", "DE", "", {}}, {}, "the tunnel process exited"};
  });
  // Stop publishes what is pending before it returns.
  p->Stop();
  EXPECT_EQ(Lines(), (std::vector<std::string>{"STATUS=Signed out", "STATUS=Disconnected",
                                               "STATUS=Reconnecting: the tunnel process exited"}));
  EXPECT_NE(testing::ReadFile(file).find("marvek_state{state=\"reconnecting\"} 1\n"), std::string::npos);
  EXPECT_EQ(Log(), "");
}

TEST_F(StatusPublisherTest, AFileThatCannotBeWrittenIsLoggedOncePerKindAndTheLineGoesOn) {
  const std::string file = dir_ / "missing/marvek.prom";
  auto p = Make(file);
  p->Start();
  board_.Update([](StatusBoard::Parts& parts) { parts.account.loggedIn = true; });
  counters_.Add(Counter::kTunnelStartAttempts);
  counters_.Add(Counter::kTunnelStartFailures);
  board_.SetLastErr("boom");
  p->Stop();
  EXPECT_EQ(Lines().back(), "STATUS=Disconnected: boom");
  const std::string want = "level=WARN msg=\"cannot write the metrics file\" path=" + file;
  const std::string log = Log();
  EXPECT_EQ(log.find(want), 0u) << log;
  EXPECT_EQ(log.find(want, 1), std::string::npos) << "once: " << log;
  EXPECT_NE(log.find("no such file or directory"), std::string::npos) << log;
  EXPECT_NE(access((dir_ / "missing").c_str(), F_OK), 0) << "the directory is not made";
}

TEST_F(StatusPublisherTest, NobodyToTellStartsNoThread) {
  StatusPublisher p(board_, counters_, base::Logger(), nullptr, "");
  p.Start();
  board_.SetLastErr("x");
  p.Stop();
  EXPECT_EQ(Lines().size(), 0u);
}

}  // namespace
}  // namespace marvek::daemon
