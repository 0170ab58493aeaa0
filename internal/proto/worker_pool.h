// WorkerPool runs the control server's blocking requests on threads of its own. It starts a thread
// only when every thread it has is busy and fewer than its cap exist; above the cap, work waits in
// a queue. Idle threads wait on a condition variable with no timer, so an idle pool never wakes.
// Threads live until Join, which lets them finish the queued work and joins them.
// Thread-safe; Join (or the destructor) is called once, by the owner, after the last Submit.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace marvek::proto {

class WorkerPool {
 public:
  explicit WorkerPool(size_t maxThreads);
  ~WorkerPool() { Join(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs fn on an idle thread, a new one, or the first thread free once the cap is reached. Fails
  // (fn is dropped) only when the pool has no thread and cannot start one; out of memory, it may
  // also throw std::bad_alloc, and then fn is dropped too. Either way fn never runs after a
  // failure. An exception escaping fn is dropped; the thread lives on.
  base::Error Submit(std::function<void()> fn) EXCLUDES(mu_);

  // The threads started so far, and those of them waiting for work.
  size_t Threads() const EXCLUDES(mu_);
  size_t Idle() const EXCLUDES(mu_);

  // Waits for the queued and running work and joins every thread.
  void Join() EXCLUDES(mu_);

 private:
  void work() EXCLUDES(mu_);

  const size_t max_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;  // threads waiting for work
  bool stop_ GUARDED_BY(mu_) = false;
};

}  // namespace marvek::proto
