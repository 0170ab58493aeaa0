#include "internal/daemon/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/event.h"
#include "internal/daemon/core_record.h"
#include "internal/singbox/config.h"
#include "testing/files.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/procfs.h"

namespace marvek::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kFakeCore = MARVEK_BINARY_DIR "/testing/fake-singbox";

// Blocks SIGINT and SIGTERM in the calling thread, as the service does before it starts
// any child, and ignores SIGPIPE; both are undone at the end of the scope.
class ServiceSignals {
 public:
  ServiceSignals() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGINT);
    sigaddset(&s, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &s, &old_);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &oldPipe_);
  }
  ~ServiceSignals() {
    sigaction(SIGPIPE, &oldPipe_, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
  struct sigaction oldPipe_ {};
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& text,
               fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, mode);
}

bool interfaceUp(const std::string& name) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  struct ifreq ifr {};
  name.copy(ifr.ifr_name, IFNAMSIZ - 1);
  const bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP);
  close(s);
  return up;
}

// Polls `cond` every 20 ms for at most 5 s.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 250; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/marvek-runner-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A shell script child; `body` follows the #! line.
  std::string script(const std::string& name, const std::string& body) {
    fs::path p = dir_ / name;
    writeFile(p, "#!/bin/sh\n" + body + "\n", fs::perms::owner_all);
    return p;
  }

  // A real tunnel document for the interface `iface`.
  std::string config(const std::string& iface) {
    singbox::Built b = singbox::Build(
        {{"shadowsocks", R"({"outbounds":[{"type":"shadowsocks","server":"192.0.2.1","server_port":8388,)"
                         R"("method":"aes-128-gcm","password":"p"}]})"}},
        iface, "", "");
    EXPECT_TRUE(b.err.ok()) << b.err.text();
    fs::path p = dir_ / "sing-box.json";
    writeFile(p, b.document);
    return p;
  }

  // Started by a runner whose grace periods run on clock_.
  std::shared_ptr<Process> start(const std::string& exe) {
    auto r = execRunner(clock_).Start(exe, config("marvek0"), dir_ / "work");
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : nullptr;
  }

  // The stand-in core without an interface, ignoring SIGTERM, once it is ready for signals
  // (it writes the copy after setting up its signal handling); nullptr on failure.
  std::shared_ptr<Process> startIgnoringSIGTERM() {
    testing::ScopedEnv noTun("FAKE_SINGBOX_NO_TUN", "1");
    testing::ScopedEnv ignore("FAKE_SINGBOX_IGNORE_TERM", "1");
    const fs::path ready = dir_ / "ready";
    testing::ScopedEnv copyTo("FAKE_SINGBOX_COPY_TO", ready.string());
    auto p = start(kFakeCore);
    if (!p) return nullptr;
    const bool isReady = eventually([&] { return fs::exists(ready); });
    EXPECT_TRUE(isReady) << "the core never became ready for signals";
    return isReady ? p : nullptr;
  }

  // Whether p.Stop(grace) returns within 5 s of real time while clock_ stands still, so that it
  // waited out no grace period; when it does not, the clock is moved past the grace to end it.
  bool stopsWithoutTheGrace(Process& p, base::Clock::duration grace) {
    base::Event stopped;
    std::thread stopper([&] {
      p.Stop(grace);
      stopped.Set();
    });
    const bool inTime = stopped.WaitUntil(base::Clock::now() + 5s);
    if (!inTime) clock_.Advance(grace);
    stopper.join();
    return inTime;
  }

  // The events the stand-in core recorded ("start", "term", ...), one word each.
  std::vector<std::string> recorded(const fs::path& file) {
    std::vector<std::string> events;
    std::istringstream lines(readFile(file));
    for (std::string line; std::getline(lines, line);) events.push_back(line.substr(0, line.find(' ')));
    return events;
  }

  // The exit value, waiting at most 10 s ("timeout" when none came).
  static std::string exitOf(Process& p) {
    auto [closed, v] = p.Done().RecvUntil(base::Clock::now() + 10s);
    if (!closed) return "timeout";
    if (!v) return "closed";
    return v->ok() ? "ok" : v->text();
  }

  fs::path dir_;
  base::FakeClock clock_;
};

TEST_F(RunnerTest, StandInCoreBringsInterfaceUpAndStopsOnSIGTERM) {
  MARVEK_REQUIRE_PRIVATE_NETWORK();
  ServiceSignals signals;
  const fs::path copy = dir_ / "copy.json";
  testing::ScopedEnv copyTo("FAKE_SINGBOX_COPY_TO", copy.string());
  const std::string cfg = config("mvk-test0");
  const fs::path work = dir_ / "var" / "lib" / "singbox";

  auto r = execRunner(clock_).Start(kFakeCore, cfg, work);
  ASSERT_TRUE(r.ok()) << r.error().text();
  std::shared_ptr<Process> p = *r;
  ASSERT_TRUE(eventually([] { return interfaceUp("mvk-test0"); })) << "interface never came up";
  EXPECT_EQ(readFile(copy), readFile(cfg));
  struct stat st;
  ASSERT_EQ(stat(work.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat(work.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The core handles SIGTERM only if it did not inherit the service's blocked mask; if it
  // had, Stop would have to wait out the grace period and kill it.
  EXPECT_TRUE(stopsWithoutTheGrace(*p, 30s));
  EXPECT_EQ(p->Done().TryRecv(), std::make_pair(true, std::optional<base::Error>()));
  EXPECT_EQ(if_nametoindex("mvk-test0"), 0u) << "interface left behind";
}

TEST_F(RunnerTest, ExitTexts) {
  struct Case {
    std::string body, want;
  };
  const std::vector<Case> cases = {
      {"exit 0", "ok"},
      {"exit 3", "exit status 3"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -INT $$", "signal: interrupt"},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    auto p = start(script("core" + std::to_string(i), cases[i].body));
    ASSERT_TRUE(p);
    EXPECT_EQ(exitOf(*p), cases[i].want) << cases[i].body;
    // The value is delivered once; the queue then stays closed.
    EXPECT_EQ(exitOf(*p), "closed");
    // Stop after the exit was taken returns at once (no grace period, no SIGKILL).
    EXPECT_TRUE(stopsWithoutTheGrace(*p, 1h)) << cases[i].body;
  }
}

TEST_F(RunnerTest, StandInCoreTimedExit) {
  testing::ScopedEnv noTun("FAKE_SINGBOX_NO_TUN", "1");
  testing::ScopedEnv after("FAKE_SINGBOX_EXIT_AFTER_MS", "0");
  {
    auto p = start(kFakeCore);
    ASSERT_TRUE(p);
    EXPECT_EQ(exitOf(*p), "ok");
  }
  testing::ScopedEnv code("FAKE_SINGBOX_EXIT_CODE", "7");
  auto p = start(kFakeCore);
  ASSERT_TRUE(p);
  EXPECT_EQ(exitOf(*p), "exit status 7");
}

TEST_F(RunnerTest, CoreIgnoringSIGTERMIsKilledAfterGrace) {
  ServiceSignals signals;
  const fs::path record = dir_ / "record";
  testing::ScopedEnv recordTo("FAKE_SINGBOX_RECORD_TO", record.string());
  auto p = startIgnoringSIGTERM();
  ASSERT_TRUE(p);

  const base::Clock::time_point t0 = clock_.Now();
  base::Event stopped;
  std::thread stopper([&] {
    p->Stop(8s);
    stopped.Set();
  });
  // Stop has sent SIGTERM and waits for the end of the grace period; just before it, the core
  // still runs, and it is killed once the period is over.
  ASSERT_TRUE(clock_.AwaitWake(t0 + 8s, 5s)) << "Stop waits for no grace period of 8 s";
  EXPECT_TRUE(eventually([&] { return recorded(record) == std::vector<std::string>{"start", "term"}; }));
  clock_.Advance(8s - 1ms);
  EXPECT_FALSE(stopped.IsSet());
  EXPECT_FALSE(p->Done().Ready()) << "killed before the grace period was over";
  clock_.Advance(1ms);
  EXPECT_TRUE(stopped.WaitUntil(base::Clock::now() + 5s));
  if (!stopped.IsSet()) clock_.Advance(24h);
  stopper.join();
  EXPECT_EQ(exitOf(*p), "closed") << "Stop takes the exit value";
}

// Whichever thread drops the last reference must not stall for a grace period (under the
// service's lock it would freeze "status"): the child is killed at once, without a SIGTERM
// first, and reaped all the same.
TEST_F(RunnerTest, DroppingARunningProcessKillsItWithoutAGracePeriod) {
  ServiceSignals signals;
  const fs::path record = dir_ / "record";
  testing::ScopedEnv recordTo("FAKE_SINGBOX_RECORD_TO", record.string());
  pid_t pid = 0;
  {
    auto p = startIgnoringSIGTERM();
    ASSERT_TRUE(p);
    const auto rec = parseCoreRecord(readFile(coreRecordFile(dir_)));
    ASSERT_TRUE(rec);
    pid = rec->pid;
    ASSERT_EQ(kill(pid, 0), 0);
    p.reset();
  }
  EXPECT_EQ(recorded(record), std::vector<std::string>{"start"}) << "SIGTERM was sent";
  // Ended and reaped: a zombie would still answer kill(pid, 0).
  const int rc = kill(pid, 0);
  const int err = errno;
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, ESRCH);
}

// Whether SIGTERM waits in the pending sets of `pid` (the process's or one of its threads').
bool sigtermPending(pid_t pid) {
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
      if (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1))) return true;
    }
  }
  return false;
}

// A service killed with SIGKILL takes its core with it: a helper process starts the core with
// the runner and is killed; the core gets SIGTERM and is gone well within a second.
TEST_F(RunnerTest, TheCoreDiesWithTheServiceThatStartedIt) {
  testing::ScopedEnv noTun("FAKE_SINGBOX_NO_TUN", "1");
  const fs::path record = dir_ / "record", ready = dir_ / "ready";
  testing::ScopedEnv recordTo("FAKE_SINGBOX_RECORD_TO", record.string());
  testing::ScopedEnv copyTo("FAKE_SINGBOX_COPY_TO", ready.string());
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  const pid_t helper = fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    // The stand-in service: starts the core from a thread of its own, says its pid and waits
    // to be killed (at most 30 s).
    alarm(30);
    pid_t core = 0;
    std::shared_ptr<Process> p;  // kept: dropping it would kill the core
    std::thread([&] {
      auto r = execRunner().Start(kFakeCore, config("marvek0"), dir_ / "work");
      if (!r.ok()) return;
      p = *r;
      if (auto rec = parseCoreRecord(readFile(coreRecordFile(dir_)))) core = rec->pid;
    }).join();
    [[maybe_unused]] ssize_t n = write(report[1], &core, sizeof core);
    for (;;) pause();
  }
  close(report[1]);
  pid_t core = 0;
  const ssize_t n = read(report[0], &core, sizeof core);
  close(report[0]);
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof core));
  ASSERT_GT(core, 0);
  EXPECT_TRUE(eventually([&] { return fs::exists(ready); })) << "the core never became ready for signals";
  EXPECT_TRUE(testing::Alive(core));

  kill(helper, SIGKILL);
  int status;
  ASSERT_EQ(waitpid(helper, &status, 0), helper);
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(testing::PollUntil([&] { return !testing::Alive(core); }, 1s, 2ms)) << "the core outlived the service";
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 1s);
  const std::vector<std::string> events = recorded(record);
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + std::min<size_t>(events.size(), 2)),
            (std::vector<std::string>{"start", "term"}))
      << "the core was not asked to stop with SIGTERM";
  if (testing::Alive(core)) kill(core, SIGKILL);
}

// The death signal follows the thread that forked, not the process: a core started from a
// thread that then ends (a session's task does) must keep running until it is stopped.
TEST_F(RunnerTest, TheCoreOutlivesTheThreadThatStartedIt) {
  ServiceSignals signals;
  testing::ScopedEnv noTun("FAKE_SINGBOX_NO_TUN", "1");
  const fs::path record = dir_ / "record", ready = dir_ / "ready";
  testing::ScopedEnv recordTo("FAKE_SINGBOX_RECORD_TO", record.string());
  testing::ScopedEnv copyTo("FAKE_SINGBOX_COPY_TO", ready.string());
  std::shared_ptr<Process> p;
  pid_t starter = 0;
  std::thread([&] {
    starter = gettid();
    p = start(kFakeCore);
  }).join();
  ASSERT_TRUE(p);
  ASSERT_TRUE(eventually([&] { return fs::exists(ready); })) << "the core never became ready for signals";
  const auto rec = parseCoreRecord(readFile(coreRecordFile(dir_)));
  ASSERT_TRUE(rec) << "no record of the running core";
  // Once the thread's /proc entry is gone its exit has been dealt with, death signals included.
  const std::string task = "/proc/self/task/" + std::to_string(starter);
  ASSERT_TRUE(eventually([&] { return !fs::exists(task); }));
  EXPECT_FALSE(sigtermPending(rec->pid));
  EXPECT_EQ(recorded(record), std::vector<std::string>{"start"});
  EXPECT_FALSE(p->Done().Ready()) << "the core ended with the thread that started it";

  EXPECT_TRUE(stopsWithoutTheGrace(*p, 30s));
  // One SIGTERM, Stop's; its packet count comes last.
  EXPECT_EQ(recorded(record), (std::vector<std::string>{"start", "term", "packets=0"}));
  EXPECT_FALSE(fs::exists(coreRecordFile(dir_))) << "the record outlived the core";
}

TEST_F(RunnerTest, ArgumentsStreamsAndInheritance) {
  ServiceSignals signals;
  // A descriptor without close-on-exec must still not reach the core.
  const int leak = dup2(2, 99);
  ASSERT_EQ(leak, 99);
  const fs::path out = dir_ / "out";
  // Everything is read into variables first, before any redirection touches the shell's own
  // descriptors.
  std::string exe = script("core", "out='" + out.string() + "'\n" +
                                       "i=$(readlink /proc/$$/fd/0); o=$(readlink /proc/$$/fd/1)\n"
                                       "f=$(ls /proc/$$/fd); s=$(grep -E '^Sig(Blk|Ign)' /proc/$$/status)\n"
                                       "for a in \"$@\"; do echo \"$a\"; done > \"$out.args\"\n"
                                       "echo \"$i\" > \"$out.stdin\"; echo \"$o\" > \"$out.stdout\"\n"
                                       "echo \"$f\" > \"$out.fds\"; echo \"$s\" > \"$out.signals\"\n"
                                       "pwd > \"$out.cwd\"");
  const std::string cfg = config("marvek0");
  const fs::path work = dir_ / "work";
  auto r = execRunner().Start(exe, cfg, work);
  close(leak);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(exitOf(**r), "ok");

  EXPECT_EQ(readFile(out.string() + ".args"), "run\n-c\n" + cfg + "\n-D\n" + work.string() + "\n--disable-color\n");
  EXPECT_EQ(readFile(out.string() + ".stdin"), "/dev/null\n");
  EXPECT_EQ(readFile(out.string() + ".stdout"), fs::read_symlink("/proc/self/fd/2").string() + "\n");
  std::istringstream fds(readFile(out.string() + ".fds"));
  for (std::string fd; fds >> fd;) EXPECT_NE(fd, "99");
  // Nothing blocked; SIGINT (bit 2), SIGPIPE (bit 13) and SIGTERM (bit 15) not ignored.
  std::istringstream sig(readFile(out.string() + ".signals"));
  std::string key, blk, ign;
  sig >> key >> blk >> key >> ign;
  EXPECT_EQ(std::stoull(blk, nullptr, 16), 0u) << blk;
  const unsigned long long mask = (1ull << (SIGINT - 1)) | (1ull << (SIGPIPE - 1)) | (1ull << (SIGTERM - 1));
  EXPECT_EQ(std::stoull(ign, nullptr, 16) & mask, 0u) << ign;
  EXPECT_EQ(readFile(out.string() + ".cwd"), fs::current_path().string() + "\n");
}

TEST_F(RunnerTest, StartFailures) {
  // Found (permissions are not FindSingbox's business), but it cannot be run.
  const fs::path noExec = dir_ / "sing-box";
  writeFile(noExec, "#!/bin/sh\nexit 0\n");
  auto found = FindSingbox(noExec);
  ASSERT_TRUE(found.ok()) << found.error().text();
  auto r = execRunner().Start(*found, config("marvek0"), dir_ / "work");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "starting sing-box: exec " + noExec.string() + ": permission denied");
  EXPECT_EQ(base::ErrnoOf(r.error()), EACCES);

  r = execRunner().Start(dir_ / "missing", config("marvek0"), dir_ / "work");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "starting sing-box: exec " + (dir_ / "missing").string() + ": no such file or directory");

  // The work directory cannot be made: the file system's error, unchanged.
  r = execRunner().Start(kFakeCore, config("marvek0"), noExec / "work");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "mkdir " + noExec.string() + ": not a directory");
}

TEST_F(RunnerTest, FindSingbox) {
  const std::string fixed(fixedSingboxPath);
  if (fs::exists(fixed)) GTEST_SKIP() << fixed << " exists on this machine";
  const fs::path file = dir_ / "core", other = dir_ / "other", missing = dir_ / "missing";
  const fs::path binA = dir_ / "a", binB = dir_ / "b", binC = dir_ / "c";
  writeFile(file, "");
  writeFile(other, "");
  fs::create_directories(binA / "sing-box");                                 // a directory: passed over
  fs::create_directories(binB);                                              //
  writeFile(binB / "sing-box", "#!/bin/sh\n");                               // not executable: passed over
  fs::create_directories(binC);                                              //
  writeFile(binC / "sing-box", "#!/bin/sh\n", fs::perms::owner_all);         // taken
  const std::string relC = fs::relative(binC, fs::current_path()).string();  // relative entries are skipped
  const std::string notFound =
      "sing-box was not found: expected " + fixed + " (install the marvek-vpn package) or set MARVEK_SINGBOX";
  auto setBy = [](const fs::path& p) {
    return "sing-box was not found at " + p.string() + " (set by --singbox or MARVEK_SINGBOX)";
  };

  struct Case {
    const char* name;
    std::string explicitPath;
    std::optional<std::string> env, path;
    std::string want;  // the path, or "error: " and the text
  };
  const std::vector<Case> cases = {
      {"explicit file", file, other.string(), binC.string(), file},
      {"explicit missing, no fallback", missing, other.string(), binC.string(), "error: " + setBy(missing)},
      {"explicit directory", dir_, std::nullopt, binC.string(), "error: " + setBy(dir_)},
      {"variable file", "", other.string(), binC.string(), other},
      {"variable directory", "", binA.string(), binC.string(), "error: " + setBy(binA)},
      {"variable missing", "", missing.string(), binC.string(), "error: " + setBy(missing)},
      {"search path", "", std::nullopt, binA.string() + "::" + binB.string() + ":" + binC.string(),
       (binC / "sing-box").string()},
      {"search path with trailing slash", "", "", binC.string() + "/", (binC / "sing-box").string()},
      {"relative search path entry", "", std::nullopt, relC, "error: " + notFound},
      {"nothing anywhere", "", std::nullopt, binA.string() + ":" + binB.string(), "error: " + notFound},
      {"no PATH", "", std::nullopt, std::nullopt, "error: " + notFound},
  };
  for (const Case& c : cases) {
    testing::ScopedEnv env("MARVEK_SINGBOX", c.env);
    testing::ScopedEnv path("PATH", c.path);
    auto r = FindSingbox(c.explicitPath);
    if (r.ok()) {
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      EXPECT_EQ("error: " + r.error().text(), c.want) << c.name;
      EXPECT_TRUE(base::Is(r.error(), ErrCoreNotFound)) << c.name;
    }
  }
}

}  // namespace
}  // namespace marvek::daemon
