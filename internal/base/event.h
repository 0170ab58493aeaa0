// One-shot Event and one-value Queue, the two small synchronisation shapes the service uses:
// `done` signals and the tunnel core's exit delivery (one value, then closed). Both are
// Waitables, so WaitAny can wait for the first of several together with a Context.
// Their own waits (Event::Wait and WaitUntil: true when set by the deadline; Queue::Recv,
// RecvUntil and TryRecv: whether closed, and the value if still there) take no context:
// where the wait must end with a cancel, use WaitAny({&event, &ctx}) and then read the
// object. context.h lists every way to wait.
// Thread-safe.
#pragma once

#include <optional>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/waitable.h"

namespace marvek::base {

// A waiter that wakes may destroy the Event or Queue at once (one on its stack, say): Set,
// SendAndClose and Close wake waiters while still holding the lock, so none can return before
// they are done with it, and then run the callbacks from a copy of the notifier, which shares
// them, touching nothing of the object any more.
class Event : public Waitable {
 public:
  void Set() EXCLUDES(mu_) {
    std::optional<Notifier> fire;
    {
      MutexLock l(mu_);
      if (set_) return;
      set_ = true;
      cv_.NotifyAll();
      fire.emplace(notifier_);
    }
    fire->Fire();
  }
  bool IsSet() const EXCLUDES(mu_) {
    MutexLock l(mu_);
    return set_;
  }
  void Wait() const EXCLUDES(mu_) {
    MutexLock l(mu_);
    cv_.Wait(mu_, [&]() NO_THREAD_SAFETY_ANALYSIS { return set_; });
  }
  // True when set before the deadline.
  bool WaitUntil(Clock::time_point at) const EXCLUDES(mu_) {
    MutexLock l(mu_);
    return cv_.WaitUntil(mu_, at, [&]() NO_THREAD_SAFETY_ANALYSIS { return set_; });
  }

  uint64_t Subscribe(std::function<void()> fn) const override { return notifier_.Add(std::move(fn)); }
  void Unsubscribe(uint64_t token) const override { notifier_.Remove(token); }
  bool Ready() const override { return IsSet(); }

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool set_ GUARDED_BY(mu_) = false;
  mutable Notifier notifier_;  // thread-safe itself; copied under mu_ to fire it
};

// Capacity one, then closed: Send stores the one value, Close ends the queue. A receiver
// gets the value once; every later receive of a closed, empty queue returns nullopt at once.
template <class T>
class Queue : public Waitable {
 public:
  // Stores the value and closes the queue; a second Send is ignored.
  void SendAndClose(T v) EXCLUDES(mu_) {
    std::optional<Notifier> fire;
    {
      MutexLock l(mu_);
      if (closed_) return;
      value_ = std::move(v);
      closed_ = true;
      cv_.NotifyAll();
      fire.emplace(notifier_);
    }
    fire->Fire();
  }
  void Close() EXCLUDES(mu_) {
    std::optional<Notifier> fire;
    {
      MutexLock l(mu_);
      if (closed_) return;
      closed_ = true;
      cv_.NotifyAll();
      fire.emplace(notifier_);
    }
    fire->Fire();
  }
  // Blocks until the queue is closed; takes the value if it is still there.
  std::optional<T> Recv() EXCLUDES(mu_) {
    MutexLock l(mu_);
    cv_.Wait(mu_, [&]() NO_THREAD_SAFETY_ANALYSIS { return closed_; });
    return std::exchange(value_, std::nullopt);
  }
  // Non-blocking: {closed?, value taken}.
  std::pair<bool, std::optional<T>> TryRecv() EXCLUDES(mu_) {
    MutexLock l(mu_);
    if (!closed_) return {false, std::nullopt};
    return {true, std::exchange(value_, std::nullopt)};
  }
  // Waits for the close or the deadline; {closed?, value taken}.
  std::pair<bool, std::optional<T>> RecvUntil(Clock::time_point at) EXCLUDES(mu_) {
    MutexLock l(mu_);
    if (!cv_.WaitUntil(mu_, at, [&]() NO_THREAD_SAFETY_ANALYSIS { return closed_; })) return {false, std::nullopt};
    return {true, std::exchange(value_, std::nullopt)};
  }

  uint64_t Subscribe(std::function<void()> fn) const override { return notifier_.Add(std::move(fn)); }
  void Unsubscribe(uint64_t token) const override { notifier_.Remove(token); }
  bool Ready() const override EXCLUDES(mu_) {
    MutexLock l(mu_);
    return closed_;
  }

 private:
  mutable Mutex mu_;
  CondVar cv_;
  std::optional<T> value_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  mutable Notifier notifier_;  // thread-safe itself; copied under mu_ to fire it
};

}  // namespace marvek::base
