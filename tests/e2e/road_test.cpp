// The user's road with the real marvek and marvekd, the fake panel and the stand-in core in a
// private network namespace: sign in, list the servers, connect by country, read the status,
// lose the core and get it back, disconnect, and autoconnect across a restart.
#include <signal.h>

#include <gtest/gtest.h>

#include <regex>

#include "internal/base/json.h"
#include "internal/proto/records.h"
#include "testing/fake_panel.h"
#include "testing/interfaces.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/procfs.h"
#include "testing/service_harness.h"

namespace marvek {
namespace {

using namespace std::chrono_literals;
using testing::FakePanel;

// The status record of `marvek status --json`.
proto::Status statusOf(const testing::ServiceHarness& h) {
  auto r = h.Cli({"status", "--json"});
  // A non-fatal check, since ASSERT cannot be used in a function that returns a value. Inside a
  // PollUntil it still counts: one failed `status` call fails the test even if a later poll
  // succeeds.
  EXPECT_EQ(r.code, 0) << r.err;
  proto::Status s;
  auto j = base::ParseJson(r.out);
  EXPECT_TRUE(j.ok()) << r.out;
  if (j.ok()) {
    // FromJson's result is true-like on failure, hence EXPECT_FALSE. After an error the caller
    // still gets a record, so a poll on its state simply goes on.
    EXPECT_FALSE(proto::FromJson(*j, s)) << r.out;
  }
  return s;
}

// The core the service runs now: its only child that is not a zombie, or 0.
pid_t coreOf(pid_t service) {
  // A killed core stays in the child list as a zombie until the service reaps it; without the
  // check for 'Z' its old pid could be taken for the running core.
  for (const testing::ProcInfo& c : testing::ChildrenOf(service)) {
    if (c.state != 'Z') return c.pid;
  }
  return 0;
}

class RoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MARVEK_REQUIRE_PRIVATE_NETWORK();
    panel_ = std::make_unique<FakePanel>();  // inside the namespace: on its loopback
    panel_->Update([](FakePanel::Scenario& s) { s.linkInterval = 1; });
    h_ = std::make_unique<testing::ServiceHarness>(panel_->URL());
  }

  // The harness is built from the panel's URL and, declared after it, is destroyed before it.
  std::unique_ptr<FakePanel> panel_;
  std::unique_ptr<testing::ServiceHarness> h_;
};

// One long sequence in which each part rests on the state left by those before: servers need the
// sign-in, the reconnect needs the connect, and autoconnect needs the server last used. Steps the
// rest cannot do without are therefore ASSERTs.
TEST_F(RoadTest, SignInServersConnectStatusReconnectDisconnectAndAutoconnect) {
  auto service = h_->Start();
  // Set up before the first connect, so that the maximum read after the service's exit covers the
  // reconnect too.
  testing::ChildWatch children(service->pid());

  auto login = h_->Cli({"login", "--no-qr"});
  ASSERT_EQ(login.code, 0) << login.err << service->Stderr();
  EXPECT_NE(login.out.find("Signed in."), std::string::npos) << login.out;

  auto servers = h_->Cli({"servers"});
  EXPECT_EQ(servers.code, 0) << servers.err;
  // Columns are as wide as their widest cell plus two spaces: "Amsterdam 1" has 11 characters, so
  // NAME takes 13.
  EXPECT_EQ(servers.out,
            "COUNTRY  CITY       NAME         LOAD  STATUS  ID\n"
            "DE       Frankfurt  Frankfurt 1  12    online  srv-de-1\n"
            "NL       Amsterdam  Amsterdam 1  40    online  srv-nl-1\n");
  EXPECT_EQ(servers.err, "");

  auto json = h_->Cli({"servers", "--json"});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.out,
            "[\n"
            "  {\n"
            "    \"id\": \"srv-de-1\",\n"
            "    \"name\": \"Frankfurt 1\",\n"
            "    \"country\": \"DE\",\n"
            "    \"city\": \"Frankfurt\",\n"
            "    \"region\": \"eu\",\n"
            "    \"status\": \"online\",\n"
            "    \"load\": \"12\",\n"
            "    \"protocols\": [\n"
            "      \"vless-reality\",\n"
            "      \"hysteria2\"\n"
            "    ]\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"srv-nl-1\",\n"
            "    \"name\": \"Amsterdam 1\",\n"
            "    \"country\": \"NL\",\n"
            "    \"city\": \"Amsterdam\",\n"
            "    \"region\": \"eu\",\n"
            "    \"status\": \"online\",\n"
            "    \"load\": \"40\",\n"
            "    \"protocols\": [\n"
            "      \"vless-reality\"\n"
            "    ]\n"
            "  }\n"
            "]\n");

  // Without this, an interface left from before would pass for one made by the connect.
  EXPECT_FALSE(testing::InterfaceExists("marvek0"));
  // The country is given in lower case while the list has "DE", so the match must ignore case.
  auto connect = h_->Cli({"connect", "--country", "de"});
  ASSERT_EQ(connect.code, 0) << connect.err << service->Stderr();
  EXPECT_EQ(connect.out, "Connecting...\nConnected to Frankfurt 1 (Frankfurt, DE).\n");
  EXPECT_TRUE(testing::InterfaceUp("marvek0"));
  EXPECT_TRUE(h_->ConfigExists());

  auto person = h_->Cli({"status"});
  EXPECT_EQ(person.code, 0) << person.err;
  // regex_match must cover the whole output, so an extra or missing line fails. The time, its age
  // in seconds and the device name vary from run to run and are matched by pattern.
  EXPECT_TRUE(std::regex_match(person.out, std::regex("State:        connected\n"
                                                      "Server:       Frankfurt 1 \\(Frankfurt, DE\\)\n"
                                                      "Transports:   vless-reality, hysteria2\n"
                                                      "Since:        \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "
                                                      "\\(\\d+s\\)\n"
                                                      "Device:       [^\n]+\n"
                                                      "Autoconnect:  off\n")))
      << person.out;
  proto::Status up = statusOf(*h_);
  EXPECT_EQ(up.state, "connected");
  ASSERT_TRUE(up.server);
  EXPECT_EQ(up.server->id, "srv-de-1");
  EXPECT_EQ(up.server->protocols, (std::vector<std::string>{"vless-reality", "hysteria2"}));
  ASSERT_TRUE(up.since);
  EXPECT_TRUE(up.loggedIn);

  // The core dies: the session says so, and brings a new one up after its first wait (2 s).
  const pid_t first = coreOf(service->pid());
  // Must stop the test here: kill(0, SIGKILL) would hit the test's own process group.
  ASSERT_NE(first, 0);
  kill(first, SIGKILL);
  // The state lasts about as long as the 2 s wait, so the poll is short, and the error text is
  // read right after it, before the new core clears it.
  ASSERT_TRUE(testing::PollUntil([&] { return statusOf(*h_).state == "reconnecting"; }, 5s, 20ms));
  EXPECT_EQ(statusOf(*h_).lastError, "the tunnel process exited; reconnecting");
  ASSERT_TRUE(testing::PollUntil([&] { return statusOf(*h_).state == "connected"; }, 10s, 50ms)) << service->Stderr();
  const pid_t second = coreOf(service->pid());
  EXPECT_NE(second, first);
  EXPECT_NE(second, 0);
  proto::Status again = statusOf(*h_);
  EXPECT_EQ(again.lastError, "");
  ASSERT_TRUE(again.since);
  // The new time comes at least the 2 s wait later, so a strict comparison holds even for times in
  // whole seconds.
  EXPECT_GT(again.since->Sub(*up.since).count(), 0) << "a new since";
  EXPECT_TRUE(testing::InterfaceUp("marvek0"));
  EXPECT_NE(service->Stderr().find("level=WARN msg=\"sing-box exited; reconnecting\" err=\"signal: killed\"\n"),
            std::string::npos)
      << service->Stderr();

  auto down = h_->Cli({"disconnect"});
  EXPECT_EQ(down.code, 0) << down.err;
  EXPECT_EQ(down.out, "Disconnected.\n");
  // Checked without polling: `disconnect` may return only when interface, configuration and core
  // are gone. ChildrenOf lists zombies too, so the core must also have been reaped.
  EXPECT_FALSE(testing::InterfaceExists("marvek0"));
  EXPECT_FALSE(h_->ConfigExists());
  EXPECT_TRUE(testing::ChildrenOf(service->pid()).empty());
  EXPECT_EQ(statusOf(*h_).state, "disconnected");

  // Given while disconnected, so the server named is the one remembered from the connect.
  auto on = h_->Cli({"autoconnect", "on"});
  EXPECT_EQ(on.code, 0) << on.err;
  EXPECT_EQ(on.out, "Autoconnect is on: marvekd reconnects to Frankfurt 1 (DE) at start.\n");
  service->Signal(SIGTERM);
  EXPECT_EQ(service->ExitCode(15s), 0) << service->Stderr();
  // The reconnect must not run the old and the new core side by side.
  EXPECT_LE(children.MaxAtOnce(), 1u);
  // One core for the connect and one for the reconnect, as the cores themselves recorded.
  std::vector<pid_t> started;
  // Read before the service starts again, whose own core would be a third entry. The comparison
  // also checks the order.
  for (const testing::CoreEvent& e : h_->CoreEvents("start")) started.push_back(e.pid);
  EXPECT_EQ(started, (std::vector<pid_t>{first, second})) << service->Stderr();

  // Started again, it connects by itself to the last server.
  service = h_->Start();
  EXPECT_TRUE(testing::PollUntil([&] { return statusOf(*h_).state == "connected"; }, 10s, 50ms)) << service->Stderr();
  EXPECT_TRUE(testing::InterfaceUp("marvek0"));
  auto person2 = h_->Cli({"status"});
  EXPECT_NE(person2.out.find("Autoconnect:  on (Frankfurt 1 (DE))\n"), std::string::npos) << person2.out;
  service->Signal(SIGTERM);
  EXPECT_EQ(service->ExitCode(15s), 0) << service->Stderr();
  // The first stop came after a disconnect; this one comes with the tunnel up, so SIGTERM itself
  // must take down the interface and remove the configuration.
  EXPECT_FALSE(testing::InterfaceExists("marvek0"));
  EXPECT_FALSE(h_->ConfigExists());
}

}  // namespace
}  // namespace marvek
