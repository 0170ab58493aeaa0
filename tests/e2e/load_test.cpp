// The real marvekd under load, in a private network namespace: connections that send nothing
// are held open while another client asks "status" every 100 ms. Every status is answered
// promptly; the silent ones get their answer at the 10 s read deadline, after which the service's
// threads and descriptors are back where they started. The same with the service held to 64
// descriptors: it reports the shortage once and answers "status" promptly again as soon as
// descriptors free up. The latency bounds are behaviour under load, asserted generously.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/fd.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/procfs.h"
#include "testing/sanitizers.h"
#include "testing/service_harness.h"

namespace marvek {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char kUnreadable[] = "{\"ok\":false,\"error\":{\"code\":\"BAD_REQUEST\",\"message\":\"unreadable request\"}}\n";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Connections that send nothing. Opened without blocking (they may wait in the listener's
// backlog); Answers() collects what the service sends each before it closes.
class SilentClients {
 public:
  SilentClients(const std::string& path, size_t n) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    for (size_t i = 0; i < n; i++) {
      base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (!fd || connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
      fds_.push_back(std::move(fd));
      got_.emplace_back();
    }
  }
  size_t size() const { return fds_.size(); }

  // Reads until every connection was closed by the service, or `bound` passed, or (when given)
  // `afterFirst` passed since the first was closed; returns how many were closed. `first` gets
  // the moment the first one was.
  size_t Collect(Clock::duration bound, std::optional<Clock::duration> afterFirst = {},
                 Clock::time_point* first = nullptr) {
    Clock::time_point deadline = Clock::now() + bound;
    std::vector<bool> closed(fds_.size(), false);
    size_t done = 0;
    char buf[256];
    while (done < fds_.size() && Clock::now() < deadline) {
      std::vector<pollfd> p;
      std::vector<size_t> which;
      for (size_t i = 0; i < fds_.size(); i++) {
        if (!closed[i]) {
          p.push_back({fds_[i].get(), POLLIN, 0});
          which.push_back(i);
        }
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (poll(p.data(), p.size(), static_cast<int>(std::max<long>(1, left))) <= 0) continue;
      for (size_t k = 0; k < p.size(); k++) {
        if (!p[k].revents) continue;
        const size_t i = which[k];
        const ssize_t n = read(fds_[i].get(), buf, sizeof buf);
        if (n > 0) {
          got_[i].append(buf, static_cast<size_t>(n));
          continue;
        }
        if (n < 0 && errno == EAGAIN) continue;
        closed[i] = true;
        if (done++ == 0) {
          if (first) *first = Clock::now();
          if (afterFirst) deadline = std::min(deadline, Clock::now() + *afterFirst);
        }
      }
    }
    return done;
  }
  const std::vector<std::string>& Answers() const { return got_; }
  // Hangs up on every connection still open.
  void CloseAll() { fds_.clear(); }

 private:
  std::vector<base::UniqueFd> fds_;
  std::vector<std::string> got_;
};

// Asks "status" every 100 ms from its own thread until stopped; records when each ask started
// and how long its answer took (or that it had none).
class StatusPoller {
 public:
  struct Ask {
    Clock::time_point started;
    Clock::duration took;
    bool answered;
  };

  explicit StatusPoller(const testing::ServiceHarness& h) {
    thread_ = std::thread([this, &h] {
      Clock::time_point next = Clock::now();
      for (int i = 0; i < 10000 && !stop_.load(); i++) {
        const Clock::time_point t0 = Clock::now();
        const std::string answer = h.Ask("{\"cmd\":\"status\"}\n", 20s);
        const Ask a{t0, Clock::now() - t0, answer.rfind("{\"ok\":true,", 0) == 0};
        {
          std::lock_guard<std::mutex> l(mu_);
          asks_.push_back(a);
        }
        // Every 100 ms; an ask that took longer is followed by the next at once, not by a burst.
        next = std::max(next + 100ms, Clock::now());
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~StatusPoller() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Ask> Asks() const {
    std::lock_guard<std::mutex> l(mu_);
    return asks_;
  }

 private:
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Ask> asks_;
  std::thread thread_;
};

Clock::duration p99(std::vector<StatusPoller::Ask> asks) {
  std::vector<Clock::duration> d;
  for (const auto& a : asks) d.push_back(a.took);
  std::sort(d.begin(), d.end());
  if (d.empty()) return Clock::duration::max();
  const size_t at = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(d.size()))) - 1;
  return d[std::min(at, d.size() - 1)];
}

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MARVEK_REQUIRE_PRIVATE_NETWORK();
    // This process holds the silent connections.
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_max < 2200) GTEST_SKIP() << "needs 2,200 descriptors; the hard limit is " << rl.rlim_max;
    rl.rlim_cur = rl.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    service_ = h_.Start();
    ASSERT_FALSE(HasFailure());
    ASSERT_NE(h_.Ask("{\"cmd\":\"status\"}\n").find("\"ok\":true"), std::string::npos);
    threads_ = testing::ThreadCount(service_->pid());
    fds_ = testing::FdCount(service_->pid());
  }

  // The service's threads and descriptors are back to what they were after the start.
  void ExpectCountsBack() {
    const pid_t pid = service_->pid();
    EXPECT_TRUE(testing::PollUntil(
        [&] { return testing::ThreadCount(pid) == threads_ && testing::FdCount(pid) == fds_; }, 5s, 20ms))
        << "threads " << testing::ThreadCount(pid) << " (were " << threads_ << "), descriptors "
        << testing::FdCount(pid) << " (were " << fds_ << ")";
  }

  testing::ServiceHarness h_;
  std::unique_ptr<testing::Process> service_;
  size_t threads_ = 0, fds_ = 0;
};

TEST_F(LoadTest, TwoThousandSilentConnectionsDelayNoStatus) {
  SilentClients silent(h_.socket(), 2000);
  ASSERT_EQ(silent.size(), 2000u);
  StatusPoller poller(h_);
  const Clock::time_point opened = Clock::now();
  EXPECT_EQ(silent.Collect(20s), 2000u) << "every silent connection is answered and closed";
  EXPECT_GE(Clock::now() - opened, 9s) << "not before the read deadline";
  poller.Stop();
  for (const std::string& a : silent.Answers()) EXPECT_EQ(a, kUnreadable);

  const auto asks = poller.Asks();
  EXPECT_GE(asks.size(), 80u);
  for (const auto& a : asks) EXPECT_TRUE(a.answered);
  EXPECT_LT(p99(asks), 100ms) << "p99 " << ms(p99(asks)) << " ms over " << asks.size() << " asks";
  RecordProperty("status_p99_ms", std::to_string(ms(p99(asks))));
  ExpectCountsBack();
  EXPECT_EQ(service_->Stderr().find("cannot accept"), std::string::npos) << service_->Stderr();
}

TEST_F(LoadTest, HeldToSixtyFourDescriptorsItAnswersAgainOnceTheyFreeUp) {
  if (testing::ChecksDynamicTypes()) GTEST_SKIP() << "the sanitizer's vptr check fails without a free descriptor";
  const rlimit low{64, 64};
  ASSERT_EQ(prlimit(service_->pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  // More than fit: the rest wait to be accepted until the first ones are dropped at the deadline.
  SilentClients silent(h_.socket(), 100);
  ASSERT_EQ(silent.size(), 100u);
  StatusPoller poller(h_);
  ASSERT_TRUE(service_->WaitForStderr("msg=\"cannot accept more control connections", 5s)) << service_->Stderr();

  // From the first dropped connection on, descriptors are free again: two seconds of asks then.
  Clock::time_point freed{};
  EXPECT_GT(silent.Collect(15s, 2s, &freed), 0u);
  ASSERT_NE(freed, Clock::time_point{});
  poller.Stop();
  silent.CloseAll();

  // Counted from when descriptors freed up for an ask that waited from before then.
  std::vector<StatusPoller::Ask> after;
  for (auto a : poller.Asks()) {
    EXPECT_TRUE(a.answered) << "every ask is answered, some only once descriptors free up";
    if (a.started + a.took <= freed) continue;
    if (a.started < freed) {
      a.took -= freed - a.started;
      a.started = freed;
    }
    after.push_back(a);
  }
  EXPECT_GE(after.size(), 15u);
  Clock::duration slowest{};
  for (const auto& a : after) slowest = std::max(slowest, a.took);
  EXPECT_LT(slowest, 100ms) << "the slowest of " << after.size() << " asks took " << ms(slowest) << " ms";
  RecordProperty("status_max_ms_after_shortage", std::to_string(ms(slowest)));
  ExpectCountsBack();
  const std::string log = service_->Stderr();
  const std::string line =
      "level=WARN msg=\"cannot accept more control connections for now; they wait until others close\" "
      "err=\"accept: too many open files\"\n";
  const size_t at = log.find(line);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find("cannot accept", at + line.size()), std::string::npos) << "reported once: " << log;
}

}  // namespace
}  // namespace marvek
