#include "internal/daemon/runner.h"
#include "internal/base/fd.h"
#include "internal/base/fs.h"
#include "internal/base/mutex.h"
#include "internal/daemon/core_record.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iterator>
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

// What the child needs between its creation and exec, prepared before: that stretch may make
// async-signal-safe calls only (another thread of the service may hold malloc's lock), and,
// where the child shares the service's memory until its exec, writes nothing but its own stack.
struct SpawnPlan {
  const char* exe = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  pid_t parent = 0;      // the service's pid, taken before the child is made
  int nullFd = -1;       // /dev/null for reading, close-on-exec, above 2
  int reportFd = -1;     // the write end of the report pipe, close-on-exec, above 2
  sigset_t emptyMask{};  // the child's signal mask at exec
};

// The stage of the child that failed and its errno, sent through the report pipe; an exec that
// succeeds closes the pipe and sends nothing.
struct SpawnFailure {
  int stage = 0;  // index into kStages
  int err = 0;
};
constexpr const char* kStages[] = {"exec", "prctl", "dup2"};

[[noreturn]] void failChild(const SpawnPlan& plan, int stage) {
  const SpawnFailure f{stage, errno};
  [[maybe_unused]] ssize_t n = write(plan.reportFd, &f, sizeof f);
  _exit(127);
}

// The child's side, until its exec; never returns.
[[noreturn]] void execChild(const SpawnPlan& plan) {
  // SIGTERM, not SIGKILL, when the creating thread (the waiting task, which lives as long as the
  // child) ends with the service: the core takes it as an ordinary stop and removes its routes
  // and rules; a core that ignores it is stopped by the next service through its record.
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) failChild(plan, 1);
  // The service died before the death signal was armed: nobody would ever send it.
  if (getppid() != plan.parent) _exit(127);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGINT, SIGTERM, SIGPIPE}) sigaction(sig, &dfl, nullptr);
  if (dup2(plan.nullFd, 0) < 0 || dup2(2, 1) < 0) failChild(plan, 2);
  // Close-on-exec is used everywhere; this also closes what a library opened without it. The
  // report pipe stays until the exec closes it.
  syscall(SYS_close_range, 3u, static_cast<unsigned>(plan.reportFd - 1), 0u);
  syscall(SYS_close_range, static_cast<unsigned>(plan.reportFd + 1), ~0u, 0u);
  // Unblocked last: a SIGTERM from here on (a quick Stop, the death signal) ends the child.
  sigprocmask(SIG_SETMASK, &plan.emptyMask, nullptr);
  execve(plan.exe, plan.argv, plan.envp);
  failChild(plan, 0);
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define MARVEK_SHARED_MEMORY_CHILD 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define MARVEK_SHARED_MEMORY_CHILD 0
#endif
#endif
#ifndef MARVEK_SHARED_MEMORY_CHILD
#define MARVEK_SHARED_MEMORY_CHILD 1
#endif

#if MARVEK_SHARED_MEMORY_CHILD
int childMain(void* plan) { execChild(*static_cast<const SpawnPlan*>(plan)); }
#endif

// Creates the child that runs execChild. It shares the service's memory and the calling
// thread waits until it has called exec or exited, as posix_spawn does: copying the service's
// page tables for a fork costs more than a millisecond, most of a connect. The child runs on a
// stack of its own with every signal blocked until just before its exec. The sanitizers
// cannot follow such a child (they keep state of their own per stack), so their builds fork.
pid_t spawnChild(const SpawnPlan& plan) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid;
#if MARVEK_SHARED_MEMORY_CHILD
  constexpr size_t kStack = 64 * 1024;
  void* stack = mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    pid = -1;
  } else {
    pid = clone(childMain, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                const_cast<SpawnPlan*>(&plan));
    const int err = errno;
    munmap(stack, kStack);
    errno = err;
  }
#else
  pid = fork();
  if (pid == 0) execChild(plan);
#endif
  const int err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return pid;
}

// What the waiting thread and the Process share; it outlives whichever of them ends last.
struct Child {
  // Set by the waiting thread before it reports the start; constant after it.
  pid_t pid = 0;
  // Where the running child is recorded (beside its configuration); removed once it is reaped.
  std::string record;
  base::Mutex mu;
  bool reaped GUARDED_BY(mu) = false;  // once true the pid may belong to another process
  // The outcome of the start: an empty Error once the child runs.
  base::Queue<Error> started;
  base::Queue<Error> done;

  // Signals the child unless it has been reaped; failures (already gone) are ignored.
  void signal(int sig) EXCLUDES(mu) {
    base::MutexLock l(mu);
    if (!reaped) kill(pid, sig);
  }

  // The waiting task: creates the child itself, so the child's death signal (which follows the
  // creating thread, not the process) fires only when the service dies; reports the start,
  // then waits for the end.
  void run(const SpawnPlan& plan, base::UniqueFd reportRead, base::UniqueFd reportWrite, base::UniqueFd null)
      EXCLUDES(mu) {
    const pid_t p = spawnChild(plan);
    reportWrite.reset();
    null.reset();
    if (p < 0) {
      started.SendAndClose(base::FromErrno(errno, MARVEK_SHARED_MEMORY_CHILD ? "clone" : "fork"));
      return;
    }
    SpawnFailure f;
    ssize_t n;
    do {
      n = read(reportRead.get(), &f, sizeof f);
    } while (n < 0 && errno == EINTR);
    pid = p;
    if (n == static_cast<ssize_t>(sizeof f)) {
      [[maybe_unused]] const Error failedExit = reap();
      const bool known = f.stage >= 0 && f.stage < static_cast<int>(std::size(kStages));
      started.SendAndClose(base::FromErrno(f.err, known ? kStages[f.stage] : "exec", plan.exe));
      return;
    }
    // A record that cannot be written costs only the clean-up after a killed service; the
    // death signal still ends the child with it.
    [[maybe_unused]] const Error unrecorded = writeCoreRecord(record, pid);
    started.SendAndClose(Error());
    wait();
  }

  // Waits for the end without reaping, then reaps under the lock, so a signal is never sent to
  // a reused pid; removes the record, then delivers the end.
  void wait() EXCLUDES(mu) {
    siginfo_t info{};
    int rc;
    do {
      rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    const Error result = reap();
    std::error_code ec;
    std::filesystem::remove(record, ec);
    done.SendAndClose(result);
  }

  Error reap() EXCLUDES(mu) {
    base::MutexLock l(mu);
    int status = 0;
    pid_t r;
    do {
      r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    reaped = true;
    return r == pid ? exitError(status) : base::FromErrno(errno, "waitpid");
  }
};

class execProcess : public Process {
 public:
  // Takes over a started child and its waiting thread.
  execProcess(std::shared_ptr<Child> child, std::thread waiter, const base::SteadyClock& clock)
      : clock_(clock), child_(std::move(child)), waiter_(std::move(waiter)) {}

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

// A close-on-exec descriptor numbered above the standard streams, so the child's dup2 calls
// cannot overwrite it even when the service was started with one of them closed.
base::UniqueFd aboveStdio(int fd) {
  if (fd < 0 || fd > 2) return base::UniqueFd(fd);
  base::UniqueFd low(fd);
  return base::UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

}  // namespace

base::Error exitStatusError(int status) { return exitError(status); }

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

  std::vector<std::string> args = {exe, "run", "-c", configPath, "-D", workDir, "--disable-color"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  base::UniqueFd null = aboveStdio(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null) return base::Prefix("starting sing-box: ", base::FromErrno(errno, "open", "/dev/null"));
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Prefix("starting sing-box: ", base::FromErrno(errno, "pipe"));
  base::UniqueFd reportRead = aboveStdio(fds[0]), reportWrite = aboveStdio(fds[1]);
  if (!reportRead || !reportWrite) return base::Prefix("starting sing-box: ", base::FromErrno(errno, "fcntl"));

  SpawnPlan plan;
  plan.exe = exe.c_str();
  plan.argv = argv.data();
  plan.envp = environ;
  plan.parent = getpid();
  plan.nullFd = null.get();
  plan.reportFd = reportWrite.get();
  sigemptyset(&plan.emptyMask);

  auto child = std::make_shared<Child>();
  child->record = coreRecordFile(base::DirOf(configPath));
  std::thread waiter;
  try {
    waiter = std::thread([c = child, plan, r = std::move(reportRead), w = std::move(reportWrite),
                          n = std::move(null)]() mutable { c->run(plan, std::move(r), std::move(w), std::move(n)); });
  } catch (const std::exception& e) {
    return Error::New(std::string("starting sing-box: ") + e.what());
  }
  // The texts the plan points into stay alive until the start is reported: the exec (or its
  // failure) comes before that.
  if (Error err = child->started.Recv().value_or(Error::New("no start report"))) {
    waiter.join();
    return base::Prefix("starting sing-box: ", err);
  }
  try {
    return std::shared_ptr<Process>(std::make_shared<execProcess>(child, std::move(waiter), clock_));
  } catch (const std::exception& e) {
    // No owner for the child: do not leave it behind.
    child->signal(SIGKILL);
    if (waiter.joinable()) waiter.join();
    return Error::New(std::string("starting sing-box: ") + e.what());
  }
}

}  // namespace marvek::daemon
