// fake-singbox: the stand-in for the sing-box tunnel core in tests and demo setups. It moves
// no packets; it does what the service relies on and nothing more, plus what lets a test see
// where traffic went: the packets that reach its interface are counted, and the connections a
// real core would open to its servers are tried.
//
// Usage, exactly:  fake-singbox run -c CONFIG -D WORKDIR --disable-color
//             or:  fake-singbox version
//
// "version" prints "sing-box version V" (V from FAKE_SINGBOX_VERSION, default 1.13.0) and a
// second line, as the real core does, and exits 0; with FAKE_SINGBOX_VERSION_STALL it then
// keeps running (SIGTERM ignored) with its output open, and with FAKE_SINGBOX_VERSION_FLOOD it
// keeps writing lines until its reader goes. FAKE_SINGBOX_EXIT_CODE gives its exit status.
//
// It changes into WORKDIR, reads CONFIG (the tunnel configuration document), creates the TUN
// interface named by the "interface_name" of the document's "tun" inbound through
// /dev/net/tun, brings it up, and then runs until SIGTERM or SIGINT, on which it exits 0.
// The interface is not persistent: it disappears with the process, leaving the name free.
// Every packet read from the interface is counted (and dropped).
//
// When the document carries "route": {"default_mark": N}, it opens, for each outbound with a
// "server" and a "server_port", one TCP connection to that server carrying the socket mark N
// (SO_MARK), as a real core's own connections do, each bounded to 2 s; the outcome is
// recorded ("marked-ok" or "marked-fail") and the connection closed.
//
// Environment variables select behaviours for tests (a flag counts as set when it is
// non-empty and not "0"):
//   FAKE_SINGBOX_COPY_TO=PATH     write a copy of the document to PATH before anything else
//   FAKE_SINGBOX_EXIT_AFTER_MS=N  exit on its own N milliseconds after the interface is set up
//   FAKE_SINGBOX_EXIT_CODE=C      the status of that exit (default 0)
//   FAKE_SINGBOX_NO_UP            create the interface but never bring it up
//   FAKE_SINGBOX_UP_AFTER_MS=N    create the interface at once but bring it up N milliseconds later
//   FAKE_SINGBOX_NO_TUN           create no interface at all (runs without root)
//   FAKE_SINGBOX_IGNORE_TERM      take SIGTERM (and record it) but keep running, so only SIGKILL
//                                 (or SIGINT) ends it
//   FAKE_SINGBOX_RECORD_TO=PATH   append one line per event to PATH: "<event> <pid> <ns>", <ns>
//                                 the CLOCK_MONOTONIC time (shared by every process of the
//                                 machine) in nanoseconds, <event> one of "start" (before the
//                                 document is read), "up" (the interface is up), "term" and "int"
//                                 (taken when the signal arrived), "exit" (its own timed exit),
//                                 "marked-ok"/"marked-fail" (one marked server connection got
//                                 through or not) and, as the last line of every exit but a
//                                 kill, "packets=N" (the packets read from the interface)
//
// Exit status: 0 after SIGTERM or SIGINT; FAKE_SINGBOX_EXIT_CODE after the timed exit; 1 when
// the document cannot be read or the interface cannot be made; 2 for wrong arguments.
//
// SIGTERM is handled with an ordinary handler and the signal mask is left as inherited, so a
// starter that passes a blocked SIGTERM on shows up as a core that has to be killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"

namespace {

int signalPipe[2] = {-1, -1};
// When the last signal arrived, taken in the handler (clock_gettime is async-signal-safe) and
// read by the main loop after the pipe has woken it.
struct timespec signalAt {};

void onSignal(int sig) {
  const int saved = errno;
  clock_gettime(CLOCK_MONOTONIC, &signalAt);
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = write(signalPipe[1], &b, 1);
  errno = saved;
}

// The FAKE_SINGBOX_RECORD_TO file, or -1.
int recordFd = -1;

long long nanos(const struct timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

long long nowNanos() {
  struct timespec t {};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return nanos(t);
}

// One line in a single append, so the records of several processes never interleave.
void record(const char* event, long long at) {
  if (recordFd < 0) return;
  char line[96];
  const int n = std::snprintf(line, sizeof line, "%s %d %lld\n", event, static_cast<int>(getpid()), at);
  if (n > 0) [[maybe_unused]]
    ssize_t w = write(recordFd, line, static_cast<size_t>(n));
}

bool flag(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && std::string_view(v) != "0";
}

// A non-negative decimal from the environment, or `def` when unset; -1 when malformed.
long number(const char* name, long def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(v, &end, 10);
  if (errno != 0 || *end != '\0' || n < 0) return -1;
  return std::min(n, 1L << 30);  // keeps deadlines computed from it in range
}

[[noreturn]] void fail(int code, const std::string& msg) {
  std::fprintf(stderr, "fake-singbox: %s\n", msg.c_str());
  std::exit(code);
}

std::string sysText(const std::string& what) { return what + ": " + std::strerror(errno); }

// The "interface_name" of the first "tun" inbound.
std::string interfaceName(const std::string& document) {
  auto doc = marvek::base::ParseJson(document);
  if (!doc) fail(1, "decode config: " + doc.error().text());
  if (!doc->is_object()) fail(1, "decode config: not a JSON object");
  auto inbounds = doc->find("inbounds");
  if (inbounds == doc->end() || !inbounds->is_array()) fail(1, "config has no inbounds");
  for (const auto& in : *inbounds) {
    if (!in.is_object() || in.value("type", marvek::base::Json()) != "tun") continue;
    auto name = in.find("interface_name");
    if (name == in.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) {
      fail(1, "tun inbound has no interface_name");
    }
    return name->get<std::string>();
  }
  fail(1, "config has no tun inbound");
}

// Creates the TUN interface, down; the returned descriptor keeps it alive.
int createTun(const std::string& name) {
  if (name.size() >= IFNAMSIZ) fail(1, "interface name too long: " + name);
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) fail(1, sysText("open /dev/net/tun"));
  struct ifreq ifr {};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) fail(1, sysText("TUNSETIFF " + name));
  return fd;
}

void bringUp(const std::string& name) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) fail(1, sysText("socket"));
  struct ifreq fl {};
  std::memcpy(fl.ifr_name, name.data(), name.size());
  if (ioctl(s, SIOCGIFFLAGS, &fl) != 0) fail(1, sysText("SIOCGIFFLAGS " + name));
  fl.ifr_flags = static_cast<short>(fl.ifr_flags | IFF_UP);
  if (ioctl(s, SIOCSIFFLAGS, &fl) != 0) fail(1, sysText("SIOCSIFFLAGS " + name));
  close(s);
  record("up", nowNanos());
}

// One connection to a server tried with the document's mark: the socket, -1 once settled.
struct MarkedDial {
  int fd = -1;
};

// The "server" (a numeric address) and "server_port" of every outbound that has both, dialled
// without blocking with SO_MARK `mark`. A dial that fails at once is recorded at once; the
// others settle in the main loop.
std::vector<MarkedDial> dialServers(const marvek::base::Json& doc, unsigned mark) {
  std::vector<MarkedDial> dials;
  auto outbounds = doc.find("outbounds");
  if (outbounds == doc.end() || !outbounds->is_array()) return dials;
  for (const auto& out : *outbounds) {
    if (!out.is_object()) continue;
    auto server = out.find("server");
    auto port = out.find("server_port");
    if (server == out.end() || port == out.end() || !server->is_string() || !port->is_number_unsigned()) continue;
    const std::string host = server->get<std::string>();
    const unsigned long portNo = port->get<unsigned long>();
    struct sockaddr_storage ss {};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<struct sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<struct sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<uint16_t>(portNo));
      len = sizeof *v4;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<uint16_t>(portNo));
      len = sizeof *v6;
    }
    // The stand-in resolves no names: a server given by name, or a port out of range, fails.
    const int fd =
        len == 0 || portNo > 65535 ? -1 : socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0 ||
        (connect(fd, reinterpret_cast<struct sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS)) {
      if (fd >= 0) close(fd);
      record("marked-fail", nowNanos());
      continue;
    }
    dials.push_back(MarkedDial{fd});
  }
  return dials;
}

// Records how a dial ended (connected or not) and closes it.
void settle(MarkedDial& d, bool timedOut) {
  int err = 0;
  socklen_t len = sizeof err;
  const bool ok = !timedOut && getsockopt(d.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  record(ok ? "marked-ok" : "marked-fail", nowNanos());
  close(d.fd);
  d.fd = -1;
}

// The document's route.default_mark, when it is a whole number that fits a socket mark.
std::optional<unsigned> defaultMark(const marvek::base::Json& doc) {
  auto route = doc.find("route");
  if (route == doc.end() || !route->is_object()) return std::nullopt;
  auto mark = route->find("default_mark");
  if (mark == route->end() || !mark->is_number_unsigned() || mark->get<unsigned long>() > 0xffffffffUL) {
    return std::nullopt;
  }
  return static_cast<unsigned>(mark->get<unsigned long>());
}

// Milliseconds from now until `at` for poll, at least 0; -1 (no limit) when there is no `at`.
// At most 100 ms: under ThreadSanitizer a signal that arrives outside a blocking call is handled
// only at the next intercepted call, so the loop never sleeps long enough to miss a SIGTERM.
int pollTimeout(const std::optional<std::chrono::steady_clock::time_point>& at) {
  constexpr long kMaxMs = 100;
  if (!at) return kMaxMs;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*at - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(std::min<long>(left.count(), kMaxMs)) : 0;
}

}  // namespace

// The "version" subcommand.
int version() {
  const char* v = std::getenv("FAKE_SINGBOX_VERSION");
  std::printf("sing-box version %s\n\nEnvironment: fake linux\n", v && *v ? v : "1.13.0");
  std::fflush(stdout);
  if (flag("FAKE_SINGBOX_VERSION_FLOOD")) {
    for (;;) {
      if (std::printf("Tags: %0100d\n", 0) < 0 || std::fflush(stdout) != 0) return 1;
    }
  }
  if (flag("FAKE_SINGBOX_VERSION_STALL")) {
    signal(SIGTERM, SIG_IGN);
    for (;;) pause();
  }
  const long exitCode = number("FAKE_SINGBOX_EXIT_CODE", 0);
  return exitCode >= 0 && exitCode <= 255 ? static_cast<int>(exitCode) : 2;
}

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "version") return version();
  if (argc != 7 || std::string_view(argv[1]) != "run" || std::string_view(argv[2]) != "-c" ||
      std::string_view(argv[4]) != "-D" || std::string_view(argv[6]) != "--disable-color") {
    std::fprintf(stderr, "fake-singbox: usage: %s run -c CONFIG -D WORKDIR --disable-color\n",
                 argc > 0 ? argv[0] : "fake-singbox");
    return 2;
  }
  const std::string configPath = argv[3], workDir = argv[5];
  const long exitAfter = number("FAKE_SINGBOX_EXIT_AFTER_MS", -2);
  const long exitCode = number("FAKE_SINGBOX_EXIT_CODE", 0);
  const long upAfter = number("FAKE_SINGBOX_UP_AFTER_MS", 0);
  if (exitAfter == -1 || exitCode < 0 || exitCode > 255 || upAfter < 0) {
    std::fprintf(stderr,
                 "fake-singbox: FAKE_SINGBOX_EXIT_AFTER_MS, FAKE_SINGBOX_EXIT_CODE and FAKE_SINGBOX_UP_AFTER_MS take "
                 "numbers\n");
    return 2;
  }
  if (const char* recordTo = std::getenv("FAKE_SINGBOX_RECORD_TO"); recordTo && *recordTo) {
    recordFd = open(recordTo, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (recordFd < 0) fail(1, sysText(std::string("open ") + recordTo));
  }
  record("start", nowNanos());

  if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) fail(1, sysText("pipe"));
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  const bool ignoreTerm = flag("FAKE_SINGBOX_IGNORE_TERM");

  // Relative paths are taken from the starting directory.
  std::ifstream in(configPath, std::ios::binary);
  if (!in) fail(1, sysText("open config " + configPath));
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string document = buf.str();

  if (const char* copyTo = std::getenv("FAKE_SINGBOX_COPY_TO"); copyTo && *copyTo) {
    std::ofstream out(copyTo, std::ios::binary | std::ios::trunc);
    out << document;
    if (!out.flush()) fail(1, std::string("cannot write the copy to ") + copyTo);
  }

  if (chdir(workDir.c_str()) != 0) fail(1, sysText("chdir " + workDir));

  const std::string name = interfaceName(document);
  int tun = -1;
  using Clock = std::chrono::steady_clock;
  // When the interface goes up, and when the process leaves on its own.
  std::optional<Clock::time_point> upAt, exitAt;
  bool up = false;
  if (!flag("FAKE_SINGBOX_NO_TUN")) {
    tun = createTun(name);
    if (!flag("FAKE_SINGBOX_NO_UP")) {
      if (upAfter > 0) {
        upAt = Clock::now() + std::chrono::milliseconds(upAfter);
      } else {
        bringUp(name);
        up = true;
      }
    }
  }
  std::fprintf(stderr, "fake-singbox: running on %s (interface %s)\n", configPath.c_str(), name.c_str());
  if (exitAfter >= 0) exitAt = Clock::now() + std::chrono::milliseconds(exitAfter);

  std::vector<MarkedDial> dials;
  if (const std::optional<unsigned> mark = defaultMark(*marvek::base::ParseJson(document))) {
    dials = dialServers(*marvek::base::ParseJson(document), *mark);
  }
  std::optional<Clock::time_point> dialsEnd;
  if (!dials.empty()) dialsEnd = Clock::now() + std::chrono::seconds(2);

  long long packets = 0;
  auto leave = [&](int code) {
    for (MarkedDial& d : dials) {
      if (d.fd >= 0) settle(d, true);
    }
    char line[40];
    std::snprintf(line, sizeof line, "packets=%lld", packets);
    record(line, nowNanos());
    if (tun >= 0) close(tun);
    return code;
  };

  std::vector<struct pollfd> fds;
  for (;;) {
    std::optional<Clock::time_point> next = exitAt;
    for (const auto& at : {upAt, dialsEnd}) {
      if (at && (!next || *at < *next)) next = at;
    }
    // The signal pipe, the interface once up, then the dials still open.
    fds.assign(1, pollfd{signalPipe[0], POLLIN, 0});
    fds.push_back(pollfd{up ? tun : -1, POLLIN, 0});
    for (const MarkedDial& d : dials) fds.push_back(pollfd{d.fd, POLLOUT, 0});
    const int n = poll(fds.data(), fds.size(), pollTimeout(next));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(1, sysText("poll"));
    for (size_t i = 0; i < dials.size(); i++) {
      if (dials[i].fd >= 0 && fds[i + 2].revents != 0) settle(dials[i], false);
    }
    if (dialsEnd && Clock::now() >= *dialsEnd) {
      dialsEnd.reset();
      for (MarkedDial& d : dials) {
        if (d.fd >= 0) settle(d, true);
      }
    }
    if (fds[1].revents & POLLIN) {
      // One packet per read on a TUN descriptor; the buffer holds the largest.
      static char packet[65536];
      if (read(tun, packet, sizeof packet) > 0) packets++;
    } else if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      up = false;  // nothing more to read there; stop polling it rather than spin
    }
    if (upAt && Clock::now() >= *upAt) {
      upAt.reset();
      bringUp(name);
      up = true;
    }
    if (exitAt && Clock::now() >= *exitAt) {
      record("exit", nowNanos());
      return leave(static_cast<int>(exitCode));
    }
    unsigned char sig = 0;
    if ((fds[0].revents & POLLIN) && read(signalPipe[0], &sig, 1) == 1) {
      record(sig == SIGTERM ? "term" : "int", nanos(signalAt));
      if (sig == SIGTERM && ignoreTerm) continue;
      std::fprintf(stderr, "fake-singbox: %s, exiting\n", sig == SIGTERM ? "SIGTERM" : "SIGINT");
      return leave(0);
    }
  }
}
