// Cancellation contexts: a tree of cancellable scopes. A Context is a copyable handle; a
// child ends when its parent ends, when its cancel function is called, when its deadline
// passes, or (WhenReadable) when a descriptor such as a signalfd becomes readable.
// Err() is empty while running, then Canceled or DeadlineExceeded (or the parent's error).
//
// Deadlines and descriptor sources are passive: no thread watches them. Err() notices a
// passed deadline or a readable source and ends the context then, running its callbacks.
// Every wait below uses the earlier of its own limit and the context's deadline and polls
// the context's source descriptors, so it sees either end at once. Cancellation by a cancel
// function (from any thread) is active: it runs the OnCancel callbacks and wakes every wait
// at once. So an OnCancel callback runs at a deadline or a readable source only once
// something checks or waits on the context; use it to wake operations blocked on behalf of
// another thread's cancel, and bound their own waits by Deadline() and SourceFds().
//
// The ways to wait; each ends as soon as its context ends:
//   ctx.Wait()                until the context ends.
//   ctx.SleepFor(d)           a pause or retry delay: empty Error when d passed first, else
//                             the context's error.
//   WaitAny({a, b, ctx}, at)  the first of several Waitables (contexts, Events, Queues), with
//                             an optional deadline: the ready one's index, or nullopt at the
//                             deadline (waitable.h). For a result racing a cancel.
//   WaitFd(ctx, fd, ev, at)   a descriptor (socket, pipe), with an optional deadline: empty
//                             Error when ready, ErrTimeout, or poll's error (poll.h). For I/O.
// Event::Wait/WaitUntil and Queue::Recv/RecvUntil wait on that one object alone, with no
// context (event.h); use them only where nothing can cancel the wait.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/waitable.h"

namespace marvek::base {

inline const Error Canceled = Error::New("context canceled");
inline const Error DeadlineExceeded = Error::New("context deadline exceeded");

class Context;
// Ends the context it belongs to (with Canceled); idempotent, safe from any thread.
using CancelFunc = std::function<void()>;

class Context : public Waitable {
 public:
  // The root: never ends.
  static Context Background();

  // Empty while running; checks the deadline and the descriptor sources.
  Error Err() const;
  bool Done() const { return !Err().ok(); }
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;

  // Runs fn once the context has ended (see the header comment for when that is noticed);
  // at once when it already has, a passed deadline or a readable source included.
  uint64_t Subscribe(std::function<void()> fn) const override;
  void Unsubscribe(uint64_t token) const override;
  bool Ready() const override { return Done(); }
  std::optional<Clock::time_point> ReadyBy() const override { return Deadline(); }
  // The descriptors of this context's and its ancestors' WhenReadable sources.
  std::vector<int> SourceFds() const override;

  // Waits until the context ends or `d` passes; returns the context's error, or an empty
  // Error when the time passed first. This is the cancellable sleep.
  Error SleepFor(Clock::duration d) const;
  // Waits until the context ends.
  void Wait() const;

  // Descriptors to poll for reading beside a wait's own: one becomes readable when the
  // context may have ended (an eventfd written on cancellation, made on first use, and the
  // descriptors of WhenReadable ancestors). Re-check Err() when one is readable. Empty for a
  // context that never ends. The descriptors stay open while any copy of the context lives.
  std::vector<int> PollFds() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;

  static std::pair<Context, CancelFunc> Derive(const Context& parent, std::optional<Clock::time_point> at,
                                               int sourceFd);

  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point at);
  friend Context WhenReadable(const Context& parent, int fd);
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point at);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d);
// A child that ends with Canceled once `fd` is readable (checked without blocking by Err(),
// and polled by the waits that use PollFds). `fd` must stay open while the context is used;
// it is never read. The CLI binds SIGINT and SIGTERM this way through a signalfd.
Context WhenReadable(const Context& parent, int fd);

// Runs `fn` when ctx ends, for as long as this object lives; destroying it unregisters the
// callback and waits if it is running. Use it to wake a blocked operation.
class OnCancel {
 public:
  OnCancel(const Context& ctx, std::function<void()> fn) : ctx_(ctx), token_(ctx.Subscribe(std::move(fn))) {}
  ~OnCancel() { ctx_.Unsubscribe(token_); }
  OnCancel(const OnCancel&) = delete;
  OnCancel& operator=(const OnCancel&) = delete;

 private:
  Context ctx_;
  uint64_t token_;
};

}  // namespace marvek::base
