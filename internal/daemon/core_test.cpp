// The connection session with the real process runner and interface probe, running the
// stand-in tunnel core in a private network namespace.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "internal/daemon/iface.h"
#include "testing/daemon_fake_env.h"
#include "testing/files.h"
#include "testing/netns.h"

namespace marvek::daemon {
namespace {

const std::string kFakeCore = MARVEK_BINARY_DIR "/testing/fake-singbox";

// The pids of this process's children, running or not yet reaped, from every thread.
std::string Children() {
  std::string out;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return "cannot read /proc/self/task";
  while (dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    out += testing::ReadFile(std::string("/proc/self/task/") + e->d_name + "/children");
  }
  closedir(tasks);
  return out;
}

class CoreTest : public DaemonEnv {
 protected:
  // The real runner, probe and sleep, the stand-in core, and a short reconnect pause.
  void MakeReal(std::string stateText = "") {
    Make(
        [](Config& c) {
          c.env.Runner = std::make_shared<execRunner>();
          c.env.FindCore = [](const std::string&) -> base::Result<std::string> { return kFakeCore; };
          c.env.IfaceUp = interfaceUp;
          c.env.Sleep = [](const base::Context& ctx, Duration d) { return ctx.SleepFor(d); };
          c.Backoff = [](int) { return Duration(std::chrono::milliseconds(20)); };
        },
        std::move(stateText));
  }
  bool IfaceGone() {
    return Eventually([] { return !interfaceUp("marvek0"); });
  }
  size_t Count(const std::string& text) {
    const std::string log = Logged();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
    return n;
  }
};

TEST_F(CoreTest, ConnectBringsTheInterfaceUpAndDisconnectTakesItDown) {
  MARVEK_REQUIRE_PRIVATE_NETWORK();
  testing::ScopedEnv copy("FAKE_SINGBOX_COPY_TO", dir_ / "seen.json");
  MakeReal();
  auto a = d_->connect(base::Context::Background(), {"srv-de-1", ""});
  ASSERT_TRUE(std::holds_alternative<proto::Status>(a)) << std::get<proto::Error>(a).message << "\n" << Logged();
  EXPECT_EQ(std::get<proto::Status>(a).state, "connected");
  EXPECT_TRUE(interfaceUp("marvek0"));
  ASSERT_TRUE(ConfigExists());
  EXPECT_EQ(testing::ReadFile(dir_ / "seen.json"), testing::ReadFile(configPath())) << "the core read the document";
  EXPECT_NE(Children(), "");

  proto::Status s = std::get<proto::Status>(d_->disconnect());
  EXPECT_EQ(s.state, "disconnected");
  EXPECT_FALSE(ConfigExists());
  EXPECT_EQ(Children(), "") << "the core is stopped and reaped";
  EXPECT_TRUE(IfaceGone());
}

TEST_F(CoreTest, ACoreThatExitsCleanlyBeforeItsInterfaceIsUpFailsTheConnect) {
  MARVEK_REQUIRE_PRIVATE_NETWORK();
  testing::ScopedEnv noUp("FAKE_SINGBOX_NO_UP", "1");
  testing::ScopedEnv exitSoon("FAKE_SINGBOX_EXIT_AFTER_MS", "50");
  MakeReal();
  auto a = d_->connect(base::Context::Background(), {"srv-de-1", ""});
  ASSERT_TRUE(std::holds_alternative<proto::Error>(a));
  EXPECT_EQ(std::get<proto::Error>(a).message,
            "cannot reach the Marvek service: sing-box exited while starting: exit status 0");
  EXPECT_EQ(d_->status().state, "disconnected");
  EXPECT_FALSE(ConfigExists());
  EXPECT_EQ(Children(), "");
}

TEST_F(CoreTest, ACoreThatDiesIsReplacedByANewOne) {
  MARVEK_REQUIRE_PRIVATE_NETWORK();
  // Long enough after the interface is up that even a loaded machine's readiness check (at once,
  // then every 200 ms) sees it before the core exits.
  testing::ScopedEnv exitSoon("FAKE_SINGBOX_EXIT_AFTER_MS", "800");
  testing::ScopedEnv code("FAKE_SINGBOX_EXIT_CODE", "1");
  MakeReal();
  auto a = d_->connect(base::Context::Background(), {"srv-de-1", ""});
  ASSERT_TRUE(std::holds_alternative<proto::Status>(a)) << Logged();
  // Each core leaves the interface name free for the next: two never run at once.
  ASSERT_TRUE(Eventually([&] { return Count("level=INFO msg=connected ") >= 3; })) << Logged();
  EXPECT_GE(Count("level=WARN msg=\"sing-box exited; reconnecting\" err=\"exit status 1\"\n"), 2u) << Logged();
  EXPECT_EQ(Count("tunnel start failed"), 0u) << Logged();

  (void)d_->disconnect();
  EXPECT_EQ(Children(), "");
  EXPECT_FALSE(ConfigExists());
  EXPECT_TRUE(IfaceGone());
}

TEST_F(CoreTest, ShutdownStopsTheAutoconnectCore) {
  MARVEK_REQUIRE_PRIVATE_NETWORK();
  MakeReal(SignedIn(900s, "srv-de-1"));
  d_->sessions().autoConnectAtStart();
  ASSERT_TRUE(Eventually([&] { return d_->status().state == "connected"; })) << Logged();
  EXPECT_TRUE(interfaceUp("marvek0"));

  d_->Shutdown();
  EXPECT_EQ(Children(), "");
  EXPECT_FALSE(ConfigExists());
  EXPECT_TRUE(IfaceGone());
  EXPECT_TRUE(HasLog("level=INFO msg=disconnected\n"));
}

}  // namespace
}  // namespace marvek::daemon
