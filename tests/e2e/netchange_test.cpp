// A connected service when the machine's network changes: two uplinks to the world's internet,
// the default route moved from one to the other restarts the core (within 2 s) and the session
// is connected again; a change of an interface without the default route, or of the tunnel's
// own, restarts nothing; the uplink down and up again restarts it once.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "testing/poll_until.h"
#include "testing/process.h"
#include "testing/service_harness.h"
#include "testing/world.h"

namespace marvek {
namespace {

using namespace std::chrono_literals;
using testing::Where;

class NetChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    world_ = testing::World::Make(&why);
    if (!world_) GTEST_SKIP() << why;
    ASSERT_TRUE(world_->AddSecondUplink(&why)) << why;
    h_ = std::make_unique<testing::ServiceHarness>(world_->PanelURL());
    h_->SeedSignedIn(world_->panel());
    service_ = h_->Start();
    const testing::Outcome o = h_->Cli({"connect"});
    ASSERT_EQ(o.code, 0) << o.out << o.err << service_->Stderr();
    ASSERT_EQ(starts(), 1u);
  }
  void TearDown() override {
    service_.reset();  // a clean stop, which stops the core
    h_.reset();
    world_.reset();
  }

  size_t starts() const { return h_->CoreEvents("start").size(); }
  bool connected() { return h_->Ask("{\"cmd\":\"status\"}\n").find("\"state\":\"connected\"") != std::string::npos; }
  void ip(const std::string& batch) {
    std::string why;
    ASSERT_TRUE(world_->Ip(Where::kMachine, batch, &why)) << why;
  }
  // No new core for a while longer than the debounce and a core's start.
  void expectNoRestart(size_t want, const std::string& what) {
    EXPECT_FALSE(testing::PollUntil([&] { return starts() != want; }, 2500ms, 20ms)) << what;
    EXPECT_EQ(starts(), want) << what;
    EXPECT_TRUE(connected()) << what;
  }

  std::unique_ptr<testing::World> world_;
  std::unique_ptr<testing::ServiceHarness> h_;
  std::unique_ptr<testing::Process> service_;
};

TEST_F(NetChangeTest, TheDefaultRouteMovedRestartsTheCoreOnce) {
  const auto t0 = std::chrono::steady_clock::now();
  ip(std::string("route replace default via ") + testing::kInternetV4b + " dev m-inet2\n");
  ASSERT_TRUE(testing::PollUntil([&] { return starts() == 2 && connected(); }, 2s, 10ms))
      << "no new core within 2 s: " << service_->Stderr();
  const auto restart = h_->CoreEvents("start").back().at;
  EXPECT_LT(restart - t0, 2s);
  EXPECT_NE(service_->Stderr().find(
                "level=WARN msg=\"network changed; reconnecting\" why=\"default route moved from m-inet to m-inet2\""),
            std::string::npos)
      << service_->Stderr();
  EXPECT_EQ(h_->CoreEvents("term").size(), 1u) << "the old core was stopped";
  expectNoRestart(2, "after the move");
}

TEST_F(NetChangeTest, AnUnrelatedInterfaceOrTheTunnelsOwnRestartsNothing) {
  ip("link set m-lan down\nlink set m-lan up\naddr add 10.77.0.3/24 dev m-lan\n");
  ip("link set marvek0 down\nlink set marvek0 up\n");
  expectNoRestart(1, "after m-lan and marvek0 went down and up");
}

TEST_F(NetChangeTest, TheUplinkDownAndUpAgainRestartsOnce) {
  ip("link set m-inet down\n");
  ip("link set m-inet up\nroute replace default via 198.51.100.1 dev m-inet\n");
  ASSERT_TRUE(testing::PollUntil([&] { return starts() == 2 && connected(); }, 3s, 10ms)) << service_->Stderr();
  EXPECT_NE(service_->Stderr().find("why=\"uplink m-inet went down"), std::string::npos) << service_->Stderr();
  expectNoRestart(2, "after the uplink came back");
}

}  // namespace
}  // namespace marvek
