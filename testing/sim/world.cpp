/*
 * Builds the simulator's two answers from one constant table: the server list and the connection
 * configuration for a chosen server. ConfigFor looks the id up and falls back to the least loaded
 * online entry, then wraps that entry's address in two transports. Nothing is stored between calls
 * and the times are constants, so the same id gets the same answer each time.
 */
#include "testing/sim/world.h"

#include <string_view>

namespace marvek::testing::sim {

namespace {

struct Entry {
  const char* id;
  const char* name;
  const char* country;
  const char* city;
  const char* region;
  const char* status;
  // Empty for the offline server, and still sent as a string, because readers of the list expect
  // text here.
  const char* load;
  const char* address;  // from the documentation ranges: the stand-in core sends nothing
};

// In no particular order, like a real list; loads are the panel's words.
constexpr Entry kServers[] = {
    {"srv-de-1", "Frankfurt 1", "DE", "Frankfurt", "eu", "online", "low", "198.51.100.10"},
    {"srv-de-2", "Berlin 1", "DE", "Berlin", "eu", "online", "medium", "198.51.100.11"},
    {"srv-nl-1", "Amsterdam 1", "NL", "Amsterdam", "eu", "online", "low", "198.51.100.20"},
    {"srv-tr-1", "Istanbul 1", "TR", "Istanbul", "eu", "online", "medium", "198.51.100.30"},
    {"srv-us-1", "New York 1", "US", "New York", "na", "online", "low", "203.0.113.40"},
    {"srv-us-2", "Dallas 1", "US", "Dallas", "na", "online", "high", "203.0.113.41"},
    {"srv-fi-1", "Helsinki 1", "FI", "Helsinki", "eu", "offline", "", "198.51.100.50"},
};

// A lower rank is preferred; any other word, the empty one included, ranks 3 and so comes last.
int Rank(std::string_view load) { return load == "low" ? 0 : load == "medium" ? 1 : load == "high" ? 2 : 3; }

const Entry* Find(const std::string& id) {
  for (const Entry& e : kServers) {
    if (id == e.id) return &e;
  }
  return nullptr;
}

// The online server of the lowest load, then of the first name, as the service would choose.
const Entry& LeastLoaded() {
  const Entry* best = nullptr;
  for (const Entry& e : kServers) {
    if (std::string_view(e.status) != "online") continue;
    // Three online servers are "low": Frankfurt 1, Amsterdam 1 and New York 1. The first is taken,
    // Amsterdam 1 replaces it by name, and New York 1 does not, giving srv-nl-1, which the tests
    // expect.
    if (!best || Rank(e.load) < Rank(best->load) ||
        (Rank(e.load) == Rank(best->load) && std::string_view(e.name) < best->name)) {
      best = &e;
    }
  }
  // Relies on the table keeping at least one online server; otherwise there is nothing to point
  // to.
  return *best;
}

}  // namespace

base::Json Servers() {
  base::Json list = base::Json::array();
  for (const Entry& e : kServers) {
    list.push_back({{"id", e.id},
                    {"name", e.name},
                    {"country", e.country},
                    {"city", e.city},
                    {"region", e.region},
                    {"status", e.status},
                    {"load", e.load},
                    {"protocols", {"vless-reality", "hysteria2"}}});
  }
  return list;
}

base::Json ConfigFor(const std::string& serverID) {
  const Entry* found = Find(serverID);
  // Both branches refer to the constant table, so the reference stays valid. An offline server
  // asked for by its id is still returned, since only the fallback looks at the status.
  const Entry& e = found ? *found : LeastLoaded();
  const base::Json server = {{"id", e.id}, {"name", e.name}, {"country", e.country}};
  base::Json vless = {{"type", "vless"},
                      {"tag", "proxy"},
                      {"server", e.address},
                      {"server_port", 443},
                      {"uuid", "6f1c2a4e-1111-4222-8333-944455556666"},
                      {"flow", "xtls-rprx-vision"},
                      {"tls",
                       {{"enabled", true},
                        {"server_name", "www.example.com"},
                        {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
                        {"reality",
                         {{"enabled", true},
                          {"public_key", "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0"},
                          {"short_id", "0123abcd"}}}}}};
  base::Json hy2 = {{"type", "hysteria2"},
                    {"tag", "hy2"},
                    {"server", e.address},
                    {"server_port", 8443},
                    {"password", "demo-password"},
                    {"up_mbps", 100},
                    {"down_mbps", 100},
                    {"tls", {{"enabled", true}, {"server_name", "hy.example.com"}, {"alpn", {"h3"}}}}};
  // Wraps one outbound as a candidate whose payload holds just that outbound. The argument is
  // moved in, so each transport can be used once.
  auto candidate = [&](const char* protocol, base::Json outbound) {
    return base::Json{{"server", {{"id", e.id}}},
                      {"protocol", protocol},
                      {"profile", {{"format", "sing-box"}, {"payload", {{"outbounds", {std::move(outbound)}}}}}}};
  };
  // The top-level profile has no outbounds; the transports are found under "candidates" alone,
  // vless-reality first, and the tests check that order.
  return {{"revision", 1},
          {"generated_at", "2024-05-01T10:00:00Z"},
          {"expires_at", "2099-01-01T00:00:00Z"},
          {"offline_grace_until", "2099-01-02T00:00:00Z"},
          {"server", server},
          {"profile", {{"format", "sing-box"}, {"payload", {{"outbounds", base::Json::array()}}}}},
          {"candidates", {candidate("vless-reality", std::move(vless)), candidate("hysteria2", std::move(hy2))}},
          {"fallback_used", false}};
}

}  // namespace marvek::testing::sim
