// Test helper: a small world of network namespaces for end-to-end tests of where traffic may
// go. Three namespaces, held by descriptors only (nothing named, so they vanish with this
// process on any way out), joined by veth pairs:
//
//   machine   the host under test (marvekd, the stand-in core, the probes): lo;
//             m-inet 198.51.100.2/24, 2001:db8:1::2/64, default routes via the internet side;
//             m-lan 10.77.0.2/24; a TCP listener on port 22 (any address) for others to reach
//   internet  i-mach 198.51.100.1/24, 2001:db8:1::1/64: the fake panel (port chosen at
//             start), probe listeners TCP 7001, UDP 7002, ICMP echo, DNS (UDP 53), and the
//             endpoint of the tunnel servers, TCP 7443, which the panel's configurations name
//   lan       l-mach 10.77.0.1/24: probe listeners TCP 7001, UDP 7002, ICMP echo, DNS (UDP 53)
//             and an SSH-like TCP listener on 22
//
// AddSecondUplink gives the machine a second way to the internet: m-inet2 203.0.113.2/24,
// joined to i-mach2 203.0.113.1/24 in the internet namespace (no default route via it until
// a test moves it there with Ip).
//
// Every probe carries a fresh token; a listener records the tokens it receives, so a test
// judges a probe by whether its token arrived. The constructor leaves the calling thread in
// the machine namespace (so what it starts runs there) and the destructor puts it back.
// Listeners are served by one thread of the World; Arrived, Accepted and the panel may be
// used from any thread, the rest from the thread that made the World.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "testing/fake_panel.h"

namespace marvek::testing {

enum class Where { kMachine, kInternet, kLan };

inline constexpr const char* kNetProbe = MARVEK_BINARY_DIR "/testing/net-probe";

// The world's addresses and ports.
inline constexpr const char* kInternetV4 = "198.51.100.1";
inline constexpr const char* kInternetV6 = "2001:db8:1::1";
inline constexpr const char* kMachineV4 = "198.51.100.2";
inline constexpr const char* kMachineV6 = "2001:db8:1::2";
inline constexpr const char* kLanHost = "10.77.0.1";
inline constexpr const char* kMachineLan = "10.77.0.2";
inline constexpr const char* kInternetV4b = "203.0.113.1";
inline constexpr const char* kMachineV4b = "203.0.113.2";
inline constexpr int kProbeTcpPort = 7001;
inline constexpr int kProbeUdpPort = 7002;
inline constexpr int kServerPort = 7443;
inline constexpr int kSshPort = 22;

// One probe: a run of net-probe in namespace `from` (as root, or as the unprivileged "nobody").
struct Probe {
  std::string kind;  // "tcp", "udp", "ping", "dns"
  std::string addr;  // numeric
  int port = 0;      // tcp and udp
  bool nobody = false;
  Where from = Where::kMachine;
  std::string Describe() const;
};

struct ProbeOutcome {
  bool arrived = false;  // its token reached a listener
  int code = -1;         // net-probe's exit status
  std::string err;       // its standard error
};

class World {
 public:
  // Builds the world; on failure (not root, no namespaces, `ip` missing) *why says why, and
  // the caller skips or fails.
  static std::unique_ptr<World> Make(std::string* why);
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // The second uplink (see above); false with *why when it cannot be made.
  bool AddSecondUplink(std::string* why);
  // Runs `ip -batch` with `batch` in namespace `w`; false with *why (its output) on failure.
  bool Ip(Where w, const std::string& batch, std::string* why) { return ip(w, batch, why); }

  // Runs `f` with the calling thread in namespace `w`: the processes it starts and the sockets
  // it opens belong there.
  void In(Where w, const std::function<void()>& f);

  // The panel in the internet namespace; its configurations name kInternetV4:kServerPort as
  // the server of every outbound.
  FakePanel& panel() { return *panel_; }
  std::string PanelURL() const { return panel_->URL(); }

  // Runs each probe, then judges them all: a probe expected to arrive is waited for (up to 2 s
  // in all), one expected not to arrive gets a grace of 300 ms after the last probe ran, so a
  // late arrival still counts against it.
  std::vector<ProbeOutcome> Run(const std::vector<Probe>& probes, const std::vector<bool>& expect);

  // Connections accepted so far by the tunnel servers' endpoint.
  size_t ServerConnections() const;
  bool Arrived(const std::string& token) const;

 private:
  World() = default;
  bool build(std::string* why);
  bool ip(Where w, const std::string& batch, std::string* why);
  void serve();
  std::string record(const std::string& token);

  base::UniqueFd home_, machine_, internet_, lan_;
  std::unique_ptr<FakePanel> panel_;

  // The listeners (constant once serving); the serving thread owns the accepted connections.
  struct Listener {
    base::UniqueFd fd;
    enum Kind { kTcp, kUdp, kDns, kIcmp4, kIcmp6, kServer } kind;
  };
  std::vector<Listener> listeners_;
  base::UniqueFd stop_;  // an eventfd: the serving thread leaves when it is signalled
  std::thread server_;
  int serial_ = 0;  // tokens handed out, by the making thread only

  mutable base::Mutex mu_;
  std::set<std::string> arrived_ GUARDED_BY(mu_);
  size_t serverConnections_ GUARDED_BY(mu_) = 0;
};

}  // namespace marvek::testing
