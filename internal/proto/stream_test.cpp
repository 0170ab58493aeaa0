// Serve's streaming requests (the status watch) and the client's Watch: the latest line at once
// and at every change, coalescing for a slow reader, the limit, the write deadline, the hang-up
// and the end at the stop.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/event.h"
#include "internal/base/mutex.h"
#include "internal/proto/client.h"
#include "internal/proto/server.h"
#include "internal/proto/stream_feed.h"
#include "testing/control.h"
#include "testing/poll_until.h"

namespace marvek::proto {
namespace {

using namespace std::chrono_literals;
using base::Clock;

const std::string kPong = "{\"ok\":true,\"data\":{\"version\":\"1.9.2\"}}\n";

// The line of change n, padded to `pad` bytes of data.
std::string lineOf(uint64_t n, size_t pad = 0) {
  return "{\"ok\":true,\"data\":{\"n\":" + std::to_string(n) + ",\"pad\":\"" + std::string(pad, 'p') + "\"}}\n";
}

// A feed whose line the test sets; Latest() counts how often the loop asked.
class TestFeed {
 public:
  TestFeed() { set(0); }
  void Set(uint64_t n, size_t pad = 0) {
    set(n, pad);
    feed.Wake();
  }
  StreamFeed feed{[this] {
    base::MutexLock l(mu_);
    return current_;
  }};

 private:
  void set(uint64_t n, size_t pad = 0) {
    base::MutexLock l(mu_);
    current_ = StreamLine{std::make_shared<const std::string>(lineOf(n, pad)), n};
  }
  base::Mutex mu_;
  StreamLine current_ GUARDED_BY(mu_);
};

using Reader = testing::LineReader;

class StreamTest : public ::testing::Test {
 protected:
  void Start(ServeOptions opts = {}) {
    base::Result<Listener> l = Listen(path_, "");
    ASSERT_TRUE(l.ok()) << l.error().text();
    opts.streams = [](const Request& r) { return r.cmd == "watch"; };
    opts.feed = &feed_.feed;
    opts.runInline = [](const Request&) { return true; };
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx, l = std::move(l->fd), opts]() mutable {
      result_ = Serve(
          ctx, std::move(l),
          [](const base::Context&, const Request& r) -> Reply {
            if (r.cmd == "ping") return base::OJson{{"version", "1.9.2"}};
            return MakeError("UNKNOWN_COMMAND", "unknown command " + r.cmd);
          },
          opts);
      done_.Set();
    });
  }
  bool Stop(Clock::duration bound = 5s) {
    if (cancel_) cancel_();
    if (!thread_.joinable()) return true;
    if (!done_.WaitUntil(Clock::now() + bound)) return false;
    thread_.join();
    return true;
  }
  void TearDown() override { ASSERT_TRUE(Stop()); }

  Reader Watch() {
    base::UniqueFd c = testing::Dial(path_);
    if (c) testing::SendAll(c.get(), "{\"cmd\":\"watch\"}\n");
    return Reader(std::move(c));
  }
  std::string Ping() {
    Reader r(testing::Dial(path_));
    testing::SendAll(r.fd(), "{\"cmd\":\"ping\"}\n");
    return r.Line();
  }
  // Options whose deadlines run on clock_.
  ServeOptions onFakeClock(ServeOptions opts = {}) {
    opts.clock = &clock_;
    return opts;
  }

  base::FakeClock clock_;
  TestFeed feed_;
  std::string dir_ = [] {
    char tmpl[] = "/tmp/marvek-stream-XXXXXX";
    return std::string(::mkdtemp(tmpl));
  }();
  std::string path_ = dir_ + "/marvekd.sock";
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Event done_;
  base::Error result_;

 public:
  ~StreamTest() override { std::filesystem::remove_all(dir_); }
};

TEST_F(StreamTest, TheLatestLineAtOnceThenEveryChangeWhileOtherRequestsAreServed) {
  Start();
  Reader a = Watch();
  ASSERT_EQ(a.Line(), lineOf(0));
  feed_.Set(1);
  EXPECT_EQ(a.Line(), lineOf(1));
  // A second watcher starts at the latest line; the first gets nothing twice.
  Reader b = Watch();
  EXPECT_EQ(b.Line(), lineOf(1));
  EXPECT_EQ(Ping(), kPong);
  feed_.Set(2);
  EXPECT_EQ(a.Line(), lineOf(2));
  EXPECT_EQ(b.Line(), lineOf(2));
  // A wake-up without a change writes nothing.
  feed_.feed.Wake();
  EXPECT_EQ(Ping(), kPong);
  pollfd p{a.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 50), 0) << a.Line();
}

TEST_F(StreamTest, AReaderThatFallsBehindSkipsToTheLatestLine) {
  Start();
  Reader r = Watch();
  ASSERT_EQ(r.Line(), lineOf(0));
  // Far more than the socket buffers hold while the reader does not read: the loop keeps only
  // the line it is writing, so what arrives is a few lines in order and then the newest.
  constexpr uint64_t kChanges = 3000;
  for (uint64_t n = 1; n <= kChanges; n++) feed_.Set(n, 4000);
  uint64_t last = 0, lines = 0;
  while (last < kChanges && lines <= kChanges) {
    const std::string line = r.Line();
    ASSERT_EQ(line.rfind("{\"ok\":true,\"data\":{\"n\":", 0), 0u) << line.substr(0, 80);
    const uint64_t n = std::stoull(line.substr(23));
    ASSERT_GT(n, last) << "out of order or repeated";
    EXPECT_EQ(line, lineOf(n, 4000));
    last = n;
    lines++;
  }
  EXPECT_EQ(last, kChanges);
  EXPECT_LT(lines, kChanges / 2) << "the changes did not coalesce";
}

TEST_F(StreamTest, WatchersBeyondTheLimitGetAnErrorAndAHangUpFreesAPlace) {
  ServeOptions opts;
  opts.maxStreams = 2;
  Start(opts);
  Reader a = Watch(), b = Watch();
  ASSERT_EQ(a.Line(), lineOf(0));
  ASSERT_EQ(b.Line(), lineOf(0));
  Reader c = Watch();
  EXPECT_EQ(c.Line(), R"x({"ok":false,"error":{"code":"INTERNAL","message":"too many watchers (at most 2 at once)"}})x"
                      "\n");
  EXPECT_EQ(c.Line(), "<eof>");
  EXPECT_EQ(Ping(), kPong) << "other requests are not limited";
  // The hang-up of a watcher reaches the loop on its own time: asked again until it has.
  a = Reader(base::UniqueFd());
  std::string got;
  EXPECT_TRUE(testing::PollUntil(
      [&] {
        Reader d = Watch();
        got = d.Line();
        return got == lineOf(0);
      },
      5s))
      << got;
}

TEST_F(StreamTest, AWatcherThatTakesNothingIsDroppedAtTheWriteDeadline) {
  Start(onFakeClock());
  const Clock::time_point t0 = clock_.Now();
  Reader r = Watch();
  ASSERT_EQ(r.Line(), lineOf(0));
  // Lines until the socket is full: the loop then waits for room, with the deadline 5 s on.
  bool waiting = false;
  for (uint64_t n = 1; n <= 200 && !waiting; n++) {
    feed_.Set(n, 64 << 10);
    waiting = clock_.AwaitWake(t0 + 5s, 100ms);
  }
  ASSERT_TRUE(waiting);
  pollfd p{r.fd(), POLLRDHUP, 0};
  clock_.Advance(5s - 1ms);
  EXPECT_EQ(::poll(&p, 1, 50), 0) << "dropped before the write deadline";
  clock_.Advance(1ms);
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_NE(p.revents & (POLLRDHUP | POLLHUP), 0);
}

TEST_F(StreamTest, TheStopEndsEveryStreamWithTheEndLineAndWaitsForNoReader) {
  Start();
  Reader reading = Watch(), stuck = Watch();
  ASSERT_EQ(reading.Line(), lineOf(0));
  ASSERT_EQ(stuck.Line(), lineOf(0));
  // `stuck` takes nothing more: its socket fills, and its write waits for room.
  for (uint64_t n = 1; n <= 40; n++) {
    feed_.Set(n, 64 << 10);
    ASSERT_NE(reading.Line(), "<none>");
  }
  const auto start = Clock::now();
  ASSERT_TRUE(Stop());
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_FALSE(result_);
  EXPECT_EQ(reading.Line(), std::string(kStreamEndLine));
  EXPECT_EQ(reading.Line(), "<eof>");
  // What the stuck one gets ends the stream too, without the end line once its socket was full.
  std::string last;
  for (int i = 0; i < 100; i++) {
    const std::string line = stuck.Line();
    if (line == "<eof>" || line == "<none>") break;
    last = line;
  }
  EXPECT_NE(last, "");
}

TEST_F(StreamTest, ClosingTheSendingSideGetsOneLine) {
  Start();
  base::UniqueFd c = testing::Dial(path_);
  testing::SendAll(c.get(), "{\"cmd\":\"watch\"}\n");
  ::shutdown(c.get(), SHUT_WR);
  Reader r(std::move(c));
  EXPECT_EQ(r.Line(), lineOf(0));
  EXPECT_EQ(r.Line(), "<eof>");
}

TEST_F(StreamTest, WatchFollowsTheStreamUntilToldToStop) {
  Start();
  std::vector<std::string> seen;
  base::Error err = proto::Watch(base::Context::Background(), path_, "watch", [&](const base::Json& data) {
    seen.push_back(base::Dump(data));
    if (seen.size() < 3) feed_.Set(seen.size());
    return seen.size() < 3;
  });
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"n":0,"pad":""})", R"({"n":1,"pad":""})", R"({"n":2,"pad":""})"}));
}

TEST_F(StreamTest, WatchEndsWithTheServicesStop) {
  Start();
  int lines = 0;
  base::Error err = proto::Watch(base::Context::Background(), path_, "watch", [&](const base::Json&) {
    if (++lines == 1) cancel_();
    return true;
  });
  const Error* e = base::As<Error>(err);
  ASSERT_NE(e, nullptr) << err.text();
  EXPECT_EQ(*e, MakeError("INTERNAL", "marvekd is stopping"));
  EXPECT_EQ(lines, 1);
}

// A raw service that writes `text` and closes.
void ServeOnce(const std::string& path, const std::string& text, base::Event& done) {
  base::Result<Listener> l = Listen(path, "");
  ASSERT_TRUE(l.ok());
  std::thread([fd = std::move(l->fd), text, &done]() mutable {
    base::UniqueFd c(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    char buf[256];
    (void)!::read(c.get(), buf, sizeof buf);
    testing::SendAll(c.get(), text);
    c.reset();
    done.Set();
  }).detach();
}

TEST(WatchClient, KeepsLinesThatArriveTogetherAndTellsALostServiceFromTheEnd) {
  char tmpl[] = "/tmp/marvek-stream-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const struct {
    std::string text;
    int lines;
    std::string err;
  } cases[] = {
      {lineOf(1) + lineOf(2) + std::string(kStreamEndLine), 2, "marvekd is stopping"},
      {lineOf(1) + lineOf(2), 2, "lost the connection to marvekd: EOF"},
      {"", 0, "no answer from marvekd: EOF"},
      {lineOf(1) + "{\"ok\":", 1, "unreadable answer from marvekd: "},
  };
  int i = 0;
  for (const auto& c : cases) {
    base::Event done;
    // A socket of its own: the last case's listener may not be closed yet.
    const std::string path = dir + "/s" + std::to_string(i++) + ".sock";
    ServeOnce(path, c.text, done);
    int lines = 0;
    base::Error err = Watch(base::Context::Background(), path, "watch", [&](const base::Json&) {
      lines++;
      return true;
    });
    EXPECT_EQ(lines, c.lines) << c.text;
    EXPECT_EQ(err.text().substr(0, c.err.size()), c.err) << c.text;
    ASSERT_TRUE(done.WaitUntil(Clock::now() + 5s));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace marvek::proto
