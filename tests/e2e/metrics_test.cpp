// The real marvekd's metrics file (--metrics-file, MARVEK_METRICS_FILE) with the fake panel and
// the stand-in core: after a connect, a reconnect for a killed core and a disconnect it holds
// the expected values; it is replaced whole (a reader never finds half a file) with mode 0644;
// promtool finds nothing to report; `marvek metrics` prints the same text; a file that cannot
// be written is logged once and stops nothing.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "testing/fake_panel.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/service_harness.h"

namespace marvek {
namespace {

using namespace std::chrono_literals;

const char kConnect[] = "{\"cmd\":\"connect\",\"args\":{\"country\":\"DE\"}}\n";
const char kPromtool[] = "/usr/bin/promtool";

// A whole file as the service writes it: from the first family to the last line of the last.
bool Whole(const std::string& text) {
  return text.rfind("# HELP marvek_build_info ", 0) == 0 && text.size() > 1 && text.back() == '\n' &&
         text.find("\nmarvek_token_refresh_failures_total ") != std::string::npos &&
         text.find("\nmarvek_token_refresh_failures_total ") == text.rfind("\nmarvek_token_refresh_failures_total ");
}

class MetricsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MARVEK_REQUIRE_PRIVATE_NETWORK();
    panel_ = std::make_unique<testing::FakePanel>();
    h_ = std::make_unique<testing::ServiceHarness>(panel_->URL());
    h_->SeedSignedIn(*panel_);
    ASSERT_EQ(mkdir(dir().c_str(), 0755), 0);
  }
  std::string dir() const { return h_->dir() / "textfile"; }
  std::string file() const { return dir() + "/marvek.prom"; }
  // Waits until the file holds every one of `lines`; the file as last read.
  std::string WaitFor(std::initializer_list<std::string> lines) {
    std::string text;
    EXPECT_TRUE(testing::PollUntil(
        [&] {
          text = testing::ReadFile(file());
          for (const std::string& l : lines) {
            if (text.find(l) == std::string::npos) return false;
          }
          return true;
        },
        15s))
        << text;
    return text;
  }

  std::unique_ptr<testing::FakePanel> panel_;
  std::unique_ptr<testing::ServiceHarness> h_;
};

TEST_F(MetricsFileTest, FollowsConnectReconnectAndDisconnectAndIsNeverHalfWritten) {
  // The flag wins over the variable.
  const std::string other = dir() + "/from-env.prom";
  auto service = h_->Start({{"MARVEK_METRICS_FILE", other}}, {"--metrics-file", file()});
  WaitFor({"marvek_state{state=\"disconnected\"} 1\n", "marvek_signed_in 1\n"});

  // Every read in the meantime finds a whole file; bounded in reads and in time.
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, broken{0};
  std::string firstBroken;
  std::thread reader([&] {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!done && reads < 2000000 && std::chrono::steady_clock::now() < end) {
      const std::string text = testing::ReadFile(file());
      reads++;
      if (!Whole(text) && broken++ == 0) firstBroken = text;
    }
  });

  ASSERT_NE(h_->Ask(kConnect).find("\"state\":\"connected\""), std::string::npos) << service->Stderr();
  std::string text = WaitFor({"marvek_state{state=\"connected\"} 1\n", "marvek_tunnel_start_attempts_total 1\n"});
  EXPECT_EQ(text.find("marvek_tunnel_up_timestamp_seconds 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("marvek_tunnel_start_failures_total 0\n"), std::string::npos) << text;

  const auto cores = h_->CoreEvents("start");
  ASSERT_EQ(cores.size(), 1u);
  kill(cores[0].pid, SIGKILL);
  WaitFor({"marvek_state{state=\"reconnecting\"} 1\n", "marvek_reconnects_total{cause=\"core_exit\"} 1\n",
           "marvek_tunnel_up_timestamp_seconds 0\n"});
  // After the first pause (2 s) the service is up again on a new core.
  WaitFor({"marvek_state{state=\"connected\"} 1\n", "marvek_tunnel_start_attempts_total 2\n"});

  ASSERT_EQ(h_->Cli({"disconnect"}).code, 0);
  text = WaitFor({"marvek_state{state=\"disconnected\"} 1\n", "marvek_tunnel_up_timestamp_seconds 0\n"});
  done = true;
  reader.join();
  EXPECT_GT(reads, 10);
  EXPECT_EQ(broken, 0) << "of " << reads << " reads; the first: " << firstBroken;
  for (const char* line :
       {"marvek_tunnel_start_attempts_total 2\n", "marvek_tunnel_start_failures_total 0\n",
        "marvek_reconnects_total{cause=\"core_exit\"} 1\n", "marvek_reconnects_total{cause=\"network_change\"} 0\n",
        "marvek_panel_session_ends_total 0\n", "marvek_kill_switch_mode{mode=\"off\"} 1\n",
        "marvek_build_info{version=\"1.9.2\"} 1\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }

  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"marvek.prom"}) << "no temporary file left, nothing from the variable";
  ASSERT_EQ(stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "the directory is the operator's";

  auto printed = h_->Cli({"metrics"});
  EXPECT_EQ(printed.code, 0) << printed.err;
  EXPECT_EQ(printed.out, testing::ReadFile(file()));

  if (access(kPromtool, X_OK) != 0) {
    GTEST_SKIP() << "promtool (Debian package prometheus, installed by scripts/install-deps) is missing: "
                    "the metrics were not linted";
  }
  testing::ProcessOptions lint;
  lint.argv = {"/bin/sh", "-c", std::string(kPromtool) + " check metrics < \"$0\"", file()};
  auto r = testing::RunProgram(lint, 30s);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out + r.err, "");
}

TEST_F(MetricsFileTest, AFileThatCannotBeWrittenIsLoggedOnceAndStopsNothing) {
  const std::string missing = dir() + "/missing/marvek.prom";
  auto service = h_->Start({{"MARVEK_METRICS_FILE", missing}});
  ASSERT_NE(h_->Ask(kConnect).find("\"state\":\"connected\""), std::string::npos) << service->Stderr();
  ASSERT_EQ(h_->Cli({"disconnect"}).code, 0);
  // The last change has been published once "metrics" shows it.
  ASSERT_TRUE(testing::PollUntil(
      [&] { return h_->Cli({"metrics"}).out.find("marvek_state{state=\"disconnected\"} 1\n") != std::string::npos; },
      10s));
  service->Signal(SIGTERM);
  EXPECT_EQ(service->ExitCode(15s), 0) << service->Stderr();
  const std::string err = service->Stderr();
  const std::string line = "level=WARN msg=\"cannot write the metrics file\" path=" + missing;
  ASSERT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(err.find(line), err.rfind(line)) << "once: " << err;
  EXPECT_NE(access((dir() + "/missing").c_str(), F_OK), 0) << "the directory is not made";
}

}  // namespace
}  // namespace marvek
