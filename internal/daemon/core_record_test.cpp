#include "internal/daemon/core_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/event.h"
#include "testing/poll_until.h"
#include "testing/process.h"
#include "testing/procfs.h"

namespace marvek::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kFakeCore = MARVEK_BINARY_DIR "/testing/fake-singbox";

TEST(CoreRecordTest, TextRoundTripsAndOnlyAWholeRecordIsTaken) {
  const CoreRecord r{4242, 987654321012ull};
  EXPECT_EQ(formatCoreRecord(r), "4242 987654321012\n");
  EXPECT_EQ(parseCoreRecord(formatCoreRecord(r)), r);
  // Each text breaks one rule: no final line feed, a missing or extra word, a stray blank, a sign,
  // a letter, or a pid of 0 or 1. 99999999999 does not fit a 32-bit pid_t, so it fails as out of
  // range instead of wrapping round to some other pid.
  for (const char* bad : {"", "4242", "4242 987\n4", "4242 987", "4242\n", " 4242 987\n", "4242  987\n", "4242 987 1\n",
                          "x 987\n", "4242 -9\n", "-4242 9\n", "0 9\n", "1 9\n", "99999999999 9\n"}) {
    EXPECT_EQ(parseCoreRecord(bad), std::nullopt) << '"' << bad << '"';
  }
}

// A process name may hold blanks and parentheses; the start time is read past the name.
TEST(CoreRecordTest, StartTimeIsReadPastAnAwkwardProcessName) {
  // Holds the child back until its start time has been read once under its first name.
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Ends the child by itself should the test stop before the kill below. The pipe would not do
    // it: the child holds a copy of the write end and so never sees it close.
    alarm(10);
    char b = 0;
    [[maybe_unused]] ssize_t n = read(ready[0], &b, 1);  // until the first look
    // Counting from the first ')' would take "1", "2", "(3" and "4)" for four more fields, so the
    // word read as field 22 would really be field 18.
    prctl(PR_SET_NAME, "a) 1 2 (3 4");
    for (;;) pause();
  }
  auto before = processStartTime(child);
  ASSERT_TRUE(before.ok()) << before.error().text();
  char b = 1;
  ASSERT_EQ(write(ready[1], &b, 1), 1);
  EXPECT_TRUE(testing::PollUntil(
      [&] { return testing::ReadFile("/proc/" + std::to_string(child) + "/comm") == "a) 1 2 (3 4\n"; }, 5s));
  auto after = processStartTime(child);
  // The child is killed and reaped before `after` is asserted, so a failed assertion leaves no
  // process behind.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  ASSERT_TRUE(after.ok()) << after.error().text();
  EXPECT_EQ(*after, *before);
  EXPECT_FALSE(processStartTime(child).ok()) << "a reaped process has no start time";
}

class LeftoverCoreTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_ / "sing-box.pid"; }

  // A stand-in core without an interface, once it is ready for signals.
  std::unique_ptr<testing::Process> startCore(bool ignoreTerm) {
    // A new name for each core: the file of an earlier one would make the next look ready too
    // soon.
    const std::string ready = dir_ / ("ready" + std::to_string(++cores_));
    testing::ProcessOptions o;
    o.argv = {kFakeCore, "run", "-c", writeConfig(), "-D", dir_ / "work", "--disable-color"};
    o.env = {{"FAKE_SINGBOX_NO_TUN", "1"}, {"FAKE_SINGBOX_COPY_TO", ready}, {"FAKE_SINGBOX_RECORD_TO", events()}};
    if (ignoreTerm) o.env.emplace_back("FAKE_SINGBOX_IGNORE_TERM", "1");
    fs::create_directories(dir_ / "work");
    auto p = std::make_unique<testing::Process>(o);
    EXPECT_TRUE(testing::PollUntil([&] { return fs::exists(ready); }, 5s))
        << "the core never became ready: " << p->Stderr();
    return p;
  }

  std::string writeConfig() {
    const std::string p = dir_ / "sing-box.json";
    testing::WriteFile(p, R"({"inbounds":[{"type":"tun","interface_name":"marvek0"}]})");
    return p;
  }
  std::string events() const { return dir_ / "events"; }
  size_t terms() const {
    const std::string text = testing::ReadFile(events());
    size_t n = 0;
    // Counts the "term " entries in the event file, so a test can tell no SIGTERM from one or
    // several.
    for (size_t at = text.find("term "); at != std::string::npos; at = text.find("term ", at + 1)) n++;
    return n;
  }

  testing::TempDir dir_;
  base::FakeClock clock_;
  int cores_ = 0;
};

TEST_F(LeftoverCoreTest, NoRecordOrAnUnreadableOne) {
  EXPECT_EQ(stopLeftoverCore(path(), clock_, 8s).found, LeftoverCore::kNone);
  // A complete line that is not a record: it counts as none, yet the file must still go.
  testing::WriteFile(path(), "garbage\n");
  EXPECT_EQ(stopLeftoverCore(path(), clock_, 8s).found, LeftoverCore::kNone);
  EXPECT_FALSE(fs::exists(path()));
}

TEST_F(LeftoverCoreTest, AProcessThatIsGoneIsPassedOver) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  // Works whether or not the child has already exited: until the waitpid below it remains at least
  // as a zombie, and /proc still answers for it.
  auto start = processStartTime(child);
  ASSERT_TRUE(start.ok()) << start.error().text();
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  // A base::Error is true when it holds an error, so this expects the write to be refused.
  EXPECT_TRUE(writeCoreRecord(path(), child)) << "a process that is gone is recorded";
  // Written by hand, because writeCoreRecord refuses a process that is gone.
  testing::WriteFile(path(), formatCoreRecord({child, *start}));
  const Leftover l = stopLeftoverCore(path(), clock_, 8s);
  EXPECT_EQ(l.found, LeftoverCore::kGone);
  EXPECT_EQ(l.pid, child);
  EXPECT_FALSE(fs::exists(path()));
}

// The pid now belongs to another process (another start time): it gets no signal at all.
TEST_F(LeftoverCoreTest, AReusedPidIsLeftAlone) {
  auto core = startCore(false);
  auto start = processStartTime(core->pid());
  ASSERT_TRUE(start.ok()) << start.error().text();
  // One tick off is the smallest difference there is, so the comparison has to be exact.
  testing::WriteFile(path(), formatCoreRecord({core->pid(), *start + 1}));
  EXPECT_EQ(stopLeftoverCore(path(), clock_, 8s).found, LeftoverCore::kOther);
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_TRUE(testing::Alive(core->pid())) << core->Stderr() << testing::ReadFile(events());
  EXPECT_EQ(terms(), 0u);
}

TEST_F(LeftoverCoreTest, TheRecordedCoreIsStopped) {
  auto core = startCore(false);
  // False means no error here: the record was written.
  ASSERT_FALSE(writeCoreRecord(path(), core->pid()));
  // Well within the grace period, which the clock never reaches.
  const Leftover l = stopLeftoverCore(path(), clock_, 8s);
  EXPECT_EQ(l.found, LeftoverCore::kStopped);
  EXPECT_EQ(l.pid, core->pid());
  EXPECT_FALSE(testing::Alive(core->pid()));
  // Exit code 0 shows that the core ended by itself on SIGTERM; a death by signal is reported as a
  // negative number, as in the next test.
  EXPECT_EQ(core->ExitCode(5s), 0) << "not stopped with SIGTERM";
  EXPECT_FALSE(fs::exists(path()));
}

TEST_F(LeftoverCoreTest, ACoreIgnoringSIGTERMIsKilledAfterTheGrace) {
  auto core = startCore(true);
  ASSERT_FALSE(writeCoreRecord(path(), core->pid()));
  // Taken before the thread starts. The fake clock stands still meanwhile, so the grace period
  // must end at exactly t0 + 8 s.
  const base::Clock::time_point t0 = clock_.Now();
  Leftover l;
  base::Event done;
  // The call blocks until the core has ended, so it runs on its own thread while this one moves
  // the clock.
  std::thread stopper([&] {
    l = stopLeftoverCore(path(), clock_, 8s);
    done.Set();
  });
  // Waits, for at most 5 s of real time, until something sleeps towards t0 + 8 s; advancing
  // earlier could move the clock before the grace period has begun.
  const bool waiting = clock_.AwaitWake(t0 + 8s, 5s);
  EXPECT_TRUE(waiting) << "no grace period of 8 s is waited for";
  // Polled because the alarm is set before the signal is sent, and the core needs a moment to note
  // it.
  EXPECT_TRUE(testing::PollUntil([&] { return terms() == 1; }, 5s)) << "no SIGTERM first";
  // Stops at 7.999 s, when the core must still be alive; the last millisecond below completes the
  // 8 s.
  clock_.Advance(8s - 1ms);
  EXPECT_FALSE(done.IsSet()) << "killed before the grace period was over";
  EXPECT_TRUE(testing::Alive(core->pid()));
  clock_.Advance(1ms);
  EXPECT_TRUE(done.WaitUntil(base::Clock::now() + 5s));
  // If the stop did not finish, a whole day is added so that a longer wait ends too and the join
  // does not hang.
  if (!done.IsSet()) clock_.Advance(24h);
  // `l` is written by the other thread, so it is read only after the join.
  stopper.join();
  EXPECT_EQ(l.found, LeftoverCore::kKilled);
  EXPECT_EQ(core->ExitCode(5s), -SIGKILL);
}

}  // namespace
}  // namespace marvek::daemon
