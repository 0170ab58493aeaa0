// A group of background tasks (the sign-in task, the connection session): each runs on its
// own thread and is counted until it returns, so the Daemon can wait for all of them before
// what they use is destroyed. Thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace marvek::daemon {

class TaskGroup {
 public:
  ~TaskGroup() { Wait(); }

  // Runs fn on a new thread, counted until fn returns. False when no thread could be
  // started (fn did not run).
  [[nodiscard]] bool Go(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> l(mu_);
      running_++;
    }
    try {
      std::thread([this, fn = std::move(fn)] {
        fn();
        std::lock_guard<std::mutex> l(mu_);
        if (--running_ == 0) cv_.notify_all();
      }).detach();
      return true;
    } catch (const std::system_error&) {
      std::lock_guard<std::mutex> l(mu_);
      if (--running_ == 0) cv_.notify_all();
      return false;
    }
  }

  // Waits until every started task has returned.
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

}  // namespace marvek::daemon
