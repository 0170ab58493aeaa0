// A group of tasks, each on its own thread, that are always joined: by Go once they have
// finished, or by Wait (and the destructor) at the end, so none outlives what it uses.
// Used for the control connections and for the service's background tasks. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace marvek::base {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a new thread; false when no thread could be started (fn did not run). An
  // exception escaping fn ends only that task.
  [[nodiscard]] bool Go(std::function<void()> fn);

  // Waits until every started task has finished and joins them.
  void Wait();

 private:
  std::vector<std::thread> takeFinished();

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 1;                        // guarded by mu_
  std::map<uint64_t, std::thread> running_;  // guarded by mu_
  std::vector<std::thread> finished_;        // guarded by mu_: returned from fn, not joined
};

}  // namespace marvek::base
