#include "internal/proto/server.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/defer.h"
#include "internal/base/event.h"
#include "internal/proto/alloc_failure_test.h"
#include "internal/proto/line.h"
#include "testing/control.h"
#include "testing/sanitizers.h"

namespace marvek::proto {
namespace {

using namespace std::chrono_literals;
using base::Clock;

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/marvek-proto-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

sockaddr_un addrOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// Everything the service sends until it closes, within a bound.
std::string readAll(int fd, Clock::duration bound = 5s) {
  std::string out;
  const auto deadline = Clock::now() + bound;
  char buf[65536];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

const char kBadShape[] =
    R"({"ok":false,"error":{"code":"BAD_REQUEST","message":"request must be a JSON object with a cmd"}})"
    "\n";
const char kUnreadable[] = R"({"ok":false,"error":{"code":"BAD_REQUEST","message":"unreadable request"}})"
                           "\n";

// The handler of these tests; its events let a test follow a request.
struct TestHandler {
  base::Event entered;    // a "wait" or "slow" request started
  base::Event cancelled;  // a "wait" request saw its context end
  base::Event release;    // lets "slow" finish

  Reply operator()(const base::Context& ctx, const Request& req) {
    if (req.cmd == "ping") return base::OJson{{"version", "1.9.2"}};
    if (req.cmd == "status") return base::OJson{{"state", "disconnected"}};
    if (req.cmd == "echo") return Reply::Raw(req.args);
    // The longest answer there may be: far more than a socket buffer holds.
    if (req.cmd == "big") return Reply::Raw("\"" + std::string(kMaxLine - 22, 'x') + "\"");
    if (req.cmd == "throw") throw std::runtime_error("boom");
    if (req.cmd == "throw_int") throw 7;
    if (req.cmd == "bad_data") return Reply::Raw("{nope");
    if (req.cmd == "deep") {
      base::OJson v = base::OJson::array();
      for (int i = 0; i < kMaxDepth; i++) v = base::OJson::array({std::move(v)});
      return v;
    }
    if (req.cmd == "empty") return Reply::Raw("");
    // A server list of some 3.9 MB, too large to send, and several times that as a JSON tree.
    if (req.cmd == "servers") {
      base::OJson list = base::OJson::array();
      for (int i = 0; i < 26000; i++) {
        list.push_back(base::OJson{{"name", "server-" + std::to_string(i)},
                                   {"country", "DE"},
                                   {"load", i % 100},
                                   {"host", "host-" + std::to_string(i) + ".example.net"},
                                   {"pad", std::string(60, 'p')}});
      }
      return list;
    }
    if (req.cmd == "bad_error") return MakeError("X", "y", "{bad");
    if (req.cmd == "wait") {
      entered.Set();
      if (ctx.SleepFor(5s)) {
        cancelled.Set();
        return MakeError("INTERNAL", "cancelled");
      }
      return MakeError("TEST", "not cancelled");
    }
    // Builds its answer on a thread where memory has run out. (Raw text: destroying a JSON tree
    // allocates, and a destructor cannot fail.)
    if (req.cmd == "no_memory") {
      Reply reply = Reply::Raw(R"({"filler":")" + std::string(100, 'x') + R"("})");
      testing::FailAllocationsOnThisThread();
      return reply;
    }
    if (req.cmd == "slow") {
      entered.Set();
      release.WaitUntil(Clock::now() + 5s);
      return base::OJson{{"slow", true}};
    }
    return MakeError("UNKNOWN_COMMAND", "unknown command");
  }
};

// A listener in a temp dir served on a thread until Stop.
class ServerTest : public ::testing::Test {
 protected:
  void Start(ServeOptions opts = {}) {
    base::Result<Listener> l = Listen(path_, "");
    ASSERT_TRUE(l.ok()) << l.error().text();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx, l = std::move(l->fd), opts]() mutable {
      try {
        result_ = Serve(
            ctx, std::move(l), [this](const base::Context& c, const Request& r) { return h_(c, r); }, opts);
      } catch (const std::exception& e) {
        escaped_ = e.what();
      }
      done_.Set();
    });
  }
  // Cancels the run context and waits (bounded) for Serve to return.
  bool Stop(Clock::duration bound = 5s) {
    if (cancel_) cancel_();
    if (!thread_.joinable()) return true;
    if (!done_.WaitUntil(Clock::now() + bound)) return false;
    thread_.join();
    return true;
  }
  void TearDown() override {
    h_.release.Set();
    ASSERT_TRUE(Stop());
  }

  // A connection that has sent `line`; empty when the service cannot be reached.
  base::UniqueFd Send(std::string_view line) {
    base::UniqueFd c = testing::Dial(path_);
    if (c) testing::SendAll(c.get(), line);
    return c;
  }

  std::string Exchange(std::string_view line) {
    base::UniqueFd c = Send(line);
    if (!c) return "no connection";
    return readAll(c.get());
  }

  // Options whose deadlines run on clock_, which the test advances.
  ServeOptions onFakeClock(ServeOptions opts = {}) {
    opts.clock = &clock_;
    return opts;
  }

  base::FakeClock clock_;
  TempDir dir_;
  std::string path_ = dir_.path + "/run/marvekd.sock";
  TestHandler h_;
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Event done_;
  base::Error result_;
  std::string escaped_;  // what an exception leaving Serve said
};

TEST_F(ServerTest, AnswersOneLinePerRequest) {
  Start();
  struct Case {
    std::string line, want;
  };
  const Case cases[] = {
      {"{\"cmd\":\"ping\"}\n", "{\"ok\":true,\"data\":{\"version\":\"1.9.2\"}}\n"},
      {"{\"cmd\":\"status\",\"extra\":1}\n", "{\"ok\":true,\"data\":{\"state\":\"disconnected\"}}\n"},
      {"{\"cmd\":\"echo\",\"args\":{\"country\": \"DE\"}}\n", "{\"ok\":true,\"data\":{\"country\":\"DE\"}}\n"},
      {"{\"cmd\":\"nope\"}\n",
       "{\"ok\":false,\"error\":{\"code\":\"UNKNOWN_COMMAND\",\"message\":\"unknown command\"}}\n"},
      {"{\"cmd\":\"\"}\n", kBadShape},
      {"[]\n", kBadShape},
      {"\"ping\"\n", kBadShape},
      {"ping\n", kBadShape},
      {"{\"cmd\":\"throw\"}\n",
       "{\"ok\":false,\"error\":{\"code\":\"INTERNAL\",\"message\":\"internal error: boom\"}}\n"},
      {"{\"cmd\":\"throw_int\"}\n",
       "{\"ok\":false,\"error\":{\"code\":\"INTERNAL\",\"message\":\"internal error: unknown fault\"}}\n"},
      // The service keeps serving after a handler fault.
      {"{\"cmd\":\"ping\"}\n", "{\"ok\":true,\"data\":{\"version\":\"1.9.2\"}}\n"},
      {"{\"cmd\":\"bad_error\"}\n",
       "{\"ok\":false,\"error\":{\"code\":\"INTERNAL\",\"message\":\"cannot encode the answer\"}}\n"},
      // Nested deeper than a reader accepts.
      {"{\"cmd\":\"deep\"}\n",
       "{\"ok\":false,\"error\":{\"code\":\"INTERNAL\",\"message\":\"cannot encode the answer\"}}\n"},
      {"{\"cmd\":\"empty\"}\n", "{\"ok\":true}\n"},
      // Two lines on one connection: only the first is answered.
      {"{\"cmd\":\"ping\"}\n{\"cmd\":\"status\"}\n", "{\"ok\":true,\"data\":{\"version\":\"1.9.2\"}}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Exchange(c.line), c.want) << c.line;

  std::string got = Exchange("{\"cmd\":\"bad_data\"}\n");
  EXPECT_EQ(got.rfind(R"({"ok":false,"error":{"code":"INTERNAL","message":"json: invalid raw value: )", 0), 0u) << got;
}

TEST_F(ServerTest, ClosedBeforeAnyByteIsUnreadable) {
  Start();
  base::UniqueFd c = testing::Dial(path_);
  ASSERT_TRUE(c);
  ::shutdown(c.get(), SHUT_WR);
  EXPECT_EQ(readAll(c.get()), kUnreadable);
}

TEST_F(ServerTest, LineLimitIncludesTheLineFeed) {
  Start();
  auto line = [](size_t total) {
    std::string head = R"({"cmd":"ping","pad":")", tail = "\"}\n";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  ASSERT_EQ(line(kMaxLine).size(), kMaxLine);
  EXPECT_EQ(Exchange(line(kMaxLine)), "{\"ok\":true,\"data\":{\"version\":\"1.9.2\"}}\n");
  EXPECT_EQ(Exchange(line(kMaxLine + 1)), kUnreadable);
}

TEST_F(ServerTest, LargeAnswerIsWrittenWhole) {
  Start();
  std::string got = Exchange("{\"cmd\":\"big\"}\n");
  EXPECT_EQ(got.size(), kMaxLine);
  EXPECT_EQ(got.substr(got.size() - 4), "x\"}\n");
}

TEST_F(ServerTest, ClosingTheSendingSideServesButCancels) {
  Start();
  base::UniqueFd c = Send(R"({"cmd":"wait"})");
  ASSERT_TRUE(c);
  ::shutdown(c.get(), SHUT_WR);
  EXPECT_EQ(readAll(c.get()), "{\"ok\":false,\"error\":{\"code\":\"INTERNAL\",\"message\":\"cancelled\"}}\n");
  EXPECT_TRUE(h_.cancelled.IsSet());
}

TEST_F(ServerTest, HangUpCancelsTheRequest) {
  Start();
  base::UniqueFd c = Send("{\"cmd\":\"wait\"}\n");
  ASSERT_TRUE(c);
  ASSERT_TRUE(h_.entered.WaitUntil(Clock::now() + 5s));
  EXPECT_FALSE(h_.cancelled.IsSet());
  c.reset();
  EXPECT_TRUE(h_.cancelled.WaitUntil(Clock::now() + 2s));
}

TEST_F(ServerTest, SilentClientGetsUnreadableAtTheReadDeadline) {
  Start(onFakeClock());
  for (std::string_view sent : {"", "{\"cmd\":\"ping\""}) {
    const Clock::time_point t0 = clock_.Now();
    base::UniqueFd c = testing::Dial(path_);
    ASSERT_TRUE(c);
    testing::SendAll(c.get(), sent);
    // The loop waits for the read deadline, 10 s after the connection came.
    ASSERT_TRUE(clock_.AwaitWake(t0 + 10s, 5s)) << sent;
    clock_.Advance(10s - 1ms);
    pollfd p{c.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "answered before the deadline: " << sent;
    clock_.Advance(1ms);
    EXPECT_EQ(readAll(c.get()), kUnreadable) << sent;
  }
}

TEST_F(ServerTest, ClientThatDoesNotReadIsDroppedAfterTheWriteDeadline) {
  Start(onFakeClock());
  const Clock::time_point t0 = clock_.Now();
  base::UniqueFd c = Send("{\"cmd\":\"big\"}\n");
  ASSERT_TRUE(c);
  // The answer does not fit the socket buffers: the loop waits for room until the write deadline,
  // 5 s on; shutting down waits for it too, and Serve ends once it has passed.
  ASSERT_TRUE(clock_.AwaitWake(t0 + 5s, 5s));
  cancel_();
  clock_.Advance(5s);
  EXPECT_TRUE(Stop(2s));
  EXPECT_FALSE(result_);
}

TEST_F(ServerTest, CancellationEndsAnIdleServeAtOnce) {
  Start();
  const auto start = Clock::now();
  ASSERT_TRUE(Stop());
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_FALSE(result_) << result_.text();
}

TEST_F(ServerTest, CancellationDrainsRequestsInFlight) {
  Start();
  base::UniqueFd c = Send("{\"cmd\":\"slow\"}\n");
  ASSERT_TRUE(c);
  ASSERT_TRUE(h_.entered.WaitUntil(Clock::now() + 5s));
  cancel_();
  // Nothing new is accepted, and Serve waits for the request in flight.
  EXPECT_FALSE(testing::Dial(path_));
  EXPECT_FALSE(done_.WaitUntil(Clock::now() + 50ms));
  h_.release.Set();
  EXPECT_EQ(readAll(c.get()), "{\"ok\":true,\"data\":{\"slow\":true}}\n");
  ASSERT_TRUE(Stop());
  EXPECT_FALSE(result_) << result_.text();
}

TEST_F(ServerTest, RunContextCancelsRequests) {
  Start();
  base::UniqueFd c = Send("{\"cmd\":\"wait\"}\n");
  ASSERT_TRUE(c);
  ASSERT_TRUE(h_.entered.WaitUntil(Clock::now() + 5s));
  ASSERT_TRUE(Stop());
  EXPECT_TRUE(h_.cancelled.IsSet());
  EXPECT_EQ(readAll(c.get()), "{\"ok\":false,\"error\":{\"code\":\"INTERNAL\",\"message\":\"cancelled\"}}\n");
}

const char kOutOfMemory[] = R"({"ok":false,"error":{"code":"INTERNAL","message":"internal error: out of memory"}})"
                            "\n";

// Memory runs out while a request is served, on the loop thread (an inline request) or on a
// worker: the request is answered INTERNAL, and the service serves on.
TEST_F(ServerTest, OutOfMemoryAnswersInternalAndServesOn) {
  ServeOptions opts;
  opts.runInline = [](const Request& r) {
    if (r.cmd == "inline_no_memory") testing::FailAllocationsOnThisThread();
    return r.cmd == "inline_no_memory" || r.cmd == "ping";
  };
  Start(opts);
  for (std::string_view line : {"{\"cmd\":\"no_memory\"}\n", "{\"cmd\":\"inline_no_memory\"}\n"}) {
    base::UniqueFd c = Send(line);
    ASSERT_TRUE(c);
    const std::string got = readAll(c.get(), 2s);
    testing::StopFailingAllocations();
    EXPECT_EQ(got, kOutOfMemory) << line;
    EXPECT_EQ(Exchange("{\"cmd\":\"ping\"}\n"), "{\"ok\":true,\"data\":{\"version\":\"1.9.2\"}}\n") << line;
    EXPECT_EQ(Exchange("{\"cmd\":\"status\"}\n"), "{\"ok\":true,\"data\":{\"state\":\"disconnected\"}}\n") << line;
  }
}

// A fault other than running out of memory that leaves the loop (here from the caller's runInline)
// leaves Serve at once: the requests running on workers are cancelled before the workers are
// joined, instead of being waited for.
TEST_F(ServerTest, AFaultLeavingTheLoopCancelsRequestsBeforeJoiningTheirWorkers) {
  ServeOptions opts;
  opts.runInline = [](const Request& r) {
    if (r.cmd == "fault") throw std::logic_error("broken rule");
    return false;
  };
  Start(opts);
  base::UniqueFd waiting = Send("{\"cmd\":\"wait\"}\n");
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(h_.entered.WaitUntil(Clock::now() + 5s));
  base::UniqueFd faulty = Send("{\"cmd\":\"fault\"}\n");
  ASSERT_TRUE(faulty);
  // Uncancelled, "wait" would hold its worker for 5 s.
  EXPECT_TRUE(done_.WaitUntil(Clock::now() + 2s)) << "Serve waited for the request";
  EXPECT_EQ(escaped_, "broken rule");
  EXPECT_TRUE(h_.cancelled.IsSet());
}

size_t threadCount() {
  // A sanitizer's runtime starts a helper thread of its own with the first thread of the
  // process: start one thread before counting, once, and wait until it is gone for good.
  static const bool primed = [] {
    pid_t tid = 0;
    std::thread([&tid] { tid = ::gettid(); }).join();
    const std::string entry = "/proc/self/task/" + std::to_string(tid);
    for (int i = 0; i < 1000 && std::filesystem::exists(entry); i++) std::this_thread::sleep_for(1ms);
    return true;
  }();
  (void)primed;
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    n++;
  }
  return n;
}

ServeOptions inlineFor(std::initializer_list<std::string> cmds) {
  ServeOptions opts;
  std::vector<std::string> names(cmds);
  opts.runInline = [names](const Request& r) { return std::find(names.begin(), names.end(), r.cmd) != names.end(); };
  return opts;
}

// The lowest free descriptor number: with the descriptor limit there, no new descriptor can be had.
rlim_t lowestFreeFd() {
  rlim_t n = 0;
  while (::fcntl(static_cast<int>(n), F_GETFD) >= 0) n++;
  return n;
}

const char kPong[] = "{\"ok\":true,\"data\":{\"version\":\"1.9.2\"}}\n";

TEST_F(ServerTest, ABlockedWorkerDelaysNoOtherRequest) {
  const size_t before = threadCount();
  Start(inlineFor({"ping"}));
  base::UniqueFd slow = Send("{\"cmd\":\"slow\"}\n");
  ASSERT_TRUE(slow);
  ASSERT_TRUE(h_.entered.WaitUntil(Clock::now() + 5s));
  // Answered while "slow" still holds its worker: "ping" on the loop, "status" on a second worker.
  for (std::string_view line : {"{\"cmd\":\"ping\"}\n", "{\"cmd\":\"status\"}\n", "{\"cmd\":\"ping\"}\n"}) {
    base::UniqueFd c = Send(line);
    ASSERT_TRUE(c);
    EXPECT_NE(readAll(c.get(), 2s), "") << line;
  }
  EXPECT_FALSE(h_.release.IsSet());
  h_.release.Set();
  EXPECT_EQ(readAll(slow.get()), "{\"ok\":true,\"data\":{\"slow\":true}}\n");
  ASSERT_TRUE(Stop());
  EXPECT_EQ(threadCount(), before) << "the workers are joined when Serve returns";
}

// Whether a sanitizer's allocator stands in for the C library's (malloc_trim does not reach it).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kSanitizerAllocator = true;
#else
constexpr bool kSanitizerAllocator = false;
#endif
#else
constexpr bool kSanitizerAllocator = false;
#endif

// This process's resident memory, in bytes.
size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// The heap that a burst of large answers took is handed back once they are done, instead of
// staying resident (eight of these kept some 170 MB).
TEST_F(ServerTest, TheHeapOfLargeAnswersIsHandedBack) {
  if (kSanitizerAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps memory its own way";
  Start();
  const size_t before = residentBytes();
  std::vector<base::UniqueFd> clients;
  for (int i = 0; i < 8; i++) {
    clients.push_back(Send("{\"cmd\":\"servers\"}\n"));
    ASSERT_TRUE(clients.back()) << i;
  }
  for (auto& c : clients) {
    // Eight lists of 26,000 entries built at once take a while on a small machine.
    const std::string got = readAll(c.get(), 60s);
    EXPECT_EQ(got.rfind(R"({"ok":false,"error":{"code":"INTERNAL","message":"the answer is too large to send)", 0), 0u)
        << got;
  }
  constexpr size_t kMargin = size_t{64} << 20;
  const auto until = Clock::now() + 5s;
  while (residentBytes() > before + kMargin && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_LE(residentBytes(), before + kMargin) << (residentBytes() - before) / 1048576 << " MB kept";
}

// Waits (bounded) until the process has `n` threads.
bool waitThreadCount(size_t n) {
  const auto until = Clock::now() + 5s;
  while (threadCount() != n) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// After a burst of blocking requests the service keeps two workers; the others end after 20 s
// without a request.
TEST_F(ServerTest, WorkersOfABurstEndAfterTheIdlePeriod) {
  Start(onFakeClock(inlineFor({"ping"})));
  ASSERT_EQ(Exchange("{\"cmd\":\"ping\"}\n"), kPong);
  const size_t before = threadCount();
  std::vector<base::UniqueFd> slow;
  for (int i = 0; i < 8; i++) {
    slow.push_back(Send("{\"cmd\":\"slow\"}\n"));
    ASSERT_TRUE(slow.back()) << i;
  }
  ASSERT_TRUE(waitThreadCount(before + 8)) << threadCount() - before << " workers";
  const Clock::time_point idleFrom = clock_.Now();
  h_.release.Set();
  for (auto& c : slow) EXPECT_EQ(readAll(c.get()), "{\"ok\":true,\"data\":{\"slow\":true}}\n");
  ASSERT_TRUE(clock_.AwaitWake(idleFrom + 20s, 5s, 8));
  clock_.Advance(20s);
  EXPECT_TRUE(waitThreadCount(before + 2)) << threadCount() - before << " workers";
  // They still serve, and nothing but a request or the end wakes them any more.
  ASSERT_EQ(Exchange("{\"cmd\":\"status\"}\n"), "{\"ok\":true,\"data\":{\"state\":\"disconnected\"}}\n");
  EXPECT_EQ(threadCount(), before + 2);
}

TEST_F(ServerTest, BytesSentWhileARequestRunsAreDiscardedAndAHangUpCancelsIt) {
  Start();
  base::UniqueFd c = Send("{\"cmd\":\"wait\"}\n");
  ASSERT_TRUE(c);
  ASSERT_TRUE(h_.entered.WaitUntil(Clock::now() + 5s));
  // More than the socket buffers hold: the send completes only if the service reads it.
  const timeval bound{5, 0};
  ASSERT_EQ(::setsockopt(c.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound), 0);
  const std::string extra = std::string(4 << 20, 'x') + "\n{\"cmd\":\"ping\"}\n";
  size_t sent = 0;
  while (sent < extra.size()) {
    ssize_t n = ::send(c.get(), extra.data() + sent, extra.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  EXPECT_EQ(sent, extra.size());
  // They cancel nothing.
  EXPECT_FALSE(h_.cancelled.WaitUntil(Clock::now() + 50ms));
  c.reset();
  EXPECT_TRUE(h_.cancelled.WaitUntil(Clock::now() + 2s));
}

TEST_F(ServerTest, OnlyTheFirstLineIsAnsweredWhenTheSecondComesWhileItRuns) {
  Start();
  base::UniqueFd c = Send("{\"cmd\":\"slow\"}\n");
  ASSERT_TRUE(c);
  ASSERT_TRUE(h_.entered.WaitUntil(Clock::now() + 5s));
  testing::SendAll(c.get(), "{\"cmd\":\"ping\"}\n");
  h_.release.Set();
  EXPECT_EQ(readAll(c.get()), "{\"ok\":true,\"data\":{\"slow\":true}}\n");
}

TEST_F(ServerTest, SilentConnectionsAddNoThread) {
  Start(inlineFor({"ping"}));
  ASSERT_EQ(Exchange("{\"cmd\":\"ping\"}\n"), kPong);
  const size_t before = threadCount();
  std::vector<base::UniqueFd> silent;
  for (int i = 0; i < 300; i++) {
    silent.push_back(testing::Dial(path_));
    ASSERT_TRUE(silent.back()) << i;
  }
  // Connections are accepted in order: once this one is answered, all the silent ones are open.
  ASSERT_EQ(Exchange("{\"cmd\":\"ping\"}\n"), kPong);
  EXPECT_EQ(threadCount(), before);
}

TEST_F(ServerTest, AClientThatDoesNotReadIsClosedAtTheWriteDeadline) {
  Start(onFakeClock());
  const Clock::time_point t0 = clock_.Now();
  base::UniqueFd c = Send("{\"cmd\":\"big\"}\n");
  ASSERT_TRUE(c);
  ASSERT_TRUE(clock_.AwaitWake(t0 + 5s, 5s));
  // Without reading: the service's close shows as a hang-up of the connection, at the deadline.
  pollfd p{c.get(), POLLRDHUP, 0};
  clock_.Advance(5s - 1ms);
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "closed before the write deadline";
  clock_.Advance(1ms);
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  EXPECT_NE(p.revents & (POLLRDHUP | POLLHUP), 0);
  const std::string got = readAll(c.get());
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), kMaxLine) << "the answer was cut off";
}

TEST_F(ServerTest, ShutdownWaitsForClientsThatHaveNotSentTheirLine) {
  Start(onFakeClock());
  base::UniqueFd silent = testing::Dial(path_), partial = testing::Dial(path_);
  ASSERT_TRUE(silent && partial);
  testing::SendAll(partial.get(), "{\"cmd\":\"ping\"");
  ASSERT_EQ(Exchange("{\"cmd\":\"ping\"}\n"), kPong);  // both are accepted by now
  cancel_();
  EXPECT_FALSE(testing::Dial(path_)) << "nothing new is accepted";
  // The partial line is completed during the drain and served; the silent client is answered at
  // its read deadline; only then does Serve return.
  testing::SendAll(partial.get(), "}\n");
  EXPECT_EQ(readAll(partial.get()), kPong);
  EXPECT_FALSE(done_.IsSet());
  clock_.Advance(10s);
  EXPECT_EQ(readAll(silent.get()), kUnreadable);
  ASSERT_TRUE(Stop());
  EXPECT_FALSE(result_) << result_.text();
}

TEST_F(ServerTest, ConnectionsQueuedAtShutdownAreServed) {
  // "slow" on the loop thread holds the loop, so the next connection waits in the listen queue.
  Start(inlineFor({"slow", "ping"}));
  base::UniqueFd holder = Send("{\"cmd\":\"slow\"}\n");
  ASSERT_TRUE(holder);
  ASSERT_TRUE(h_.entered.WaitUntil(Clock::now() + 5s));
  base::UniqueFd queued = Send("{\"cmd\":\"ping\"}\n");
  ASSERT_TRUE(queued);
  cancel_();
  h_.release.Set();
  EXPECT_EQ(readAll(holder.get()), "{\"ok\":true,\"data\":{\"slow\":true}}\n");
  EXPECT_EQ(readAll(queued.get()), kPong);
  ASSERT_TRUE(Stop());
}

TEST_F(ServerTest, RunningOutOfDescriptorsPausesAcceptingInsteadOfFailing) {
  if (testing::ChecksDynamicTypes()) GTEST_SKIP() << "the sanitizer's vptr check fails without a free descriptor";
  Start(inlineFor({"ping"}));
  ASSERT_EQ(Exchange("{\"cmd\":\"ping\"}\n"), kPong);
  // The clients' sockets exist before the limit drops to what is open, so accepting fails.
  std::vector<base::UniqueFd> clients;
  for (int i = 0; i < 3; i++) clients.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = lowestFreeFd();
  const sockaddr_un addr = addrOf(path_);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  base::Defer restore([&] { (void)::setrlimit(RLIMIT_NOFILE, &old); });
  for (auto& c : clients) {
    ASSERT_EQ(::connect(c.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    testing::SendAll(c.get(), "{\"cmd\":\"ping\"}\n");
  }
  pollfd p{clients[0].get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 100), 0) << "not answered while no descriptor is to be had";
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  for (auto& c : clients) EXPECT_EQ(readAll(c.get()), kPong);
  ASSERT_TRUE(Stop());
  EXPECT_FALSE(result_) << result_.text();
}

// A descriptor freed while accepting is paused is used at once, not when the pause would end (here
// never within the test); and the shortage is reported once, however many connections wait.
TEST_F(ServerTest, AFreedDescriptorEndsTheAcceptPauseAndAShortageIsReportedOnce) {
  if (testing::ChecksDynamicTypes()) GTEST_SKIP() << "the sanitizer's vptr check fails without a free descriptor";
  ServeOptions opts = inlineFor({"ping"});
  opts.acceptPause = opts.maxAcceptPause = std::chrono::hours(1);
  std::mutex mu;
  std::vector<std::string> reports;
  base::Event reported;
  opts.onShortage = [&](const base::Error& e) {
    std::lock_guard<std::mutex> l(mu);
    reports.push_back(e.text());
    reported.Set();
  };
  Start(opts);
  ASSERT_EQ(Exchange("{\"cmd\":\"ping\"}\n"), kPong);
  std::vector<base::UniqueFd> clients;
  for (int i = 0; i < 4; i++) clients.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un addr = addrOf(path_);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // Room for exactly one more descriptor: the service can hold one connection.
  low.rlim_cur = lowestFreeFd() + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  base::Defer restore([&] { (void)::setrlimit(RLIMIT_NOFILE, &old); });

  // The first two are silent and hold the one descriptor in turn; the others wait to be accepted.
  for (size_t i = 0; i < clients.size(); i++) {
    ASSERT_EQ(::connect(clients[i].get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    if (i > 1) testing::SendAll(clients[i].get(), "{\"cmd\":\"ping\"}\n");
  }
  ASSERT_TRUE(reported.WaitUntil(Clock::now() + 5s));
  // A holder's end of sending frees the service's descriptor once it is answered; the next holder
  // takes it, and accepting fails once more. (Shut down, not closed: the test's own descriptors
  // count against the same limit.)
  for (size_t i = 0; i < 2; i++) {
    ::shutdown(clients[i].get(), SHUT_WR);
    EXPECT_EQ(readAll(clients[i].get()), kUnreadable) << i;
  }
  for (size_t i = 2; i < clients.size(); i++) EXPECT_EQ(readAll(clients[i].get()), kPong) << i;
  ASSERT_TRUE(Stop());
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(reports, std::vector<std::string>{"accept: too many open files"});
}

size_t openFds() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    n++;
  }
  return n;
}

TEST(ServeFdTest, ReleasesEveryDescriptor) {
  TempDir dir;
  const std::string path = dir.path + "/s.sock";
  TestHandler h;
  const size_t before = openFds();
  {
    base::Result<Listener> l = Listen(path, "");
    ASSERT_TRUE(l.ok()) << l.error().text();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Error result;
    std::thread serve([&, ctx = ctx] {
      result = Serve(ctx, std::move(l->fd), [&h](const base::Context& c, const Request& r) { return h(c, r); });
    });
    for (std::string_view line : {"{\"cmd\":\"ping\"}\n", "[]\n", "{\"cmd\":\"throw\"}\n", ""}) {
      base::UniqueFd c = testing::Dial(path);
      ASSERT_TRUE(c);
      testing::SendAll(c.get(), line);
      ::shutdown(c.get(), SHUT_WR);
      EXPECT_NE(readAll(c.get()), "");
    }
    base::UniqueFd hangUp = testing::Dial(path);
    testing::SendAll(hangUp.get(), "{\"cmd\":\"wait\"}\n");
    ASSERT_TRUE(h.entered.WaitUntil(Clock::now() + 5s));
    hangUp.reset();
    ASSERT_TRUE(h.cancelled.WaitUntil(Clock::now() + 5s));
    cancel();
    serve.join();
    EXPECT_FALSE(result);
  }
  EXPECT_EQ(openFds(), before);
}

}  // namespace
}  // namespace marvek::proto
