/*
 * Implements the real and the hand-moved clock, and the waits built on them. Real waits end by a
 * time limit, and wake-ups there do nothing. On FakeClock, WakeAt stores a callback, Advance takes
 * out those that are due and runs them on its own thread, and CancelWake waits for one already
 * running. Registrations and finished callbacks are signalled through changed_.
 */
#include "internal/base/clock.h"

#include <atomic>
#include <utility>
#include <vector>

#include "internal/base/poll.h"

namespace marvek::base {

namespace {

class RealClock : public SteadyClock {
 public:
  Clock::time_point Now() const override { return Clock::now(); }
  std::optional<Clock::time_point> RealLimit(Clock::time_point at) const override { return at; }
  uint64_t WakeAt(Clock::time_point, std::function<void()>) const override { return 0; }
  void CancelWake(uint64_t) const override {}
};

}  // namespace

const SteadyClock& SteadyClock::Real() {
  static const RealClock clock;
  return clock;
}

int PollTimeout(const SteadyClock& clock, std::optional<Clock::time_point> at) {
  if (!at) return -1;
  // Asked of the clock itself, so an instant already reached gives 0 even on a clock without a
  // real limit.
  if (clock.Now() >= *at) return 0;
  return base::PollTimeout(clock.RealLimit(*at));
}

uint64_t Alarm::Subscribe(std::function<void()> fn) const {
  // fn runs once, whether the clock's callback or the check below sees the instant first.
  auto once = std::make_shared<std::atomic<bool>>(false);
  auto call = [once, fn = std::move(fn)] {
    if (!once->exchange(true)) fn();
  };
  // Registering before the check closes a gap: were the order reversed, an advance between the two
  // would go unnoticed.
  const uint64_t token = clock_.WakeAt(at_, call);
  if (Ready()) {
    clock_.CancelWake(token);
    call();
    return 0;
  }
  return token;
}

Clock::time_point FakeClock::Now() const {
  MutexLock l(mu_);
  return now_;
}

uint64_t FakeClock::WakeAt(Clock::time_point at, std::function<void()> fn) const {
  MutexLock l(mu_);
  const uint64_t token = next_++;
  wakes_.emplace(token, Wake{at, std::move(fn)});
  changed_.NotifyAll();
  return token;
}

void FakeClock::CancelWake(uint64_t token) const {
  if (token == 0) return;
  MutexLock l(mu_);
  wakes_.erase(token);
  // A callback cancelled from inside Advance's own thread must not wait for itself.
  changed_.Wait(
      mu_, [&]() NO_THREAD_SAFETY_ANALYSIS { return !running_.count(token) || runner_ == std::this_thread::get_id(); });
}

void FakeClock::Advance(Clock::duration d) {
  // Due callbacks are moved out and run without mu_, so they can call Now or CancelWake without
  // deadlock.
  std::vector<std::pair<uint64_t, std::function<void()>>> due;
  {
    MutexLock l(mu_);
    now_ += d;
    for (auto it = wakes_.begin(); it != wakes_.end();) {
      if (it->second.at <= now_) {
        due.emplace_back(it->first, std::move(it->second.fn));
        // Entered under the same lock that removes it from wakes_, so CancelWake finds the token
        // in one place or the other.
        running_.insert(it->first);
        it = wakes_.erase(it);
      } else {
        ++it;
      }
    }
    runner_ = std::this_thread::get_id();
  }
  for (auto& [token, fn] : due) {
    try {
      fn();
    } catch (...) {
      // A waiter's callback only wakes it; a failure to do so is its own affair.
    }
    MutexLock l(mu_);
    running_.erase(token);
    changed_.NotifyAll();
  }
}

bool FakeClock::AwaitWake(Clock::time_point at, Clock::duration bound, size_t count) const {
  MutexLock l(mu_);
  // The bound counts real time, since now_ may not move during the wait.
  return changed_.WaitUntil(mu_, Clock::now() + bound, [&]() NO_THREAD_SAFETY_ANALYSIS {
    size_t n = 0;
    for (const auto& [token, w] : wakes_) {
      if (w.at == at) n++;
    }
    return n >= count;
  });
}

size_t FakeClock::Pending() const {
  MutexLock l(mu_);
  return wakes_.size();
}

}  // namespace marvek::base
