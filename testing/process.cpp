/*
 * Runs a child program with its standard streams tied to files in a temporary directory, and lets
 * a test wait for it, signal it or search its output. The Process constructor prepares arguments,
 * environment and files, then forks. Wait is where the child is reaped; ExitCode, the output waits
 * and the destructor go through it. Once reaped_ is set, the stored status is returned and no
 * signal is sent, because the pid may by then belong to another process.
 */
#include "testing/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace marvek::testing {

namespace {

std::string MakeTempDir() {
  std::string tmpl = "/tmp/marvek-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

}  // namespace

TempDir::TempDir() : path_(MakeTempDir()) {}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string, so callers can't tell it from an empty
// file.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data, unsigned mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  // The mode given to open is cut by the umask and ignored for an existing file; this sets it
  // exactly.
  fchmod(fd, mode);
  close(fd);
}

uid_t NobodyUid() {
  struct passwd* pw = getpwnam("nobody");
  return pw ? pw->pw_uid : 65534;
}

gid_t NobodyGid() {
  struct passwd* pw = getpwnam("nobody");
  return pw ? pw->pw_gid : 65534;
}

Process::Process(const ProcessOptions& opts) {
  // Everything the child needs is prepared before fork: it only calls async-signal-safe
  // functions afterwards.
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    bool drop = false;
    for (auto& u : opts.unsetEnv) drop |= key == u;
    // Inherited entries that opts.env sets again are dropped, so the child sees one value per
    // overridden name.
    for (auto& [k, v] : opts.env) drop |= key == k;
    if (!drop) envStore.push_back(kv);
  }
  for (auto& [k, v] : opts.env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  // Pointers are taken only once envStore is complete, as a later push_back could move the strings
  // and leave them dangling.
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore = opts.argv;
  for (auto& s : argStore) argv.push_back(s.data());
  argv.push_back(nullptr);

  std::string inPath = dir_ / "stdin", outPath = dir_ / "stdout", errPath = dir_ / "stderr";
  // Standard input is a file, so the child reads the data and then end of file, without the parent
  // having to feed a pipe.
  WriteFile(inPath, opts.stdinData, 0644);
  base::UniqueFd inFd(open(inPath.c_str(), O_RDONLY | O_CLOEXEC));
  base::UniqueFd outFd(open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  base::UniqueFd errFd(open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  const int in = inFd.get(), out = outFd.get(), err = errFd.get();
  if (in < 0 || out < 0 || err < 0) throw std::runtime_error("cannot open capture files");
  // Directories made for a child that runs as another user must be reachable by it.
  chmod(dir_.path().c_str(), 0755);

  pid_ = fork();
  if (pid_ == 0) {
    // The signal mask survives fork and exec, so signals blocked in the calling thread would
    // otherwise stay blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The copies made by dup2 lack close-on-exec, so 0, 1 and 2 stay open in the program while the
    // originals close.
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Groups change before the user: after setuid away from root the process could no longer
    // change them.
    if (opts.gid) {
      setgroups(0, nullptr);
      if (setgid(*opts.gid) != 0) _exit(126);
    }
    if (opts.uid && setuid(*opts.uid) != 0) _exit(126);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    // No PATH search takes place, so argv[0] must be a path; a failed exec shows up as exit code
    // 127, failed setup as 126.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  inFd.reset();
  outFd.reset();
  errFd.reset();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  pidfd_.reset(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
}

Process::~Process() {
  if (!reaped_ && pid_ > 0) {
    // SIGKILL cannot be caught, and the Wait after it reaps the child so that no zombie remains.
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = st;
      return st;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Tested after waitpid, so even a zero timeout notices a child that has already ended.
    if (left.count() <= 0) return std::nullopt;
    // A pidfd becomes readable when the child ends, which wakes poll early; without one, the loop
    // checks every 5 ms.
    if (pidfd_) {
      struct pollfd p {
        pidfd_.get(), POLLIN, 0
      };
      poll(&p, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

std::optional<int> Process::ExitCode(std::chrono::milliseconds timeout) {
  auto st = Wait(timeout);
  if (!st) return std::nullopt;
  if (WIFEXITED(*st)) return WEXITSTATUS(*st);
  // Signals come back negative to keep them apart from exit codes: exit(3) gives 3, death by
  // SIGKILL gives -9.
  if (WIFSIGNALED(*st)) return -WTERMSIG(*st);
  return std::nullopt;
}

void Process::Signal(int sig) {
  if (!reaped_) kill(pid_, sig);
}

bool Process::waitForOutput(const std::string& file, const std::string& text, std::chrono::milliseconds timeout) {
  auto holds = [&] { return ReadFile(dir_ / file).find(text) != std::string::npos; };
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Bounded by the deadline; each round waits a little for the child to write more.
  while (std::chrono::steady_clock::now() < deadline) {
    if (holds()) return true;
    // This Wait doubles as the pause between reads. If the child has ended, one more read catches
    // text it wrote after the check above.
    if (Wait(std::chrono::milliseconds(10))) return holds();
  }
  return holds();
}

bool Process::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  return waitForOutput("stderr", text, timeout);
}

bool Process::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
  return waitForOutput("stdout", text, timeout);
}

std::string Process::Stdout() const { return ReadFile(dir_ / "stdout"); }
std::string Process::Stderr() const { return ReadFile(dir_ / "stderr"); }

Outcome RunProgram(const ProcessOptions& opts, std::chrono::milliseconds timeout) {
  Process p(opts);
  Outcome o;
  auto code = p.ExitCode(timeout);
  // On a timeout o.code keeps its default and the output is what was written so far; p's
  // destructor then kills the child.
  if (code) o.code = *code;
  o.out = p.Stdout();
  o.err = p.Stderr();
  return o;
}

}  // namespace marvek::testing
