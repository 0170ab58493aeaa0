#include "internal/base/tasks.h"

#include <utility>

namespace marvek::base {

namespace {

void joinAll(std::vector<std::thread> threads) {
  for (auto& t : threads) t.join();
}

}  // namespace

bool TaskGroup::Go(std::function<void()> fn) {
  joinAll(takeFinished());
  MutexLock l(mu_);
  const uint64_t id = next_++;
  try {
    auto it = running_.emplace(id, std::thread()).first;
    try {
      // The new thread records its end under mu_, which is held until it is stored.
      it->second = std::thread([this, id, fn = std::move(fn)] {
        try {
          fn();
        } catch (...) {
          // Out of memory inside a task: that task is lost, the process lives.
        }
        MutexLock ll(mu_);
        auto self = running_.find(id);
        finished_.push_back(std::move(self->second));
        running_.erase(self);
        cv_.NotifyAll();
      });
    } catch (...) {
      running_.erase(it);
      return false;
    }
  } catch (...) {
    return false;
  }
  return true;
}

void TaskGroup::Wait() {
  std::vector<std::thread> done;
  {
    MutexLock l(mu_);
    cv_.Wait(mu_, [&]() NO_THREAD_SAFETY_ANALYSIS { return running_.empty(); });
    done.swap(finished_);
  }
  joinAll(std::move(done));
}

std::vector<std::thread> TaskGroup::takeFinished() {
  MutexLock l(mu_);
  return std::exchange(finished_, {});
}

}  // namespace marvek::base
