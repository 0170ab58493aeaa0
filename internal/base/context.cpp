#include "internal/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace marvek::base {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  Error err;  // guarded by mu
  Notifier notifier;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;
  uint64_t parentToken = 0;  // guarded by mu
  uint64_t timerToken = 0;   // guarded by mu
  bool neverEnds = false;    // Background: children need not register

  void Cancel(const Error& why);
  ~State();
};

namespace {

// One thread fires every context deadline, in time order. Started on first use.
class TimerService {
 public:
  static TimerService& Get() {
    static TimerService* t = new TimerService();  // lives for the whole process
    return *t;
  }

  uint64_t Add(Clock::time_point at, std::weak_ptr<Context::State> s) {
    std::lock_guard<std::mutex> l(mu_);
    if (!started_) {
      std::thread([this] { Loop(); }).detach();
      started_ = true;
    }
    uint64_t token = next_++;
    timers_.emplace(std::make_pair(at, token), std::move(s));
    cv_.notify_all();
    return token;
  }

  void Remove(Clock::time_point at, uint64_t token) {
    std::lock_guard<std::mutex> l(mu_);
    timers_.erase(std::make_pair(at, token));
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto it = timers_.begin();
      // A copy: the entry may be removed while the lock is released in the wait.
      const Clock::time_point at = it->first.first;
      if (Clock::now() < at) {
        cv_.wait_until(l, at);
        continue;
      }
      auto s = it->second.lock();
      timers_.erase(it);
      l.unlock();
      if (s) s->Cancel(DeadlineExceeded);
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  uint64_t next_ = 1;
  std::map<std::pair<Clock::time_point, uint64_t>, std::weak_ptr<Context::State>> timers_;
};

}  // namespace

void Context::State::Cancel(const Error& why) {
  uint64_t timer, fromParent;
  {
    std::lock_guard<std::mutex> l(mu);
    if (err) return;
    err = why;
    timer = std::exchange(timerToken, 0);
    fromParent = std::exchange(parentToken, 0);
  }
  cv.notify_all();
  notifier.Fire();
  if (fromParent) parent->notifier.Remove(fromParent);
  if (timer) TimerService::Get().Remove(*deadline, timer);
}

Context::State::~State() {
  if (parent && parentToken) parent->notifier.Remove(parentToken);
  if (timerToken) TimerService::Get().Remove(*deadline, timerToken);
}

Context Context::Background() {
  static const std::shared_ptr<State> bg = [] {
    auto s = std::make_shared<State>();
    s->neverEnds = true;
    return s;
  }();
  return Context(bg);
}

Error Context::Err() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->err;
}

std::optional<Clock::time_point> Context::Deadline() const { return s_->deadline; }

uint64_t Context::Subscribe(std::function<void()> fn) const { return s_->notifier.Add(std::move(fn)); }

void Context::Unsubscribe(uint64_t token) const { s_->notifier.Remove(token); }

Error Context::SleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock<std::mutex> l(s_->mu);
  s_->cv.wait_until(l, until, [&] { return !s_->err.ok(); });
  return s_->err;
}

void Context::Wait() const {
  std::unique_lock<std::mutex> l(s_->mu);
  s_->cv.wait(l, [&] { return !s_->err.ok(); });
}

std::pair<Context, CancelFunc> Context::Derive(const Context& parentCtx, std::optional<Clock::time_point> at) {
  const std::shared_ptr<State>& parent = parentCtx.s_;
  auto s = std::make_shared<State>();
  s->deadline = parent->deadline;
  if (at && (!s->deadline || *at < *s->deadline)) s->deadline = at;
  std::weak_ptr<State> w = s;
  if (!parent->neverEnds) {
    s->parent = parent;
    std::weak_ptr<State> wp = parent;
    uint64_t token = parent->notifier.Add([w, wp] {
      auto st = w.lock();
      auto p = wp.lock();
      if (!st || !p) return;
      Error e;
      {
        std::lock_guard<std::mutex> l(p->mu);
        e = p->err;
      }
      st->Cancel(e);
    });
    {
      std::lock_guard<std::mutex> l(s->mu);
      if (!s->err) s->parentToken = token;
    }
    // A parent that is ending may have set its error but not yet called its callbacks: the
    // child ends now, not when they run.
    Error parentErr;
    {
      std::lock_guard<std::mutex> l(parent->mu);
      parentErr = parent->err;
    }
    if (parentErr) s->Cancel(parentErr);
  }
  if (at && s->deadline == at) {
    if (Clock::now() >= *at) {
      s->Cancel(DeadlineExceeded);
    } else {
      std::lock_guard<std::mutex> l(s->mu);
      if (!s->err) s->timerToken = TimerService::Get().Add(*at, w);
    }
  }
  CancelFunc cancel = [w] {
    if (auto st = w.lock()) st->Cancel(Canceled);
  };
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) { return Context::Derive(parent, std::nullopt); }

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point at) {
  return Context::Derive(parent, at);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

}  // namespace marvek::base
