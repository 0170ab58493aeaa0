// The uplink judge and the debounce.
#include "internal/netwatch/uplink.h"

#include <linux/rtnetlink.h>
#include <net/if.h>

#include <algorithm>

namespace marvek::netwatch {

namespace {

// The flag decides before the name is looked at, so a point-to-point link counts whatever it is
// called. rfind with position 0 matches at the start alone: "wg0" matches, "br-wg0" does not.
bool tunnelLike(const std::string& name, unsigned flags) {
  if (flags & IFF_POINTOPOINT) return true;
  for (const char* prefix : {"tun", "wg", "tap"}) {
    if (name.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

}  // namespace

bool Uplink::ignored(int index) const {
  auto it = links_.find(index);
  // A route may be fed before its link. Until the link is known it counts as a possible uplink and
  // is named by its number, such as "#7".
  if (it == links_.end()) return false;
  return it->second.name == tunnel_ || tunnelLike(it->second.name, it->second.flags);
}

std::string Uplink::name(int index) const {
  auto it = links_.find(index);
  if (it != links_.end() && !it->second.name.empty()) return it->second.name;
  // Appended rather than "#" + text: g++ -O3 warns falsely (-Wrestrict) on that form.
  std::string unnamed = "#";
  unnamed += std::to_string(index);
  return unnamed;
}

std::map<int, Uplink::Way> Uplink::ways() const {
  std::map<int, std::pair<uint32_t, Way>> best;
  // The set is ordered by family, interface, gateway, then metric, and the strict comparison keeps
  // the first of equal metrics. With metric 100 on interfaces 2 and 3, interface 2 wins, so the
  // choice does not depend on the order of arrival.
  for (const auto& [family, oif, gateway, metric] : defaults_) {
    if (ignored(oif)) continue;
    auto it = best.find(family);
    if (it == best.end() || metric < it->second.first) best[family] = {metric, Way{oif, gateway}};
  }
  std::map<int, Way> out;
  for (const auto& [family, w] : best) out[family] = w.second;
  return out;
}

bool Uplink::carriesDefault(int index) const {
  for (const auto& [family, w] : ways()) {
    if (w.oif == index) return true;
  }
  return false;
}

// Compares interface and gateway but not the metric, so a new metric on the same way is no change.
// IPv4 is looked at first and the first difference is returned: if one event changes both
// families, the text tells of IPv4.
std::string Uplink::moved(const std::map<int, Way>& before, const std::map<int, Way>& after) const {
  for (int family : {AF_INET, AF_INET6}) {
    auto b = before.find(family);
    auto a = after.find(family);
    const bool hadB = b != before.end(), hadA = a != after.end();
    if (!hadB && !hadA) continue;
    if (hadB && hadA && b->second == a->second) continue;
    if (!hadA) return "default route via " + name(b->second.oif) + " removed";
    if (!hadB) return "default route via " + name(a->second.oif) + " added";
    if (b->second.oif != a->second.oif) {
      return "default route moved from " + name(b->second.oif) + " to " + name(a->second.oif);
    }
    return "default route of " + name(a->second.oif) + " moved from gateway " + b->second.gateway + " to " +
           a->second.gateway;
  }
  return "";
}

std::string Uplink::Feed(const Event& e) {
  if (const Link* l = std::get_if<Link>(&e)) {
    // ways() is computed from links_ and defaults_, so the state before the event must be taken
    // before either is touched.
    const std::map<int, Way> before = ways();
    auto it = links_.find(l->index);
    const bool known = it != links_.end();
    const bool wasUp = known && it->second.up;
    const bool carried = carriesDefault(l->index);
    if (l->gone) {
      const std::string was = known ? name(l->index) : l->name;  // before the record goes
      links_.erase(l->index);
      addrs_.erase(l->index);
      // Routes go with their interface. A removal notice that follows for one of them then finds
      // nothing to erase and reports nothing.
      std::erase_if(defaults_, [&](const RouteKey& k) { return std::get<1>(k) == l->index; });
      if (carried) return "uplink " + was + " is gone";
      return moved(before, ways());
    }
    Iface& f = links_[l->index];
    // An event without a name keeps the name already known.
    if (!l->name.empty()) f.name = l->name;
    f.flags = l->flags;
    f.up = l->Up();
    // A renamed or re-flagged interface may become (or stop being) one that is ignored.
    if (std::string why = moved(before, ways()); !why.empty()) return why;
    // A link seen for the first time has no earlier state, so it reports no coming up or going
    // down, even when its default route was fed before it.
    if (carried && known && wasUp != f.up) return "uplink " + f.name + (f.up ? " came up" : " went down");
    return "";
  }
  if (const Addr* a = std::get_if<Addr>(&e)) {
    // Link and host scoped addresses (fe80::/10, loopback) do not reach the servers.
    if (a->scope >= RT_SCOPE_LINK) return "";
    // Addresses are kept for interfaces without a default route too, so that a repeated notice is
    // still recognised as old once the interface starts to carry one.
    auto& set = addrs_[a->index];
    const auto key = std::make_tuple(a->family, a->address, a->prefixLen);
    const bool changed = a->added ? set.insert(key).second : set.erase(key) > 0;
    if (changed && carriesDefault(a->index)) return "address of " + name(a->index) + " changed";
    return "";
  }
  const Route& r = std::get<Route>(e);
  if (r.table != RT_TABLE_MAIN || r.dstLen != 0) return "";
  const std::map<int, Way> before = ways();
  const RouteKey key{r.family, r.oif, r.gateway, r.metric};
  // The replaced route has to go first. Take interface 2 with metric 100 replaced by interface 3
  // with metric 100: if both stayed, interface 2 would win the tie in ways() and the move would go
  // unreported.
  if (r.replaces) {
    std::erase_if(defaults_,
                  [&](const RouteKey& k) { return std::get<0>(k) == r.family && std::get<3>(k) == r.metric; });
  }
  if (r.added) {
    defaults_.insert(key);
  } else {
    defaults_.erase(key);
  }
  return moved(before, ways());
}

std::vector<std::string> Uplink::Interfaces() const {
  std::vector<std::string> out;
  for (const auto& [family, w] : ways()) {
    // One interface may carry both families, and is then listed once.
    if (std::find(out.begin(), out.end(), name(w.oif)) == out.end()) out.push_back(name(w.oif));
  }
  return out;
}

void Debounce::Note(const std::string& why) {
  const base::Clock::time_point now = clock_.Now();
  // Set by the first change of a burst alone, while last_ follows every change. Both are set here
  // and cleared together in Take, so Due may read last_ once first_ is set.
  if (!first_) first_ = now;
  last_ = now;
  if (std::find(whys_.begin(), whys_.end(), why) == whys_.end()) whys_.push_back(why);
}

std::optional<base::Clock::time_point> Debounce::Due() const {
  if (!first_) return std::nullopt;
  // With the defaults, a last change 2.5 s after the first gives min(3.5, 3.0): due 3 s after the
  // first.
  return std::min(*last_ + quiet_, *first_ + most_);
}

std::string Debounce::Take() {
  const std::optional<base::Clock::time_point> due = Due();
  if (!due || clock_.Now() < *due) return "";
  std::string out;
  for (const std::string& w : whys_) out += (out.empty() ? "" : "; ") + w;
  // The next Note starts a new burst, with a full most_ ahead of it.
  first_.reset();
  last_.reset();
  whys_.clear();
  return out;
}

}  // namespace marvek::netwatch
