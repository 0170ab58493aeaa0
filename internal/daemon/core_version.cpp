#include "internal/daemon/core_version.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/base/defer.h"
#include "internal/base/fd.h"
#include "internal/base/poll.h"
#include "internal/base/quote.h"
#include "internal/base/unicode.h"
#include "internal/daemon/runner.h"

extern char** environ;

namespace marvek::daemon {

namespace {

base::Error sysError(const std::string& what, int err) { return base::Error::New(what + ": " + std::strerror(err)); }

// The child: `exe version`, output into the pipe, default signal handling and no signal held
// back (the service blocks and ignores some; a child inherits both).
base::Result<pid_t> spawnVersion(const std::string& exe, int out) {
  posix_spawn_file_actions_t files;
  posix_spawnattr_t attr;
  if (int e = posix_spawn_file_actions_init(&files)) return sysError("start " + exe, e);
  base::Defer freeFiles([&] { posix_spawn_file_actions_destroy(&files); });
  if (int e = posix_spawnattr_init(&attr)) return sysError("start " + exe, e);
  base::Defer freeAttr([&] { posix_spawnattr_destroy(&attr); });
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&files, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&files, out, STDERR_FILENO);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string arg0 = exe, arg1 = "version";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  if (int e = posix_spawn(&pid, exe.c_str(), &files, &attr, argv, environ)) return sysError("start " + exe, e);
  return pid;
}

}  // namespace

base::Result<std::string> RunCoreVersion(const base::Context& ctx, const std::string& exe) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return sysError("pipe", errno);
  base::UniqueFd in(p[0]), out(p[1]);
  auto started = spawnVersion(exe, out.get());
  if (!started.ok()) return started.error();
  const pid_t pid = *started;
  out.reset();  // the child's copy is the only writer now
  // The child is ours until it is reaped, so its pid cannot name another process meanwhile.
  bool reaped = false;
  int status = 0;
  base::Defer reap([&] {
    if (reaped) return;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });

  std::string got;
  char buf[1024];
  bool cut = false;
  for (;;) {
    if (base::Error e = base::WaitFd(ctx, in.get(), POLLIN, std::nullopt)) {
      if (ctx.Err()) return base::Error::New("no answer within the time");
      return e;
    }
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("read the answer", errno);
    if (n == 0) break;
    got.append(buf, static_cast<size_t>(n));
    // The first line is all that is needed; more than the bound is not waited for.
    if (got.size() >= kCoreVersionOutput) {
      cut = true;
      break;
    }
  }
  if (!cut) {
    // The output is closed; the end comes next, within the same bound.
    base::UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!exited) return sysError("wait for " + exe, errno);
    if (base::Error e = base::WaitFd(ctx, exited.get(), POLLIN, std::nullopt)) {
      if (ctx.Err()) return base::Error::New("no answer within the time");
      return e;
    }
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return sysError("wait for " + exe, errno);
    }
    reaped = true;
    if (base::Error e = exitStatusError(status)) return e;
  }
  return got.substr(0, got.find('\n'));
}

std::optional<CoreVersion> ParseCoreVersion(std::string_view line) {
  constexpr std::string_view kHead = "sing-box version ";
  if (line.substr(0, kHead.size()) != kHead) return std::nullopt;
  std::string_view rest = line.substr(kHead.size());
  int parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; i++) {
    if (i > 0) {
      if (rest.empty() || rest[0] != '.') return std::nullopt;
      rest.remove_prefix(1);
    }
    size_t n = 0;
    int64_t v = 0;
    while (n < rest.size() && n < 9 && rest[n] >= '0' && rest[n] <= '9') v = v * 10 + (rest[n++] - '0');
    if (n == 0 || (n < rest.size() && rest[n] >= '0' && rest[n] <= '9')) return std::nullopt;
    parts[i] = static_cast<int>(v);
    rest.remove_prefix(n);
  }
  if (!rest.empty() && rest[0] != '-' && rest[0] != '+' && rest[0] != ' ') return std::nullopt;
  return CoreVersion{parts[0], parts[1], parts[2]};
}

proto::DoctorCheck JudgeCoreVersion(const std::string& exe, std::string_view firstLine) {
  const std::optional<CoreVersion> v = ParseCoreVersion(firstLine);
  if (!v) {
    // Outside text: clipped and quoted, so it cannot pass for more lines or other checks.
    return {"core", proto::kCheckWarn,
            "cannot tell the version of " + exe + " from its answer " + base::Quote(base::ClipText(firstLine, 120)) +
                "; marvek needs sing-box 1.12 to 1.14"};
  }
  const std::string name = "sing-box " + std::to_string(v->major) + "." + std::to_string(v->minor) + "." +
                           std::to_string(v->patch) + " at " + exe;
  // The release that follows 1.x is taken to have left the key out as 1.17 did.
  const int minor = v->major < 1 ? -1 : v->major > 1 ? 1000 : v->minor;
  if (minor <= 11) {
    return {"core", proto::kCheckFail,
            name + " is too old for the tunnel configuration: install sing-box 1.12 to 1.14"};
  }
  if (minor <= 14) return {"core", proto::kCheckOK, name};
  constexpr std::string_view kStack = " the TUN \"stack\" key of the tunnel configuration";
  if (minor <= 16) {
    return {"core", proto::kCheckWarn,
            name + " deprecates" + std::string(kStack) + "; sing-box 1.12 to 1.14 take it unchanged"};
  }
  return {"core", proto::kCheckFail,
          name + " no longer takes" + std::string(kStack) + ": install sing-box 1.12 to 1.14"};
}

}  // namespace marvek::daemon
