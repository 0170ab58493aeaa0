// An annotated mutex, its scoped lock and a condition variable, so that clang's thread-safety
// analysis (-Wthread-safety) checks the lock rules at compile time: fields marked GUARDED_BY(mu)
// are only touched with mu held, functions marked REQUIRES(mu) are only called with it held and
// EXCLUDES(mu) ones only without. With other compilers the annotations are empty.
// Thread-safe, like the std::mutex underneath.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define MARVEK_TSA(x) __attribute__((x))
#else
#define MARVEK_TSA(x)
#endif

#define CAPABILITY(x) MARVEK_TSA(capability(x))
#define SCOPED_CAPABILITY MARVEK_TSA(scoped_lockable)
#define GUARDED_BY(x) MARVEK_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) MARVEK_TSA(pt_guarded_by(x))
#define ACQUIRED_AFTER(...) MARVEK_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) MARVEK_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) MARVEK_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) MARVEK_TSA(release_capability(__VA_ARGS__))
#define EXCLUDES(...) MARVEK_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS MARVEK_TSA(no_thread_safety_analysis)

namespace marvek::base {

class CondVar;

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { m_.lock(); }
  void Unlock() RELEASE() { m_.unlock(); }

 private:
  friend class CondVar;
  std::mutex m_;
};

// Holds a Mutex for its scope; Unlock and Lock release and take it again in between.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable for a Mutex that the caller holds.
class CondVar {
 public:
  void NotifyAll() { cv_.notify_all(); }
  void NotifyOne() { cv_.notify_one(); }

  // Waits until pred() holds; mu is released while waiting and held again on return.
  template <class Pred>
  void Wait(Mutex& mu, Pred pred) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> l(mu.m_, std::adopt_lock);
    cv_.wait(l, pred);
    l.release();
  }
  // As Wait, but gives up at `at`; returns pred() as it was last evaluated.
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& at, Pred pred)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> l(mu.m_, std::adopt_lock);
    const bool ok = cv_.wait_until(l, at, pred);
    l.release();
    return ok;
  }

 private:
  std::condition_variable cv_;
};

}  // namespace marvek::base
