#include "internal/base/waitable.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <thread>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/mutex.h"
#include "internal/base/poll.h"

namespace marvek::base {

struct Notifier::Impl {
  Mutex mu;
  CondVar cv;  // a running callback finished
  bool fired GUARDED_BY(mu) = false;
  std::map<uint64_t, std::function<void()>> fns GUARDED_BY(mu);
  uint64_t next GUARDED_BY(mu) = 1;
  // Callback currently running and the thread running it, so Remove can wait for it.
  uint64_t running GUARDED_BY(mu) = 0;
  std::thread::id runner GUARDED_BY(mu);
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
  Impl& im = *impl_;
  {
    MutexLock l(im.mu);
    if (!im.fired) {
      uint64_t t = im.next++;
      im.fns.emplace(t, std::move(fn));
      return t;
    }
  }
  runQuietly(fn);
  return 0;
}

void Notifier::Remove(uint64_t token) {
  if (token == 0) return;
  Impl& im = *impl_;
  MutexLock l(im.mu);
  im.fns.erase(token);
  // A callback removed from inside itself must not wait for itself.
  im.cv.Wait(im.mu, [&]() NO_THREAD_SAFETY_ANALYSIS {
    return im.running != token || im.runner == std::this_thread::get_id();
  });
}

void Notifier::Fire() {
  Impl& im = *impl_;
  MutexLock l(im.mu);
  if (im.fired) return;
  im.fired = true;
  im.runner = std::this_thread::get_id();
  while (!im.fns.empty()) {
    auto it = im.fns.begin();
    uint64_t token = it->first;
    auto fn = std::move(it->second);
    im.fns.erase(it);
    im.running = token;
    l.Unlock();
    runQuietly(fn);
    l.Lock();
    im.running = 0;
    im.cv.NotifyAll();
  }
}

bool Notifier::Fired() const {
  Impl& im = *impl_;
  MutexLock l(im.mu);
  return im.fired;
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
