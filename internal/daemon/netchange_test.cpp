// A connected session and changes of the network: which ones restart the core (at once, as a
// restart: no pause, no failure), and that a burst of them restarts it once. The network is a
// fake watch whose notifications the test sends, the debounce runs on a fake steady clock.
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "internal/daemon/session.h"
#include "testing/daemon_fake_env.h"

namespace marvek::daemon {
namespace {

constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

netwatch::Link link(int index, const std::string& name, unsigned flags = kUp) { return {index, name, flags, false}; }
netwatch::Route def(int oif, const std::string& gw, bool added = true) {
  return {AF_INET, RT_TABLE_MAIN, 0, gw, oif, 100, added, false};
}
netwatch::Addr addr(int index, const std::string& a, bool added = true) {
  return {index, AF_INET, a, 24, RT_SCOPE_UNIVERSE, added};
}

// eth0 carries the default route; eth1 is a second uplink; br0 carries none; marvek0 is
// the tunnel.
std::vector<netwatch::Event> machine() {
  return {link(2, "eth0"),      link(3, "eth1"),         link(4, "marvek0", kUp | IFF_POINTOPOINT),
          link(6, "br0"),       addr(2, "198.51.100.2"), addr(3, "203.0.113.2"),
          addr(6, "10.77.0.2"), def(2, "198.51.100.1")};
}

class NetChangeTest : public DaemonEnv {
 protected:
  ~NetChangeTest() override {
    ReleaseAll();
    d_.reset();  // before the steady clock goes
  }
  void MakeConnected() {
    netInitial_ = machine();
    Make([this](Config& c) { c.env.Steady = &steady_; });
    auto a = d_->connect(base::Context::Background(), {});
    ASSERT_TRUE(std::holds_alternative<proto::Status>(a));
    ASSERT_EQ(runner_->Starts().size(), 1u);
    ASSERT_EQ(Watches().size(), 1u);
  }
  bool Connected() {
    return Eventually([&] { return d_->status().state == proto::kStateConnected; });
  }

  base::FakeClock steady_;
};

TEST_F(NetChangeTest, WhichChangesRestartTheCore) {
  using namespace std::chrono_literals;
  struct Step {
    std::vector<netwatch::Event> events;
    Duration then = 0ms;  // the steady clock moves this much afterwards
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string why;  // "" for no restart
  };
  const std::vector<Case> cases = {
      {"default route moved",
       {{{def(3, "203.0.113.1"), def(2, "198.51.100.1", false)}}},
       "default route moved from eth0 to eth1"},
      {"uplink down and up",
       {{{link(2, "eth0", IFF_UP)}, 300ms}, {{link(2, "eth0")}}},
       "uplink eth0 went down; uplink eth0 came up"},
      {"address of the uplink",
       {{{addr(2, "198.51.100.2", false), addr(2, "198.51.100.9")}}},
       "address of eth0 changed"},
      {"tunnel interface",
       {{{link(4, "marvek0", IFF_POINTOPOINT)}, 300ms},
        {{link(4, "marvek0", kUp | IFF_POINTOPOINT), addr(4, "172.19.0.1")}}},
       ""},
      {"unrelated interface",
       {{{link(6, "br0", IFF_UP), addr(6, "10.77.0.3"), addr(3, "203.0.113.3")}, 300ms}, {{link(6, "br0")}}},
       ""},
      {"a burst",
       {{{def(3, "203.0.113.1"), def(2, "198.51.100.1", false)}, 400ms},
        {{def(2, "198.51.100.1"), def(3, "203.0.113.1", false)}, 400ms},
        {{def(3, "203.0.113.1"), def(2, "198.51.100.1", false)}, 400ms},
        {{link(3, "eth1", IFF_UP)}, 400ms},
        {{link(3, "eth1")}}},
       "default route moved from eth0 to eth1; default route moved from eth1 to eth0; uplink eth1 went down; uplink "
       "eth1 came up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeConnected();
    const size_t logFrom = Logged().size();  // the log runs on across the cases
    std::shared_ptr<FakeWatch> w = LastWatch();
    for (const Step& st : c.steps) {
      ASSERT_TRUE(Deliver(*w, st.events));
      steady_.Advance(st.then);
    }
    EXPECT_EQ(runner_->Starts().size(), 1u) << "nothing before the quiet second";
    steady_.Advance(5s);
    if (c.why.empty()) {
      // Still watching the same core: it read the next batch after the clock moved.
      EXPECT_TRUE(Deliver(*w, {}));
      EXPECT_EQ(runner_->Starts().size(), 1u);
      EXPECT_EQ(runner_->Last()->stops, 0);
      EXPECT_EQ(Logged().find("network changed", logFrom), std::string::npos);
      continue;
    }
    ASSERT_TRUE(Eventually([&] { return Watches().size() == 2 && runner_->Starts().size() == 2; }));
    ASSERT_TRUE(Connected());
    EXPECT_EQ(runner_->Procs()[0]->stops, 1);
    EXPECT_EQ(runner_->Running(), 1);
    EXPECT_TRUE(HasLog("level=WARN msg=\"network changed; reconnecting\" why=\"" + c.why + "\"\n")) << Logged();
    EXPECT_TRUE(Sleeps().empty()) << "no pause before the new core";
    EXPECT_EQ(d_->status().lastError, "");
    // One restart: the new core's watch is read after the clock moved on, and nothing follows.
    steady_.Advance(5s);
    EXPECT_TRUE(Deliver(*LastWatch(), {}));
    EXPECT_EQ(runner_->Starts().size(), 2u);
  }
}

TEST_F(NetChangeTest, LostNotificationsAreMadeGoodByWatchingAnew) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::vector<netwatch::Event> now;  // what the new watch finds
    bool restart;
  };
  std::vector<netwatch::Event> moved = machine();
  moved.back() = def(3, "203.0.113.1");
  const std::vector<Case> cases = {{"the same way out", machine(), false}, {"the default route moved", moved, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeConnected();
    const size_t logFrom = Logged().size();
    netInitial_ = c.now;
    std::shared_ptr<FakeWatch> first = LastWatch();
    first->Overrun();
    ASSERT_TRUE(Eventually([&] { return Watches().size() == 2; })) << "watching anew";
    ASSERT_TRUE(Deliver(*LastWatch(), {}));
    steady_.Advance(5s);
    EXPECT_NE(
        Logged().find("level=WARN msg=\"network watch interrupted; watching anew\" err=\"netlink notifications lost\"",
                      logFrom),
        std::string::npos)
        << Logged();
    if (!c.restart) {
      EXPECT_TRUE(Deliver(*LastWatch(), {}));
      EXPECT_EQ(runner_->Starts().size(), 1u);
      // And the new watch is the one followed.
      ASSERT_TRUE(Deliver(*LastWatch(), {def(3, "203.0.113.1"), def(2, "198.51.100.1", false)}));
      steady_.Advance(5s);
    }
    ASSERT_TRUE(Eventually([&] { return runner_->Starts().size() == 2; }));
    EXPECT_TRUE(Connected());
  }
}

TEST_F(NetChangeTest, TheStatusShowsReconnectingUntilTheNewCoreIsUp) {
  using namespace std::chrono_literals;
  MakeConnected();
  iface_ = Iface::kNever;
  BlockTicks(true);
  ASSERT_TRUE(Deliver(*LastWatch(), {link(2, "eth0", IFF_UP)}));
  steady_.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return Blocked() == 1; })) << "the new core's first tick";
  proto::Status s = d_->status();
  EXPECT_EQ(s.state, proto::kStateReconnecting);
  EXPECT_TRUE(s.server) << "the server stays shown";
  EXPECT_EQ(runner_->Starts().size(), 2u);
  iface_ = Iface::kAlways;
  ReleaseBlocked();
  EXPECT_TRUE(Connected());
  EXPECT_EQ(runner_->Running(), 1);
}

TEST_F(NetChangeTest, ACoreThatExitsWhileAChangeWaitsIsAFailureAsBefore) {
  using namespace std::chrono_literals;
  MakeConnected();
  AllowInstantSleeps(1);
  ASSERT_TRUE(Deliver(*LastWatch(), {link(2, "eth0", IFF_UP)}));
  runner_->Last()->Exit(base::Error::New("exit status 1"));
  ASSERT_TRUE(Eventually([&] { return runner_->Starts().size() == 2; }));
  EXPECT_TRUE(Connected());
  EXPECT_EQ(Sleeps(), std::vector<Duration>{2s}) << "the exit's backoff";
  EXPECT_FALSE(HasLog("network changed"));
}

}  // namespace
}  // namespace marvek::daemon

namespace marvek::daemon {
namespace {

class NetChangeWhyTest : public NetChangeTest {
 protected:
  ~NetChangeWhyTest() override {
    ReleaseAll();
    d_.reset();  // before what its listener fills
  }
  std::vector<std::string> Whys() {
    std::lock_guard<std::mutex> l(whyMu_);
    return whys_;
  }
  std::mutex whyMu_;
  std::vector<std::string> whys_;  // the session's reason of every record published
};

// A restart for the network is counted by its cause, and the status line's reason says what
// changed while the session reconnects.
TEST_F(NetChangeWhyTest, ARestartForTheNetworkIsCountedAndSaysWhy) {
  using namespace std::chrono_literals;
  netInitial_ = machine();
  Make([this](Config& c) { c.env.Steady = &steady_; });
  // The board, not d_: the Daemon's stop publishes too, after d_ has let go of it.
  StatusBoard* board = &d_->board();
  board->AddListener([this, board] {
    std::lock_guard<std::mutex> l(whyMu_);
    whys_.push_back(board->Current().why);
  });
  ASSERT_TRUE(std::holds_alternative<proto::Status>(d_->connect(base::Context::Background(), {})));
  ASSERT_TRUE(Deliver(*LastWatch(), {def(3, "203.0.113.1"), def(2, "198.51.100.1", false)}));
  steady_.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return runner_->Starts().size() == 2; }));
  ASSERT_TRUE(Connected());
  EXPECT_EQ(d_->counters().Read(Counter::kReconnectsNetworkChange), 1u);
  EXPECT_EQ(d_->counters().Read(Counter::kReconnectsCoreExit), 0u);
  EXPECT_EQ(d_->counters().Read(Counter::kTunnelStartFailures), 0u);
  const std::vector<std::string> whys = Whys();
  EXPECT_NE(std::find(whys.begin(), whys.end(), "the network changed (default route moved from eth0 to eth1)"),
            whys.end());
  ASSERT_FALSE(whys.empty());
  EXPECT_EQ(whys.back(), "") << "connected again";
}

}  // namespace
}  // namespace marvek::daemon
