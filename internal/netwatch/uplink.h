// The uplink judge: follows the interfaces, their addresses and the main table's default
// routes through netlink events and tells when the way to the tunnel's servers changed: the
// default route moved to another interface or gateway, appeared or went, an address of its
// interface changed, or that interface went down or came up. Changes of the tunnel's own
// interface, of other tunnels (names starting with "tun", "wg" or "tap", or point-to-point
// links) and of interfaces that carry no default route are not changes of the uplink.
// Debounce turns a burst of changes into one restart, on a SteadyClock.
//
// Thread safety: neither class is thread-safe; each belongs to one task.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/clock.h"
#include "internal/netwatch/events.h"

namespace marvek::netwatch {

class Uplink {
 public:
  // `tunnel` names the tunnel's own interface.
  explicit Uplink(std::string tunnel) : tunnel_(std::move(tunnel)) {}

  // Takes in one event; returns what it changed about the uplink ("default route moved from
  // eth0 to eth1", "uplink eth0 went down", "address of eth0 changed"), or "" when nothing.
  std::string Feed(const Event& e);

  // The interface names the default routes leave by, for tests and logs.
  std::vector<std::string> Interfaces() const;

 private:
  struct Way {
    int oif = 0;
    std::string gateway;
    bool operator==(const Way&) const = default;
  };
  struct Iface {
    std::string name;
    unsigned flags = 0;
    bool up = false;
  };
  using RouteKey = std::tuple<int, int, std::string, uint32_t>;  // family, oif, gateway, metric

  bool ignored(int index) const;
  // The default route of each family that traffic takes: the lowest metric among those on
  // interfaces that are not ignored.
  std::map<int, Way> ways() const;
  bool carriesDefault(int index) const;
  std::string name(int index) const;
  std::string moved(const std::map<int, Way>& before, const std::map<int, Way>& after) const;

  const std::string tunnel_;
  std::map<int, Iface> links_;
  std::set<RouteKey> defaults_;
  std::map<int, std::set<std::tuple<int, std::string, int>>> addrs_;  // index: family, address, length
};

class Debounce {
 public:
  // A restart is due `quiet` after the last change, and at most `most` after the first.
  explicit Debounce(const base::SteadyClock& clock, base::Clock::duration quiet = std::chrono::seconds(1),
                    base::Clock::duration most = std::chrono::seconds(3))
      : clock_(clock), quiet_(quiet), most_(most) {}

  // A change happened now.
  void Note(const std::string& why);
  // When the pending restart is due; nullopt when nothing changed.
  std::optional<base::Clock::time_point> Due() const;
  // Once the restart is due: what changed (the distinct texts, in order, joined by "; "),
  // and nothing is pending any more. Before that, or with nothing pending: "".
  std::string Take();

 private:
  const base::SteadyClock& clock_;
  const base::Clock::duration quiet_, most_;
  std::optional<base::Clock::time_point> first_, last_;
  std::vector<std::string> whys_;
};

}  // namespace marvek::netwatch
