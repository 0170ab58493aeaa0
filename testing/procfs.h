// Test helper: what /proc says about a process: its children (with their states, so zombies
// show), its threads and its open descriptors; and a watcher that samples a process's children
// from a thread of its own for as long as it lives, to catch two children alive at once.
// The functions are stateless and safe from any thread; ChildWatch's readers are thread-safe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace marvek::testing {

struct ProcInfo {
  pid_t pid = 0;
  char state = '?';  // the state letter of /proc/<pid>/stat: R, S, D, Z (zombie), ...
};

// The processes whose parent is `parent`, zombies included.
std::vector<ProcInfo> ChildrenOf(pid_t parent);
// The number of threads, and of open descriptors, of a process (0 when it is gone).
size_t ThreadCount(pid_t pid);
size_t FdCount(pid_t pid);
// Whether `pid` exists and is not a zombie.
bool Alive(pid_t pid);

// Samples the children of `parent` every `every` until destroyed.
class ChildWatch {
 public:
  // A look at /proc costs a few milliseconds of CPU, hence the default.
  explicit ChildWatch(pid_t parent, std::chrono::milliseconds every = std::chrono::milliseconds(20));
  ~ChildWatch();
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

  // The most children (zombies included) seen at one time.
  size_t MaxAtOnce() const { return maxAtOnce_.load(); }
  size_t Samples() const { return samples_.load(); }

 private:
  const pid_t parent_;
  const std::chrono::milliseconds every_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> maxAtOnce_{0};
  std::atomic<size_t> samples_{0};
  std::thread thread_;
};

}  // namespace marvek::testing
