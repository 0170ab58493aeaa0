// rtnetlink messages to events: the fixed header of each message, then its attributes.
#include "internal/netwatch/events.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>

namespace marvek::netwatch {

namespace {

// Copies a T from `p` (which may be unaligned); the caller has checked the length.
template <class T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Calls fn(type, payload) for each well-formed attribute in [p, p + len).
template <class F>
void eachAttr(const uint8_t* p, size_t len, F fn) {
  while (len >= sizeof(rtattr)) {
    const rtattr a = load<rtattr>(p);
    // A length under the 4-byte header would make the payload size below wrap around, and one over
    // `len` would run past the message. Either ends the walk; attributes already given to fn
    // stand.
    if (a.rta_len < sizeof(rtattr) || a.rta_len > len) return;
    // The mask drops the flag bits kept in the type field, so callers compare plain IFLA_, IFA_
    // and RTA_ numbers. The span points into the message, so fn must copy what it keeps.
    fn(a.rta_type & NLA_TYPE_MASK, std::span<const uint8_t>(p + RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0)));
    // rta_len leaves out the padding: "eth0" with its terminator has length 9, and the next
    // attribute starts 12 bytes on. The step can pass `len` when the last padding is absent, so it
    // is tested before the unsigned subtraction.
    const size_t step = RTA_ALIGN(a.rta_len);
    if (step >= len) return;
    p += step;
    len -= step;
  }
}

// The payload size must match the family exactly; anything else gives an empty string, which addr
// and route treat as no address.
std::string numeric(int family, std::span<const uint8_t> v) {
  char text[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET && v.size() == 4) return ::inet_ntop(AF_INET, v.data(), text, sizeof text) ? text : "";
  if (family == AF_INET6 && v.size() == 16) return ::inet_ntop(AF_INET6, v.data(), text, sizeof text) ? text : "";
  return "";
}

// A payload that is too short reads as 0, in the host's byte order otherwise.
uint32_t u32(std::span<const uint8_t> v) { return v.size() >= 4 ? load<uint32_t>(v.data()) : 0; }

std::optional<Event> link(uint16_t type, const uint8_t* p, size_t len) {
  if (len < sizeof(ifinfomsg)) return std::nullopt;
  const ifinfomsg m = load<ifinfomsg>(p);
  Link l;
  l.index = m.ifi_index;
  l.flags = m.ifi_flags;
  l.gone = type == RTM_DELLINK;
  // A message with nothing after its fixed header still gives an event, here one with an empty
  // name.
  const size_t head = NLMSG_ALIGN(sizeof(ifinfomsg));
  if (len > head) {
    eachAttr(p + head, len - head, [&](unsigned t, std::span<const uint8_t> v) {
      // The name may lack its terminator, so the payload size bounds the search for it.
      if (t == IFLA_IFNAME)
        l.name.assign(reinterpret_cast<const char*>(v.data()),
                      ::strnlen(reinterpret_cast<const char*>(v.data()), v.size()));
    });
  }
  return l;
}

std::optional<Event> addr(uint16_t type, const uint8_t* p, size_t len) {
  if (len < sizeof(ifaddrmsg)) return std::nullopt;
  const ifaddrmsg m = load<ifaddrmsg>(p);
  if (m.ifa_family != AF_INET && m.ifa_family != AF_INET6) return std::nullopt;
  Addr a;
  a.index = static_cast<int>(m.ifa_index);
  a.family = m.ifa_family;
  a.prefixLen = m.ifa_prefixlen;
  a.scope = m.ifa_scope;
  a.added = type == RTM_NEWADDR;
  // Both are kept until the walk ends, so the choice below does not depend on the order of the
  // attributes.
  std::string address, local;
  const size_t head = NLMSG_ALIGN(sizeof(ifaddrmsg));
  if (len > head) {
    eachAttr(p + head, len - head, [&](unsigned t, std::span<const uint8_t> v) {
      if (t == IFA_ADDRESS) address = numeric(a.family, v);
      if (t == IFA_LOCAL) local = numeric(a.family, v);
    });
  }
  // On a point-to-point link IFA_ADDRESS is the peer's; IFA_LOCAL is this end's.
  a.address = local.empty() ? address : local;
  return a;
}

std::optional<Event> route(uint16_t type, uint16_t flags, const uint8_t* p, size_t len) {
  if (len < sizeof(rtmsg)) return std::nullopt;
  const rtmsg m = load<rtmsg>(p);
  if (m.rtm_family != AF_INET && m.rtm_family != AF_INET6) return std::nullopt;
  // Broadcast, local and multicast routes, and the kernel's cached clones, say nothing about
  // the way out.
  if (m.rtm_type != RTN_UNICAST || (m.rtm_flags & RTM_F_CLONED)) return std::nullopt;
  Route r;
  r.family = m.rtm_family;
  // The header has one byte for the table. RTA_TABLE, when present, overrides it below, which is
  // how a table such as 2022 gets through.
  r.table = m.rtm_table;
  r.dstLen = m.rtm_dst_len;
  r.added = type == RTM_NEWROUTE;
  // The flag counts only on RTM_NEWROUTE, since netlink gives the same bit other meanings on other
  // kinds of request.
  r.replaces = r.added && (flags & NLM_F_REPLACE);
  const size_t head = NLMSG_ALIGN(sizeof(rtmsg));
  if (len > head) {
    eachAttr(p + head, len - head, [&](unsigned t, std::span<const uint8_t> v) {
      switch (t) {
        case RTA_TABLE:
          r.table = u32(v);
          break;
        case RTA_GATEWAY:
          r.gateway = numeric(r.family, v);
          break;
        case RTA_OIF:
          r.oif = static_cast<int>(u32(v));
          break;
        case RTA_PRIORITY:
          r.metric = u32(v);
          break;
        default:
          break;
      }
    });
  }
  return r;
}

}  // namespace

bool Link::Up() const { return !gone && (flags & IFF_UP) && (flags & IFF_RUNNING); }

std::vector<Event> Parse(std::span<const uint8_t> buf) {
  std::vector<Event> out;
  const uint8_t* p = buf.data();
  size_t left = buf.size();
  while (left >= sizeof(nlmsghdr)) {
    const nlmsghdr h = load<nlmsghdr>(p);
    // Without a believable length the next message cannot be found, so parsing stops here and
    // returns the events gathered so far. The lower bound also keeps the subtraction for `len`
    // from wrapping.
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > left) break;
    const uint8_t* body = p + NLMSG_HDRLEN;
    const size_t len = h.nlmsg_len - NLMSG_HDRLEN;
    // Stays empty for other message types and for bodies the helpers reject; the loop then still
    // moves on by the header's length.
    std::optional<Event> e;
    switch (h.nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK:
        e = link(h.nlmsg_type, body, len);
        break;
      case RTM_NEWADDR:
      case RTM_DELADDR:
        e = addr(h.nlmsg_type, body, len);
        break;
      case RTM_NEWROUTE:
      case RTM_DELROUTE:
        e = route(h.nlmsg_type, h.nlmsg_flags, body, len);
        break;
      default:
        break;
    }
    if (e) out.push_back(std::move(*e));
    // As with attributes, the last message may come without its padding, so the step is compared
    // with `left` before it is subtracted.
    const size_t step = NLMSG_ALIGN(h.nlmsg_len);
    if (step >= left) break;
    p += step;
    left -= step;
  }
  return out;
}

std::string Describe(const Event& e) {
  if (const Link* l = std::get_if<Link>(&e)) {
    return "link " + std::to_string(l->index) + " " + l->name + (l->gone ? " gone" : l->Up() ? " up" : " down");
  }
  if (const Addr* a = std::get_if<Addr>(&e)) {
    return std::string("address ") + (a->added ? "add " : "del ") + a->address + "/" + std::to_string(a->prefixLen) +
           " on " + std::to_string(a->index);
  }
  const Route& r = std::get<Route>(e);
  // `replaces` is tested first because a replacing route also has `added` set. The destination
  // shows as its length alone, such as "/24", since Route holds no destination address.
  std::string s = std::string("route ") +
                  (r.replaces ? "replace "
                   : r.added  ? "add "
                              : "del ") +
                  (r.dstLen == 0 ? std::string("default") : "/" + std::to_string(r.dstLen));
  if (!r.gateway.empty()) s += " via " + r.gateway;
  s += " dev " + std::to_string(r.oif) + " table " + std::to_string(r.table) + " metric " + std::to_string(r.metric);
  return s;
}

}  // namespace marvek::netwatch
