#include "internal/proto/worker_pool.h"

#include <system_error>
#include <utility>

namespace marvek::proto {

WorkerPool::WorkerPool(size_t maxThreads) : max_(maxThreads == 0 ? 1 : maxThreads) {}

base::Error WorkerPool::Submit(std::function<void()> fn) {
  std::lock_guard<std::mutex> l(mu_);
  queue_.push_back(std::move(fn));
  // Each idle thread takes one queued item once it wakes.
  if (queue_.size() <= idle_) {
    cv_.notify_one();
    return {};
  }
  if (threads_.size() < max_) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
      if (threads_.empty()) {
        queue_.pop_back();
        return base::Error::New(std::string("cannot start a thread: ") + e.what());
      }
      // The threads there are take it in turn.
    }
  }
  return {};
}

size_t WorkerPool::Threads() const {
  std::lock_guard<std::mutex> l(mu_);
  return threads_.size();
}

size_t WorkerPool::Idle() const {
  std::lock_guard<std::mutex> l(mu_);
  return idle_;
}

void WorkerPool::work() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      try {
        fn();
      } catch (...) {
        // Out of memory inside the work: that item is lost, the thread lives.
      }
      fn = nullptr;  // what it holds is released outside the lock
      l.lock();
      continue;
    }
    if (stop_) return;
    idle_++;
    cv_.wait(l);
    idle_--;
  }
}

void WorkerPool::Join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

}  // namespace marvek::proto
