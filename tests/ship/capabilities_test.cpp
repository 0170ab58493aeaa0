// The unit's capability bounding set is enough: marvekd started (as root) with only the unit's
// capabilities and no new privileges hands its socket to the group and brings the tunnel up
// through the stand-in core. And it is not too wide where this can be seen: without
// CAP_NET_ADMIN the core cannot make its device, without CAP_CHOWN the socket keeps root's
// group. (CAP_NET_RAW is for the real core binding its connections to the uplink interface,
// which the stand-in does not do.)
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "testing/control.h"
#include "testing/fake_panel.h"
#include "testing/netns.h"
#include "testing/process.h"
#include "testing/service_harness.h"

namespace marvek {
namespace {

using namespace std::chrono_literals;

// The capability names of the unit's CapabilityBoundingSet= line, as setpriv writes them
// ("net_admin").
std::vector<std::string> UnitCapabilities() {
  const std::string unit = testing::ReadFile(MARVEK_SOURCE_DIR "/packaging/marvekd.service");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(unit, m, std::regex("\nCapabilityBoundingSet=([^\n]*)\n"))) << unit;
  std::vector<std::string> out;
  std::istringstream words(m[1].str());
  for (std::string w; words >> w;) {
    std::string name = w.substr(w.rfind("CAP_", 0) == 0 ? 4 : 0);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back(name);
  }
  return out;
}

class CapabilitiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MARVEK_REQUIRE_PRIVATE_NETWORK();
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is needed";
    panel_ = std::make_unique<testing::FakePanel>();
    auto [access, refresh] = panel_->IssueTokens();
    testing::SeedStateFile(dir_ / "lib/state.json", {access, refresh});
  }

  std::unique_ptr<testing::Process> Start(const std::vector<std::string>& caps) {
    std::string bounding = "-all";
    for (const std::string& c : caps) bounding += ",+" + c;
    testing::ProcessOptions o;
    o.argv = {"/usr/bin/setpriv",
              "--bounding-set=" + bounding,
              "--inh-caps=-all",
              "--no-new-privs",
              "--",
              MARVEK_BINARY_DIR "/marvekd",
              "--state",
              dir_ / "lib/state.json",
              "--socket",
              socket(),
              "--group",
              kGroup,
              "--singbox",
              MARVEK_BINARY_DIR "/testing/fake-singbox"};
    o.env = {{"MARVEK_API_BASE", panel_->URL()}};
    o.unsetEnv = {"MARVEK_STATE", "MARVEK_SOCKET", "MARVEK_SINGBOX"};
    auto p = std::make_unique<testing::Process>(o);
    EXPECT_TRUE(p->WaitForStderr("msg=\"marvekd ready\"", 15s)) << p->Stderr();
    return p;
  }
  std::string socket() const { return dir_ / "run/marvekd.sock"; }

  static constexpr const char* kGroup = "daemon";  // a group every Debian system has
  testing::TempDir dir_;
  std::unique_ptr<testing::FakePanel> panel_;
};

TEST_F(CapabilitiesTest, TheUnitsSetSufficesAndNetAdminAndChownAreNeeded) {
  const std::vector<std::string> unit = UnitCapabilities();
  ASSERT_FALSE(unit.empty());
  auto without = [&](const std::string& cap) {
    std::vector<std::string> out;
    for (const std::string& c : unit) {
      if (c != cap) out.push_back(c);
    }
    EXPECT_LT(out.size(), unit.size()) << cap << " is not in the unit";
    return out;
  };
  const gid_t daemonGroup = getgrnam(kGroup)->gr_gid;
  const struct {
    const char* name;
    std::vector<std::string> caps;
    bool connects;
    bool socketHandedOver;
  } cases[] = {
      {"the unit's", unit, true, true},
      {"without net_admin", without("net_admin"), false, true},
      {"without chown", without("chown"), true, false},
  };
  for (const auto& c : cases) {
    auto service = Start(c.caps);
    struct stat st {};
    ASSERT_EQ(stat(socket().c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_gid == daemonGroup, c.socketHandedOver) << c.name;
    const std::string answer =
        testing::Exchange(socket(), "{\"cmd\":\"connect\"}\n", {.timeout = 60s}).value_or("<no answer>");
    EXPECT_EQ(answer.find("\"state\":\"connected\"") != std::string::npos, c.connects)
        << c.name << ": " << answer << service->Stderr();
    service->Signal(SIGTERM);
    EXPECT_EQ(service->ExitCode(15s), 0) << c.name << ": " << service->Stderr();
  }
}

}  // namespace
}  // namespace marvek
