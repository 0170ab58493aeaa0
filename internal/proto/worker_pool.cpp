#include "internal/proto/worker_pool.h"

#include <exception>
#include <string>
#include <utility>

namespace marvek::proto {

WorkerPool::WorkerPool(size_t maxThreads) : max_(maxThreads == 0 ? 1 : maxThreads) {}

base::Error WorkerPool::Submit(std::function<void()> fn) {
  base::MutexLock l(mu_);
  queue_.push_back(std::move(fn));
  // Each idle thread takes one queued item once it wakes.
  if (queue_.size() <= idle_) {
    cv_.NotifyOne();
    return {};
  }
  if (threads_.size() < max_) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::exception& e) {
      // No thread (std::system_error) or no memory for it (std::bad_alloc). With none at all the
      // item is taken back, so it never runs; otherwise the threads there are take it in turn.
      if (threads_.empty()) {
        queue_.pop_back();
        return base::Error::New(std::string("cannot start a thread: ") + e.what());
      }
    }
  }
  return {};
}

size_t WorkerPool::Threads() const {
  base::MutexLock l(mu_);
  return threads_.size();
}

size_t WorkerPool::Idle() const {
  base::MutexLock l(mu_);
  return idle_;
}

void WorkerPool::work() {
  base::MutexLock l(mu_);
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      l.Unlock();
      try {
        fn();
      } catch (...) {
        // Out of memory inside the work: that item is lost, the thread lives.
      }
      fn = nullptr;  // what it holds is released outside the lock
      l.Lock();
      continue;
    }
    if (stop_) return;
    idle_++;
    // Woken by Submit for one queued item, or by Join for all.
    cv_.Wait(mu_, [&]() NO_THREAD_SAFETY_ANALYSIS { return !queue_.empty() || stop_; });
    idle_--;
  }
}

void WorkerPool::Join() {
  std::vector<std::thread> threads;
  {
    base::MutexLock l(mu_);
    stop_ = true;
    threads.swap(threads_);
  }
  cv_.NotifyAll();
  for (auto& t : threads) t.join();
}

}  // namespace marvek::proto
