// Benchmarks of how the service's owners keep requests apart, each against the fake panel:
//   disk     "ping" and "status" latency over the control socket while saves that take 1 s
//            each (the storage seam) are under way: p50, p99, max;
//   refresh  a "disconnect" sent while the session's token refresh takes 6 s: its latency,
//            and whether the refreshed pair reached the state file afterwards;
//   memory   a real marvekd answering 64 parallel "servers" of a 3.9 MB panel list, 4 rounds:
//            its peak resident memory in each round, the time until it is back under 32 MiB,
//            and its thread count after the pool's idle period.
// Run as root in a private network namespace (scripts/bench-owners does both).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/client.h"
#include "internal/base/atomic_file.h"
#include "internal/daemon/daemon.h"
#include "testing/control.h"
#include "testing/fake_panel.h"
#include "testing/process.h"
#include "testing/service_harness.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace md = marvek::daemon;
namespace base = marvek::base;
namespace mt = marvek::testing;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// One request on a fresh connection, as the CLI makes it; the time to the whole answer.
double timed(const std::string& socket, const std::string& line) {
  const auto t0 = Clock::now();
  auto got = mt::Exchange(socket, line + "\n");
  if (!got || got->find("\"ok\":true") == std::string::npos) std::fprintf(stderr, "bad answer to %s\n", line.c_str());
  return ms(Clock::now() - t0);
}

// A signed-in state for the fake panel's current pair, expiring `expiresIn` from now.
std::string signedIn(mt::FakePanel& panel, int expiresIn, bool autoconnect) {
  auto [access, refresh] = panel.IssueTokens();
  base::OJson j = base::OJson::object();
  j["schema"] = 1;
  j["device_key"] = std::string(64, 'a');
  j["device_id"] = "dev-1";
  j["device_name"] = "bench";
  j["access_token"] = access;
  j["refresh_token"] = refresh;
  j["access_expires_at"] = base::Time::Now().Add(std::chrono::seconds(expiresIn)).RFC3339();
  if (autoconnect) {
    j["autoconnect"] = true;
    j["last_server_id"] = "srv-de-1";
    j["last_server_name"] = "Frankfurt 1";
    j["last_server_country"] = "DE";
  }
  return base::Dump(j, 2);
}

// A Daemon run on its own thread in `dir`, stopped by the destructor.
struct Running {
  std::unique_ptr<md::Daemon> d;
  std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(base::Context::Background());
  std::thread t;
  std::string socket;

  Running(const std::string& dir, const std::string& panelURL, md::Env env) {
    md::Config c;
    c.StatePath = dir + "/lib/state.json";
    c.SocketPath = socket = dir + "/run/marvekd.sock";
    c.env = std::move(env);
    c.env.API = marvek::api::New(panelURL);
    c.Log = base::Logger([](std::string_view) {});
    d = md::Daemon::New(std::move(c));
    t = std::thread([this] {
      if (base::Error e = d->Run(ctx.first)) std::fprintf(stderr, "marvekd: %s\n", e.text().c_str());
    });
    for (int i = 0; i < 500 && !mt::CanConnect(socket); i++) std::this_thread::sleep_for(10ms);
  }
  ~Running() {
    ctx.second();
    t.join();
  }
};

void benchDisk() {
  mt::FakePanel panel;
  mt::TempDir dir;
  ::mkdir((dir.path() + "/lib").c_str(), 0700);
  mt::WriteFile(dir.path() + "/lib/state.json", signedIn(panel, 3600, false), 0600);
  md::Env env;
  env.Write = [](const std::string& path, std::string_view data, std::string_view pattern) {
    std::this_thread::sleep_for(1s);  // a disk whose flushes take a second
    return base::WriteFileAtomic(path, data, pattern);
  };
  Running r(dir.path(), panel.URL(), env);
  std::atomic<bool> saving{true};
  std::atomic<int> saves{0};
  std::thread saver([&] {
    for (int i = 0; i < 4; i++) {
      (void)mt::Exchange(r.socket, std::string("{\"cmd\":\"autoconnect\",\"args\":{\"enabled\":") +
                                       (i % 2 ? "false" : "true") + "}}\n");
      saves++;
    }
    saving = false;
  });
  std::vector<double> ping, status;
  std::this_thread::sleep_for(50ms);  // the first save is on the disk
  while (saving) {
    ping.push_back(timed(r.socket, R"({"cmd":"ping"})"));
    status.push_back(timed(r.socket, R"({"cmd":"status"})"));
    std::this_thread::sleep_for(2ms);
  }
  saver.join();
  std::printf("disk     %d saves of 1 s each; during them:\n", saves.load());
  std::printf("         ping   n=%zu p50 %.3f ms  p99 %.3f ms  max %.3f ms\n", ping.size(), percentile(ping, 0.5),
              percentile(ping, 0.99), percentile(ping, 1.0));
  std::printf("         status n=%zu p50 %.3f ms  p99 %.3f ms  max %.3f ms\n", status.size(), percentile(status, 0.5),
              percentile(status, 0.99), percentile(status, 1.0));
}

void benchRefresh() {
  mt::FakePanel panel;
  mt::TempDir dir;
  ::mkdir((dir.path() + "/lib").c_str(), 0700);
  const std::string state = dir.path() + "/lib/state.json";
  mt::WriteFile(state, signedIn(panel, 10, true), 0600);  // within the refresh margin
  mt::FakePanel::Fault slow{"POST", "/auth/refresh", 200,
                            R"({"access_token":"access-late","refresh_token":"refresh-late","expires_in":900})"};
  slow.delay = 6s;
  slow.times = 1;
  panel.Inject(slow);
  md::Env env;
  env.FindCore = [](const std::string&) -> base::Result<std::string> { return std::string(mt::kFakeCore); };
  Running r(dir.path(), panel.URL(), env);  // autoconnect: the session's first attempt refreshes
  if (!panel.WaitForRequests("/auth/refresh", 1, 5s)) std::fprintf(stderr, "no refresh seen\n");
  std::this_thread::sleep_for(100ms);
  const double took = timed(r.socket, R"({"cmd":"disconnect"})");
  bool stored = false;
  for (int i = 0; i < 80 && !stored; i++) {
    stored = mt::ReadFile(state).find("access-late") != std::string::npos;
    if (!stored) std::this_thread::sleep_for(100ms);
  }
  std::printf("refresh  disconnect during a 6 s refresh: %.3f ms; refreshed pair in the state file: %s\n", took,
              stored ? "yes" : "no");
}

long rssKiB(pid_t pid, const char* key = "VmRSS:") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string k;
  long v = 0;
  while (in >> k) {
    if (k == key) {
      in >> v;
      return v;
    }
    std::getline(in, k);
  }
  return -1;
}

void benchMemory() {
  mt::FakePanel panel;
  // About 3.9 MB of servers, most of it in members the service does not keep (its answer has
  // to fit a control line).
  base::Json list = base::Json::array();
  for (size_t size = 0, i = 0; size < 3'900'000 && i < 100000; i++) {
    list.push_back({{"id", "srv-" + std::to_string(i)},
                    {"name", "Server number " + std::to_string(i) + " with a long descriptive name"},
                    {"country", "DE"},
                    {"city", "Frankfurt am Main"},
                    {"load", std::to_string(i % 100)},
                    {"status", "online"},
                    {"protocols", {"vless-reality", "hysteria2", "tuic"}},
                    {"notes", std::string(800, 'n')}});
    size += list.back().dump().size() + 1;
  }
  const size_t bytes = list.dump().size();
  panel.Update([&](mt::FakePanel::Scenario& s) {
    s.servers = list;
    s.recordRequests = false;
  });
  mt::ServiceHarness h(panel.URL());
  auto [access, refresh] = panel.IssueTokens();
  mt::SeedOptions seed;
  seed.access = access;
  seed.refresh = refresh;
  h.Seed(seed);
  auto p = h.Start();
  const pid_t pid = p->pid();
  std::printf("memory   panel list %zu bytes; idle marvekd %ld KiB, %ld threads\n", bytes, rssKiB(pid),
              rssKiB(pid, "Threads:"));
  for (int round = 1; round <= 4; round++) {
    std::atomic<int> left{64}, ok{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 64; i++) {
      clients.emplace_back([&] {
        auto got = mt::Exchange(h.socket(), "{\"cmd\":\"servers\"}\n", {false, std::chrono::seconds(60)});
        if (got && got->rfind("{\"ok\":true", 0) == 0) {
          ok++;
        } else if (left == 64) {
          std::fprintf(stderr, "answer: %s\n", got ? got->substr(0, 300).c_str() : "<none>");
        }
        left--;
      });
    }
    long peak = 0;
    while (left > 0) {
      peak = std::max(peak, rssKiB(pid));
      std::this_thread::sleep_for(5ms);
    }
    for (auto& t : clients) t.join();
    const auto end = Clock::now();
    double back = -1;
    for (int i = 0; i < 500; i++) {
      if (rssKiB(pid) < 32 * 1024) {
        back = ms(Clock::now() - end);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::printf(
        "         round %d: %d/64 answered; peak %ld KiB; under 32 MiB after %s ms (now %ld KiB), %ld threads\n", round,
        ok.load(), peak, back < 0 ? ">5000" : std::to_string(static_cast<int>(back)).c_str(), rssKiB(pid),
        rssKiB(pid, "Threads:"));
  }
  const int idleWait = 40;
  for (int i = 0; i < idleWait * 10; i++) {
    if (rssKiB(pid, "Threads:") <= 2) break;
    std::this_thread::sleep_for(100ms);
  }
  std::printf("         after the idle period: %ld threads, %ld KiB\n", rssKiB(pid, "Threads:"), rssKiB(pid));
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "disk") benchDisk();
  if (only.empty() || only == "refresh") benchRefresh();
  if (only.empty() || only == "memory") benchMemory();
  return 0;
}
