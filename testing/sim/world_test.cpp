// The simulator's world: a list worth choosing from, and a configuration for every server
// that the configuration builder turns into a document with both transports.
#include "testing/sim/world.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/singbox/config.h"

namespace marvek::testing::sim {
namespace {

TEST(SimWorld, ListsServersInSeveralCountriesWithOneOffline) {
  const base::Json servers = Servers();
  ASSERT_TRUE(servers.is_array());
  EXPECT_GE(servers.size(), 6u);
  std::set<std::string> countries, ids;
  int offline = 0;
  for (const auto& s : servers) {
    countries.insert(s.at("country").get<std::string>());
    ids.insert(s.at("id").get<std::string>());
    EXPECT_TRUE(s.at("load").is_string()) << s;  // the panel sends loads as words
    if (s.at("status") == "offline") offline++;
  }
  EXPECT_GE(countries.size(), 3u);
  EXPECT_EQ(ids.size(), servers.size()) << "ids are unique";
  EXPECT_EQ(offline, 1);
}

TEST(SimWorld, EveryServersConfigurationBuilds) {
  for (const auto& s : Servers()) {
    const std::string id = s.at("id").get<std::string>();
    const base::Json config = ConfigFor(id);
    EXPECT_EQ(config.at("server").at("id"), id);
    EXPECT_EQ(config.at("server").at("name"), s.at("name"));
    std::vector<singbox::Candidate> candidates;
    for (const auto& c : config.at("candidates")) {
      candidates.push_back({c.at("protocol").get<std::string>(), base::Dump(c.at("profile").at("payload"))});
    }
    const singbox::Built built = singbox::Build(candidates, "marvek0", "", "");
    ASSERT_TRUE(built.err.ok()) << id << ": " << built.err.text();
    EXPECT_EQ(built.labels, (std::vector<std::string>{"vless-reality", "hysteria2"})) << id;
    EXPECT_TRUE(built.skipped.empty()) << id;
    EXPECT_NE(built.document.find("\"interface_name\": \"marvek0\""), std::string::npos) << built.document;
  }
}

TEST(SimWorld, UnknownOrNoServerGetsTheLeastLoadedOnlineOne) {
  for (const char* id : {"", "no-such-server"}) {
    EXPECT_EQ(ConfigFor(id).at("server").at("id"), "srv-nl-1") << id;  // "low", and first by name
  }
}

}  // namespace
}  // namespace marvek::testing::sim
