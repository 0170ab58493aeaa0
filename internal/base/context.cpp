#include "internal/base/context.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <utility>

#include "internal/base/fd.h"
#include "internal/base/mutex.h"
#include "internal/base/poll.h"

namespace marvek::base {

struct Context::State {
  Mutex mu;
  CondVar cv;
  Error err GUARDED_BY(mu);
  Notifier notifier;
  // Constant after Derive.
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // null below Background, which never ends
  int sourceFd = -1;              // WhenReadable: ends once this is readable
  bool hasSource = false;         // this context or an ancestor has a sourceFd
  bool neverEnds = false;         // Background: children need not register
  uint64_t parentToken GUARDED_BY(mu) = 0;
  UniqueFd eventFd GUARDED_BY(mu);  // made by PollFds, written on cancellation

  void Cancel(const Error& why) EXCLUDES(mu);
  Error Check() EXCLUDES(mu);
  int EventFd() EXCLUDES(mu);
  Error ErrNow() EXCLUDES(mu) {
    MutexLock l(mu);
    return err;
  }
  ~State();
};

namespace {

// now + d, saturating: a duration too long for the clock means the latest instant.
Clock::time_point fromNow(Clock::duration d) {
  const auto now = Clock::now();
  return d > Clock::time_point::max() - now ? Clock::time_point::max() : now + d;
}

bool readable(int fd) {
  pollfd p = {fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

void signalEventFd(int fd) {
  const uint64_t one = 1;
  // Cannot fail short of a full counter, which a single write per context never reaches.
  (void)!::write(fd, &one, sizeof one);
}

}  // namespace

void Context::State::Cancel(const Error& why) {
  uint64_t fromParent;
  int efd;
  {
    MutexLock l(mu);
    if (err) return;
    err = why;
    fromParent = std::exchange(parentToken, 0);
    efd = eventFd.get();
  }
  if (efd >= 0) signalEventFd(efd);
  cv.NotifyAll();
  notifier.Fire();
  if (fromParent) parent->notifier.Remove(fromParent);
}

Error Context::State::Check() {
  {
    MutexLock l(mu);
    if (err) return err;
  }
  if (deadline && Clock::now() >= *deadline) {
    Cancel(DeadlineExceeded);
  } else if (hasSource) {
    // An ancestor's end reaches this context through its callbacks, at once.
    for (State* s = this; s; s = s->parent.get()) {
      if (s->sourceFd >= 0 && readable(s->sourceFd)) {
        s->Cancel(Canceled);
        break;
      }
    }
  }
  MutexLock l(mu);
  return err;
}

int Context::State::EventFd() {
  MutexLock l(mu);
  if (!eventFd) {
    eventFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (eventFd && err) signalEventFd(eventFd.get());
  }
  return eventFd.get();
}

// The last handle is gone: nothing else can hold mu.
Context::State::~State() NO_THREAD_SAFETY_ANALYSIS {
  if (parent && parentToken) parent->notifier.Remove(parentToken);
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
  if (s_->neverEnds) return {};
  return s_->Check();
}

std::optional<Clock::time_point> Context::Deadline() const { return s_->deadline; }

uint64_t Context::Subscribe(std::function<void()> fn) const {
  // An end that nobody has noticed yet (a passed deadline, a readable source) ends it now, so
  // fn runs at once as for any ready Waitable.
  if (!s_->neverEnds) (void)s_->Check();
  return s_->notifier.Add(std::move(fn));
}

void Context::Unsubscribe(uint64_t token) const { s_->notifier.Remove(token); }

std::vector<int> Context::PollFds() const {
  std::vector<int> fds;
  if (s_->neverEnds) return fds;
  // Without an eventfd, no wait could notice a cancel from another thread; with none to be
  // had (out of descriptors) the wait still ends at its time limit.
  if (int e = s_->EventFd(); e >= 0) fds.push_back(e);
  for (int fd : SourceFds()) fds.push_back(fd);
  return fds;
}

std::vector<int> Context::SourceFds() const {
  std::vector<int> fds;
  if (!s_->hasSource) return fds;
  for (State* s = s_.get(); s; s = s->parent.get()) {
    if (s->sourceFd >= 0) fds.push_back(s->sourceFd);
  }
  return fds;
}

// With a descriptor source the waits poll it; should poll itself fail (out of kernel memory),
// they go on waiting on the condition variable, which sees cancel functions and deadlines, so
// a context is never reported ended when it is not.
Error Context::SleepFor(Clock::duration d) const {
  const auto until = fromNow(d);
  if (s_->hasSource) {
    Error e = WaitFd(*this, -1, 0, until);
    if (e == ErrTimeout) return {};
    if (Error ended = Err()) return ended;
  }
  const Clock::time_point limit = *Earliest(until, s_->deadline);
  {
    State& s = *s_;
    MutexLock l(s.mu);
    s.cv.WaitUntil(s.mu, limit, [&]() NO_THREAD_SAFETY_ANALYSIS { return !s.err.ok(); });
  }
  return Err();
}

void Context::Wait() const {
  if (s_->hasSource) {
    (void)WaitFd(*this, -1, 0, std::nullopt);
    if (Done()) return;
  }
  State& s = *s_;
  MutexLock l(s.mu);
  auto ended = [&]() NO_THREAD_SAFETY_ANALYSIS { return !s.err.ok(); };
  if (s.deadline) {
    if (!s.cv.WaitUntil(s.mu, *s.deadline, ended)) {
      l.Unlock();
      (void)Err();  // ends it with DeadlineExceeded
    }
    return;
  }
  s.cv.Wait(s.mu, ended);
}

std::pair<Context, CancelFunc> Context::Derive(const Context& parentCtx, std::optional<Clock::time_point> at,
                                               int sourceFd) {
  const std::shared_ptr<State>& parent = parentCtx.s_;
  auto s = std::make_shared<State>();
  s->deadline = Earliest(parent->deadline, at);
  s->sourceFd = sourceFd;
  s->hasSource = sourceFd >= 0 || parent->hasSource;
  std::weak_ptr<State> w = s;
  if (!parent->neverEnds) {
    s->parent = parent;
    std::weak_ptr<State> wp = parent;
    uint64_t token = parent->notifier.Add([w, wp] {
      auto st = w.lock();
      auto p = wp.lock();
      if (!st || !p) return;
      st->Cancel(p->ErrNow());
    });
    {
      MutexLock l(s->mu);
      if (!s->err) s->parentToken = token;
    }
    // A parent that is ending may have set its error but not yet called its callbacks: the
    // child ends now, not when they run.
    if (Error parentErr = parent->ErrNow()) s->Cancel(parentErr);
  }
  CancelFunc cancel = [w] {
    if (auto st = w.lock()) st->Cancel(Canceled);
  };
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) { return Context::Derive(parent, std::nullopt, -1); }

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point at) {
  return Context::Derive(parent, at, -1);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d) {
  return WithDeadline(parent, fromNow(d));
}

Context WhenReadable(const Context& parent, int fd) { return Context::Derive(parent, std::nullopt, fd).first; }

}  // namespace marvek::base
