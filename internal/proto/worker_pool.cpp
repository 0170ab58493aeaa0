#include "internal/proto/worker_pool.h"

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>

namespace marvek::proto {

WorkerPool::WorkerPool(WorkerPoolOptions opts)
    : max_(opts.maxThreads == 0 ? 1 : opts.maxThreads),
      keep_(opts.keepThreads),
      idleTimeout_(opts.idleTimeout),
      clock_(*opts.clock) {}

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
      const Thread self = threads_.emplace(threads_.end());
      try {
        // The thread starts by taking mu_, so it sees its entry filled in.
        *self = std::thread([this, self] { work(self); });
      } catch (...) {
        threads_.erase(self);
        throw;
      }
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

void WorkerPool::work(Thread self) {
  base::MutexLock l(mu_);
  // Idle from here until it takes an item, whether it waits or looks again after a wake: a
  // thread woken with nothing to do still takes the next item, so Submit starts no other.
  idle_++;
  // When this thread leaves, if it is still idle and above the kept threads then.
  std::optional<base::Clock::time_point> leaveAt;
  for (;;) {
    if (!queue_.empty()) {
      leaveAt.reset();
      idle_--;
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
      idle_++;
      continue;
    }
    if (stop_) {
      idle_--;
      return;
    }
    if (threads_.size() <= keep_) {
      leaveAt.reset();  // the others have left: this one stays
    } else if (!leaveAt) {
      leaveAt = clock_.Now() + idleTimeout_;
    }
    if (leaveAt && clock_.Now() >= *leaveAt) {
      // The thread that left before has finished or is about to: it is joined here, outside the
      // lock, and this one takes its place.
      idle_--;
      std::thread before = std::exchange(left_, std::move(*self));
      threads_.erase(self);
      l.Unlock();
      if (before.joinable()) before.join();
      return;
    }
    if (!leaveAt) {
      // Woken by Submit for one queued item, or by Join for all.
      cv_.Wait(mu_, [&]() NO_THREAD_SAFETY_ANALYSIS { return !queue_.empty() || stop_; });
      continue;
    }
    // Also woken by the end of the idle period: the real clock ends the wait by its time limit,
    // a clock moved by hand calls back.
    uint64_t wake = 0;
    try {
      wake = clock_.WakeAt(*leaveAt, [this] {
        base::MutexLock g(mu_);
        cv_.NotifyAll();
      });
    } catch (const std::bad_alloc&) {
      // Without the call-back the thread waits for work; it leaves after some later item.
    }
    const auto ready = [&]() NO_THREAD_SAFETY_ANALYSIS { return !queue_.empty() || stop_ || clock_.Now() >= *leaveAt; };
    if (const std::optional<base::Clock::time_point> limit = clock_.RealLimit(*leaveAt)) {
      cv_.WaitUntil(mu_, *limit, ready);
    } else {
      cv_.Wait(mu_, ready);
    }
    if (wake != 0) {
      // The call-back takes mu_: it is cancelled without it.
      l.Unlock();
      clock_.CancelWake(wake);
      l.Lock();
    }
  }
}

void WorkerPool::Join() {
  std::list<std::thread> threads;
  std::thread left;
  {
    base::MutexLock l(mu_);
    stop_ = true;
    threads.swap(threads_);
    left = std::move(left_);
  }
  cv_.NotifyAll();
  for (auto& t : threads) t.join();
  if (left.joinable()) left.join();
}

}  // namespace marvek::proto
