/*
 * Builds a small network out of three namespaces (machine, internet and LAN) joined by veth pairs,
 * and reports which probe traffic gets across it. Make calls build, which creates the namespaces,
 * links and listeners, starts the serve thread and finally moves the calling thread into the
 * machine. Run launches probes that each carry a unique token; serve records the tokens that reach
 * a listener, and Run compares notes with it through Arrived. The mutex guards the tokens and the
 * connection count, which both threads use. The destructor stops the thread and takes the caller
 * back to its first namespace.
 */
#include "testing/world.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "testing/poll_until.h"
#include "testing/process.h"

namespace marvek::testing {

namespace {

using namespace std::chrono_literals;

// The reason comes from errno, so another system call made between the failure and this one can
// change the text.
std::string sysText(const std::string& what) { return what + ": " + std::strerror(errno); }

// A network namespace belongs to a thread, not a process: /proc/self would show the main thread's,
// which may differ from the caller's.
base::UniqueFd currentNetns() { return base::UniqueFd(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)); }

// A new network namespace, held by the returned descriptor; the calling thread stays where it is.
base::UniqueFd newNetns(std::string* why) {
  // Opened before unshare, which moves the calling thread into the new namespace; this descriptor
  // is the way back.
  base::UniqueFd here = currentNetns();
  if (!here) {
    *why = sysText("open /proc/thread-self/ns/net");
    return {};
  }
  if (unshare(CLONE_NEWNET) != 0) {
    *why = sysText("unshare(CLONE_NEWNET)");
    return {};
  }
  // The open descriptor keeps the namespace alive once the thread has left it and no process is
  // inside.
  base::UniqueFd made = currentNetns();
  if (setns(here.get(), CLONE_NEWNET) != 0) {
    *why = sysText("setns back");
    return {};
  }
  if (!made) *why = sysText("open the new namespace");
  return made;
}

// Writes a sysctl of the calling thread's network namespace.
bool writeSysctl(const std::string& name, const std::string& value, std::string* why) {
  base::UniqueFd fd(open(("/proc/sys/" + name).c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd || write(fd.get(), value.data(), value.size()) != static_cast<ssize_t>(value.size())) {
    *why = sysText("writing " + name);
    return false;
  }
  return true;
}

// A socket of the calling thread's namespace bound to [::]:port (both families unless
// `v6only`), or to `v4` when given.
base::UniqueFd bound(int type, int port, const char* v4, std::string* why) {
  struct sockaddr_storage ss {};
  socklen_t len;
  int family;
  if (v4) {
    auto* a = reinterpret_cast<struct sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, v4, &a->sin_addr);
    len = sizeof *a;
    family = AF_INET;
  } else {
    auto* a = reinterpret_cast<struct sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    a->sin6_addr = in6addr_any;
    len = sizeof *a;
    family = AF_INET6;
  }
  // Non-blocking because one thread serves every listener: a connection or datagram that vanishes
  // after poll reported it must not stall the others.
  base::UniqueFd fd(socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int off = 0, on = 1;
  // Turning IPV6_V6ONLY off lets one socket take both families whatever the system default is.
  // This and SO_REUSEADDR have to be set before bind to have an effect on it.
  if (!fd || (family == AF_INET6 && setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) ||
      setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd.get(), reinterpret_cast<struct sockaddr*>(&ss), len) != 0 ||
      (type == SOCK_STREAM && listen(fd.get(), 64) != 0)) {
    *why = sysText("listener on port " + std::to_string(port));
    return {};
  }
  return fd;
}

// The name asked by a DNS query ("a.b.c"), or "" when the query is malformed.
std::string queryName(const char* q, size_t n, size_t* end) {
  std::string name;
  // The question starts after the 12-byte DNS header. Labels are a length byte and that many
  // characters: 1 "a" 2 "bc" 0 gives "a.bc" and sets the end to 18, just past the zero.
  size_t at = 12;
  while (at < n) {
    const size_t len = static_cast<unsigned char>(q[at]);
    if (len == 0) {
      *end = at + 1;
      return name;
    }
    // A label has at most 63 bytes; larger values, compression pointers among them, and labels
    // running past the packet make the query malformed. The end is then left unset.
    if (len > 63 || at + 1 + len > n) break;
    if (!name.empty()) name += '.';
    name.append(q + at + 1, len);
    at += 1 + len;
  }
  return "";
}

// The panel's configurations with every outbound's server at the world's server endpoint.
base::Json pointOutbounds(base::Json config) {
  // With this address and port a core's connections land on the kServer listener, where serve()
  // counts them.
  for (auto& c : config["candidates"]) {
    for (auto& out : c["profile"]["payload"]["outbounds"]) {
      out["server"] = kInternetV4;
      out["server_port"] = kServerPort;
    }
  }
  return config;
}

}  // namespace

std::string Probe::Describe() const {
  const char* where = from == Where::kMachine ? "machine" : from == Where::kInternet ? "internet" : "lan";
  return kind + " " + addr + (port ? ":" + std::to_string(port) : "") + " from " + where +
         (nobody ? " as nobody" : " as root");
}

std::unique_ptr<World> World::Make(std::string* why) {
  if (geteuid() != 0) {
    *why = "needs root for network namespaces";
    return nullptr;
  }
  std::unique_ptr<World> w(new World());
  if (!w->build(why)) return nullptr;  // the destructor puts the thread back
  return w;
}

// Runs the batch as a child started while the thread is inside the namespace, which the child
// inherits. A time-out counts as a failure too, its code being -1000.
bool World::ip(Where w, const std::string& batch, std::string* why) {
  Outcome o;
  In(w, [&] {
    ProcessOptions p;
    p.argv = {"/usr/sbin/ip", "-batch", "-"};
    p.stdinData = batch;
    o = RunProgram(p, 10s);
  });
  if (o.code != 0) *why = "ip -batch failed (" + std::to_string(o.code) + "): " + o.err + "\n" + batch;
  return o.code == 0;
}

bool World::AddSecondUplink(std::string* why) {
  // The ip child does not inherit the namespace descriptors, which are close-on-exec, so it names
  // them through this process's /proc entry.
  const std::string self = "/proc/" + std::to_string(getpid()) + "/fd/";
  // The first batch creates the pair and puts the far end straight into the internet namespace;
  // only then can the second one configure that end. The default routes stay as they are.
  return ip(Where::kMachine,
            "link add m-inet2 type veth peer name i-mach2 netns " + self + std::to_string(internet_.get()) +
                "\n"
                "addr add 203.0.113.2/24 dev m-inet2\n"
                "link set m-inet2 up\n",
            why) &&
         ip(Where::kInternet,
            "addr add 203.0.113.1/24 dev i-mach2\n"
            "link set i-mach2 up\n",
            why);
}

bool World::build(std::string* why) {
  // Kept first, so that the destructor can bring the thread back from whatever point the build
  // fails at.
  home_ = currentNetns();
  if (!home_) {
    *why = sysText("open /proc/thread-self/ns/net");
    return false;
  }
  machine_ = newNetns(why);
  if (!machine_) return false;
  internet_ = newNetns(why);
  if (!internet_) return false;
  lan_ = newNetns(why);
  if (!lan_) return false;
  if (access("/usr/sbin/ip", X_OK) != 0) {
    *why = "needs /usr/sbin/ip (package iproute2)";
    return false;
  }
  // Addresses usable at once (no duplicate detection); the unprivileged user may ping.
  bool ok = true;
  // Must come before the links are made, as new interfaces copy the "default" settings. After a
  // failure the remaining writes are skipped, which keeps the first reason.
  for (Where w : {Where::kMachine, Where::kInternet, Where::kLan}) {
    In(w, [&] {
      ok = ok && writeSysctl("net/ipv6/conf/all/accept_dad", "0", why) &&
           writeSysctl("net/ipv6/conf/default/accept_dad", "0", why) &&
           writeSysctl("net/ipv4/ping_group_range", "0 2147483647", why);
    });
  }
  if (!ok) return false;
  const std::string self = "/proc/" + std::to_string(getpid()) + "/fd/";
  // The machine's batch goes first because it creates both pairs and hands the far ends to the
  // neighbours. Its routes come after the links are up, or the kernel would refuse them. The
  // neighbours get no default route, so they know only their own subnets.
  if (!ip(Where::kMachine,
          "link set lo up\n"
          "link add m-inet type veth peer name i-mach netns " +
              self + std::to_string(internet_.get()) +
              "\n"
              "link add m-lan type veth peer name l-mach netns " +
              self + std::to_string(lan_.get()) +
              "\n"
              "addr add 198.51.100.2/24 dev m-inet\n"
              "addr add 2001:db8:1::2/64 dev m-inet nodad\n"
              "addr add 10.77.0.2/24 dev m-lan\n"
              "link set m-inet up\n"
              "link set m-lan up\n"
              "route add default via 198.51.100.1 dev m-inet\n"
              "route add ::/0 via 2001:db8:1::1 dev m-inet\n",
          why) ||
      !ip(Where::kInternet,
          "link set lo up\n"
          "addr add 198.51.100.1/24 dev i-mach\n"
          "addr add 2001:db8:1::1/64 dev i-mach nodad\n"
          "link set i-mach up\n",
          why) ||
      !ip(Where::kLan,
          "link set lo up\n"
          "addr add 10.77.0.1/24 dev l-mach\n"
          "link set l-mach up\n",
          why)) {
    return false;
  }

  auto add = [&](base::UniqueFd fd, Listener::Kind kind) {
    // An empty descriptor is stored as well, but the build then returns before the serving thread
    // could poll it.
    if (!fd) ok = false;
    listeners_.push_back(Listener{std::move(fd), kind});
  };
  // A socket stays in the namespace where it was created, so these keep listening there after In()
  // moves the thread back.
  In(Where::kInternet, [&] {
    add(bound(SOCK_STREAM, kProbeTcpPort, nullptr, why), Listener::kTcp);
    add(bound(SOCK_DGRAM, kProbeUdpPort, nullptr, why), Listener::kUdp);
    add(bound(SOCK_DGRAM, 53, nullptr, why), Listener::kDns);
    add(bound(SOCK_STREAM, kServerPort, nullptr, why), Listener::kServer);
    add(base::UniqueFd(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP)), Listener::kIcmp4);
    add(base::UniqueFd(socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMPV6)), Listener::kIcmp6);
    // Caught inside the function, because an exception leaving it would skip the move back in
    // In().
    try {
      panel_ = std::make_unique<FakePanel>(kInternetV4, 0);
    } catch (const std::exception& e) {
      *why = std::string("panel: ") + e.what();
      ok = false;
      return;
    }
    panel_->Update([](FakePanel::Scenario& s) { s.config = pointOutbounds(s.config); });
  });
  In(Where::kLan, [&] {
    add(bound(SOCK_STREAM, kProbeTcpPort, kLanHost, why), Listener::kTcp);
    add(bound(SOCK_DGRAM, kProbeUdpPort, kLanHost, why), Listener::kUdp);
    add(bound(SOCK_DGRAM, 53, kLanHost, why), Listener::kDns);
    add(bound(SOCK_STREAM, kSshPort, kLanHost, why), Listener::kTcp);
    add(base::UniqueFd(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP)), Listener::kIcmp4);
  });
  In(Where::kMachine, [&] { add(bound(SOCK_STREAM, kSshPort, nullptr, why), Listener::kTcp); });
  if (!ok) {
    // bound() and the panel give their own reasons, so one still empty points to a raw socket.
    if (why->empty()) *why = sysText("raw ICMP socket");
    return false;
  }
  stop_.reset(eventfd(0, EFD_CLOEXEC));
  if (!stop_) {
    *why = sysText("eventfd");
    return false;
  }
  // Started once the listener list is complete: serve() reads it without a lock, so it must not
  // change from here on.
  server_ = std::thread([this] { serve(); });
  // The world is ready once the machine's neighbours answer on every link and family (a
  // freshly made veth takes a moment before its first IPv6 packets pass).
  for (const char* addr : {kInternetV4, kInternetV6, kLanHost}) {
    const bool answered = PollUntil(
        [&] {
          ProcessOptions p;
          // The token "ready" cannot be mistaken for one of Run's, which begin with "probe".
          p.argv = {kNetProbe, "ping", addr, "ready"};
          Outcome o;
          In(Where::kMachine, [&] { o = RunProgram(p, 5s); });
          return o.code == 0;
        },
        5s, 50ms);
    if (!answered) {
      *why = std::string("no answer from ") + addr + " in the world";
      return false;
    }
  }
  // The making thread lives in the machine from now on.
  if (setns(machine_.get(), CLONE_NEWNET) != 0) {
    *why = sysText("setns machine");
    return false;
  }
  return true;
}

World::~World() {
  // Not joinable when the build failed before starting the thread. Otherwise the join must precede
  // the release of the listeners and the eventfd, which the thread is polling.
  if (server_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(stop_.get(), &one, sizeof one);
    server_.join();
  }
  panel_.reset();
  // setns moves the calling thread only, so the world has to be destroyed on the thread that made
  // it.
  if (home_) setns(home_.get(), CLONE_NEWNET);
}

void World::In(Where w, const std::function<void()>& f) {
  const base::UniqueFd& target = w == Where::kMachine ? machine_ : w == Where::kInternet ? internet_ : lan_;
  // Goes back to where the caller was rather than to home_, so it works during the build, from the
  // machine afterwards, and nested. The function passed in must not throw.
  base::UniqueFd here = currentNetns();
  if (!here || setns(target.get(), CLONE_NEWNET) != 0) throw std::runtime_error(sysText("setns"));
  f();
  if (setns(here.get(), CLONE_NEWNET) != 0) throw std::runtime_error(sysText("setns back"));
}

std::string World::record(const std::string& token) {
  base::MutexLock l(mu_);
  arrived_.insert(token);
  return token;
}

bool World::Arrived(const std::string& token) const {
  base::MutexLock l(mu_);
  return arrived_.count(token) > 0;
}

size_t World::ServerConnections() const {
  base::MutexLock l(mu_);
  return serverConnections_;
}

void World::serve() {
  // Accepted probe connections and what they sent so far.
  std::map<int, std::pair<base::UniqueFd, std::string>> conns;
  std::vector<struct pollfd> fds;
  char buf[2048];
  for (;;) {
    // Rebuilt every round in a fixed order: the stop event at 0, the 12 listeners at 1 to 12, the
    // open connections from 13. The loops below rely on these positions.
    fds.assign(1, pollfd{stop_.get(), POLLIN, 0});
    for (const Listener& l : listeners_) fds.push_back(pollfd{l.fd.get(), POLLIN, 0});
    for (const auto& [fd, c] : conns) fds.push_back(pollfd{fd, POLLIN, 0});
    // After EINTR the revents are still zero, so the round does nothing and poll is called again.
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    for (size_t i = 0; i < listeners_.size(); i++) {
      if (!fds[i + 1].revents) continue;
      const Listener& l = listeners_[i];
      struct sockaddr_storage from {};
      socklen_t fromLen = sizeof from;
      switch (l.kind) {
        case Listener::kTcp: {
          base::UniqueFd c(accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
          if (c) {
            // The number is read before the move empties the holder. The new connection is polled
            // from the next round on.
            const int fd = c.get();
            conns[fd] = {std::move(c), ""};
          }
          break;
        }
        case Listener::kServer: {
          // Counted and closed at once as the holder goes out of scope; nothing is read from it.
          base::UniqueFd c(accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
          if (c) {
            base::MutexLock lock(mu_);
            serverConnections_++;
          }
          break;
        }
        case Listener::kUdp: {
          const ssize_t n = recv(l.fd.get(), buf, sizeof buf, 0);
          if (n > 0) record(std::string(buf, static_cast<size_t>(n)));
          break;
        }
        case Listener::kDns: {
          const ssize_t n =
              recvfrom(l.fd.get(), buf, sizeof buf, 0, reinterpret_cast<struct sockaddr*>(&from), &fromLen);
          size_t end = 0;
          const std::string name = n > 0 ? queryName(buf, static_cast<size_t>(n), &end) : "";
          // The query type and class take four bytes after the name and must be present, since the
          // answer echoes them.
          if (name.empty() || end + 4 > static_cast<size_t>(n)) break;
          record(name);
          // NXDOMAIN, the question echoed: any answer tells the prober its query arrived.
          std::string answer(buf, end + 4);
          // The flags mark a response with code 3. The answer, authority and additional counts
          // become zero because only the question is sent back, while the id and question count
          // stay so that the asker can match the reply.
          answer[2] = '\x81';
          answer[3] = '\x83';
          answer[6] = answer[7] = answer[8] = answer[9] = answer[10] = answer[11] = '\0';
          sendto(l.fd.get(), answer.data(), answer.size(), 0, reinterpret_cast<struct sockaddr*>(&from), fromLen);
          break;
        }
        case Listener::kIcmp4:
        case Listener::kIcmp6: {
          // IPv4 raw sockets see the IP header; ICMPv6 ones start at the ICMP header. Echo
          // requests (8, 128) carry the token after the 8-byte header; the kernel replies.
          const ssize_t n = recv(l.fd.get(), buf, sizeof buf, 0);
          if (n <= 0) break;
          // The low four bits give the IP header's length in 32-bit words: 5 means 20 bytes, so
          // the type is at 20 and the token starts at 28.
          const size_t ip = l.kind == Listener::kIcmp4 ? (static_cast<unsigned char>(buf[0]) & 0x0f) * 4u : 0u;
          const unsigned char echo = l.kind == Listener::kIcmp4 ? 8 : 128;
          if (static_cast<size_t>(n) > ip + 8 && static_cast<unsigned char>(buf[ip]) == echo) {
            record(std::string(buf + ip + 8, static_cast<size_t>(n) - ip - 8));
          }
          break;
        }
      }
    }
    for (size_t i = 1 + listeners_.size(); i < fds.size(); i++) {
      if (!fds[i].revents) continue;
      auto it = conns.find(fds[i].fd);
      const ssize_t n = recv(it->first, buf, sizeof buf, 0);
      if (n > 0) it->second.second.append(buf, static_cast<size_t>(n));
      // Searches all the text so far, as a token may arrive in pieces. A connection that ends
      // before its newline records nothing, and one exceeding 256 bytes without a newline is
      // dropped.
      const size_t nl = it->second.second.find('\n');
      if (nl != std::string::npos) record(it->second.second.substr(0, nl));
      if (n <= 0 || nl != std::string::npos || it->second.second.size() > 256) conns.erase(it);
    }
  }
}

// Runs the probes one after another and then judges arrivals. `expect` needs an entry for each
// probe; it decides how long to wait, not what is reported.
std::vector<ProbeOutcome> World::Run(const std::vector<Probe>& probes, const std::vector<bool>& expect) {
  std::vector<ProbeOutcome> out(probes.size());
  std::vector<std::string> tokens;
  for (size_t i = 0; i < probes.size(); i++) {
    const Probe& p = probes[i];
    // Usable as a DNS name, a TCP line, a datagram and an echo payload alike.
    const std::string token = "probe" + std::to_string(++serial_) + "." + p.kind + ".example";
    tokens.push_back(token);
    ProcessOptions o;
    o.argv = {kNetProbe, p.kind, p.addr};
    if (p.kind == "tcp" || p.kind == "udp") o.argv.push_back(std::to_string(p.port));
    o.argv.push_back(token);
    if (p.nobody) {
      o.uid = NobodyUid();
      o.gid = NobodyGid();
    }
    Outcome r;
    In(p.from, [&] { r = RunProgram(o, 10s); });
    out[i].code = r.code;
    out[i].err = r.err;
  }
  bool anyAbsent = false;
  for (bool e : expect) anyAbsent = anyAbsent || !e;
  // Absence can only be shown by waiting, so the grace counts from the end of the last probe: if
  // the expected tokens are in after 40 ms, about 260 ms of sleep remain.
  const auto graceEnd = std::chrono::steady_clock::now() + 300ms;
  // The result is not needed, as each probe's arrival is read separately below.
  PollUntil(
      [&] {
        for (size_t i = 0; i < probes.size(); i++) {
          if (expect[i] && !Arrived(tokens[i])) return false;
        }
        return true;
      },
      2s, 10ms);
  if (anyAbsent) std::this_thread::sleep_until(graceEnd);
  for (size_t i = 0; i < probes.size(); i++) out[i].arrived = Arrived(tokens[i]);
  return out;
}

}  // namespace marvek::testing
