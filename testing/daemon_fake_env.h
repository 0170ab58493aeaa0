// Test helper for the service's connection tests: a Daemon wired to the fake panel, a clock
// that only the test and the sleeps move, a sleep that either returns at once (moving the
// clock) or blocks until its context ends, a tunnel runner whose processes the test ends, and
// an interface probe the test controls, and network watches whose notifications the test
// sends. Header-only; one fixture per test.
//
// Thread safety: the fakes are called from the session's task while the test thread reads
// them; each guards its state with its own mutex and never calls into the Daemon.
#pragma once

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/api/client.h"
#include "internal/base/event.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/runner.h"
#include "internal/daemon/session.h"
#include "internal/daemon/tunnel.h"
#include "internal/firewall/firewall.h"
#include "internal/netwatch/watcher.h"
#include "testing/fake_panel.h"
#include "testing/process.h"

namespace marvek::daemon {

using namespace std::chrono_literals;

// Something changed in one of the fakes: lets Eventually wake early instead of polling blind.
class Changes {
 public:
  void Note() {
    {
      std::lock_guard<std::mutex> l(mu_);
      serial_++;
    }
    cv_.notify_all();
  }
  // Waits until `cond` holds, re-checking at every change and at least every 5 ms, for at most
  // 10 s. `cond` runs without this object's lock.
  template <class F>
  bool Eventually(F cond) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      uint64_t seen;
      {
        std::lock_guard<std::mutex> l(mu_);
        seen = serial_;
      }
      if (cond()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait_for(l, 5ms, [&] { return serial_ != seen; });
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t serial_ = 0;
};

// A clock that only Advance moves.
class FakeClock {
 public:
  base::Time Now() {
    std::lock_guard<std::mutex> l(mu_);
    return now_;
  }
  void Advance(Duration d) {
    std::lock_guard<std::mutex> l(mu_);
    now_ = now_.Add(d);
  }

 private:
  std::mutex mu_;
  base::Time now_ = base::Time::FromUnix(1800000000);
};

// A tunnel core the test ends with Exit; Stop ends it as SIGTERM would.
class FakeProcess : public Process {
 public:
  // `onStop` (may hold an empty function) is called inside every Stop; it must outlive this.
  FakeProcess(Changes& changes, const std::function<void()>* onStop) : changes_(changes), onStop_(onStop) {}

  base::Queue<base::Error>& Done() override { return done_; }
  void Stop(base::Clock::duration grace) override {
    stops++;
    lastGraceMs = std::chrono::duration_cast<std::chrono::milliseconds>(grace).count();
    if (*onStop_) (*onStop_)();
    Exit(base::Error::New("signal: terminated"));
    (void)done_.TryRecv();
    changes_.Note();
  }
  // The core ends by itself with this exit result (empty: exit status 0).
  void Exit(base::Error result) {
    done_.SendAndClose(std::move(result));
    changes_.Note();
  }
  bool Running() const { return !done_.Ready(); }

  std::atomic<int> stops{0};
  std::atomic<int64_t> lastGraceMs{0};

 private:
  Changes& changes_;
  const std::function<void()>* onStop_;
  base::Queue<base::Error> done_;
};

// Starts FakeProcesses and records what it was asked to run.
class FakeRunner : public Runner {
 public:
  struct Started {
    std::string exe, config, workDir;
    std::string document;  // the configuration file's content when the core started
    mode_t mode = 0;       // and its permission bits
  };

  explicit FakeRunner(Changes& changes) : changes_(changes) {}

  base::Result<std::shared_ptr<Process>> Start(const std::string& exe, const std::string& configPath,
                                               const std::string& workDir) override {
    Started s{exe, configPath, workDir, testing::ReadFile(configPath), 0};
    struct stat st {};
    if (::stat(configPath.c_str(), &st) == 0) s.mode = st.st_mode & 07777;
    std::shared_ptr<FakeProcess> p;
    {
      std::lock_guard<std::mutex> l(mu_);
      starts_.push_back(s);
      if (failStart) {
        changes_.Note();
        return failStart;
      }
      int running = 0;
      for (const auto& q : procs_) running += q->Running() ? 1 : 0;
      if (running > 0) twoAtOnce = true;
      p = std::make_shared<FakeProcess>(changes_, &onStop);
      if (exitAtStart) p->Exit(*exitAtStart);
      procs_.push_back(p);
    }
    changes_.Note();
    return std::shared_ptr<Process>(p);
  }

  std::vector<Started> Starts() {
    std::lock_guard<std::mutex> l(mu_);
    return starts_;
  }
  std::vector<std::shared_ptr<FakeProcess>> Procs() {
    std::lock_guard<std::mutex> l(mu_);
    return procs_;
  }
  std::shared_ptr<FakeProcess> Last() {
    std::lock_guard<std::mutex> l(mu_);
    return procs_.empty() ? nullptr : procs_.back();
  }
  int Running() {
    std::lock_guard<std::mutex> l(mu_);
    int n = 0;
    for (const auto& p : procs_) n += p->Running() ? 1 : 0;
    return n;
  }

  // Set before the cores start.
  base::Error failStart;                   // Start fails with this
  std::optional<base::Error> exitAtStart;  // every core has ended with this before it is seen
  std::function<void()> onStop;            // runs inside every Stop, also of cores already started
  std::atomic<bool> twoAtOnce{false};      // a core started while another ran

 private:
  Changes& changes_;
  std::mutex mu_;
  std::vector<Started> starts_;
  std::vector<std::shared_ptr<FakeProcess>> procs_;
};

// A packet filter that only records: the rules in force (none when nothing is), and every change.
class FakeFirewall : public firewall::Firewall {
 public:
  base::Error Apply(const firewall::Rules& r) override {
    std::lock_guard<std::mutex> l(mu_);
    if (failApply) return failApply;
    inForce_ = r;
    changes_.push_back(r.session ? "apply session" : "apply");
    return {};
  }
  base::Error Remove() override {
    std::lock_guard<std::mutex> l(mu_);
    inForce_.reset();
    changes_.push_back("remove");
    return {};
  }
  // Changes nothing and records nothing.
  base::Error Check(const firewall::Rules& r) override {
    std::lock_guard<std::mutex> l(mu_);
    checked_ = r;
    return failCheck;
  }
  std::optional<firewall::Rules> Checked() {
    std::lock_guard<std::mutex> l(mu_);
    return checked_;
  }
  std::optional<firewall::Rules> InForce() {
    std::lock_guard<std::mutex> l(mu_);
    return inForce_;
  }
  // "apply", "apply session" and "remove", in order; cleared by the call.
  std::vector<std::string> TakeChanges() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(changes_, {});
  }

  base::Error failApply;  // set before use: Apply fails with this and changes nothing
  base::Error failCheck;  // set before use: Check fails with this

 private:
  std::mutex mu_;
  std::optional<firewall::Rules> inForce_;
  std::optional<firewall::Rules> checked_;
  std::vector<std::string> changes_;
};

// A network watch whose notifications the test sends with Push; its descriptor is a real
// eventfd, readable while a batch waits, so the service waits on it as on the netlink socket.
class FakeWatch {
 public:
  FakeWatch(std::vector<netwatch::Event> initial, Changes& changes)
      : initial_(std::move(initial)), changes_(changes), fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~FakeWatch() { ::close(fd_); }

  // Sends a batch (an empty one too); returns its number.
  uint64_t Push(std::vector<netwatch::Event> events) {
    uint64_t n;
    {
      std::lock_guard<std::mutex> l(mu_);
      for (auto& e : events) pending_.push_back(std::move(e));
      n = ++pushed_;
    }
    const uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
    return n;
  }
  // Batches read so far by the service.
  uint64_t Taken() {
    std::lock_guard<std::mutex> l(mu_);
    return taken_;
  }

  int fd() const { return fd_; }
  const std::vector<netwatch::Event>& initial() const { return initial_; }
  // The next read fails with ErrOverrun, as when the kernel's notifications overflowed; the
  // batches sent so far are lost.
  void Overrun() {
    {
      std::lock_guard<std::mutex> l(mu_);
      overrun_ = true;
    }
    const uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  base::Result<std::vector<netwatch::Event>> read() {
    uint64_t n;
    (void)!::read(fd_, &n, sizeof n);
    std::vector<netwatch::Event> out;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (std::exchange(overrun_, false)) {
        pending_.clear();
        taken_ = pushed_;
        changes_.Note();
        return netwatch::ErrOverrun;
      }
      out = std::exchange(pending_, {});
      taken_ = pushed_;
    }
    changes_.Note();
    return out;
  }

 private:
  const std::vector<netwatch::Event> initial_;
  Changes& changes_;
  const int fd_;
  std::mutex mu_;
  std::vector<netwatch::Event> pending_;
  uint64_t pushed_ = 0, taken_ = 0;
  bool overrun_ = false;
};

// What the service holds: a handle on a FakeWatch that the test keeps too.
class FakeWatcher : public netwatch::Watcher {
 public:
  explicit FakeWatcher(std::shared_ptr<FakeWatch> w) : w_(std::move(w)) {}
  int Fd() const override { return w_->fd(); }
  base::Result<std::vector<netwatch::Event>> Read() override { return w_->read(); }
  const std::vector<netwatch::Event>& Initial() const override { return w_->initial(); }

 private:
  std::shared_ptr<FakeWatch> w_;
};

// The fixture: a signed-in Daemon on the fake panel with every outside edge replaced.
class DaemonEnv : public ::testing::Test {
 protected:
  // How the interface probe answers.
  enum class Iface {
    kUpWhileRunning,  // up while the newest core runs (the core brings it up at once)
    kNever,           // never up
    kAlways,          // up even before any core runs
  };

  DaemonEnv() : runner_(std::make_shared<FakeRunner>(changes_)) {}

  ~DaemonEnv() override {
    ReleaseAll();
    d_.reset();  // stops the session before the fakes go
  }

  // A signed-in state (tokens the panel accepts, valid for 900 s), or `stateText`.
  // Each call starts afresh: the earlier Daemon is gone (its session stopped), and the runner,
  // the interface probe and the counters are new.
  void Make(std::function<void(Config&)> adjust = nullptr, std::string stateText = "") {
    d_.reset();
    runner_ = std::make_shared<FakeRunner>(changes_);
    firewall_ = std::make_shared<FakeFirewall>();
    iface_ = Iface::kUpWhileRunning;
    ifaceChecks_ = 0;
    findCalls_ = 0;
    {
      std::lock_guard<std::mutex> l(watchMu_);
      watches_.clear();
    }
    {
      std::lock_guard<std::mutex> l(sleepMu_);
      sleeps_.clear();
    }
    if (stateText.empty()) stateText = SignedIn();
    ::mkdir((dir_ / "lib").c_str(), 0700);
    testing::WriteFile(statePath(), stateText, 0600);
    Config c;
    c.StatePath = statePath();
    c.SocketPath = dir_ / "run/marvekd.sock";
    c.env.API = api::New(panel().URL());
    c.env.Runner = runner_;
    c.env.Firewall = firewall_;
    c.ResolvConf = dir_ / "resolv.conf";
    c.env.FindCore = [this](const std::string& explicitPath) -> base::Result<std::string> {
      findCalls_++;
      if (findCore_) return findCore_;
      return explicitPath.empty() ? std::string("/opt/test/sing-box") : explicitPath;
    };
    c.env.IfaceUp = [this](const std::string& name) {
      ifaceChecks_++;
      if (name != "marvek0") wrongIface_ = true;
      switch (iface_.load()) {
        case Iface::kNever:
          return false;
        case Iface::kAlways:
          return true;
        default: {
          auto p = runner_->Last();
          return p && p->Running();
        }
      }
    };
    c.env.Watch = [this]() -> base::Result<std::unique_ptr<netwatch::Watcher>> {
      auto w = std::make_shared<FakeWatch>(netInitial_, changes_);
      {
        std::lock_guard<std::mutex> l(watchMu_);
        watches_.push_back(w);
      }
      changes_.Note();
      return std::unique_ptr<netwatch::Watcher>(new FakeWatcher(w));
    };
    c.env.Now = [this] { return clock_.Now(); };
    c.env.Sleep = [this](const base::Context& ctx, Duration d) { return Sleep(ctx, d); };
    c.Log = base::Logger([this](std::string_view s) {
      {
        std::lock_guard<std::mutex> l(logMu_);
        logged_ += s;
      }
      changes_.Note();
    });
    if (adjust) adjust(c);
    d_ = Daemon::New(std::move(c));
    ASSERT_TRUE(d_->Init(base::Context::Background()).ok());
  }

  // A state signed in with the panel's current pair, expiring `expiresIn` from now; with
  // `lastServer`, autoconnect on and that server ("Frankfurt 1", DE) as the last one.
  base::OJson SignedInJson(Duration expiresIn = 900s, const std::string& lastServer = "") {
    auto [access, refresh] = panel().IssueTokens();
    base::OJson j = base::OJson::object();
    j["schema"] = 1;
    j["device_key"] = std::string(64, 'a');
    j["device_id"] = "dev-1";
    j["device_name"] = "box (headless)";
    j["access_token"] = access;
    j["refresh_token"] = refresh;
    j["access_expires_at"] = clock_.Now().Add(expiresIn).RFC3339();
    if (!lastServer.empty()) {
      j["autoconnect"] = true;
      j["last_server_id"] = lastServer;
      j["last_server_name"] = "Frankfurt 1";
      j["last_server_country"] = "DE";
    }
    return j;
  }
  std::string SignedIn(Duration expiresIn = 900s, const std::string& lastServer = "") {
    return base::Dump(SignedInJson(expiresIn, lastServer), 2);
  }

  // The cancellable sleep: a readiness tick returns at once (moving the clock) unless ticks
  // block; any other sleep returns at once while `instantSleeps_` allows, else blocks until its
  // context ends or ReleaseBlocked lets it return as if its time had passed.
  base::Error Sleep(const base::Context& ctx, Duration d) {
    std::shared_ptr<base::Event> gate;
    {
      std::lock_guard<std::mutex> l(sleepMu_);
      const bool tick = d == kReadyTick;
      if (!tick) sleeps_.push_back(d);
      if (!releaseAll_ && (tick ? blockTicks_ : instantSleeps_-- <= 0)) {
        blocked_++;
        gate = gate_;
      }
    }
    changes_.Note();
    if (gate) {
      base::WaitAny({&ctx, gate.get()});
      {
        std::lock_guard<std::mutex> l(sleepMu_);
        blocked_--;
      }
      changes_.Note();
      return ctx.Err();
    }
    clock_.Advance(d);
    return ctx.Err();
  }
  // Lets every sleep blocked now return.
  void ReleaseBlocked() {
    std::shared_ptr<base::Event> gate;
    {
      std::lock_guard<std::mutex> l(sleepMu_);
      gate = std::exchange(gate_, std::make_shared<base::Event>());
    }
    gate->Set();
  }

  // Lets every sleep return at once from now on, those blocked now included.
  void ReleaseAll() {
    std::shared_ptr<base::Event> gate;
    {
      std::lock_guard<std::mutex> l(sleepMu_);
      releaseAll_ = true;
      gate = gate_;
    }
    gate->Set();
  }

  // The durations of every sleep but the readiness ticks, in order.
  std::vector<Duration> Sleeps() {
    std::lock_guard<std::mutex> l(sleepMu_);
    return sleeps_;
  }
  int Blocked() {
    std::lock_guard<std::mutex> l(sleepMu_);
    return blocked_;
  }
  void AllowInstantSleeps(int n) {
    std::lock_guard<std::mutex> l(sleepMu_);
    instantSleeps_ = n;
  }
  void BlockTicks(bool on) {
    std::lock_guard<std::mutex> l(sleepMu_);
    blockTicks_ = on;
  }

  std::string Logged() {
    std::lock_guard<std::mutex> l(logMu_);
    return logged_;
  }
  bool HasLog(const std::string& line) { return Logged().find(line) != std::string::npos; }

  state::State Saved() {
    auto loaded = state::Store(statePath()).Load();
    EXPECT_TRUE(loaded.ok()) << loaded.error().text();
    return loaded.ok() ? loaded->state : state::State{};
  }

  std::string statePath() const { return dir_ / "lib/state.json"; }
  std::string runDir() const { return dir_ / "run"; }
  std::string configPath() const { return dir_ / "run/sing-box.json"; }
  bool ConfigExists() const {
    struct stat st {};
    return ::stat(configPath().c_str(), &st) == 0;
  }

  // Made on first use, so a test can enter a private network first.
  testing::FakePanel& panel() {
    if (!panel_) panel_ = std::make_unique<testing::FakePanel>();
    return *panel_;
  }

  template <class F>
  bool Eventually(F cond) {
    return changes_.Eventually(cond);
  }
  // The watches begun so far (one per tunnel start), oldest first.
  std::vector<std::shared_ptr<FakeWatch>> Watches() {
    std::lock_guard<std::mutex> l(watchMu_);
    return watches_;
  }
  std::shared_ptr<FakeWatch> LastWatch() {
    auto w = Watches();
    return w.empty() ? nullptr : w.back();
  }
  // Sends a batch to `w` and waits until the service has read it and gone back to waiting
  // (it read the empty batch sent after it); false when it did not within the bound.
  bool Deliver(FakeWatch& w, std::vector<netwatch::Event> events) {
    const uint64_t n = w.Push(std::move(events));
    if (!Eventually([&] { return w.Taken() >= n; })) return false;
    const uint64_t barrier = w.Push({});
    return Eventually([&] { return w.Taken() >= barrier; });
  }
  // Waits until the session of a signed-in device has ended: the status shows no session
  // (which the task clears after removing its core and file) and no core runs.
  bool SessionEnded() {
    return Eventually([&] { return d_->status().state == proto::kStateDisconnected && runner_->Running() == 0; });
  }

  testing::TempDir dir_;
  Changes changes_;
  std::unique_ptr<testing::FakePanel> panel_;
  FakeClock clock_;
  std::shared_ptr<FakeRunner> runner_;
  std::shared_ptr<FakeFirewall> firewall_ = std::make_shared<FakeFirewall>();
  std::atomic<Iface> iface_{Iface::kUpWhileRunning};
  std::atomic<int> ifaceChecks_{0};
  std::atomic<bool> wrongIface_{false};  // the probe asked for another interface
  std::atomic<int> findCalls_{0};
  base::Error findCore_;  // FindCore fails with this when set

  std::vector<netwatch::Event> netInitial_;  // what every watch shows at its start
  std::mutex watchMu_;
  std::vector<std::shared_ptr<FakeWatch>> watches_;

  std::mutex sleepMu_, logMu_;
  std::vector<Duration> sleeps_;
  int instantSleeps_ = 0;  // guarded by sleepMu_
  bool blockTicks_ = false;
  bool releaseAll_ = false;
  int blocked_ = 0;
  std::shared_ptr<base::Event> gate_ = std::make_shared<base::Event>();  // set: the blocked sleeps return
  std::string logged_;
  std::unique_ptr<Daemon> d_;
};

}  // namespace marvek::daemon
