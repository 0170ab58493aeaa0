#include "internal/firewall/firewall.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/fd.h"
#include "testing/netns.h"
#include "testing/process.h"

namespace marvek::firewall {
namespace {

using base::UniqueFd;
using testing::Outcome;
using testing::RunProgram;

TEST(Mode, NamesBothWays) {
  for (Mode m : {Mode::kOff, Mode::kOn, Mode::kAlways}) {
    auto parsed = ParseMode(ModeName(m));
    ASSERT_TRUE(parsed) << ModeName(m);
    EXPECT_EQ(*parsed, m);
  }
  EXPECT_EQ(ModeName(Mode::kAlways), "always");
  for (std::string_view bad : {"", "On", "ALWAYS", "yes", "true", "1", "off "}) {
    EXPECT_FALSE(ParseMode(bad)) << '"' << bad << '"';
  }
}

// The filter chain's rules that do not depend on the Rules' resolvers.
const std::string kFilterHead =
    "table inet marvek {\n"
    "\tchain filter {\n"
    "\t\ttype filter hook output priority filter; policy drop;\n"
    "\t\toifname \"lo\" accept\n"
    "\t\toifname \"marvek0\" accept\n"
    "\t\tmeta mark 0x00006d76 accept\n"
    "\t\tct direction reply accept\n";
const std::string kFilterTail =
    "\t\tmeta l4proto { tcp, udp } th dport 53 drop\n"
    "\t\tip daddr { 10.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, 192.168.0.0/16 } accept\n"
    "\t\tip6 daddr { fc00::/7, fe80::/10 } accept\n"
    "\t\tudp sport 68 udp dport 67 accept\n"
    "\t\tudp sport 546 udp dport 547 accept\n"
    "\t\ticmpv6 type { mld-listener-report, nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert, "
    "mld2-listener-report } accept\n"
    "\t\tmeta l4proto tcp reject with tcp reset\n"
    "\t\treject with icmpx admin-prohibited\n"
    "\t}\n";
// A session's filter chain also takes what its dns chain moved to the core's address.
const std::string kSessionAccepts =
    "\t\tip daddr 172.19.0.2 accept\n"
    "\t\tip6 daddr fdfe:dcba:9876::2 accept\n";
const std::string kDNSHead =
    "\n"
    "\tchain dns {\n"
    "\t\ttype nat hook output priority -100; policy accept;\n"
    "\t\tmeta mark 0x00006d76 return\n"
    "\t\toifname \"lo\" return\n"
    "\t\tip daddr 172.19.0.2 return\n"
    "\t\tip6 daddr fdfe:dcba:9876::2 return\n";
const std::string kDNSTail =
    "\t\tmeta nfproto ipv4 meta l4proto { tcp, udp } th dport 53 dnat ip to 172.19.0.2\n"
    "\t\tmeta nfproto ipv6 meta l4proto { tcp, udp } th dport 53 dnat ip6 to fdfe:dcba:9876::2\n"
    "\t}\n"
    "\n"
    "\tchain dns_guard {\n"
    "\t\ttype filter hook postrouting priority filter; policy accept;\n"
    "\t\toifname \"marvek0\" accept\n"
    "\t\tip daddr 172.19.0.2 drop\n"
    "\t\tip6 daddr fdfe:dcba:9876::2 drop\n"
    "\t}\n";

// A session with one IPv4 resolver: the table the service installs most often, whole.
const std::string kSessionOneResolver = R"(table inet marvek {
	chain filter {
		type filter hook output priority filter; policy drop;
		oifname "lo" accept
		oifname "marvek0" accept
		meta mark 0x00006d76 accept
		ct direction reply accept
		ip daddr 172.19.0.2 accept
		ip6 daddr fdfe:dcba:9876::2 accept
		meta skuid 0 ip daddr 192.0.2.53 meta l4proto { tcp, udp } th dport 53 accept
		meta l4proto { tcp, udp } th dport 53 drop
		ip daddr { 10.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, 192.168.0.0/16 } accept
		ip6 daddr { fc00::/7, fe80::/10 } accept
		udp sport 68 udp dport 67 accept
		udp sport 546 udp dport 547 accept
		icmpv6 type { mld-listener-report, nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert, mld2-listener-report } accept
		meta l4proto tcp reject with tcp reset
		reject with icmpx admin-prohibited
	}

	chain dns {
		type nat hook output priority -100; policy accept;
		meta mark 0x00006d76 return
		oifname "lo" return
		ip daddr 172.19.0.2 return
		ip6 daddr fdfe:dcba:9876::2 return
		meta skuid 0 ip daddr 192.0.2.53 return
		meta nfproto ipv4 meta l4proto { tcp, udp } th dport 53 dnat ip to 172.19.0.2
		meta nfproto ipv6 meta l4proto { tcp, udp } th dport 53 dnat ip6 to fdfe:dcba:9876::2
	}

	chain dns_guard {
		type filter hook postrouting priority filter; policy accept;
		oifname "marvek0" accept
		ip daddr 172.19.0.2 drop
		ip6 daddr fdfe:dcba:9876::2 drop
	}
}
)";

Rules SessionOneResolver() {
  Rules r;
  r.session = true;
  r.resolvers = {"192.0.2.53"};
  return r;
}

TEST(TableText, Golden) {
  struct Case {
    const char* name;
    Rules rules;
    std::string want;
  };
  Rules noSessionNoResolvers;
  Rules sessionNoResolvers;
  sessionNoResolvers.session = true;
  Rules mixed;  // both families, out of order, a duplicate, a non-literal, no session
  mixed.resolvers = {"2001:db8::53", "198.51.100.7", "2001:db8::5", "192.0.2.53", "2001:DB8::53", "dns.example"};
  Rules sessionIPv6;
  sessionIPv6.session = true;
  sessionIPv6.resolvers = {"2001:db8::53"};
  Rules other;  // another interface, mark and tunnel resolver
  other.tunnelInterface = "wg7";
  other.mark = 0x1;
  other.session = true;
  other.tunnelDNS4 = "172.31.0.2";
  other.tunnelDNS6 = "fd00::2";

  const Case cases[] = {
      {"no session, no resolvers", noSessionNoResolvers, kFilterHead + kFilterTail + "}\n"},
      {"session, no resolvers", sessionNoResolvers,
       kFilterHead + kSessionAccepts + kFilterTail + kDNSHead + kDNSTail + "}\n"},
      {"session, one IPv4 resolver", SessionOneResolver(), kSessionOneResolver},
      {"no session, both families", mixed,
       kFilterHead +
           "\t\tmeta skuid 0 ip daddr { 192.0.2.53, 198.51.100.7 } meta l4proto { tcp, udp } th dport 53 accept\n"
           "\t\tmeta skuid 0 ip6 daddr { 2001:db8::5, 2001:db8::53 } meta l4proto { tcp, udp } th dport 53 accept\n" +
           kFilterTail + "}\n"},
      {"session, one IPv6 resolver", sessionIPv6,
       kFilterHead + kSessionAccepts +
           "\t\tmeta skuid 0 ip6 daddr 2001:db8::53 meta l4proto { tcp, udp } th dport 53 accept\n" + kFilterTail +
           kDNSHead + "\t\tmeta skuid 0 ip6 daddr 2001:db8::53 return\n" + kDNSTail + "}\n"},
      {"other interface, mark and tunnel resolver", other,
       "table inet marvek {\n"
       "\tchain filter {\n"
       "\t\ttype filter hook output priority filter; policy drop;\n"
       "\t\toifname \"lo\" accept\n"
       "\t\toifname \"wg7\" accept\n"
       "\t\tmeta mark 0x00000001 accept\n"
       "\t\tct direction reply accept\n"
       "\t\tip daddr 172.31.0.2 accept\n"
       "\t\tip6 daddr fd00::2 accept\n" +
           kFilterTail +
           "\n"
           "\tchain dns {\n"
           "\t\ttype nat hook output priority -100; policy accept;\n"
           "\t\tmeta mark 0x00000001 return\n"
           "\t\toifname \"lo\" return\n"
           "\t\tip daddr 172.31.0.2 return\n"
           "\t\tip6 daddr fd00::2 return\n"
           "\t\tmeta nfproto ipv4 meta l4proto { tcp, udp } th dport 53 dnat ip to 172.31.0.2\n"
           "\t\tmeta nfproto ipv6 meta l4proto { tcp, udp } th dport 53 dnat ip6 to fd00::2\n"
           "\t}\n"
           "\n"
           "\tchain dns_guard {\n"
           "\t\ttype filter hook postrouting priority filter; policy accept;\n"
           "\t\toifname \"wg7\" accept\n"
           "\t\tip daddr 172.31.0.2 drop\n"
           "\t\tip6 daddr fd00::2 drop\n"
           "\t}\n"
           "}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TableText(c.rules), c.want) << c.name;
  }
}

TEST(Resolvers, FromResolvConf) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"one", "nameserver 192.0.2.53\n", {"192.0.2.53"}},
      {"no final newline, tab", "nameserver\t192.0.2.53", {"192.0.2.53"}},
      {"comments, options, search",
       "# nameserver 192.0.2.1\n; nameserver 192.0.2.2\nsearch example.org\noptions edns0 trust-ad\n"
       "domain example.org\nnameserver 192.0.2.3\n",
       {"192.0.2.3"}},
      {"trailing words ignored",
       "nameserver 192.0.2.53 # the router\nnameserver 2001:db8::1\tx\n",
       {"192.0.2.53", "2001:db8::1"}},
      {"IPv6 canonical, zone cut",
       "nameserver 2001:DB8:0:0::53\nnameserver fe80::1%eth0\n",
       {"2001:db8::53", "fe80::1"}},
      {"a zone on IPv4 is not an address", "nameserver 192.0.2.1%eth0\n", {}},
      {"garbage skipped",
       "nameserver\nnameserver dns.example\nnameserver 300.1.2.3\nnameserver 192.0.2\n"
       "nameserver192.0.2.9\n nameserver 192.0.2.8\nNAMESERVER 192.0.2.7\nnameserver 192.0.2.6\n",
       {"192.0.2.6"}},
      {"three at most, as the C library",
       "nameserver 192.0.2.1\nnameserver 192.0.2.2\nnameserver 192.0.2.3\n"
       "nameserver 192.0.2.4\n",
       {"192.0.2.1", "192.0.2.2", "192.0.2.3"}},
      {"invalid lines do not count",
       "nameserver x\nnameserver 192.0.2.1\nnameserver y\nnameserver 192.0.2.2\n"
       "nameserver 192.0.2.3\n",
       {"192.0.2.1", "192.0.2.2", "192.0.2.3"}},
      {"duplicates once", "nameserver 192.0.2.1\nnameserver 192.0.2.1\n", {"192.0.2.1"}},
      {"CR ends no address", "nameserver 192.0.2.1\r\n", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Resolvers(c.text), c.want) << c.name;
  }
}

// ---- The nft firewall, in a private network namespace ----

Outcome Nft(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/sbin/nft"};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::ProcessOptions opts;
  opts.argv = argv;
  return RunProgram(opts);
}

// Enters a private network namespace and checks that nf_tables works in it.
#define REQUIRE_NFTABLES()                                                                   \
  do {                                                                                       \
    MARVEK_REQUIRE_PRIVATE_NETWORK();                                                        \
    if (access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "needs nft (package nftables)";  \
    auto probe_ = Nft({"list", "tables"});                                                   \
    if (probe_.code != 0) GTEST_SKIP() << "nf_tables is not available here: " << probe_.err; \
  } while (0)

const std::string kOther =
    "table inet other {\n"
    "\tchain c {\n"
    "\t\ttype filter hook output priority filter + 10; policy accept;\n"
    "\t}\n"
    "}\n";

TEST(NftFirewall, ApplyReplacesRemoveDeletesOtherTablesStay) {
  REQUIRE_NFTABLES();
  ASSERT_EQ(Nft({"add table inet other; add chain inet other c { type filter hook output priority 10; }"}).code, 0);
  auto fw = NewNftFirewall();
  auto listed = [] { return Nft({"list", "table", "inet", "marvek"}); };
  auto otherIntact = [] { EXPECT_EQ(Nft({"list", "table", "inet", "other"}).out, kOther); };

  ASSERT_EQ(fw->Remove().text(), "") << "nothing to remove yet";
  ASSERT_EQ(fw->Apply(SessionOneResolver()).text(), "");
  auto got = listed();
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, kSessionOneResolver);
  otherIntact();

  // The same Rules again, then others: each time the table is exactly the new one.
  ASSERT_EQ(fw->Apply(SessionOneResolver()).text(), "");
  EXPECT_EQ(listed().out, kSessionOneResolver);
  Rules second;
  second.resolvers = {"2001:db8::53", "2001:db8::5"};
  ASSERT_EQ(fw->Apply(second).text(), "");
  EXPECT_EQ(
      listed().out,
      kFilterHead +
          "\t\tmeta skuid 0 ip6 daddr { 2001:db8::5, 2001:db8::53 } meta l4proto { tcp, udp } th dport 53 accept\n" +
          kFilterTail + "}\n");
  EXPECT_EQ(listed().out, TableText(second));
  otherIntact();

  ASSERT_EQ(fw->Remove().text(), "");
  EXPECT_NE(listed().code, 0);
  EXPECT_EQ(Nft({"list", "tables"}).out, "table inet other\n");
  otherIntact();
  EXPECT_EQ(fw->Remove().text(), "") << "absent is success";
  otherIntact();
}

TEST(NftFirewall, FailedApplyLeavesThePreviousTable) {
  REQUIRE_NFTABLES();
  auto fw = NewNftFirewall();
  ASSERT_EQ(fw->Apply(SessionOneResolver()).text(), "");

  struct Case {
    const char* name;
    Rules rules;
    std::string want;  // the error's text
  };
  Rules tooLong;
  tooLong.tunnelInterface = "marvek0123456789abcdef";
  Rules quote;
  quote.tunnelInterface = "x\" accept #";
  Rules badResolver;
  badResolver.resolvers = {"192.0.2.1", "dns.example"};
  Rules badDNS4;
  badDNS4.tunnelDNS4 = "fdfe:dcba:9876::2";
  const Case cases[] = {
      {"refused by nft", tooLong, "nft: String exceeds maximum length of 16"},
      {"a quote cannot reach nft", quote, "invalid tunnel interface name \"x\" accept #\""},
      {"a resolver that is no address", badResolver, "invalid resolver address \"dns.example\""},
      {"a tunnel resolver of the wrong family", badDNS4, "invalid tunnel DNS address \"fdfe:dcba:9876::2\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fw->Apply(c.rules).text(), c.want) << c.name;
    EXPECT_EQ(Nft({"list", "table", "inet", "marvek"}).out, kSessionOneResolver) << c.name;
  }
  // The context still works after a refusal.
  ASSERT_EQ(fw->Remove().text(), "");
  EXPECT_EQ(Nft({"list", "tables"}).out, "");
}

TEST(NftFirewall, CheckJudgesTheRulesAndChangesNothing) {
  REQUIRE_NFTABLES();
  auto fw = NewNftFirewall();
  Rules tooLong;
  tooLong.tunnelInterface = "marvek0123456789abcdef";
  Rules quote;
  quote.tunnelInterface = "x\" accept #";
  // Without a table, then with one in force: a check neither adds, replaces nor removes it.
  for (bool installed : {false, true}) {
    const std::string before = Nft({"list", "ruleset"}).out;
    EXPECT_EQ(fw->Check(SessionOneResolver()).text(), "") << installed;
    EXPECT_EQ(fw->Check(Rules{}).text(), "") << installed;
    EXPECT_EQ(fw->Check(tooLong).text(), "nft: String exceeds maximum length of 16") << installed;
    EXPECT_EQ(fw->Check(quote).text(), "invalid tunnel interface name \"x\" accept #\"") << installed;
    EXPECT_EQ(Nft({"list", "ruleset"}).out, before) << installed;
    ASSERT_EQ(fw->Apply(Rules{}).text(), "");
  }
  // The context applies for real again after its checks.
  ASSERT_EQ(fw->Apply(SessionOneResolver()).text(), "");
  EXPECT_EQ(Nft({"list", "table", "inet", "marvek"}).out, kSessionOneResolver);
  ASSERT_EQ(fw->Remove().text(), "");
}

// ---- Behaviour: probes from this namespace to hosts in a second one ----

// A network namespace of its own, held by a descriptor; the calling thread stays where it is.
UniqueFd NewNamespace() {
  UniqueFd self(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!self || unshare(CLONE_NEWNET) != 0) return {};
  UniqueFd made(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  if (setns(self.get(), CLONE_NEWNET) != 0) std::abort();  // the test cannot go on elsewhere
  return made;
}

// Runs `ip -batch -` with the commands, in the namespace `ns` when given.
Outcome Ip(const std::string& commands, int ns = -1) {
  std::vector<std::string> argv = {"/usr/sbin/ip", "-batch", "-"};
  if (ns >= 0) {
    argv.insert(argv.begin(),
                {"/usr/bin/nsenter", "--net=/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(ns)});
  }
  testing::ProcessOptions opts;
  opts.argv = argv;
  opts.stdinData = commands;
  return RunProgram(opts);
}

bool ParseSockaddr(const std::string& addr, uint16_t port, sockaddr_storage* ss, socklen_t* len) {
  *ss = {};
  auto* in4 = reinterpret_cast<sockaddr_in*>(ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(ss);
  if (inet_pton(AF_INET, addr.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    *len = sizeof(*in4);
    return true;
  }
  if (inet_pton(AF_INET6, addr.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    *len = sizeof(*in6);
    return true;
  }
  return false;
}

// A socket of `type` owned by `uid` (the filter's skuid is the creator's file-system user)
// and carrying `mark` when not 0.
UniqueFd SocketAs(int family, int type, uid_t uid, uint32_t mark) {
  setfsuid(uid);
  UniqueFd fd(socket(family, type | SOCK_CLOEXEC, 0));
  setfsuid(0);
  if (fd && mark != 0 && setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) != 0) return {};
  timeval tv{.tv_sec = 5, .tv_usec = 0};  // bounds connect and receive
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

// A listening socket in the calling thread's namespace, optionally bound to one of its
// interfaces.
UniqueFd ServerHere(int type, const std::string& addr, uint16_t port, const char* device) {
  sockaddr_storage ss;
  socklen_t len;
  UniqueFd fd;
  if (ParseSockaddr(addr, port, &ss, &len)) fd = SocketAs(ss.ss_family, type, 0, 0);
  int one = 1;
  if (fd) setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (fd && device && setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, device, strlen(device)) != 0) fd.reset();
  if (fd && bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) fd.reset();
  if (fd && type == SOCK_STREAM && listen(fd.get(), 4) != 0) fd.reset();
  return fd;
}

// Runs f on this thread inside the namespace `ns`; what f makes there (sockets, the
// namespace's /proc/sys/net files) stays there.
template <class F>
auto InNamespace(int ns, F f) {
  UniqueFd self(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!self || setns(ns, CLONE_NEWNET) != 0) std::abort();
  auto result = f();
  if (setns(self.get(), CLONE_NEWNET) != 0) std::abort();
  return result;
}

// Turns off IPv6 duplicate address detection for the interfaces made afterwards in the calling
// thread's namespace: a tentative link-local address holds back neighbour discovery for a
// second or more.
bool NoDAD() {
  for (const char* path : {"/proc/sys/net/ipv6/conf/all/accept_dad", "/proc/sys/net/ipv6/conf/default/accept_dad"}) {
    UniqueFd fd(open(path, O_WRONLY | O_CLOEXEC));
    if (!fd || write(fd.get(), "0", 1) != 1) return false;
  }
  return true;
}

// A listening socket made in the namespace `ns`, optionally bound to one of its interfaces.
UniqueFd ServerIn(int ns, int type, const std::string& addr, uint16_t port, const char* device = nullptr) {
  return InNamespace(ns, [&] { return ServerHere(type, addr, port, device); });
}

// Waits (bounded) for a datagram on fd; returns it, or "" when none came.
std::string Receive(int fd, sockaddr_storage* from = nullptr) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  if (poll(&p, 1, 5000) != 1) return "";
  char buf[256];
  socklen_t len = sizeof(sockaddr_storage);
  ssize_t n = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(from), from ? &len : nullptr);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Nothing queued on fd now. A packet refused on its way out is refused inside the sender's own
// send call, so when the send has returned there is nothing left in flight to wait for.
bool Empty(int fd) {
  char buf[16];
  return recv(fd, buf, sizeof(buf), MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

constexpr uid_t kNobody = 65534;

class Network : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NFTABLES();
    peer_ = NewNamespace();
    ASSERT_TRUE(peer_) << "unshare: " << strerror(errno);
    ASSERT_TRUE(NoDAD() && InNamespace(peer_.get(), NoDAD)) << strerror(errno);
    const std::string p = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(peer_.get());
    // This machine: an uplink to the world, a LAN, and a veth named as the tunnel interface
    // whose far end answers as the core's DNS would. All far ends live in the peer namespace,
    // and come up first, so this side's links have their carrier from the start.
    auto links = Ip("link add up0 type veth peer name world0 netns " + p + "\n" +
                    "link add lan0 type veth peer name lan1 netns " + p + "\n" +
                    "link add marvek0 type veth peer name tun1 netns " + p + "\n");
    ASSERT_EQ(links.code, 0) << links.err;
    auto there =
        Ip("link set lo up\n"
           "addr add 192.0.2.2/24 dev world0\n"
           "addr add 198.51.100.53/32 dev world0\n"
           "addr add 203.0.113.10/32 dev world0\n"
           "addr add 203.0.113.53/32 dev world0\n"
           "addr add 2001:db8:1::2/64 dev world0\n"
           "addr add 2001:db8:2::10/128 dev world0\n"
           "addr add 2001:db8:2::53/128 dev world0\n"
           "addr add 10.1.0.2/24 dev lan1\n"
           "addr add 172.19.0.2/30 dev tun1\n"
           "addr add fdfe:dcba:9876::2/126 dev tun1\n"
           "link set world0 up\nlink set lan1 up\nlink set tun1 up\n"
           // The core answers redirected lookups through the tunnel. A socket bound to tun1 sends
           // IPv4 on that link without a route; IPv6 needs one.
           "route add 2001:db8:1::1/128 via fdfe:dcba:9876::1 dev tun1\n",
           peer_.get());
    ASSERT_EQ(there.code, 0) << there.err;
    auto here =
        Ip("addr add 192.0.2.1/24 dev up0\n"
           "addr add 2001:db8:1::1/64 dev up0\n"
           "addr add 10.1.0.1/24 dev lan0\n"
           "addr add 172.19.0.1/30 dev marvek0\n"
           "addr add fdfe:dcba:9876::1/126 dev marvek0\n"
           "link set up0 up\nlink set lan0 up\nlink set marvek0 up\n"
           "route add default via 192.0.2.2\n"
           "route add default via 2001:db8:1::2\n");
    ASSERT_EQ(here.code, 0) << here.err;
  }

  UniqueFd Server(int type, const std::string& addr, uint16_t port, const char* device = nullptr) {
    UniqueFd fd = ServerIn(peer_.get(), type, addr, port, device);
    EXPECT_TRUE(fd) << addr << " port " << port << ": " << strerror(errno);
    return fd;
  }

  // Sends one datagram to addr:port from a socket of uid with mark; returns 0 or the errno.
  static int SendUDP(const std::string& addr, uint16_t port, uid_t uid = kNobody, uint32_t mark = 0,
                     UniqueFd* keep = nullptr) {
    sockaddr_storage ss;
    socklen_t len;
    if (!ParseSockaddr(addr, port, &ss, &len)) return EINVAL;
    UniqueFd fd = SocketAs(ss.ss_family, SOCK_DGRAM, uid, mark);
    if (!fd) return errno;
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return errno;
    const std::string payload = "probe to " + addr;
    const int rc = send(fd.get(), payload.data(), payload.size(), 0) < 0 ? errno : 0;
    if (keep) *keep = std::move(fd);
    return rc;
  }

  // Connects to addr:port; returns 0 or the errno.
  static int ConnectTCP(const std::string& addr, uint16_t port) {
    sockaddr_storage ss;
    socklen_t len;
    if (!ParseSockaddr(addr, port, &ss, &len)) return EINVAL;
    UniqueFd fd = SocketAs(ss.ss_family, SOCK_STREAM, kNobody, 0);
    if (!fd) return errno;
    return connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0 ? 0 : errno;
  }

  UniqueFd peer_;
};

TEST_F(Network, OnlyTheLocalNetworkAndMarkedSocketsGetOutUntilRemove) {
  UniqueFd world = Server(SOCK_DGRAM, "203.0.113.10", 9);
  UniqueFd world6 = Server(SOCK_DGRAM, "2001:db8:2::10", 9);
  UniqueFd web = Server(SOCK_STREAM, "203.0.113.10", 80);
  UniqueFd lan = Server(SOCK_DGRAM, "10.1.0.2", 9);
  ASSERT_TRUE(world && world6 && web && lan);

  auto fw = NewNftFirewall();
  ASSERT_EQ(fw->Apply(Rules{}).text(), "");
  EXPECT_EQ(SendUDP("203.0.113.10", 9), EPERM);
  EXPECT_EQ(SendUDP("2001:db8:2::10", 9), EPERM);
  EXPECT_TRUE(Empty(world.get()) && Empty(world6.get()));
  EXPECT_EQ(ConnectTCP("203.0.113.10", 80), ECONNREFUSED);
  EXPECT_EQ(SendUDP("10.1.0.2", 9), 0);
  EXPECT_EQ(Receive(lan.get()), "probe to 10.1.0.2");
  // The core's and the service's sockets carry the mark; IPv6 needs neighbour discovery too.
  EXPECT_EQ(SendUDP("203.0.113.10", 9, kNobody, kMark), 0);
  EXPECT_EQ(Receive(world.get()), "probe to 203.0.113.10");
  EXPECT_EQ(SendUDP("2001:db8:2::10", 9, kNobody, kMark), 0);
  EXPECT_EQ(Receive(world6.get()), "probe to 2001:db8:2::10");
  EXPECT_EQ(SendUDP("203.0.113.10", 9, kNobody, kMark + 1), EPERM) << "another mark";

  // Connections others open to this machine, and their replies, are not filtered: a TCP
  // connection from the world both ways, and the ICMP error about a datagram to a closed port.
  UniqueFd listener = ServerHere(SOCK_STREAM, "192.0.2.1", 22, nullptr);
  ASSERT_TRUE(listener);
  sockaddr_storage ss;
  socklen_t len;
  ASSERT_TRUE(ParseSockaddr("192.0.2.1", 22, &ss, &len));
  UniqueFd remote = InNamespace(peer_.get(), [] { return SocketAs(AF_INET, SOCK_STREAM, 0, 0); });
  ASSERT_EQ(connect(remote.get(), reinterpret_cast<sockaddr*>(&ss), len), 0) << strerror(errno);
  UniqueFd accepted(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  ASSERT_EQ(send(accepted.get(), "hello", 5, MSG_NOSIGNAL), 5);
  EXPECT_EQ(Receive(remote.get()), "hello");
  ASSERT_TRUE(ParseSockaddr("192.0.2.1", 9, &ss, &len));
  UniqueFd remoteUDP = InNamespace(peer_.get(), [] { return SocketAs(AF_INET, SOCK_DGRAM, 0, 0); });
  ASSERT_EQ(connect(remoteUDP.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
  ASSERT_EQ(send(remoteUDP.get(), "x", 1, 0), 1);
  char buf[4];
  EXPECT_EQ(recv(remoteUDP.get(), buf, sizeof(buf), 0), -1);
  EXPECT_EQ(errno, ECONNREFUSED) << "the port-unreachable error got through";

  ASSERT_EQ(fw->Remove().text(), "");
  EXPECT_EQ(SendUDP("203.0.113.10", 9), 0);
  EXPECT_EQ(Receive(world.get()), "probe to 203.0.113.10");
  EXPECT_EQ(SendUDP("2001:db8:2::10", 9), 0);
  EXPECT_EQ(Receive(world6.get()), "probe to 2001:db8:2::10");
  EXPECT_EQ(ConnectTCP("203.0.113.10", 80), 0);
}

TEST_F(Network, DNSGoesToListedResolversFromRootOnlyOrIntoTheTunnel) {
  UniqueFd listed = Server(SOCK_DGRAM, "198.51.100.53", 53);
  UniqueFd unlisted = Server(SOCK_DGRAM, "203.0.113.53", 53);
  UniqueFd lanDNS = Server(SOCK_DGRAM, "10.1.0.2", 53);
  // Only what arrives through the tunnel interface; and the same address on the uplink, where a
  // redirected lookup would land if it left through the wrong interface.
  UniqueFd tunnelDNS = Server(SOCK_DGRAM, "172.19.0.2", 53, "tun1");
  UniqueFd tunnelDNS6 = Server(SOCK_DGRAM, "fdfe:dcba:9876::2", 53, "tun1");
  UniqueFd leaked = Server(SOCK_DGRAM, "172.19.0.2", 53, "world0");
  ASSERT_TRUE(listed && unlisted && lanDNS && tunnelDNS && tunnelDNS6 && leaked);
  Rules rules;
  rules.resolvers = {"198.51.100.53"};
  auto fw = NewNftFirewall();

  // No session: root reaches the listed resolver; everything else is dropped.
  ASSERT_EQ(fw->Apply(rules).text(), "");
  EXPECT_EQ(SendUDP("198.51.100.53", 53, 0), 0);
  EXPECT_EQ(Receive(listed.get()), "probe to 198.51.100.53");
  EXPECT_EQ(SendUDP("198.51.100.53", 53, kNobody), EPERM);
  EXPECT_EQ(SendUDP("203.0.113.53", 53, 0), EPERM);
  EXPECT_EQ(SendUDP("2001:db8:2::53", 53, 0), EPERM);
  EXPECT_EQ(SendUDP("10.1.0.2", 53, kNobody), EPERM) << "DNS to the local network is not open";
  EXPECT_TRUE(Empty(listed.get()) && Empty(unlisted.get()) && Empty(lanDNS.get()) && Empty(tunnelDNS.get()));

  // A session: root's lookups to the listed resolver still go there; the others leave through
  // the tunnel interface to the core's DNS address, and the answer comes back from the address
  // that was asked.
  rules.session = true;
  ASSERT_EQ(fw->Apply(rules).text(), "");
  EXPECT_EQ(SendUDP("198.51.100.53", 53, 0), 0);
  EXPECT_EQ(Receive(listed.get()), "probe to 198.51.100.53");
  struct Redirected {
    std::string addr;
    uid_t uid;
    int core;  // where it must arrive
  };
  const Redirected cases[] = {
      {"198.51.100.53", kNobody, tunnelDNS.get()},   {"203.0.113.53", kNobody, tunnelDNS.get()},
      {"203.0.113.53", 0, tunnelDNS.get()},          {"10.1.0.2", kNobody, tunnelDNS.get()},
      {"2001:db8:2::53", kNobody, tunnelDNS6.get()},
  };
  for (const auto& c : cases) {
    UniqueFd client;
    ASSERT_EQ(SendUDP(c.addr, 53, c.uid, 0, &client), 0) << c.addr;
    sockaddr_storage from{};
    EXPECT_EQ(Receive(c.core, &from), "probe to " + c.addr) << c.addr << " uid " << c.uid;
    const socklen_t len = from.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    ASSERT_EQ(sendto(c.core, "answer", 6, 0, reinterpret_cast<sockaddr*>(&from), len), 6);
    EXPECT_EQ(Receive(client.get()), "answer") << c.addr;
  }
  EXPECT_TRUE(Empty(listed.get()) && Empty(unlisted.get()) && Empty(lanDNS.get()) && Empty(leaked.get()));

  // The tunnel interface gone (the core restarting): the redirected lookup has no way into the
  // tunnel, and it must not take the uplink to the core's address either.
  auto down = Ip("link set marvek0 down\n");
  ASSERT_EQ(down.code, 0) << down.err;
  EXPECT_EQ(SendUDP("203.0.113.53", 53, kNobody), EPERM);
  EXPECT_EQ(SendUDP("172.19.0.2", 53, kNobody), EPERM);
  EXPECT_TRUE(Empty(leaked.get()) && Empty(unlisted.get()));
  ASSERT_EQ(fw->Remove().text(), "");
}

}  // namespace
}  // namespace marvek::firewall
