// marvek doctor against the real marvekd: with the panel simulator signed out and signed in
// (all well but what a signed-out device warns of), and with a panel that is gone or accepts
// and never answers, where the panel check fails and the command still ends in time.
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "internal/base/fd.h"
#include "internal/base/json.h"
#include "testing/fake_panel.h"
#include "testing/netns.h"
#include "testing/process.h"
#include "testing/service_harness.h"

namespace marvek {
namespace {

using namespace std::chrono_literals;

// check -> {result, detail}, from `marvek doctor --json`.
using Verdicts = std::map<std::string, std::pair<std::string, std::string>>;

Verdicts Parse(const std::string& json) {
  Verdicts out;
  auto doc = base::ParseJson(json);
  EXPECT_TRUE(doc.ok()) << json;
  if (!doc.ok()) return out;
  for (const auto& c : (*doc)["checks"]) {
    out[c["check"].get<std::string>()] = {c["result"].get<std::string>(), c["detail"].get<std::string>()};
  }
  return out;
}

class DoctorE2E : public ::testing::Test {
 protected:
  void SetUp() override { MARVEK_REQUIRE_PRIVATE_NETWORK(); }

  // The service with group root (present in every group file), so that the socket check can pass.
  std::unique_ptr<testing::Process> Serve(testing::ServiceHarness& h, testing::ServiceHarness::Env env = {}) {
    return h.Start(std::move(env), {"--group", "root"});
  }
};

TEST_F(DoctorE2E, AgainstThePanelSimulatorSignedOutThenIn) {
  testing::ProcessOptions simOpts;
  simOpts.argv = {MARVEK_BINARY_DIR "/marvek-panel-sim", "--listen", "127.0.0.1:0"};
  testing::Process sim(simOpts);
  ASSERT_TRUE(sim.WaitForStdout("\n", 10s)) << sim.Stderr();
  const std::string first = sim.Stdout().substr(0, sim.Stdout().find('\n'));
  ASSERT_EQ(first.rfind("listening on ", 0), 0u) << first;
  const std::string url = first.substr(std::string("listening on ").size());

  testing::ServiceHarness h(url);
  h.Seed({});
  {
    auto service = Serve(h);
    const testing::Outcome person = h.Cli({"doctor"});
    EXPECT_EQ(person.code, 0) << person.out << person.err;
    EXPECT_EQ(person.err, "");
    const testing::Outcome json = h.Cli({"doctor", "--json"});
    EXPECT_EQ(json.code, 0) << json.err;
    const Verdicts v = Parse(json.out);
    const Verdicts want = {
        {"core", {"ok", "sing-box 1.13.0 at " + std::string(testing::kFakeCore)}},
        {"tun", {"ok", "/dev/net/tun opens"}},
        {"kill_switch", {"ok", "its rules can be installed (setting: off)"}},
        {"state_file", {"ok", h.state() + ": mode 0600, owner root"}},
        {"socket", {"ok", h.runDir() + " (0750) and the socket (0660) belong to group root"}},
        {"panel", {"ok", url + " answers"}},
        {"clock", {"ok", "within 0 s of the panel's"}},
        {"sign_in", {"warn", "not signed in: run `marvek login`"}},
    };
    // The panel's clock is this machine's, but a second may tick between its answer and the
    // service's look at its own clock.
    Verdicts got = v;
    if (got["clock"] == std::pair<std::string, std::string>{"ok", "within 1 s of the panel's"}) {
      got["clock"].second = "within 0 s of the panel's";
    }
    EXPECT_EQ(got, want) << json.out;
    // One line per check, in the service's order, the result first.
    std::vector<std::string> lines;
    for (size_t at = 0; at < person.out.size();) {
      const size_t end = person.out.find('\n', at);
      lines.push_back(person.out.substr(at, end - at));
      at = end + 1;
    }
    ASSERT_EQ(lines.size(), 8u) << person.out;
    EXPECT_EQ(lines[0].rfind("ok    core         sing-box 1.13.0 at ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[7], "warn  sign_in      not signed in: run `marvek login`");
  }

  h.Seed({"access-x", "refresh-x"});
  auto service = Serve(h);
  const testing::Outcome json = h.Cli({"doctor", "--json"});
  EXPECT_EQ(json.code, 0) << json.err;
  const Verdicts v = Parse(json.out);
  EXPECT_EQ(v.at("sign_in"), (std::pair<std::string, std::string>{"ok", "signed in as edge (headless)"}));
  EXPECT_EQ(v.at("panel").first, "ok");
  for (const auto& [check, verdict] : v) EXPECT_NE(verdict.first, "fail") << check << ": " << verdict.second;
}

TEST_F(DoctorE2E, APanelThatIsGoneAndACoreTooNew) {
  testing::ServiceHarness h;  // a port nothing listens on
  h.Seed({});
  auto service = Serve(h, {{"FAKE_SINGBOX_VERSION", "1.17.0"}});
  const auto start = std::chrono::steady_clock::now();
  const testing::Outcome json = h.Cli({"doctor", "--json"}, 30s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(json.code, 1) << json.err;
  const Verdicts v = Parse(json.out);
  EXPECT_EQ(v.at("core").first, "fail");
  EXPECT_NE(v.at("core").second.find("sing-box 1.17.0 at "), std::string::npos) << v.at("core").second;
  EXPECT_EQ(v.at("panel").first, "fail");
  EXPECT_EQ(v.at("panel").second.rfind("cannot reach the panel: ", 0), 0u) << v.at("panel").second;
  EXPECT_EQ(v.at("clock"), (std::pair<std::string, std::string>{"warn", "not checked: the panel did not answer"}));
}

// The function's own limit, so on real time, once: a panel that accepts and never answers.
TEST_F(DoctorE2E, ASilentPanelFailsWithinTenSeconds) {
  const testing::SilentPanel silent = testing::ListenSilently();
  ASSERT_FALSE(silent.url.empty());
  const std::string& url = silent.url;

  testing::ServiceHarness h(url);
  h.Seed({});
  auto service = Serve(h);
  const auto start = std::chrono::steady_clock::now();
  const testing::Outcome person = h.Cli({"doctor"}, 30s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 10s);
  EXPECT_EQ(person.code, 1) << person.err;
  EXPECT_NE(person.out.find("fail  panel        no answer from " + url + " within 3 s\n"), std::string::npos)
      << person.out;
  EXPECT_NE(person.out.find("warn  clock        not checked: the panel did not answer\n"), std::string::npos)
      << person.out;
}

}  // namespace
}  // namespace marvek
