#include "internal/base/waitable.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace marvek::base {

struct Notifier::Impl {
  mutable std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  std::map<uint64_t, std::function<void()>> fns;
  uint64_t next = 1;
  // Callback currently running and the thread running it, so Remove can wait for it.
  uint64_t running = 0;
  std::thread::id runner;
};

namespace {

// Callbacks must not break the notifier: one that throws counts as done.
void runQuietly(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
  }
}

}  // namespace

std::shared_ptr<Notifier::Impl> Notifier::MakeImpl() { return std::make_shared<Impl>(); }

uint64_t Notifier::Add(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    if (!impl_->fired) {
      uint64_t t = impl_->next++;
      impl_->fns.emplace(t, std::move(fn));
      return t;
    }
  }
  runQuietly(fn);
  return 0;
}

void Notifier::Remove(uint64_t token) {
  if (token == 0) return;
  std::unique_lock<std::mutex> l(impl_->mu);
  impl_->fns.erase(token);
  // A callback removed from inside itself must not wait for itself.
  impl_->cv.wait(l, [&] { return impl_->running != token || impl_->runner == std::this_thread::get_id(); });
}

void Notifier::Fire() {
  std::unique_lock<std::mutex> l(impl_->mu);
  if (impl_->fired) return;
  impl_->fired = true;
  impl_->runner = std::this_thread::get_id();
  while (!impl_->fns.empty()) {
    auto it = impl_->fns.begin();
    uint64_t token = it->first;
    auto fn = std::move(it->second);
    impl_->fns.erase(it);
    impl_->running = token;
    l.unlock();
    runQuietly(fn);
    l.lock();
    impl_->running = 0;
    impl_->cv.notify_all();
  }
}

bool Notifier::Fired() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->fired;
}

std::optional<size_t> WaitAny(std::initializer_list<const Waitable*> items, std::optional<Clock::time_point> deadline) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  // A context's deadline wakes nobody: wait no longer than the earliest of them.
  std::optional<Clock::time_point> limit = deadline;
  for (const Waitable* w : items) limit = Earliest(limit, w->ReadyBy());
  for (;;) {
    auto sh = std::make_shared<Shared>();
    std::vector<std::pair<const Waitable*, uint64_t>> subs;
    subs.reserve(items.size());
    for (const Waitable* w : items) {
      uint64_t t = w->Subscribe([sh] {
        std::lock_guard<std::mutex> l(sh->mu);
        sh->woken = true;
        sh->cv.notify_all();
      });
      subs.emplace_back(w, t);
    }
    {
      std::unique_lock<std::mutex> l(sh->mu);
      if (limit) {
        sh->cv.wait_until(l, *limit, [&] { return sh->woken; });
      } else {
        sh->cv.wait(l, [&] { return sh->woken; });
      }
    }
    for (auto& [w, t] : subs) w->Unsubscribe(t);
    size_t i = 0;
    for (const Waitable* w : items) {
      if (w->Ready()) return i;
      ++i;
    }
    if (deadline && Clock::now() >= *deadline) return std::nullopt;
  }
}

}  // namespace marvek::base
