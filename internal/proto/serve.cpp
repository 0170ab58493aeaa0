// Serve: every connection of the control socket served from one epoll loop on the calling thread.
//
// A connection goes reading -> handling -> writing -> closed. Reading collects the request line
// (LineAssembler) until the read deadline, which runs from accept; since every connection has the
// same read time, the deadlines expire in accept order and a FIFO holds them, as it does the write
// deadlines. The earliest deadline is the epoll timeout, so an idle loop never wakes. A request that
// opts.runInline names is answered on the loop thread; any other goes to the worker pool, while the
// loop keeps reading (and discarding) what the client sends, so that a hang-up cancels the request.
// A worker hands its answer line back through a queue and an eventfd; the loop writes it without
// blocking and closes the connection. A streaming request (opts.streams) stays in the loop: its
// connection is written the feed's latest line whenever the feed moves on and the previous line is
// out, and is watched for the hang-up meanwhile.
#include <fcntl.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/poll.h"
#include "internal/proto/answer.h"
#include "internal/proto/line_assembler.h"
#include "internal/proto/server.h"
#include "internal/proto/worker_pool.h"

namespace marvek::proto {

namespace {

using base::Clock;

// Answers finished on workers, on their way to the loop: a list and an eventfd that is written
// when the list stops being empty, once for all the items the loop has not taken yet. The loop
// reserves an answer's item before the request goes to a worker, so that handing the answer back
// allocates nothing and cannot fail for want of memory.
class Finished {
 public:
  struct Item {
    int fd;
    uint32_t gen;
    std::string line;
    // Set when building the line failed: the fixed INTERNAL line that goes out instead.
    std::string_view failed{};
    bool large = false;  // see Conn::large
  };
  using Slot = std::list<Item>::iterator;

  base::Error Open() {
    efd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!efd_) return base::FromErrno(errno, "eventfd");
    return {};
  }
  int Fd() const { return efd_.get(); }

  // From the loop, before a request goes to a worker; may throw std::bad_alloc. Until Push, only
  // the worker touches the item's fields.
  Slot Reserve(int fd, uint32_t gen) EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    return pending_.insert(pending_.end(), Item{fd, gen, {}});
  }
  // From the loop, for a request that did not go to a worker after all.
  void Release(Slot slot) EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    pending_.erase(slot);
  }

  // From a worker, once the item is filled in.
  void Push(Slot slot) EXCLUDES(mu_) {
    bool wake;
    {
      base::MutexLock l(mu_);
      wake = ready_.empty();
      ready_.splice(ready_.end(), pending_, slot);
    }
    if (wake) {
      const uint64_t one = 1;
      // Cannot fail short of a full counter, which the loop's reads keep from happening.
      (void)!::write(efd_.get(), &one, sizeof one);
    }
  }

  // From the loop once Fd() is readable. The counter is reset before the list is taken, so an
  // item pushed meanwhile either comes with this list or signals again.
  std::list<Item> Take() EXCLUDES(mu_) {
    uint64_t n;
    (void)!::read(efd_.get(), &n, sizeof n);
    base::MutexLock l(mu_);
    return std::exchange(ready_, {});
  }

 private:
  base::UniqueFd efd_;
  base::Mutex mu_;
  std::list<Item> pending_ GUARDED_BY(mu_);
  std::list<Item> ready_ GUARDED_BY(mu_);
};

enum class Phase : uint8_t { kReading, kHandling, kWriting, kStreaming };

struct Conn {
  base::UniqueFd fd;
  uint32_t gen = 0;  // tells this connection from a later one with the same descriptor
  Phase phase = Phase::kReading;
  // What the epoll set watches; 0 when the descriptor is not in it. EPOLLOUT from the answer's
  // first wait for room on: its write deadline runs from then.
  uint32_t events = 0;
  LineAssembler line;
  std::string_view out;  // the answer: a fixed line or `owned`
  std::string owned;
  size_t sent = 0;
  base::CancelFunc cancel;  // the request's context, once the request is decoded
  // The answer was encoded at kTrimAfter bytes or more: once it is gone, the heap is trimmed.
  bool large = false;
  // A stream: the line being written (none while it waits for the next), the lowest serial it
  // has not been written yet, and which wait for room the pending write deadline is for.
  std::shared_ptr<const std::string> streamLine;
  uint64_t nextSerial = 0;
  uint32_t waitSeq = 0;
  bool waiting = false;
};

// A read or write deadline of one connection.
struct Due {
  Clock::time_point at;
  int fd;
  uint32_t gen;
  uint32_t seq = 0;  // a stream's write wait (Conn::waitSeq)
};

// Epoll tokens: a connection's is its generation (below 2^31) and descriptor; these have the top
// bit set.
constexpr uint64_t kListenerToken = uint64_t{1} << 63;
constexpr uint64_t kFinishedToken = kListenerToken | 1;
constexpr uint64_t kContextToken = kListenerToken | 2;
constexpr uint64_t kClockToken = kListenerToken | 3;
constexpr uint64_t kFeedToken = kListenerToken | 4;

constexpr uint64_t tokenOf(int fd, uint32_t gen) { return uint64_t{gen} << 32 | static_cast<uint32_t>(fd); }

// Connections taken from the listener per wake-up, so that a flood of them cannot starve the
// connections already open.
constexpr int kAcceptBatch = 32;
// Reads of a client's extra bytes per wake-up, for the same reason.
constexpr int kDiscardReads = 4;
// An answer this large (as encoded, sent or not) took several times its size in the heap while it
// was built. The allocator keeps what was freed, so that after a burst of such answers the service
// would stay that large; malloc_trim hands it back.
constexpr size_t kTrimAfter = size_t{512} << 10;

class Loop {
 public:
  Loop(const base::Context& ctx, base::UniqueFd listener, const Handler& handler, const ServeOptions& opts)
      : ctx_(ctx),
        ctxDeadline_(ctx.Deadline()),
        handler_(handler),
        opts_(opts),
        clock_(*opts.clock),
        listener_(std::move(listener)),
        pool_(WorkerPoolOptions{.maxThreads = opts.maxWorkers,
                                .keepThreads = opts.keepWorkers,
                                .idleTimeout = opts.workerIdleTimeout,
                                .clock = opts.clock}) {}

  // A fault that escaped Run leaves requests running: they are cancelled before the workers
  // running them are joined (pool_ is the first member destroyed).
  ~Loop() {
    clock_.CancelWake(wake_);
    for (auto& c : conns_) {
      if (c && c->cancel) c->cancel();
    }
  }

  base::Error Run();

 private:
  base::Error setUp();
  void onEvent(const epoll_event& ev);
  int timeout();
  void expire();

  // Until stopAccepting, which closes the listener.
  bool accepting() const { return static_cast<bool>(listener_); }
  void acceptSome();
  void pauseAccepting();
  void stopAccepting();
  void adopt(int fd);

  void readRequest(Conn& c);
  void dispatch(Conn& c, bool ended);
  // On a worker: runs the request and hands its answer back to the loop.
  void work(Finished::Slot item, const base::Context& ctx, const Request& req);
  void discardInput(Conn& c);
  void answer(Conn& c, std::string line);
  void answer(Conn& c, std::string_view fixedLine);
  void writeAnswer(Conn& c);
  void startStream(Conn& c, bool ended);
  void onStream(Conn& c, uint32_t events);
  void writeStream(Conn& c);
  void feedMoved();
  void endStreams();
  // The write deadline `d` still bounds a write in progress.
  bool writeDue(const Due& d) const;
  void close(Conn& c);
  void closeAll();
  void trimHeap();

  bool watch(Conn& c, uint32_t events);
  void unwatch(Conn& c);
  Conn* find(int fd, uint32_t gen) const;

  const base::Context ctx_;
  const std::optional<Clock::time_point> ctxDeadline_;
  const Handler& handler_;
  const ServeOptions& opts_;
  const base::SteadyClock& clock_;

  base::UniqueFd listener_;
  // Shuts the listener down when ctx is cancelled, so that nothing new connects from then on.
  // Reset before the listener is closed.
  std::optional<base::OnCancel> refuse_;
  base::UniqueFd ep_;
  std::vector<int> ctxFds_;
  base::Error fatal_;
  Clock::duration acceptPause_{};
  std::optional<Clock::time_point> acceptAt_;  // accepting resumes then
  // Accepting has failed for want of resources, and the connections that waited meanwhile have
  // not all been accepted yet: the shortage was reported and is not reported again.
  bool short_ = false;

  std::vector<std::unique_ptr<Conn>> conns_;  // by descriptor
  size_t open_ = 0;
  uint32_t lastGen_ = 0;
  std::deque<Due> reads_;   // read deadlines, in accept order
  std::deque<Due> writes_;  // write deadlines, in the order the writes started
  size_t streams_ = 0;      // connections in Phase::kStreaming
  StreamLine latest_;       // the feed's line as last read
  // Set once the loop stops accepting: a stream asked for from then on only gets its end.
  bool stopping_ = false;
  std::array<char, 16384> scratch_;

  // A clock that moves only when told to wakes the loop through this eventfd, at the earliest
  // deadline (wakeAt_, registered as wake_); the real clock is waited for by epoll's timeout.
  base::UniqueFd clockFd_;
  std::optional<Clock::time_point> wakeAt_;
  uint64_t wake_ = 0;

  Finished finished_;
  // A heap trim is queued on a worker and has not started yet.
  std::atomic<bool> trimQueued_{false};
  // Last, so it is joined first: its work uses the members above.
  WorkerPool pool_;
};

base::Error Loop::setUp() {
  const int lfd = listener_.get();
  const int flags = ::fcntl(lfd, F_GETFL);
  if (flags < 0 || ::fcntl(lfd, F_SETFL, flags | O_NONBLOCK) < 0) return base::FromErrno(errno, "fcntl");
  ep_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!ep_) return base::FromErrno(errno, "epoll_create1");
  if (base::Error e = finished_.Open()) return e;
  auto add = [&](int fd, uint32_t events, uint64_t token) -> base::Error {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = token;
    if (::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return base::FromErrno(errno, "epoll_ctl");
    return {};
  };
  if (base::Error e = add(lfd, EPOLLIN, kListenerToken)) return e;
  if (base::Error e = add(finished_.Fd(), EPOLLIN, kFinishedToken)) return e;
  if (opts_.feed && opts_.streams) {
    if (opts_.feed->error()) return opts_.feed->error();
    if (base::Error e = add(opts_.feed->Fd(), EPOLLIN, kFeedToken)) return e;
  }
  if (!clock_.RealLimit(clock_.Now())) {
    clockFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!clockFd_) return base::FromErrno(errno, "eventfd");
    if (base::Error e = add(clockFd_.get(), EPOLLIN, kClockToken)) return e;
  }
  // A context descriptor stays readable once the context has ended: one edge is all the loop needs.
  ctxFds_ = ctx_.PollFds();
  for (int fd : ctxFds_) {
    if (base::Error e = add(fd, EPOLLIN | EPOLLET, kContextToken)) return e;
  }
  refuse_.emplace(ctx_, [lfd] { ::shutdown(lfd, SHUT_RDWR); });
  return {};
}

base::Error Loop::Run() {
  if (base::Error e = setUp()) return e;
  if (ctx_.Done()) stopAccepting();
  std::array<epoll_event, 64> events;
  while (accepting() || open_ > 0) {
    const int n = ::epoll_wait(ep_.get(), events.data(), static_cast<int>(events.size()), timeout());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Nothing can be waited for any more: give up on every connection.
      fatal_ = base::FromErrno(errno, "epoll_wait");
      stopAccepting();
      closeAll();
      break;
    }
    // Out of memory: the connection concerned was answered INTERNAL (or closed) where it happened;
    // anything else keeps its deadline. The loop serves on.
    for (int i = 0; i < n; i++) {
      try {
        onEvent(events[static_cast<size_t>(i)]);
      } catch (const std::bad_alloc&) {
      }
    }
    try {
      expire();
    } catch (const std::bad_alloc&) {
    }
  }
  // stopAccepting has closed the listener.
  pool_.Join();
  return fatal_;
}

void Loop::onEvent(const epoll_event& ev) {
  switch (ev.data.u64) {
    case kListenerToken:
      acceptSome();
      return;
    case kFinishedToken:
      for (Finished::Item& item : finished_.Take()) {
        Conn* c = find(item.fd, item.gen);
        if (!c) {
          if (item.large) trimHeap();
          continue;
        }
        c->large = item.large;
        if (!item.failed.empty()) {
          answer(*c, item.failed);
        } else {
          answer(*c, std::move(item.line));
        }
      }
      return;
    case kContextToken:
      if (ctx_.Done()) stopAccepting();
      return;
    case kFeedToken:
      opts_.feed->Drain();
      return feedMoved();
    case kClockToken: {
      // The clock reached the deadline waited for: expire() acts on it.
      uint64_t n;
      (void)!::read(clockFd_.get(), &n, sizeof n);
      wakeAt_.reset();
      return;
    }
  }
  Conn* c = find(static_cast<int>(ev.data.u64 & 0xFFFFFFFF), static_cast<uint32_t>(ev.data.u64 >> 32));
  if (!c) return;
  switch (c->phase) {
    case Phase::kReading:
      return readRequest(*c);
    case Phase::kHandling:
      return discardInput(*c);
    case Phase::kWriting:
      return writeAnswer(*c);
    case Phase::kStreaming:
      return onStream(*c, ev.events);
  }
}

int Loop::timeout() {
  // Deadlines of connections that have moved on are dropped here, so they never wake the loop.
  while (!reads_.empty()) {
    const Conn* c = find(reads_.front().fd, reads_.front().gen);
    if (c && c->phase == Phase::kReading) break;
    reads_.pop_front();
  }
  while (!writes_.empty() && !writeDue(writes_.front())) writes_.pop_front();
  std::optional<Clock::time_point> at;
  auto consider = [&](std::optional<Clock::time_point> t) {
    if (t && (!at || *t < *at)) at = t;
  };
  if (!reads_.empty()) consider(reads_.front().at);
  if (!writes_.empty()) consider(writes_.front().at);
  consider(acceptAt_);
  if (clockFd_ && at != wakeAt_) {
    clock_.CancelWake(std::exchange(wake_, 0));
    wakeAt_ = at;
    if (at) {
      wake_ = clock_.WakeAt(*at, [fd = clockFd_.get()] {
        const uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
      });
    }
  }
  const int own = base::PollTimeout(clock_, at);
  // The run context's deadline is on the real clock.
  const int ctxLimit = accepting() ? base::PollTimeout(ctxDeadline_) : -1;
  if (own < 0) return ctxLimit;
  return ctxLimit < 0 ? own : std::min(own, ctxLimit);
}

void Loop::expire() {
  if (reads_.empty() && writes_.empty() && !acceptAt_ && (!accepting() || !ctxDeadline_)) return;
  const Clock::time_point now = clock_.Now();
  while (!reads_.empty() && reads_.front().at <= now) {
    const Due d = reads_.front();
    reads_.pop_front();
    Conn* c = find(d.fd, d.gen);
    if (c && c->phase == Phase::kReading) answer(*c, kUnreadableLine);
  }
  while (!writes_.empty() && writes_.front().at <= now) {
    const Due d = writes_.front();
    writes_.pop_front();
    if (writeDue(d)) close(*find(d.fd, d.gen));
  }
  if (acceptAt_ && *acceptAt_ <= now && accepting()) {
    acceptAt_.reset();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenerToken;
    if (::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, listener_.get(), &ev) != 0) {
      pauseAccepting();
    } else {
      acceptSome();
    }
  }
  // A deadline of the run context is noticed by checking it.
  if (accepting() && ctxDeadline_ && *ctxDeadline_ <= Clock::now() && ctx_.Done()) stopAccepting();
}

void Loop::acceptSome() {
  for (int i = 0; i < kAcceptBatch && accepting(); i++) {
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      acceptPause_ = {};
      adopt(fd);
      continue;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      short_ = false;  // every waiting connection has been taken
      return;
    }
    // The listener was shut down because the run context ended.
    if (ctx_.Done()) return stopAccepting();
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      if (!short_) {
        short_ = true;
        try {
          if (opts_.onShortage) opts_.onShortage(base::FromErrno(err, "accept"));
        } catch (const std::bad_alloc&) {
          // Not reported: the pause below matters more.
        }
      }
      return pauseAccepting();
    }
    fatal_ = base::FromErrno(err, "accept");
    return stopAccepting();
  }
}

void Loop::pauseAccepting() {
  // Out of descriptors or memory: try again after a growing pause instead of spinning, serving
  // the open connections meanwhile.
  const Clock::duration longest = opts_.maxAcceptPause;
  acceptPause_ = acceptPause_ == Clock::duration{} ? std::min<Clock::duration>(opts_.acceptPause, longest)
                                                   : std::min<Clock::duration>(acceptPause_ * 2, longest);
  (void)::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr);
  acceptAt_ = clock_.Now() + acceptPause_;
}

void Loop::stopAccepting() {
  if (!accepting()) return;
  stopping_ = true;
  acceptAt_.reset();
  for (int fd : ctxFds_) (void)::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, fd, nullptr);
  refuse_.reset();
  if (!fatal_) {
    // Clients whose connection was queued before the listener was shut down are served too.
    for (;;) {
      const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        adopt(fd);
      } else if (errno != EINTR && errno != ECONNABORTED && errno != EPROTO) {
        break;
      }
    }
  }
  listener_.reset();
  endStreams();
}

void Loop::adopt(int fd) {
  Conn* c;
  try {
    if (static_cast<size_t>(fd) >= conns_.size()) conns_.resize(static_cast<size_t>(fd) + 1);
    auto owned = std::make_unique<Conn>();
    c = owned.get();
    c->fd.reset(fd);
    conns_[static_cast<size_t>(fd)] = std::move(owned);
    lastGen_ = lastGen_ >= 0x7FFFFFFF ? 1 : lastGen_ + 1;
    c->gen = lastGen_;
    open_++;
    reads_.push_back(Due{clock_.Now() + opts_.readTimeout, fd, c->gen});
  } catch (const std::bad_alloc&) {
    if (static_cast<size_t>(fd) < conns_.size() && conns_[static_cast<size_t>(fd)]) {
      close(*conns_[static_cast<size_t>(fd)]);
    } else {
      ::close(fd);
    }
    return;
  }
  // The request line has often arrived already: no need to wait for epoll to say so.
  readRequest(*c);
}

void Loop::readRequest(Conn& c) {
  for (;;) {
    const size_t want = std::min(scratch_.size(), c.line.Room());
    const ssize_t n = ::read(c.fd.get(), scratch_.data(), want);
    if (n > 0) {
      LineAssembler::State state;
      try {
        state = c.line.Feed(std::string_view(scratch_.data(), static_cast<size_t>(n)));
      } catch (const std::bad_alloc&) {
        return answer(c, kOutOfMemoryLine);
      }
      switch (state) {
        case LineAssembler::State::kLine:
          return dispatch(c, false);
        case LineAssembler::State::kTooLarge:
          return answer(c, kUnreadableLine);
        case LineAssembler::State::kMore:
          break;
      }
      if (static_cast<size_t>(n) < want) break;  // all there is for now
      continue;
    }
    if (n == 0) {
      if (c.line.End() == LineAssembler::State::kLine) return dispatch(c, true);
      return answer(c, kUnreadableLine);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return answer(c, kUnreadableLine);
  }
  // A connection that cannot be watched could never be read: it is answered as a read failure.
  if (!watch(c, EPOLLIN | EPOLLRDHUP)) answer(c, kUnreadableLine);
}

void Loop::dispatch(Conn& c, bool ended) {
  // Out of memory anywhere here, in the handler of an inline request included, the request is
  // answered INTERNAL with a line that needs no memory, and nothing of it runs later.
  std::optional<Finished::Slot> slot;
  try {
    base::Result<Request> req = DecodeRequest(c.line.Line());
    c.line.Clear();
    if (!req.ok()) return answer(c, kBadShapeLine);
    if (opts_.feed && opts_.streams && opts_.streams(*req)) return startStream(c, ended);
    auto [reqCtx, cancel] = base::WithCancel(ctx_);
    c.cancel = std::move(cancel);
    // The client closed its sending side right after the line: that is a hang-up too.
    if (ended) c.cancel();
    if (opts_.runInline && opts_.runInline(*req)) {
      size_t encoded = 0;
      std::string line = AnswerLine(safeHandle(handler_, reqCtx, *req), &encoded);
      c.large = encoded >= kTrimAfter;
      return answer(c, std::move(line));
    }

    slot = finished_.Reserve(c.fd.get(), c.gen);
    base::Error e =
        pool_.Submit([this, item = *slot, rctx = std::move(reqCtx), r = std::move(*req)] { work(item, rctx, r); });
    if (e) {
      finished_.Release(*std::exchange(slot, std::nullopt));
      return answer(c, FailureLine(MakeError("INTERNAL", "internal error: " + e.text())));
    }
  } catch (const std::bad_alloc&) {
    if (slot) finished_.Release(*slot);
    return answer(c, kOutOfMemoryLine);
  }

  c.phase = Phase::kHandling;
  // After the end of the stream the descriptor would report it again and again: it leaves the
  // epoll set until the answer is ready. Otherwise it is watched for a hang-up (without one the
  // request runs without hang-up detection).
  if (ended) {
    unwatch(c);
  } else {
    (void)watch(c, EPOLLIN | EPOLLRDHUP);
  }
}

void Loop::work(Finished::Slot item, const base::Context& ctx, const Request& req) {
  try {
    // The reply is released here, before the loop can trim the heap.
    size_t encoded = 0;
    item->line = AnswerLine(safeHandle(handler_, ctx, req), &encoded);
    item->large = encoded >= kTrimAfter;
  } catch (const std::bad_alloc&) {
    item->failed = kOutOfMemoryLine;
  } catch (...) {
    item->failed = kCannotEncodeLine;
  }
  // Whatever happened, the item goes back, so the connection is answered and closed.
  finished_.Push(item);
}

void Loop::discardInput(Conn& c) {
  for (int i = 0; i < kDiscardReads; i++) {
    const ssize_t n = ::read(c.fd.get(), scratch_.data(), scratch_.size());
    if (n > 0) {
      if (static_cast<size_t>(n) < scratch_.size()) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // The end of the stream or an error: the client hung up, so its request is cancelled.
    c.cancel();
    unwatch(c);
    return;
  }
}

void Loop::answer(Conn& c, std::string line) {
  c.owned = std::move(line);
  answer(c, std::string_view(c.owned));
}

void Loop::answer(Conn& c, std::string_view fixedLine) {
  c.phase = Phase::kWriting;
  c.out = fixedLine;
  c.sent = 0;
  writeAnswer(c);
}

void Loop::writeAnswer(Conn& c) {
  while (c.sent < c.out.size()) {
    const ssize_t n = ::send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      c.sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;  // the client is gone
    // The first wait for room starts the write deadline; a wait that cannot have one (no memory
    // to note it) is not begun.
    if (c.events != EPOLLOUT) {
      try {
        writes_.push_back(Due{clock_.Now() + opts_.writeTimeout, c.fd.get(), c.gen});
      } catch (const std::bad_alloc&) {
        break;
      }
    }
    if (watch(c, EPOLLOUT)) return;
    break;
  }
  close(c);
}

void Loop::startStream(Conn& c, bool ended) {
  if (stopping_) return answer(c, kStreamEndLine);
  if (streams_ >= opts_.maxStreams) return answer(c, TooManyStreamsLine(opts_.maxStreams));
  // A client that closed its sending side has hung up: it gets the one line, as any request
  // gets its answer.
  if (ended) return answer(c, std::string(*opts_.feed->Latest().line));
  c.phase = Phase::kStreaming;
  streams_++;
  // The feed may have moved on without its wake-up seen yet: every stream that waits gets the
  // newest line, this one with them (or on its own when nothing moved).
  const int fd = c.fd.get();
  const uint32_t gen = c.gen;
  feedMoved();
  if (Conn* again = find(fd, gen); again && !again->streamLine) writeStream(*again);
}

void Loop::onStream(Conn& c, uint32_t events) {
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    // What a watcher sends is discarded; the end of its stream (or an error) is its hang-up.
    for (int i = 0; i < kDiscardReads; i++) {
      const ssize_t n = ::read(c.fd.get(), scratch_.data(), scratch_.size());
      if (n > 0) {
        if (static_cast<size_t>(n) < scratch_.size()) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return close(c);
    }
  }
  if (events & EPOLLOUT) writeStream(c);
}

void Loop::writeStream(Conn& c) {
  for (;;) {
    if (!c.streamLine) {
      if (!latest_.line || latest_.serial < c.nextSerial) break;
      c.streamLine = latest_.line;
      c.nextSerial = latest_.serial + 1;
      c.sent = 0;
    }
    const std::string& line = *c.streamLine;
    while (c.sent < line.size()) {
      const ssize_t n = ::send(c.fd.get(), line.data() + c.sent, line.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        c.sent += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return close(c);  // the client is gone
      // The reader has stopped taking lines: from the first wait for room on, it has
      // writeTimeout to take this one.
      if (!c.waiting) {
        try {
          writes_.push_back(Due{clock_.Now() + opts_.writeTimeout, c.fd.get(), c.gen, ++c.waitSeq});
        } catch (const std::bad_alloc&) {
          return close(c);
        }
        c.waiting = true;
      }
      if (!watch(c, EPOLLIN | EPOLLRDHUP | EPOLLOUT)) close(c);
      return;
    }
    c.streamLine.reset();
    c.waiting = false;
  }
  // Out and up to date: the connection waits for the next line, watched for the hang-up only.
  if (!watch(c, EPOLLIN | EPOLLRDHUP)) close(c);
}

void Loop::feedMoved() {
  StreamLine next = opts_.feed->Latest();
  if (next.line == latest_.line && next.serial == latest_.serial) return;
  latest_ = std::move(next);
  // A stream that is still writing an earlier line takes the latest once that is out.
  for (auto& c : conns_) {
    if (c && c->phase == Phase::kStreaming && !c->streamLine) writeStream(*c);
  }
}

void Loop::endStreams() {
  if (streams_ == 0) return;
  for (auto& owned : conns_) {
    if (!owned || owned->phase != Phase::kStreaming) continue;
    Conn& c = *owned;
    // The rest of the line being written and the end go out as far as the socket takes them now;
    // the connection closes either way, so the stop waits for no reader. A reader that stopped
    // reading sees the stream end without the last line.
    std::string rest;
    try {
      if (c.streamLine) rest.assign(*c.streamLine, c.sent);
      rest += kStreamEndLine;
    } catch (const std::bad_alloc&) {
      rest.clear();
    }
    size_t sent = 0;
    while (sent < rest.size()) {
      const ssize_t n = ::send(c.fd.get(), rest.data() + sent, rest.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    close(c);
  }
}

bool Loop::writeDue(const Due& d) const {
  const Conn* c = find(d.fd, d.gen);
  if (!c) return false;
  if (c->phase == Phase::kWriting) return true;
  return c->phase == Phase::kStreaming && c->waiting && c->waitSeq == d.seq;
}

void Loop::close(Conn& c) {
  if (c.phase == Phase::kStreaming) streams_--;
  if (c.cancel) c.cancel();
  const bool large = c.large;
  // Closing the descriptor also takes it out of the epoll set. c is gone from here on.
  conns_[static_cast<size_t>(c.fd.get())].reset();
  open_--;
  // A paused accept can have the descriptor this frees: it resumes now (expire() runs it), not
  // when the pause would have ended.
  if (acceptAt_) acceptAt_ = clock_.Now();
  if (large) trimHeap();
}

void Loop::trimHeap() {
  // It takes some 10 ms per hundred megabytes released, too long for the loop: a worker does it.
  // Answers that end while it is queued are covered by it; one that ends once it has started
  // queues another.
  if (trimQueued_.exchange(true)) return;
  try {
    if (pool_.Submit([this] {
          trimQueued_ = false;
          ::malloc_trim(0);
        })) {
      trimQueued_ = false;
    }
  } catch (const std::bad_alloc&) {
    trimQueued_ = false;
  }
}

void Loop::closeAll() {
  for (auto& c : conns_) {
    if (c) close(*c);
  }
}

bool Loop::watch(Conn& c, uint32_t events) {
  if (c.events == events) return true;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = tokenOf(c.fd.get(), c.gen);
  if (::epoll_ctl(ep_.get(), c.events ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd.get(), &ev) != 0) return false;
  c.events = events;
  return true;
}

void Loop::unwatch(Conn& c) {
  if (!c.events) return;
  (void)::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
  c.events = 0;
}

Conn* Loop::find(int fd, uint32_t gen) const {
  if (fd < 0 || static_cast<size_t>(fd) >= conns_.size()) return nullptr;
  Conn* c = conns_[static_cast<size_t>(fd)].get();
  return c && c->gen == gen ? c : nullptr;
}

}  // namespace

base::Error Serve(const base::Context& ctx, base::UniqueFd listener, const Handler& handler, const ServeOptions& opts) {
  Loop loop(ctx, std::move(listener), handler, opts);
  return loop.Run();
}

}  // namespace marvek::proto
