#include "internal/daemon/runner.h"
#include "internal/base/fs.h"
#include "internal/base/mutex.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

extern char** environ;

namespace marvek::daemon {

namespace {

using base::Error;

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Exists (following links) and is not a directory.
bool usableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// An executable file, as a shell's command search would take it.
bool executableFile(const std::string& path) {
  return usableFile(path) && faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// "sing-box" in the absolute directories of PATH. Relative entries (an empty one means the
// current directory) are passed over: the service runs as root and must not run a program
// that happens to sit in whatever directory it was started from.
std::string searchPath() {
  const std::string path = envValue("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    if (dir.back() != '/') dir += '/';
    std::string candidate = dir + "sing-box";
    if (executableFile(candidate)) return candidate;
  }
  return "";
}

// "terminated", "killed", "segmentation fault", ...: the system's description with its
// first letter lower-cased (unless it is an abbreviation such as "I/O possible").
std::string signalText(int sig) {
  const char* d = sig > 0 && sig < 32 ? sigdescr_np(sig) : nullptr;
  if (!d) return "signal " + std::to_string(sig);
  std::string s = d;
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z')
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error exitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Error::New("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error::New(text);
  }
  return Error::New("exit status unknown (" + std::to_string(status) + ")");
}

// What the waiting thread and the Process share; it outlives whichever of them ends last.
struct Child {
  pid_t pid = 0;
  base::Mutex mu;
  bool reaped GUARDED_BY(mu) = false;  // once true the pid may belong to another process
  base::Queue<Error> done;

  // Signals the child unless it has been reaped; failures (already gone) are ignored.
  void signal(int sig) EXCLUDES(mu) {
    base::MutexLock l(mu);
    if (!reaped) kill(pid, sig);
  }

  // The waiting task: waits for the end without reaping, then reaps under the lock, so a
  // signal is never sent to a reused pid.
  void wait() EXCLUDES(mu) {
    siginfo_t info{};
    int rc;
    do {
      rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    Error result;
    {
      base::MutexLock l(mu);
      int status = 0;
      pid_t r;
      do {
        r = waitpid(pid, &status, 0);
      } while (r < 0 && errno == EINTR);
      result = r == pid ? exitError(status) : base::FromErrno(errno, "waitpid");
      reaped = true;
    }
    done.SendAndClose(result);
  }
};

class execProcess : public Process {
 public:
  execProcess(pid_t pid, const base::SteadyClock& clock) : clock_(clock), child_(std::make_shared<Child>()) {
    child_->pid = pid;
    waiter_ = std::thread([c = child_] { c->wait(); });
  }

  // Leaves nothing running or unreaped, but never waits out a grace period: a graceful stop
  // is the owner's call to Stop. A child still running here is killed.
  ~execProcess() override {
    if (!child_->done.Ready()) child_->signal(SIGKILL);
    if (waiter_.get_id() == std::this_thread::get_id()) {
      waiter_.detach();  // dropped from a Done callback; the thread ends right after it
    } else if (waiter_.joinable()) {
      waiter_.join();
    }
  }

  base::Queue<Error>& Done() override { return child_->done; }

  void Stop(base::Clock::duration grace) override {
    if (grace >= std::chrono::hours(24 * 365)) {
      child_->signal(SIGTERM);
      child_->done.Recv();
      return;
    }
    // The grace period is set before the signal goes out: whoever sees the signal arrive knows
    // the period it runs against.
    const base::Alarm graceEnd(clock_, clock_.Now() + grace);
    child_->signal(SIGTERM);
    const bool ended = base::WaitAny({&child_->done, &graceEnd}) == 0u;
    if (ended) {
      (void)child_->done.TryRecv();
    } else {
      child_->signal(SIGKILL);
      child_->done.Recv();
    }
  }

 private:
  const base::SteadyClock& clock_;
  std::shared_ptr<Child> child_;
  std::thread waiter_;
};

// posix_spawn's two attribute objects, released on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int err = 0;

  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, sig);
    for (int rc : {
             posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0),
             posix_spawn_file_actions_adddup2(&actions, 2, 1),
             posix_spawn_file_actions_addclosefrom_np(&actions, 3),
             posix_spawnattr_setsigmask(&attr, &none),
             posix_spawnattr_setsigdefault(&attr, &defaults),
             posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
         }) {
      if (rc != 0 && err == 0) err = rc;
    }
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

base::Result<std::string> FindSingbox(const std::string& explicitPath) {
  const std::string fixed(fixedSingboxPath);
  const std::string fromEnv = envValue("MARVEK_SINGBOX");
  // The paths the user set come first; a missing one is an error of its own.
  for (const auto& [candidate, userSet] : {std::pair{explicitPath, true}, {fromEnv, true}, {fixed, false}}) {
    if (candidate.empty()) continue;
    if (usableFile(candidate)) return candidate;
    if (userSet) {
      return Error::Wrap(ErrCoreNotFound.text() + " at " + candidate + " (set by --singbox or MARVEK_SINGBOX)",
                         ErrCoreNotFound);
    }
  }
  if (std::string found = searchPath(); !found.empty()) return found;
  return Error::Wrap(
      ErrCoreNotFound.text() + ": expected " + fixed + " (install the marvek-vpn package) or set MARVEK_SINGBOX",
      ErrCoreNotFound);
}

base::Result<std::shared_ptr<Process>> execRunner::Start(const std::string& exe, const std::string& configPath,
                                                         const std::string& workDir) {
  if (Error err = base::MkdirAll(workDir, 0700)) return err;

  SpawnSetup setup;
  if (setup.err != 0) return base::Prefix("starting sing-box: ", base::FromErrno(setup.err, "posix_spawn"));
  std::vector<std::string> args = {exe, "run", "-c", configPath, "-D", workDir, "--disable-color"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return base::Prefix("starting sing-box: ", base::FromErrno(rc, "exec", exe));
  try {
    return std::shared_ptr<Process>(std::make_shared<execProcess>(pid, clock_));
  } catch (const std::exception& e) {
    // No waiting task could be started: do not leave the child behind.
    kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Error::New(std::string("starting sing-box: ") + e.what());
  }
}

}  // namespace marvek::daemon
