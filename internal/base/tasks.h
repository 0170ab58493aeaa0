// A group of tasks, each on its own thread, that are always joined: by Go once they have
// finished, or by Wait (and the destructor) at the end, so none outlives what it uses.
// Used for the control connections and for the service's background tasks. Thread-safe:
// Go and Wait may be called from any thread, Go from inside a task too.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"

namespace marvek::base {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a new thread; false when no thread could be started (fn did not run). An
  // exception escaping fn ends only that task.
  [[nodiscard]] bool Go(std::function<void()> fn) EXCLUDES(mu_);

  // Waits until every started task has finished and joins them.
  void Wait() EXCLUDES(mu_);

 private:
  std::vector<std::thread> takeFinished() EXCLUDES(mu_);

  Mutex mu_;
  CondVar cv_;  // a task finished
  uint64_t next_ GUARDED_BY(mu_) = 1;
  std::map<uint64_t, std::thread> running_ GUARDED_BY(mu_);
  std::vector<std::thread> finished_ GUARDED_BY(mu_);  // returned from fn, not joined
};

}  // namespace marvek::base
