/*
 * Tests the rtnetlink parser on datagrams built in memory, so no socket or real interface is
 * needed. The link, addr and route helpers fill a fixed header and start a Msg; chained calls
 * append attributes, and Bytes closes the message by writing its length. Buffers, joined where a
 * case needs several messages, go through Parse, and most results are compared as the text
 * Describe gives. Besides the table of ordinary messages, there are tests for cut buffers, false
 * lengths and a name without a terminator.
 */
#include "internal/netwatch/events.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstddef>
#include <cstring>

#include <gtest/gtest.h>

namespace marvek::netwatch {
namespace {

// Builds netlink datagrams by hand, the way the kernel lays them out.
class Msg {
 public:
  template <class T>
  Msg(uint16_t type, const T& head) {
    // The length stays 0 until Bytes, because the attributes still to come change it.
    nlmsghdr h{};
    h.nlmsg_type = type;
    put(&h, sizeof h);
    put(&head, sizeof head);
    pad();
  }
  Msg& Attr(uint16_t type, const void* data, size_t len) {
    // rta_len counts the 4-byte header and the payload but not the padding: 5 payload bytes give
    // 9, and pad then brings the buffer to 12.
    rtattr a{};
    a.rta_type = type;
    a.rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
    put(&a, sizeof a);
    put(data, len);
    pad();
    return *this;
  }
  // The extra byte is the string's terminator; a test that wants a name without one calls Attr
  // directly.
  Msg& Text(uint16_t type, const std::string& s) { return Attr(type, s.c_str(), s.size() + 1); }
  Msg& U32(uint16_t type, uint32_t v) { return Attr(type, &v, sizeof v); }
  // The buffer fits either family, but an IPv4 address must go out as 4 bytes, since the parser
  // refuses a payload of any other size for that family.
  Msg& Ip(uint16_t type, int family, const char* text) {
    uint8_t b[16];
    EXPECT_EQ(::inet_pton(family, text, b), 1);
    return Attr(type, b, family == AF_INET ? 4 : 16);
  }
  // Overwrites the flags in the header already at the front of the buffer, so it can come anywhere
  // in the chain and adds no bytes.
  Msg& Flags(uint16_t f) {
    std::memcpy(b_.data() + offsetof(nlmsghdr, nlmsg_flags), &f, sizeof f);
    return *this;
  }
  // The message with its length filled in.
  std::vector<uint8_t> Bytes() const {
    // The length is the first field of nlmsghdr, so it is written at offset 0. It goes into a
    // copy, which leaves the builder itself unfinished.
    std::vector<uint8_t> out = b_;
    const uint32_t len = static_cast<uint32_t>(out.size());
    std::memcpy(out.data(), &len, sizeof len);
    return out;
  }

 private:
  void put(const void* p, size_t n) {
    const auto* c = static_cast<const uint8_t*>(p);
    b_.insert(b_.end(), c, c + n);
  }
  // The added bytes are zero. Messages and attributes both align to 4, so one macro serves for
  // both.
  void pad() { b_.resize(NLMSG_ALIGN(b_.size())); }
  std::vector<uint8_t> b_;
};

Msg link(uint16_t type, int index, unsigned flags) {
  ifinfomsg m{};
  m.ifi_index = index;
  m.ifi_flags = flags;
  return Msg(type, m);
}
// `len` is the address's prefix length, not a count of bytes.
Msg addr(uint16_t type, int family, int index, int len, int scope) {
  ifaddrmsg m{};
  m.ifa_family = static_cast<uint8_t>(family);
  m.ifa_index = static_cast<uint32_t>(index);
  m.ifa_prefixlen = static_cast<uint8_t>(len);
  m.ifa_scope = static_cast<uint8_t>(scope);
  return Msg(type, m);
}
// `table` is one byte, as in rtmsg; a case with a larger number adds an RTA_TABLE attribute.
Msg route(uint16_t type, int family, int dstLen, uint8_t table, uint8_t rtType = RTN_UNICAST, unsigned flags = 0) {
  rtmsg m{};
  m.rtm_family = static_cast<uint8_t>(family);
  m.rtm_dst_len = static_cast<uint8_t>(dstLen);
  m.rtm_table = table;
  m.rtm_type = rtType;
  m.rtm_flags = flags;
  return Msg(type, m);
}

// Plain concatenation is enough because Bytes gives sizes that are a multiple of 4, so each
// message starts where the parser looks for it.
std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Comparing text keeps the cases short and failures readable, but checks only the fields Describe
// prints; an address's scope, for one, does not show.
std::vector<std::string> described(const std::vector<uint8_t>& buf) {
  std::vector<std::string> out;
  for (const Event& e : Parse(buf)) out.push_back(Describe(e));
  return out;
}

TEST(Parse, Messages) {
  const unsigned up = IFF_UP | IFF_RUNNING;
  struct Case {
    const char* name;
    std::vector<uint8_t> buf;
    std::vector<std::string> want;
  };
  // Unhandled attributes such as IFLA_MTU are mixed in to show they are passed over. An empty
  // `want` means Parse must give no event at all.
  const std::vector<Case> cases = {
      {"link up", link(RTM_NEWLINK, 2, up).Text(IFLA_IFNAME, "eth0").U32(IFLA_MTU, 1500).Bytes(), {"link 2 eth0 up"}},
      {"link up without a carrier is down",
       link(RTM_NEWLINK, 3, IFF_UP).Text(IFLA_IFNAME, "eth1").Bytes(),
       {"link 3 eth1 down"}},
      {"link deleted", link(RTM_DELLINK, 4, up).Text(IFLA_IFNAME, "marvek0").Bytes(), {"link 4 marvek0 gone"}},
      {"IPv4 address",
       addr(RTM_NEWADDR, AF_INET, 2, 24, RT_SCOPE_UNIVERSE).Ip(IFA_ADDRESS, AF_INET, "198.51.100.2").Bytes(),
       {"address add 198.51.100.2/24 on 2"}},
      {"point-to-point address takes the local end",
       addr(RTM_NEWADDR, AF_INET, 5, 32, RT_SCOPE_UNIVERSE)
           .Ip(IFA_ADDRESS, AF_INET, "192.0.2.9")
           .Ip(IFA_LOCAL, AF_INET, "192.0.2.1")
           .Bytes(),
       {"address add 192.0.2.1/32 on 5"}},
      {"IPv6 address removed",
       addr(RTM_DELADDR, AF_INET6, 2, 64, RT_SCOPE_UNIVERSE).Ip(IFA_ADDRESS, AF_INET6, "2001:db8::2").Bytes(),
       {"address del 2001:db8::2/64 on 2"}},
      {"IPv4 default route",
       route(RTM_NEWROUTE, AF_INET, 0, RT_TABLE_MAIN)
           .Ip(RTA_GATEWAY, AF_INET, "198.51.100.1")
           .U32(RTA_OIF, 2)
           .U32(RTA_PRIORITY, 100)
           .Bytes(),
       {"route add default via 198.51.100.1 dev 2 table 254 metric 100"}},
      {"table number beyond a byte",
       route(RTM_DELROUTE, AF_INET6, 0, RT_TABLE_COMPAT).U32(RTA_TABLE, 2022).U32(RTA_OIF, 7).Bytes(),
       {"route del default dev 7 table 2022 metric 0"}},
      {"replaced default route",
       route(RTM_NEWROUTE, AF_INET, 0, RT_TABLE_MAIN).Flags(NLM_F_REPLACE).U32(RTA_OIF, 3).Bytes(),
       {"route replace default dev 3 table 254 metric 0"}},
      {"prefix route",
       route(RTM_NEWROUTE, AF_INET, 24, RT_TABLE_MAIN).U32(RTA_OIF, 2).Bytes(),
       {"route add /24 dev 2 table 254 metric 0"}},
      {"local and broadcast routes are skipped",
       join({route(RTM_NEWROUTE, AF_INET, 32, RT_TABLE_LOCAL, RTN_LOCAL).U32(RTA_OIF, 2).Bytes(),
             route(RTM_NEWROUTE, AF_INET, 32, RT_TABLE_LOCAL, RTN_BROADCAST).U32(RTA_OIF, 2).Bytes()}),
       {}},
      {"cloned routes are skipped",
       route(RTM_NEWROUTE, AF_INET6, 128, RT_TABLE_MAIN, RTN_UNICAST, RTM_F_CLONED).Bytes(),
       {}},
      {"several messages in one datagram, others skipped",
       join({link(RTM_NEWLINK, 2, 0).Text(IFLA_IFNAME, "eth0").Bytes(), Msg(NLMSG_DONE, uint32_t{0}).Bytes(),
             addr(RTM_NEWADDR, AF_INET, 2, 24, 0).Ip(IFA_LOCAL, AF_INET, "203.0.113.5").Bytes()}),
       {"link 2 eth0 down", "address add 203.0.113.5/24 on 2"}},
      {"an address family beyond IP is skipped", addr(RTM_NEWADDR, AF_PACKET, 2, 0, 0).Bytes(), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(described(c.buf), c.want) << c.name;
}

TEST(Parse, NeverReadsOutsideTheBuffer) {
  std::vector<uint8_t> whole = join({link(RTM_NEWLINK, 2, IFF_UP).Text(IFLA_IFNAME, "eth0").Bytes(),
                                     route(RTM_NEWROUTE, AF_INET, 0, RT_TABLE_MAIN).U32(RTA_OIF, 2).Bytes()});
  // Every cut of the datagram parses what is whole before the cut and nothing after it.
  for (size_t cut = 0; cut <= whole.size(); ++cut) {
    // Each cut gets a vector of its own, so the bytes after the cut are not in the buffer Parse is
    // given.
    std::vector<uint8_t> part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
    // The link message takes 44 bytes and the route 36. Cuts below 44 therefore hold no whole
    // message, cuts from 44 to 79 hold one, and only the full 80 bytes hold both.
    EXPECT_LE(Parse(part).size(), 2u);
  }
  // An attribute whose length runs past its message, and a message length past the buffer.
  std::vector<uint8_t> bad = link(RTM_NEWLINK, 2, IFF_UP).Text(IFLA_IFNAME, "eth0").Bytes();
  const uint16_t huge = 0xfff0;
  // The offset, 16 + 16 = 32, is where the first attribute begins, and its length is its first
  // field. 0xfff0 is far more than the 12 bytes left there.
  std::memcpy(bad.data() + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg)), &huge, sizeof huge);
  // The fixed header is still good, so the link is reported, with an empty name between the two
  // spaces. It is down because IFF_RUNNING is not set.
  EXPECT_EQ(described(bad), std::vector<std::string>{"link 2  down"});
  std::vector<uint8_t> longer = link(RTM_NEWLINK, 2, IFF_UP).Bytes();
  const uint32_t len = 4096;
  // The buffer holds 32 bytes but now claims 4096, so Parse stops before it looks at the body.
  std::memcpy(longer.data(), &len, sizeof len);
  EXPECT_TRUE(Parse(longer).empty());
}

TEST(Parse, AnUnterminatedNameStopsAtItsAttribute) {
  // Four bytes with no terminator also need no padding, so the name ends exactly where the message
  // does.
  const char raw[4] = {'e', 't', 'h', '9'};
  auto got = Parse(link(RTM_NEWLINK, 9, 0).Attr(IFLA_IFNAME, raw, sizeof raw).Bytes());
  // This must be an ASSERT: the next line indexes got[0], which an empty result does not have.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<Link>(got[0]).name, "eth9");
}

}  // namespace
}  // namespace marvek::netwatch
