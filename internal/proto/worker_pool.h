// WorkerPool runs the control server's blocking requests on threads of its own. It starts a thread
// only when every thread it has is busy and fewer than its cap exist; above the cap, work waits in
// a queue. A thread that finds no work waits on a condition variable: the first keepThreads threads
// wait with no timer, so an idle pool of that size never wakes; a thread above them leaves once it
// has waited idleTimeout (on the pool's clock) without work, so a burst of requests does not leave
// its threads behind. Join lets the threads finish the queued work and joins every thread, those
// that left included.
// Thread-safe; Join (or the destructor) is called once, by the owner, after the last Submit.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace marvek::proto {

struct WorkerPoolOptions {
  size_t maxThreads = 64;
  // The threads that stay however long they idle; above them, a thread leaves after idleTimeout
  // without work.
  size_t keepThreads = 2;
  base::Clock::duration idleTimeout = std::chrono::seconds(20);
  // The clock of the idle period; it must outlive the pool.
  const base::SteadyClock* clock = &base::SteadyClock::Real();
};

class WorkerPool {
 public:
  explicit WorkerPool(WorkerPoolOptions opts);
  explicit WorkerPool(size_t maxThreads) : WorkerPool(WorkerPoolOptions{.maxThreads = maxThreads}) {}
  ~WorkerPool() { Join(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs fn on an idle thread, a new one, or the first thread free once the cap is reached. Fails
  // (fn is dropped) only when the pool has no thread and cannot start one; out of memory, it may
  // also throw std::bad_alloc, and then fn is dropped too. Either way fn never runs after a
  // failure. An exception escaping fn is dropped; the thread lives on.
  base::Error Submit(std::function<void()> fn) EXCLUDES(mu_);

  // The threads running now, and those of them not running an item.
  size_t Threads() const EXCLUDES(mu_);
  size_t Idle() const EXCLUDES(mu_);

  // Waits for the queued and running work and joins every thread.
  void Join() EXCLUDES(mu_);

 private:
  using Thread = std::list<std::thread>::iterator;
  void work(Thread self) EXCLUDES(mu_);

  // Constant after construction.
  const size_t max_;
  const size_t keep_;
  const base::Clock::duration idleTimeout_;
  const base::SteadyClock& clock_;

  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::list<std::thread> threads_ GUARDED_BY(mu_);
  // The thread that left last, joined by the next one to leave or by Join.
  std::thread left_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;  // threads not running an item
  bool stop_ GUARDED_BY(mu_) = false;
};

}  // namespace marvek::proto
