// Cancellation contexts: a tree of cancellable scopes. A Context is a copyable handle; a
// child ends when its parent ends, when its cancel function is called or when its deadline
// passes. Err() is empty while running, then Canceled or DeadlineExceeded (or the parent's
// error). OnCancel callbacks are how blocked socket reads, HTTP transfers and sleeps are
// woken at once. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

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

  Error Err() const;
  bool Done() const { return !Err().ok(); }
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;

  uint64_t Subscribe(std::function<void()> fn) const override;
  void Unsubscribe(uint64_t token) const override;
  bool Ready() const override { return Done(); }

  // Waits until the context ends or `d` passes; returns the context's error, or an empty
  // Error when the time passed first. This is the cancellable sleep.
  Error SleepFor(Clock::duration d) const;
  // Waits until the context ends.
  void Wait() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;

  static std::pair<Context, CancelFunc> Derive(const Context& parent, std::optional<Clock::time_point> at);

  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point at);
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point at);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d);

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
