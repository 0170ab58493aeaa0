#include "internal/firewall/firewall.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace marvek::firewall {

namespace {

// The C library uses the first three nameserver lines it can read (MAXNS).
constexpr size_t kMaxResolvers = 3;

// An address literal parsed to its bytes (network order, so byte order is numeric order).
struct Address {
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};

  std::string Text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, bytes.data(), buf, sizeof(buf));
    return buf;
  }
};

std::optional<Address> ParseAddress(const std::string& text) {
  Address a;
  if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

// The canonical texts of the resolvers of one family, in numeric order, each once: the order
// nft lists the elements of a set in.
std::vector<std::string> ResolversOf(const Rules& r, int family) {
  std::vector<Address> found;
  for (const auto& text : r.resolvers) {
    auto a = ParseAddress(text);
    if (a && a->family == family) found.push_back(*a);
  }
  std::sort(found.begin(), found.end(), [](const Address& x, const Address& y) { return x.bytes < y.bytes; });
  std::vector<std::string> out;
  for (const auto& a : found) {
    std::string t = a.Text();
    if (out.empty() || out.back() != t) out.push_back(std::move(t));
  }
  return out;
}

// An nft value: one element as itself, several as an anonymous set.
std::string Set(const std::vector<std::string>& elems) {
  if (elems.size() == 1) return elems.front();
  std::string s = "{ ";
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i) s += ", ";
    s += elems[i];
  }
  return s + " }";
}

}  // namespace

std::optional<Mode> ParseMode(std::string_view text) {
  if (text == "off") return Mode::kOff;
  if (text == "on") return Mode::kOn;
  if (text == "always") return Mode::kAlways;
  return std::nullopt;
}

std::string_view ModeName(Mode m) {
  switch (m) {
    case Mode::kOn:
      return "on";
    case Mode::kAlways:
      return "always";
    case Mode::kOff:
      break;
  }
  return "off";
}

std::string TableText(const Rules& r) {
  char markBuf[16];
  std::snprintf(markBuf, sizeof(markBuf), "0x%08x", r.mark);
  const std::string mark = markBuf;
  const std::string tunnel = "\"" + r.tunnelInterface + "\"";
  const auto resolvers4 = ResolversOf(r, AF_INET);
  const auto resolvers6 = ResolversOf(r, AF_INET6);
  const std::string dns = "meta l4proto { tcp, udp } th dport 53";

  std::string t = "table inet " + std::string(kTable) + " {\n";
  auto rule = [&t](const std::string& line) { t += "\t\t" + line + "\n"; };

  // Only the output side is filtered: connections others open to this machine (SSH from
  // anywhere) come in untouched, and their replies pass below.
  t += "\tchain filter {\n";
  rule("type filter hook output priority filter; policy drop;");
  // Traffic between the machine's own programs never leaves it.
  rule("oifname \"lo\" accept");
  // The tunnel is the one way out.
  rule("oifname " + tunnel + " accept");
  // The core's own connections to its server and the service's panel requests carry the mark.
  rule("meta mark " + mark + " accept");
  // Replies on connections others opened, including the ICMP errors about them (conntrack
  // counts a related packet in the reply direction as a reply too).
  rule("ct direction reply accept");
  // DNS the dns chain moved to the core's address. The output hook matches oifname against
  // the route looked up before the dnat, so the moved packets still show the old interface
  // here; the dns_guard chain checks where they really leave.
  if (r.session) {
    rule("ip daddr " + r.tunnelDNS4 + " accept");
    rule("ip6 daddr " + r.tunnelDNS6 + " accept");
  }
  // The service's name lookups for the panel, from root's sockets, to the system's resolvers
  // only.
  if (!resolvers4.empty()) rule("meta skuid 0 ip daddr " + Set(resolvers4) + " " + dns + " accept");
  if (!resolvers6.empty()) rule("meta skuid 0 ip6 daddr " + Set(resolvers6) + " " + dns + " accept");
  // Any other DNS that is still headed outside the tunnel (there is no session to redirect it
  // into, or it goes to the local network, opened next) is dropped, so no lookup leaks.
  rule(dns + " drop");
  // The local network both ways: private and link-local ranges.
  rule("ip daddr { 10.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, 192.168.0.0/16 } accept");
  rule("ip6 daddr { fc00::/7, fe80::/10 } accept");
  // Address configuration on other interfaces: DHCP and DHCPv6 clients to their servers
  // (broadcast and multicast, or a server's unicast address on renewal).
  rule("udp sport 68 udp dport 67 accept");
  rule("udp sport 546 udp dport 547 accept");
  // IPv6 neighbour and router discovery (to multicast groups outside fe80::/10) and the
  // MLD reports that join the solicited-node groups neighbour discovery listens on.
  rule(
      "icmpv6 type { mld-listener-report, nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert, "
      "mld2-listener-report } accept");
  // Everything else is refused at once, so no program waits for a time-out: a reset for TCP,
  // an administratively-prohibited ICMP error for the rest. The local sender also gets EPERM.
  rule("meta l4proto tcp reject with tcp reset");
  rule("reject with icmpx admin-prohibited");
  t += "\t}\n";

  if (r.session) {
    // During a session, lookups to other resolvers are moved into the tunnel, to the address
    // the core answers DNS on; nat chains see the first packet of each flow only, and
    // conntrack rewrites the answers' source back.
    t += "\n\tchain dns {\n";
    rule("type nat hook output priority -100; policy accept;");
    // The core's and the service's own lookups go where they were sent.
    rule("meta mark " + mark + " return");
    // A local stub resolver is asked in place; its own upstream queries are redirected (or
    // dropped) in turn. Moving a loopback-sourced packet onto the tunnel would get it dropped.
    rule("oifname \"lo\" return");
    // Already to the tunnel's resolver.
    rule("ip daddr " + r.tunnelDNS4 + " return");
    rule("ip6 daddr " + r.tunnelDNS6 + " return");
    // Root's lookups to the system's resolvers are let through by the filter chain.
    if (!resolvers4.empty()) rule("meta skuid 0 ip daddr " + Set(resolvers4) + " return");
    if (!resolvers6.empty()) rule("meta skuid 0 ip6 daddr " + Set(resolvers6) + " return");
    rule("meta nfproto ipv4 " + dns + " dnat ip to " + r.tunnelDNS4);
    rule("meta nfproto ipv6 " + dns + " dnat ip6 to " + r.tunnelDNS6);
    t += "\t}\n";

    // After the dnat the kernel routes the packet again, and postrouting sees the interface it
    // really leaves through. While the tunnel interface is gone (the core restarting) the
    // core's address would be routed out of another interface: drop it there instead, so no
    // redirected lookup leaks in the gap.
    t += "\n\tchain dns_guard {\n";
    rule("type filter hook postrouting priority filter; policy accept;");
    rule("oifname " + tunnel + " accept");
    rule("ip daddr " + r.tunnelDNS4 + " drop");
    rule("ip6 daddr " + r.tunnelDNS6 + " drop");
    t += "\t}\n";
  }
  t += "}\n";
  return t;
}

std::vector<std::string> Resolvers(std::string_view resolvConf) {
  std::vector<std::string> out;
  size_t used = 0;
  constexpr std::string_view kKeyword = "nameserver";
  while (!resolvConf.empty() && used < kMaxResolvers) {
    const size_t nl = resolvConf.find('\n');
    std::string_view line = resolvConf.substr(0, nl);
    resolvConf = nl == std::string_view::npos ? std::string_view() : resolvConf.substr(nl + 1);
    // As the C library: the keyword at the start of the line and a blank after it; the
    // address runs to the next blank, and what follows it is ignored.
    if (line.size() <= kKeyword.size() || line.substr(0, kKeyword.size()) != kKeyword) continue;
    line.remove_prefix(kKeyword.size());
    if (line.front() != ' ' && line.front() != '\t') continue;
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) continue;
    line.remove_prefix(start);
    std::string addr(line.substr(0, line.find_first_of(" \t")));
    auto a = ParseAddress(addr);
    if (!a) {
      // An IPv6 address may name its zone ("fe80::1%eth0"); the filter matches the address.
      const size_t pct = addr.find('%');
      if (pct == std::string::npos) continue;
      a = ParseAddress(addr.substr(0, pct));
      if (!a || a->family != AF_INET6) continue;
    }
    ++used;
    std::string text = a->Text();
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

}  // namespace marvek::firewall
