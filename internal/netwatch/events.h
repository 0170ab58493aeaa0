// The network changes the service follows, as small values, and the parser that turns the
// kernel's rtnetlink messages (links, addresses, routes) into them. Parse is a pure function
// over a byte buffer, so it is table-tested with hand-built messages; the socket lives in
// watcher.h. Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace marvek::netwatch {

// An interface appeared, changed or went away (RTM_NEWLINK, RTM_DELLINK).
struct Link {
  int index = 0;
  std::string name;
  unsigned flags = 0;  // IFF_* of the interface
  bool gone = false;   // deleted
  // Up, with a carrier: the interface can carry traffic.
  bool Up() const;
  bool operator==(const Link&) const = default;
};

// An address was added to or removed from an interface (RTM_NEWADDR, RTM_DELADDR).
struct Addr {
  int index = 0;
  int family = 0;       // AF_INET or AF_INET6
  std::string address;  // numeric, without the prefix length
  int prefixLen = 0;
  int scope = 0;  // RT_SCOPE_*
  bool added = true;
  bool operator==(const Addr&) const = default;
};

// A route was added or removed (RTM_NEWROUTE, RTM_DELROUTE).
struct Route {
  int family = 0;
  uint32_t table = 0;   // RT_TABLE_MAIN is 254
  int dstLen = 0;       // the destination's prefix length; 0 for a default route
  std::string gateway;  // numeric; empty for a route without one
  int oif = 0;          // the output interface's index; 0 when none is named
  uint32_t metric = 0;
  bool added = true;
  // Added in place of the route of the same table, destination and metric (NLM_F_REPLACE),
  // whose removal the kernel does not announce.
  bool replaces = false;
  bool operator==(const Route&) const = default;
};

using Event = std::variant<Link, Addr, Route>;

// The events of the netlink messages in `buf` (one datagram or a dump's parts), in order.
// Messages of other types, broadcast, local or cloned routes, and truncated or malformed
// messages are skipped; the parse never reads outside `buf`.
std::vector<Event> Parse(std::span<const uint8_t> buf);

// A short text for logs and test failures: "link 2 eth0 up", "route add default via ...".
std::string Describe(const Event& e);

}  // namespace marvek::netwatch
