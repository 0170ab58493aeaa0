// marvekd under a service manager: with NOTIFY_SOCKET it sends READY=1 once its control
// socket accepts connections and STOPPING=1 when it begins to stop, to a socket path or an
// abstract name, and a STATUS= line whenever the status text changes; without it, it tells
// nobody and runs as usual.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "internal/base/fd.h"
#include "testing/control.h"
#include "testing/fake_panel.h"
#include "testing/netns.h"
#include "testing/process.h"
#include "testing/service_harness.h"

namespace marvek {
namespace {

using namespace std::chrono_literals;

// A datagram socket bound to `name`: a path, or an abstract name when it starts with "@".
base::UniqueFd Bind(const std::string& name) {
  base::UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(fd) << std::strerror(errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  if (name[0] == '@') addr.sun_path[0] = '\0';
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len), 0) << name << ": " << std::strerror(errno);
  return fd;
}

// The next datagram, or nullopt when none arrives in time.
std::optional<std::string> Receive(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  char buf[4096];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// The next datagram that is not a STATUS= line.
std::optional<std::string> ReceiveState(int fd, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (int i = 0; i < 1000; i++) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    auto got = Receive(fd, std::max(left, std::chrono::milliseconds(0)));
    if (!got || got->rfind("STATUS=", 0) != 0) return got;
  }
  return std::nullopt;
}

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override { MARVEK_REQUIRE_PRIVATE_NETWORK(); }

  testing::ProcessOptions Service() const {
    testing::ProcessOptions o;
    o.argv = {MARVEK_BINARY_DIR "/marvekd", "--state", dir_ / "lib/state.json", "--socket", socket()};
    o.unsetEnv = {"MARVEK_STATE", "MARVEK_SOCKET", "MARVEK_SINGBOX", "MARVEK_API_BASE", "NOTIFY_SOCKET"};
    return o;
  }
  std::string socket() const { return dir_ / "run/marvekd.sock"; }

  testing::TempDir dir_;
};

TEST_F(NotifyTest, ReadyOnceServingThenStoppingOnTheSignal) {
  const std::string names[] = {dir_ / "notify.sock", "@marvek-notify-test-" + std::to_string(getpid())};
  for (const std::string& name : names) {
    base::UniqueFd listener = Bind(name);
    ASSERT_TRUE(listener);
    testing::ProcessOptions o = Service();
    o.env = {{"NOTIFY_SOCKET", name}};
    testing::Process service(o);

    auto ready = ReceiveState(listener.get(), 15s);
    ASSERT_EQ(ready, "READY=1") << name << "\n" << service.Stderr();
    // Ready means serving: the first connection is answered, with no wait for the log line.
    EXPECT_EQ(testing::Exchange(socket(), "{\"cmd\":\"ping\"}\n"), "{\"ok\":true,\"data\":{\"version\":\"1.9.2\"}}\n");

    service.Signal(SIGTERM);
    EXPECT_EQ(ReceiveState(listener.get(), 15s), "STOPPING=1") << name;
    EXPECT_EQ(service.ExitCode(15s), 0) << service.Stderr();
    EXPECT_EQ(ReceiveState(listener.get(), 0ms), std::nullopt) << "one message each";
    EXPECT_EQ(access(socket().c_str(), F_OK), -1);
  }
}

TEST_F(NotifyTest, WithoutTheVariableItTellsNobodyAndRuns) {
  base::UniqueFd listener = Bind(dir_ / "notify.sock");
  testing::Process service(Service());
  ASSERT_TRUE(service.WaitForStderr("msg=\"marvekd ready\"", 15s)) << service.Stderr();
  service.Signal(SIGTERM);
  EXPECT_EQ(service.ExitCode(15s), 0) << service.Stderr();
  EXPECT_EQ(Receive(listener.get(), 0ms), std::nullopt);
}

TEST_F(NotifyTest, AnUnreachableManagerDoesNotStopTheService) {
  testing::ProcessOptions o = Service();
  o.env = {{"NOTIFY_SOCKET", dir_ / "nobody-listens.sock"}};
  testing::Process service(o);
  ASSERT_TRUE(service.WaitForStderr("msg=\"marvekd ready\"", 15s)) << service.Stderr();
  EXPECT_EQ(testing::Exchange(socket(), "{\"cmd\":\"ping\"}\n"), "{\"ok\":true,\"data\":{\"version\":\"1.9.2\"}}\n");
  service.Signal(SIGINT);
  EXPECT_EQ(service.ExitCode(15s), 0) << service.Stderr();
}

// The STATUS= lines through a session's life, as `systemctl status` shows them: each one only
// when the text changed (changes close together may be told as their last one), in order.
TEST_F(NotifyTest, StatusLinesFollowTheSession) {
  testing::FakePanel panel;
  testing::ServiceHarness h(panel.URL());
  h.SeedSignedIn(panel);
  base::UniqueFd listener = Bind(dir_ / "notify.sock");
  ASSERT_TRUE(listener);
  auto service = h.Start({{"NOTIFY_SOCKET", dir_ / "notify.sock"}});

  std::vector<std::string> lines;  // every STATUS= text received, in order
  // Receives until the line `want` has come; false when it did not in time.
  auto until = [&](const std::string& want) {
    for (int i = 0; i < 100; i++) {
      auto got = Receive(listener.get(), 15s);
      if (!got) return false;
      if (got->rfind("STATUS=", 0) != 0) continue;
      lines.push_back(got->substr(7));
      if (lines.back() == want) return true;
    }
    return false;
  };
  const std::string server = "Frankfurt 1 (Frankfurt, DE)";
  ASSERT_TRUE(until("Disconnected"));
  ASSERT_NE(h.Ask("{\"cmd\":\"connect\",\"args\":{\"country\":\"DE\"}}\n").find("\"state\":\"connected\""),
            std::string::npos)
      << service->Stderr();
  ASSERT_TRUE(until("Connected to " + server));
  const auto cores = h.CoreEvents("start");
  ASSERT_EQ(cores.size(), 1u);
  kill(cores[0].pid, SIGKILL);
  ASSERT_TRUE(until("Reconnecting: the tunnel process exited"));
  ASSERT_TRUE(until("Connected to " + server));
  ASSERT_EQ(h.Cli({"disconnect"}).code, 0);
  ASSERT_TRUE(until("Disconnected"));
  ASSERT_EQ(h.Cli({"logout"}).code, 0);
  ASSERT_TRUE(until("Signed out"));
  service->Signal(SIGTERM);
  EXPECT_EQ(service->ExitCode(15s), 0) << service->Stderr();

  // What may come, in this order; a "Connecting" line only when it lasted long enough to be told.
  const std::vector<std::string> order = {"Disconnected",
                                          "Connecting to " + server,
                                          "Connected to " + server,
                                          "Reconnecting: the tunnel process exited",
                                          "Connected to " + server,
                                          "Disconnected",
                                          "Signed out"};
  size_t at = 0;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i > 0) {
      EXPECT_NE(lines[i], lines[i - 1]) << "told twice: " << lines[i];
    }
    while (at < order.size() && order[at] != lines[i]) at++;
    ASSERT_LT(at, order.size()) << "out of order: " << ::testing::PrintToString(lines);
    at++;
  }
  while (auto more = Receive(listener.get(), 0ms)) {
    if (more->rfind("STATUS=", 0) == 0) {
      EXPECT_EQ(*more, "STATUS=Signed out") << "nothing changed after";
    }
  }
}

}  // namespace
}  // namespace marvek
