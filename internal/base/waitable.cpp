#include "internal/base/waitable.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/mutex.h"
#include "internal/base/poll.h"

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

namespace {

// One round's wake-up: set by the first callback, which also writes the eventfd that a wait
// polling source descriptors includes.
struct Wake {
  Mutex mu;
  CondVar cv;
  bool woken GUARDED_BY(mu) = false;
  int fd = -1;  // constant once the callbacks are registered
};

void drain(int fd) {
  uint64_t n;
  (void)!::read(fd, &n, sizeof n);
}

// Polls until a descriptor is readable or `limit` passes; false when poll itself failed.
bool pollUntil(std::vector<pollfd>& fds, std::optional<Clock::time_point> limit) {
  for (;;) {
    if (::poll(fds.data(), fds.size(), PollTimeout(limit)) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

std::optional<size_t> WaitAny(std::initializer_list<const Waitable*> items, std::optional<Clock::time_point> deadline) {
  // A context's deadline wakes nobody: wait no longer than the earliest of them. Nor does a
  // context's source descriptor: poll those, with an eventfd the callbacks write.
  std::optional<Clock::time_point> limit = deadline;
  std::vector<pollfd> fds;
  for (const Waitable* w : items) {
    limit = Earliest(limit, w->ReadyBy());
    for (int fd : w->SourceFds()) fds.push_back({fd, POLLIN, 0});
  }
  UniqueFd wakeFd;
  if (!fds.empty()) {
    // Without one (out of descriptors), or when poll fails, the wait falls back to the
    // callbacks and the time limits alone.
    wakeFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wakeFd) fds.push_back({wakeFd.get(), POLLIN, 0});
  }
  for (;;) {
    auto wake = std::make_shared<Wake>();
    wake->fd = wakeFd.get();
    if (wakeFd) drain(wakeFd.get());
    std::vector<std::pair<const Waitable*, uint64_t>> subs;
    subs.reserve(items.size());
    for (const Waitable* w : items) {
      uint64_t t = w->Subscribe([wake] {
        MutexLock l(wake->mu);
        wake->woken = true;
        wake->cv.NotifyAll();
        if (wake->fd >= 0) {
          const uint64_t one = 1;
          (void)!::write(wake->fd, &one, sizeof one);
        }
      });
      subs.emplace_back(w, t);
    }
    {
      MutexLock l(wake->mu);
      auto woken = [&]() NO_THREAD_SAFETY_ANALYSIS { return wake->woken; };
      bool polled = false;
      if (wakeFd && !wake->woken) {
        l.Unlock();
        polled = pollUntil(fds, limit);
        l.Lock();
      }
      if (!polled) {
        if (limit) {
          wake->cv.WaitUntil(wake->mu, *limit, woken);
        } else {
          wake->cv.Wait(wake->mu, woken);
        }
      }
    }
    for (auto& [w, t] : subs) w->Unsubscribe(t);
    // A readable source is noticed here: Ready() ends its context, which runs its callbacks.
    size_t i = 0;
    for (const Waitable* w : items) {
      if (w->Ready()) return i;
      ++i;
    }
    if (deadline && Clock::now() >= *deadline) return std::nullopt;
  }
}

}  // namespace marvek::base
