// net-probe: one network probe for the tests' namespace worlds (testing/world.h), run as a child
// in the namespace and as the user whose traffic is being probed. Each probe carries a token
// the listener records, so a test sees which probe arrived.
//
//   net-probe tcp ADDR PORT TOKEN   connect (1 s at most), send "TOKEN\n", wait for the peer to close
//   net-probe udp ADDR PORT TOKEN   send one datagram "TOKEN"
//   net-probe ping ADDR TOKEN       one ICMP (or ICMPv6) echo with the payload "TOKEN"; wait 1 s
//                                   for the reply (a datagram ICMP socket: no privilege needed
//                                   where net.ipv4.ping_group_range admits the user)
//   net-probe dns ADDR NAME         one DNS query (type A) for NAME to ADDR port 53; wait 1 s for
//                                   any answer
//
// ADDR is a numeric IPv4 or IPv6 address. Exit status 0 when the probe went out (tcp: connected
// and sent; udp: sent) or was answered (ping, dns); 1 with the reason on standard error when
// not; 2 for a wrong command line.
#include <arpa/inet.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr int kLimitMs = 1000;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "net-probe: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: net-probe tcp|udp ADDR PORT TOKEN | net-probe ping ADDR TOKEN | net-probe dns ADDR NAME\n");
  std::exit(2);
}

struct Address {
  struct sockaddr_storage ss {};
  socklen_t len = 0;
  int family() const { return ss.ss_family; }
  const struct sockaddr* sa() const { return reinterpret_cast<const struct sockaddr*>(&ss); }
};

Address parse(const char* host, const char* portText) {
  char* end = nullptr;
  const long port = std::strtol(portText, &end, 10);
  if (*portText == '\0' || *end != '\0' || port < 0 || port > 65535) usage();
  Address a;
  auto* v4 = reinterpret_cast<struct sockaddr_in*>(&a.ss);
  auto* v6 = reinterpret_cast<struct sockaddr_in6*>(&a.ss);
  if (inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    a.len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    a.len = sizeof *v6;
  } else {
    usage();
  }
  return a;
}

// Waits for `events` on `fd` for the probe's limit; false on time-out.
bool await(int fd, short events) {
  struct pollfd p {
    fd, events, 0
  };
  int n;
  do {
    n = poll(&p, 1, kLimitMs);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

int tcp(const Address& a, const std::string& token) {
  const int fd = socket(a.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  if (connect(fd, a.sa(), a.len) != 0 && errno != EINPROGRESS) fail("connect");
  if (!await(fd, POLLOUT)) {
    errno = ETIMEDOUT;
    fail("connect");
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) fail("getsockopt");
  if (err != 0) {
    errno = err;
    fail("connect");
  }
  const std::string line = token + "\n";
  if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) fail("send");
  // The listener closes after the line; waiting for that keeps the token from being cut off.
  if (await(fd, POLLIN)) {
    char b;
    [[maybe_unused]] ssize_t n = recv(fd, &b, 1, 0);
  }
  close(fd);
  return 0;
}

int udp(const Address& a, const std::string& payload, std::string* answer) {
  const int fd = socket(a.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  if (sendto(fd, payload.data(), payload.size(), 0, a.sa(), a.len) != static_cast<ssize_t>(payload.size())) {
    fail("sendto");
  }
  if (answer) {
    if (!await(fd, POLLIN)) {
      errno = ETIMEDOUT;
      fail("no answer");
    }
    char buf[512];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) fail("recv");
    answer->assign(buf, static_cast<size_t>(n));
  }
  close(fd);
  return 0;
}

int ping(const Address& a, const std::string& token) {
  const bool v6 = a.family() == AF_INET6;
  const int fd = socket(a.family(), SOCK_DGRAM | SOCK_CLOEXEC, v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP});
  if (fd < 0) fail("socket");
  // Type, code, checksum (filled in by the kernel), identifier (likewise), sequence; then the token.
  std::string packet(8, '\0');
  packet[0] = static_cast<char>(v6 ? int{ICMP6_ECHO_REQUEST} : int{ICMP_ECHO});
  packet[7] = 1;
  packet += token;
  if (sendto(fd, packet.data(), packet.size(), 0, a.sa(), a.len) != static_cast<ssize_t>(packet.size())) {
    fail("sendto");
  }
  char buf[512];
  for (int i = 0; i < 4; i++) {  // an unrelated ICMP message may come first
    if (!await(fd, POLLIN)) break;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) fail("recv");
    const unsigned char type = static_cast<unsigned char>(buf[0]);
    if (type == (v6 ? int{ICMP6_ECHO_REPLY} : int{ICMP_ECHOREPLY}) &&
        std::string_view(buf, static_cast<size_t>(n)).substr(8) == token) {
      return 0;
    }
  }
  errno = ETIMEDOUT;
  fail("no echo reply");
}

// A query for NAME, type A, class IN, recursion desired.
std::string dnsQuery(const std::string& name) {
  std::string q = {'\x4d', '\x51', '\x01', '\x00', '\x00', '\x01', '\x00', '\x00', '\x00', '\x00', '\x00', '\x00'};
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    const std::string label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63) usage();
    q += static_cast<char>(label.size());
    q += label;
    start = dot + 1;
  }
  q += std::string("\x00\x00\x01\x00\x01", 5);
  return q;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage();
  const std::string_view kind = argv[1];
  if ((kind == "tcp" || kind == "udp") && argc == 5) {
    const Address a = parse(argv[2], argv[3]);
    return kind == "tcp" ? tcp(a, argv[4]) : udp(a, argv[4], nullptr);
  }
  if (kind == "ping" && argc == 4) return ping(parse(argv[2], "0"), argv[3]);
  if (kind == "dns" && argc == 4) {
    std::string answer;
    return udp(parse(argv[2], "53"), dnsQuery(argv[3]), &answer);
  }
  usage();
}
