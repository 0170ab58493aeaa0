// fake-singbox: the stand-in for the sing-box tunnel core in tests and demo setups. It moves
// no packets; it does what the service relies on and nothing more.
//
// Usage, exactly:  fake-singbox run -c CONFIG -D WORKDIR --disable-color
//
// It changes into WORKDIR, reads CONFIG (the tunnel configuration document), creates the TUN
// interface named by the "interface_name" of the document's "tun" inbound through
// /dev/net/tun, brings it up, and then runs until SIGTERM or SIGINT, on which it exits 0.
// The interface is not persistent: it disappears with the process, leaving the name free.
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
//                                 (taken when the signal arrived) and "exit" (its own timed exit)
//
// Exit status: 0 after SIGTERM or SIGINT; FAKE_SINGBOX_EXIT_CODE after the timed exit; 1 when
// the document cannot be read or the interface cannot be made; 2 for wrong arguments.
//
// SIGTERM is handled with an ordinary handler and the signal mask is left as inherited, so a
// starter that passes a blocked SIGTERM on shows up as a core that has to be killed.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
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

// Milliseconds from now until `at` for poll, at least 0; -1 (no limit) when there is no `at`.
int pollTimeout(const std::optional<std::chrono::steady_clock::time_point>& at) {
  if (!at) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*at - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(std::min<long>(left.count(), 1 << 30)) : 0;
}

}  // namespace

int main(int argc, char** argv) {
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
  if (!flag("FAKE_SINGBOX_NO_TUN")) {
    tun = createTun(name);
    if (!flag("FAKE_SINGBOX_NO_UP")) {
      if (upAfter > 0) {
        upAt = Clock::now() + std::chrono::milliseconds(upAfter);
      } else {
        bringUp(name);
      }
    }
  }
  std::fprintf(stderr, "fake-singbox: running on %s (interface %s)\n", configPath.c_str(), name.c_str());
  if (exitAfter >= 0) exitAt = Clock::now() + std::chrono::milliseconds(exitAfter);

  for (;;) {
    const std::optional<Clock::time_point> next = upAt && (!exitAt || *upAt < *exitAt) ? upAt : exitAt;
    struct pollfd p {
      signalPipe[0], POLLIN, 0
    };
    const int n = poll(&p, 1, pollTimeout(next));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(1, sysText("poll"));
    if (n == 0) {
      if (upAt && Clock::now() >= *upAt) {
        upAt.reset();
        bringUp(name);
      }
      if (exitAt && Clock::now() >= *exitAt) {
        record("exit", nowNanos());
        if (tun >= 0) close(tun);
        return static_cast<int>(exitCode);
      }
      continue;
    }
    unsigned char sig = 0;
    if (read(signalPipe[0], &sig, 1) == 1) {
      record(sig == SIGTERM ? "term" : "int", nanos(signalAt));
      if (sig == SIGTERM && ignoreTerm) continue;
      std::fprintf(stderr, "fake-singbox: %s, exiting\n", sig == SIGTERM ? "SIGTERM" : "SIGINT");
      if (tun >= 0) close(tun);
      return 0;
    }
  }
}
