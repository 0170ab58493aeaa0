// Test helper: starts a real program (marvekd, marvek, the stand-in tunnel core) as a child,
// with its standard output and error captured in files, optionally as another user, and
// waits for its output or its exit within a bound. The child is killed and reaped when the
// object goes away, so a failing test leaves nothing running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/fd.h"

namespace marvek::testing {

struct ProcessOptions {
  std::vector<std::string> argv;                         // argv[0] is the program path
  std::vector<std::pair<std::string, std::string>> env;  // set (empty value sets it empty)
  std::vector<std::string> unsetEnv;                     // removed from the environment
  std::optional<uid_t> uid;                              // run as this user (and gid)
  std::optional<gid_t> gid;
  std::string stdinData;  // fed on standard input, then EOF
  std::string cwd;        // the child's current directory; empty: the test's
};

// A fresh temporary directory, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class Process {
 public:
  explicit Process(const ProcessOptions& opts);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until the child exits; returns its wait status, or nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // The exit code after a normal exit, -signal after death by a signal, nullopt on time-out.
  std::optional<int> ExitCode(std::chrono::milliseconds timeout);
  void Signal(int sig);
  // Waits until the standard error holds `text`; false on time-out or exit without it.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout);
  // The same for the standard output.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout);
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  bool waitForOutput(const std::string& file, const std::string& text, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  base::UniqueFd pidfd_;
  bool reaped_ = false;
  int status_ = 0;
  TempDir dir_;  // the capture files
};

// Runs a program to its end (bounded) and returns {exit code, stdout, stderr}.
struct Outcome {
  int code = -1000;  // -1000: did not end in time
  std::string out, err;
};
Outcome RunProgram(const ProcessOptions& opts, std::chrono::milliseconds timeout = std::chrono::seconds(30));

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data, unsigned mode = 0600);

// The uid and gid of the unprivileged "nobody" account.
uid_t NobodyUid();
gid_t NobodyGid();

}  // namespace marvek::testing
