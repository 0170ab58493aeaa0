// The steady clock that timeouts and grace periods read, as a seam: SteadyClock::Real() is the
// system's monotonic clock; FakeClock moves only when a test advances it, and calls back the
// waiters whose instant it reaches, so a test runs a 10 s deadline without waiting 10 s.
// A waiter on any SteadyClock bounds its real wait by RealLimit(at) and registers WakeAt(at) to be
// woken by a clock that moves by hand; Alarm packages both as a Waitable for WaitAny.
// Thread-safe: every clock may be read, waited on and (FakeClock) advanced from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/base/waitable.h"

namespace marvek::base {

class SteadyClock {
 public:
  virtual ~SteadyClock() = default;

  virtual Clock::time_point Now() const = 0;
  // The real (std::chrono::steady_clock) instant by which `at` has passed on this clock, as a
  // wait's own time limit; nullopt for a clock that moves only when told to, whose waiters are
  // woken through WakeAt instead.
  virtual std::optional<Clock::time_point> RealLimit(Clock::time_point at) const = 0;
  // Registers fn to run once, on the thread that moves the clock, when the clock reaches `at`; it
  // is not run from WakeAt itself, even when the clock is there already (it runs when the clock
  // next moves), so a waiter registers first and then checks Now(). Returns a token for
  // CancelWake; the real clock never calls back and returns 0. fn must not call WakeAt.
  virtual uint64_t WakeAt(Clock::time_point at, std::function<void()> fn) const = 0;
  // After it returns, the registration's fn is not running and never runs. A token of 0 is
  // ignored.
  virtual void CancelWake(uint64_t token) const = 0;

  // The system's steady clock; lives as long as the process.
  static const SteadyClock& Real();
};

// Milliseconds for poll(2) or epoll_wait until `at` on `clock` (see base::PollTimeout): 0 once it
// has passed, -1 for no limit or for a clock that moves only when told to.
int PollTimeout(const SteadyClock& clock, std::optional<Clock::time_point> at);

// Ready once `clock` reaches `at`: for WaitAny, beside the things a deadline races against.
class Alarm : public Waitable {
 public:
  Alarm(const SteadyClock& clock, Clock::time_point at) : clock_(clock), at_(at) {}

  // With the real clock nothing calls back (ReadyBy bounds the wait) and the token is 0.
  uint64_t Subscribe(std::function<void()> fn) const override;
  void Unsubscribe(uint64_t token) const override { clock_.CancelWake(token); }
  bool Ready() const override { return clock_.Now() >= at_; }
  std::optional<Clock::time_point> ReadyBy() const override { return clock_.RealLimit(at_); }

 private:
  const SteadyClock& clock_;
  const Clock::time_point at_;
};

// A clock for tests: it starts at the real clock's reading and moves only by Advance, which runs
// the callbacks of every wake-up it reaches before it returns.
class FakeClock : public SteadyClock {
 public:
  FakeClock() : now_(Clock::now()) {}

  Clock::time_point Now() const override EXCLUDES(mu_);
  std::optional<Clock::time_point> RealLimit(Clock::time_point) const override { return std::nullopt; }
  uint64_t WakeAt(Clock::time_point at, std::function<void()> fn) const override EXCLUDES(mu_);
  void CancelWake(uint64_t token) const override EXCLUDES(mu_);

  void Advance(Clock::duration d) EXCLUDES(mu_);
  // Waits, for at most `bound` of real time, until `count` wake-ups at exactly `at` are registered
  // (deadlines being waited for); false when fewer were.
  bool AwaitWake(Clock::time_point at, Clock::duration bound, size_t count = 1) const EXCLUDES(mu_);
  // The wake-ups registered and not yet due.
  size_t Pending() const EXCLUDES(mu_);

 private:
  struct Wake {
    Clock::time_point at;
    std::function<void()> fn;
  };

  mutable Mutex mu_;
  mutable CondVar changed_;  // a wake-up was registered, or a callback finished
  Clock::time_point now_ GUARDED_BY(mu_);
  mutable std::map<uint64_t, Wake> wakes_ GUARDED_BY(mu_);
  mutable uint64_t next_ GUARDED_BY(mu_) = 1;
  // The callbacks Advance is running, and the thread running them.
  mutable std::set<uint64_t> running_ GUARDED_BY(mu_);
  mutable std::thread::id runner_ GUARDED_BY(mu_);
};

}  // namespace marvek::base
