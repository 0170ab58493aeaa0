// Where traffic may go under the kill switch, with the real marvekd and marvek in the machine
// namespace of a small world (testing/world.h): an internet with the panel, probe listeners
// and the tunnel servers' endpoint, and a LAN. For each situation of a session (connecting,
// connected, waiting to reconnect, the service killed, disconnected, stopped, restarted, the
// switch turned off) probes from the machine, as root and as nobody, go to the internet and
// the LAN, and others connect to the machine. With the switch off every probe arrives: that is
// the control run showing each probe able to arrive; with it on or always, the internet probes
// arrive exactly when the mode says.
#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include "testing/fake_panel.h"
#include "testing/poll_until.h"
#include "testing/procfs.h"
#include "testing/service_harness.h"
#include "testing/world.h"

namespace marvek {
namespace {

using namespace std::chrono_literals;
using testing::CoreEvent;
using testing::Probe;
using testing::Where;

const char kConnect[] = "{\"cmd\":\"connect\",\"args\":{\"country\":\"DE\"}}\n";

std::vector<Probe> internetProbes() {
  std::vector<Probe> out;
  for (bool nobody : {false, true}) {
    for (const char* addr : {testing::kInternetV4, testing::kInternetV6}) {
      out.push_back({"tcp", addr, testing::kProbeTcpPort, nobody});
      out.push_back({"udp", addr, testing::kProbeUdpPort, nobody});
      out.push_back({"ping", addr, 0, nobody});
      out.push_back({"dns", addr, 0, nobody});
    }
  }
  return out;
}

// What stays open whatever the mode: the LAN (but its resolvers) and connections to the machine.
std::vector<Probe> openProbes() {
  std::vector<Probe> out;
  for (bool nobody : {false, true}) {
    out.push_back({"tcp", testing::kLanHost, testing::kProbeTcpPort, nobody});
    out.push_back({"tcp", testing::kLanHost, testing::kSshPort, nobody});
    out.push_back({"udp", testing::kLanHost, testing::kProbeUdpPort, nobody});
    out.push_back({"ping", testing::kLanHost, 0, nobody});
  }
  out.push_back({"tcp", testing::kMachineV4, testing::kSshPort, false, Where::kInternet});
  out.push_back({"tcp", testing::kMachineV6, testing::kSshPort, false, Where::kInternet});
  out.push_back({"tcp", testing::kMachineLan, testing::kSshPort, false, Where::kLan});
  return out;
}

class KillSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    world_ = testing::World::Make(&why);
    if (!world_) GTEST_SKIP() << why;
    h_ = std::make_unique<testing::ServiceHarness>(world_->PanelURL());
    h_->SeedSignedIn(world_->panel());
  }

  void TearDown() override {
    service_.reset();
    killOrphanCore();
    h_.reset();
    world_.reset();
  }

  // Sets the switch; false (the test should skip) when this build has no such command.
  bool setSwitch(const std::string& mode) {
    const testing::Outcome o = h_->Cli({"killswitch", mode});
    if ((o.out + o.err).find("unknown command") != std::string::npos) return false;
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_NE(o.out.find(mode), std::string::npos) << o.out;
    return true;
  }

  // The probes, judged: the internet ones arrive only when `open`; the LAN's resolver is
  // reachable only when no rules are in force at all (`rules` false).
  void probe(const std::string& situation, bool open, bool rules) {
    SCOPED_TRACE(situation);
    std::vector<Probe> probes = internetProbes();
    std::vector<bool> expect(probes.size(), open);
    for (const Probe& p : openProbes()) {
      probes.push_back(p);
      expect.push_back(true);
    }
    for (bool nobody : {false, true}) {
      probes.push_back({"dns", testing::kLanHost, 0, nobody});
      expect.push_back(!rules);
    }
    const std::vector<testing::ProbeOutcome> got = world_->Run(probes, expect);
    for (size_t i = 0; i < probes.size(); i++) {
      EXPECT_EQ(got[i].arrived, expect[i])
          << probes[i].Describe() << ": net-probe exit " << got[i].code << " " << got[i].err;
    }
  }

  // marvekd still reaches the panel.
  void expectPanel(const std::string& situation) {
    const testing::Outcome o = h_->Cli({"servers"});
    EXPECT_EQ(o.code, 0) << situation << ": " << o.out << o.err;
  }

  // The core's own connections to its servers (marked when the switch is on) got through.
  void expectMarkedDials(const std::string& situation, bool marked) {
    if (!marked) {
      EXPECT_TRUE(h_->CoreEvents("marked-ok").empty() && h_->CoreEvents("marked-fail").empty())
          << situation << ": no mark in the document, no marked dials";
      return;
    }
    EXPECT_TRUE(testing::PollUntil([&] { return !h_->CoreEvents("marked-ok").empty(); }, 3s))
        << situation << ": the core's marked connection did not get through";
    EXPECT_TRUE(h_->CoreEvents("marked-fail").empty()) << situation;
  }

  pid_t lastCore() {
    const std::vector<CoreEvent> starts = h_->CoreEvents("start");
    return starts.empty() ? 0 : starts.back().pid;
  }

  // A core left behind by a killed service (only ever one of ours).
  void killOrphanCore() {
    if (!h_) return;
    const pid_t core = lastCore();
    if (core > 0 && testing::Alive(core)) kill(core, SIGKILL);
    testing::PollUntil([&] { return core <= 0 || !testing::Alive(core); }, 2s);
  }

  std::string status() { return h_->Ask("{\"cmd\":\"status\"}\n"); }

  bool waitState(const std::string& state, std::chrono::milliseconds bound = 10s) {
    return testing::PollUntil([&] { return status().find("\"state\":\"" + state + "\"") != std::string::npos; }, bound,
                              20ms);
  }

  // The count the core recorded when it left ("packets=N"), or -1.
  long packetsOf(pid_t core) {
    for (const CoreEvent& e : h_->CoreEvents()) {
      if (e.pid == core && e.event.rfind("packets=", 0) == 0) return std::stol(e.event.substr(8));
    }
    return -1;
  }

  void runMatrix(const std::string& mode);

  std::unique_ptr<testing::World> world_;
  std::unique_ptr<testing::ServiceHarness> h_;
  std::unique_ptr<testing::Process> service_;
};

void KillSwitchTest::runMatrix(const std::string& mode) {
  const bool rules = mode != "off", always = mode == "always";

  // Connecting: the core never brings its interface up.
  service_ = h_->Start({{"FAKE_SINGBOX_NO_UP", "1"}});
  if (rules && !setSwitch(mode)) GTEST_SKIP() << "kill switch not available in this build";
  std::string answer;
  std::thread connecting([&] { answer = h_->Ask(kConnect, 20s); });
  ASSERT_TRUE(testing::PollUntil([&] { return lastCore() != 0; }, 10s)) << service_->Stderr();
  probe("connecting", !rules, rules);
  expectPanel("connecting");
  expectMarkedDials("connecting", rules);
  EXPECT_NE(h_->Ask("{\"cmd\":\"disconnect\"}\n").find("\"state\":\"disconnected\""), std::string::npos);
  connecting.join();
  service_->Signal(SIGTERM);
  ASSERT_EQ(service_->ExitCode(15s), 0) << service_->Stderr();

  // Connected, with a route into the tunnel whose packets the core counts.
  std::remove(h_->record().c_str());
  service_ = h_->Start();
  const testing::Outcome connected = h_->Cli({"connect"});
  ASSERT_EQ(connected.code, 0) << connected.out << connected.err << service_->Stderr();
  probe("connected", !rules, rules);
  expectPanel("connected");
  expectMarkedDials("connected", rules);
  const pid_t counted = lastCore();
  world_->In(Where::kMachine, [] {
    testing::ProcessOptions o;
    o.argv = {"/usr/sbin/ip", "route", "add", "203.0.113.0/24", "dev", "marvek0"};
    const testing::Outcome r = testing::RunProgram(o);
    EXPECT_EQ(r.code, 0) << r.err;
  });
  const std::vector<Probe> intoTunnel = {{"udp", "203.0.113.9", testing::kProbeUdpPort},
                                         {"udp", "203.0.113.9", testing::kProbeUdpPort, true},
                                         {"tcp", "203.0.113.9", testing::kProbeTcpPort},
                                         {"ping", "203.0.113.9"}};
  world_->Run(intoTunnel, std::vector<bool>(intoTunnel.size(), false));
  EXPECT_NE(h_->Ask("{\"cmd\":\"disconnect\"}\n").find("\"state\":\"disconnected\""), std::string::npos);
  // The TCP probe sends its SYN at least once; the others one packet each.
  EXPECT_TRUE(testing::PollUntil([&] { return packetsOf(counted) >= 0; }, 5s)) << "no packet count recorded";
  EXPECT_GE(packetsOf(counted), static_cast<long>(intoTunnel.size())) << "the tunnel did not carry the probes";

  // A reconnect wait after the core was killed (the service waits 2 s before the next core).
  ASSERT_EQ(h_->Cli({"connect"}).code, 0) << service_->Stderr();
  kill(lastCore(), SIGKILL);
  ASSERT_TRUE(waitState("reconnecting", 5s)) << status();
  probe("waiting to reconnect", !rules, rules);

  // The service killed: nothing it could undo in time; the rules stay in the kernel.
  ASSERT_TRUE(waitState("connected")) << status();
  service_->Signal(SIGKILL);
  ASSERT_TRUE(service_->ExitCode(5s).has_value());
  probe("marvekd killed", !rules, rules);
  killOrphanCore();

  // Disconnected after a session: on opens again, always stays closed.
  service_ = h_->Start();
  ASSERT_EQ(h_->Cli({"connect"}).code, 0) << service_->Stderr();
  ASSERT_EQ(h_->Cli({"disconnect"}).code, 0) << service_->Stderr();
  probe("disconnected", !always, always);
  expectPanel("disconnected");

  // Stopped, then started again.
  service_->Signal(SIGTERM);
  ASSERT_EQ(service_->ExitCode(15s), 0) << service_->Stderr();
  probe("service stopped", !always, always);
  service_ = h_->Start();
  probe("service restarted", !always, always);
  expectPanel("service restarted");

  // Off: everything open, nothing left of the rules.
  if (rules) {
    ASSERT_TRUE(setSwitch("off"));
  }
  probe("switch off", true, false);
  expectPanel("switch off");
  service_->Signal(SIGTERM);
  EXPECT_EQ(service_->ExitCode(15s), 0) << service_->Stderr();
}

// The control run: with the switch off every probe arrives in every situation, so a probe
// that could never arrive would fail here rather than pass as "blocked" below.
TEST_F(KillSwitchTest, SwitchOffEveryProbeArrivesInEverySituation) { runMatrix("off"); }

TEST_F(KillSwitchTest, SwitchOnTrafficLeavesOnlyThroughTheTunnelUntilDisconnect) { runMatrix("on"); }

TEST_F(KillSwitchTest, SwitchAlwaysTrafficLeavesOnlyThroughTheTunnelEvenWithoutASession) { runMatrix("always"); }

// The stand-in core alone, run by the test in the machine: it dials each server of the
// document with the document's mark, and counts the packets routed into its interface. The
// main routing table refuses the internet host; only marked traffic is routed by a table of
// its own, so an unmarked dial would fail where the marked one gets through.
TEST_F(KillSwitchTest, TheStandInCoreDialsWithTheMarkAndCountsThePacketsOfItsInterface) {
  bool ok = true;
  world_->In(Where::kMachine, [&] {
    testing::ProcessOptions o;
    o.argv = {"/usr/sbin/ip", "-batch", "-"};
    o.stdinData =
        "rule add fwmark 4242 lookup 100 pref 100\n"
        "route add 198.51.100.0/24 dev m-inet table 100\n"
        "route add prohibit 198.51.100.1/32\n";
    const testing::Outcome r = testing::RunProgram(o);
    ok = r.code == 0;
    EXPECT_EQ(r.code, 0) << r.err;
  });
  ASSERT_TRUE(ok);
  // The control: an unmarked probe to the server endpoint is refused.
  const std::vector<testing::ProbeOutcome> unmarked =
      world_->Run({{"tcp", testing::kInternetV4, testing::kServerPort}}, {false});
  EXPECT_FALSE(unmarked[0].arrived);
  EXPECT_NE(unmarked[0].code, 0) << "an unmarked connection got through";

  struct Case {
    const char* name;
    const char* route;
    int port2;  // the second outbound's port; nothing listens on 7444
    size_t ok, fail;
  } cases[] = {
      {"marked", R"("route":{"default_mark":4242},)", testing::kServerPort, 2, 0},
      {"marked, one server closed", R"("route":{"default_mark":4242},)", 7444, 1, 1},
      {"no mark", "", testing::kServerPort, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(h_->record().c_str());
    const std::string doc = std::string("{") + c.route +
                            R"("inbounds":[{"type":"tun","tag":"tun-in","interface_name":"ks0"}],)"
                            R"("outbounds":[{"type":"vless","server":"198.51.100.1","server_port":7443},)"
                            R"({"type":"hysteria2","server":"198.51.100.1","server_port":)" +
                            std::to_string(c.port2) + R"(},{"type":"direct","tag":"direct"}]})";
    testing::WriteFile(h_->dir() / "core.json", doc);
    const size_t before = world_->ServerConnections();
    std::unique_ptr<testing::Process> core;
    testing::ProcessOptions o;
    o.argv = {testing::kFakeCore, "run", "-c", h_->dir() / "core.json", "-D", h_->dir().path(), "--disable-color"};
    o.env = {{"FAKE_SINGBOX_RECORD_TO", h_->record()}};
    world_->In(Where::kMachine, [&] { core = std::make_unique<testing::Process>(o); });
    ASSERT_TRUE(testing::PollUntil([&] { return !h_->CoreEvents("up").empty(); }, 5s)) << core->Stderr();
    EXPECT_TRUE(testing::PollUntil(
        [&] { return h_->CoreEvents("marked-ok").size() + h_->CoreEvents("marked-fail").size() >= c.ok + c.fail; },
        3s));
    world_->In(Where::kMachine, [&] {
      testing::ProcessOptions r;
      r.argv = {"/usr/sbin/ip", "route", "add", "203.0.113.0/24", "dev", "ks0"};
      EXPECT_EQ(testing::RunProgram(r).code, 0);
    });
    const std::vector<Probe> probes = {
        {"udp", "203.0.113.9", 9}, {"udp", "203.0.113.9", 9, true}, {"ping", "203.0.113.9"}};
    world_->Run(probes, std::vector<bool>(probes.size(), false));
    core->Signal(SIGTERM);
    EXPECT_EQ(core->ExitCode(5s), 0) << core->Stderr();
    EXPECT_EQ(h_->CoreEvents("marked-ok").size(), c.ok);
    EXPECT_EQ(h_->CoreEvents("marked-fail").size(), c.fail);
    EXPECT_EQ(world_->ServerConnections() - before, c.ok) << "the endpoint saw other connections";
    ASSERT_FALSE(h_->CoreEvents().empty());
    const std::string last = h_->CoreEvents().back().event;
    ASSERT_EQ(last.rfind("packets=", 0), 0u) << last;
    EXPECT_GE(std::stol(last.substr(8)), static_cast<long>(probes.size())) << last;
  }
}

}  // namespace
}  // namespace marvek
