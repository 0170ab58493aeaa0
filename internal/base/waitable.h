// Something a thread can wait on: a cancellation Context, a one-shot Event or a one-value
// Queue. Each can call back when it becomes ready, which lets WaitAny wait for the first of
// several without spinning, and lets blocked I/O be woken at once. WaitAny is the wait for
// "whichever comes first"; context.h lists every way to wait and when to use which.
// Thread-safe: a Waitable may be subscribed to and waited on from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

namespace marvek::base {

using Clock = std::chrono::steady_clock;

// The earlier of two optional limits; nullopt (no limit) only when both are.
inline std::optional<Clock::time_point> Earliest(std::optional<Clock::time_point> a,
                                                 std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

class Waitable {
 public:
  virtual ~Waitable() = default;
  // Registers fn to run once when this becomes ready; runs it at once (on the calling
  // thread) when it already is. Returns a token for Unsubscribe; 0 when fn already ran.
  virtual uint64_t Subscribe(std::function<void()> fn) const = 0;
  // Removes a registration; after it returns, the callback is not running and never runs.
  virtual void Unsubscribe(uint64_t token) const = 0;
  virtual bool Ready() const = 0;
  // The latest instant by which it is sure to be ready without a callback (a context's
  // deadline, which nothing watches), or nullopt.
  virtual std::optional<Clock::time_point> ReadyBy() const { return std::nullopt; }
  // Descriptors whose becoming readable may make it ready without a callback (a context's
  // WhenReadable sources, which nothing watches): a wait polls them and checks Ready() when
  // one is readable, which also runs the callbacks.
  virtual std::vector<int> SourceFds() const { return {}; }
};

// Waits until one of `items` is ready or the deadline passes. Returns the index of the first
// ready item (lowest index wins when several are), or nullopt when the deadline came first.
std::optional<size_t> WaitAny(std::initializer_list<const Waitable*> items,
                              std::optional<Clock::time_point> deadline = std::nullopt);

// Shared machinery for Waitables: a callback list fired once. A callback that throws is
// taken as having run; the exception goes no further.
class Notifier {
 public:
  uint64_t Add(std::function<void()> fn);  // 0 when already fired (fn ran)
  void Remove(uint64_t token);
  void Fire();  // runs every callback once, outside the lock
  bool Fired() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_ = MakeImpl();
  static std::shared_ptr<Impl> MakeImpl();
};

}  // namespace marvek::base
