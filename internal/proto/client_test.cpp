/*
 * Drives Call and the connect-error classifier over real Unix sockets, with a scripted fake
 * service or a bare listener at the other end. A test lines up what the service will do with each
 * connection, makes the call, and compares the error text and its identity, the decoded record or
 * the request bytes. The scripts cover each stage at which a call can end: connecting, sending,
 * waiting, reading and decoding. The fixtures own the socket path, and the last test checks that
 * no descriptor outlives a call.
 */
#include "internal/proto/client.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/proto/errno.h"
#include "internal/proto/line.h"
#include "internal/proto/proto.h"
#include "internal/proto/records.h"
#include "testing/fake_service.h"
#include "testing/process.h"

namespace marvek::proto {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;

// The count includes ".", ".." and the descriptor opendir itself holds, so it is only useful
// compared with another count taken the same way.
size_t openFds() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) n++;
    closedir(d);
  }
  return n;
}

// Gives each test its own directory, and so its own socket path. Nothing exists at that path until
// the test puts a service or a socket there.
class ClientTest : public ::testing::Test {
 protected:
  std::string sock() const { return dir_ / "s.sock"; }
  // The default time-out keeps a test from hanging when an answer never comes; tests about
  // time-outs pass a shorter one.
  base::Error call(const std::string& cmd, const Args& args = {}, const Into& into = {},
                   std::chrono::nanoseconds timeout = 5s) {
    return Call(base::Context::Background(), sock(), cmd, args, into, timeout);
  }

  testing::TempDir dir_;
};

TEST(ConnectErrors, Classification) {
  const std::string path = "/run/x.sock";
  // EACCES and EPERM mean the socket may not be used, ENOENT and ECONNREFUSED that nobody serves
  // it. ENOTDIR and EAGAIN fit neither meaning and must come back as they went in.
  struct Case {
    int code;
    const base::Error* want;  // nullptr: the error unchanged
  } cases[] = {
      {EACCES, &ErrNoPermission},     {EPERM, &ErrNoPermission}, {ENOENT, &ErrNotRunning},
      {ECONNREFUSED, &ErrNotRunning}, {ENOTDIR, nullptr},        {EAGAIN, nullptr},
  };
  for (const auto& c : cases) {
    base::Error in = base::FromErrno(c.code, "dial unix " + path + ": connect");
    base::Error got = classifyConnectError(in, path);
    if (!c.want) {
      EXPECT_EQ(got, in) << c.code;
      continue;
    }
    EXPECT_EQ(got.text(), c.want->text() + " (" + path + ")") << c.code;
    EXPECT_TRUE(base::Is(got, *c.want));
    EXPECT_TRUE(base::Is(base::Prefix("outer: ", got), *c.want)) << "recognised through more wrapping";
  }
  EXPECT_TRUE(isConnRefused(base::Prefix("x: ", base::FromErrno(ECONNREFUSED, "connect"))));
  EXPECT_FALSE(isConnRefused(base::FromErrno(ENOENT, "connect")));
  // The errno inside the error decides, not its wording: a plain error with the same text is not a
  // refused connection.
  EXPECT_FALSE(isConnRefused(base::Error::New("connection refused")));
}

TEST_F(ClientTest, NothingThereIsNotRunning) {
  // No file at all, and a socket file that nobody listens on.
  base::Error err = call("status");
  EXPECT_EQ(err.text(), "marvekd is not running (" + sock() + ")");
  EXPECT_TRUE(base::Is(err, ErrNotRunning));

  // Bound but never listened on, then closed: the file stays behind, so connect fails with
  // ECONNREFUSED instead of the ENOENT of the first call.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock().c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  err = call("status");
  EXPECT_EQ(err.text(), "marvekd is not running (" + sock() + ")");
  EXPECT_TRUE(base::Is(err, ErrNotRunning));
}

TEST_F(ClientTest, SocketTheUserMayNotOpen) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to switch to the nobody user (root itself may "
                    "open any socket)";
  // The other user must be able to search the directory, so that the refusal comes from the
  // socket's own mode 0600.
  chmod(dir_.path().c_str(), 0755);
  FakeService svc(sock(), 0600);
  // The child is a separate process, so its error text comes back through this pipe and its
  // verdict through the exit status.
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only async-signal-safe work until the call: no timer thread is needed
    // with no time-out.
    close(pipeFds[0]);
    // Groups go first and the user last: once setuid has given up root, the process may no longer
    // change its groups.
    if (setgroups(0, nullptr) != 0 || setgid(testing::NobodyGid()) != 0 || setuid(testing::NobodyUid()) != 0) {
      _exit(3);
    }
    base::Error err = Call(base::Context::Background(), sock(), "status", {}, {}, {});
    // Exit status 0 means the expected error, 1 another outcome, and 3 above that the switch of
    // user failed. _exit leaves without running the destructors and exit handlers copied from the
    // parent.
    int kind = base::Is(err, ErrNoPermission) ? 0 : 1;
    const std::string& text = err.text();
    (void)!write(pipeFds[1], text.data(), text.size());
    _exit(kind);
  }
  // While the parent holds a write end, the read loop below would never see the end of the pipe.
  close(pipeFds[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  EXPECT_EQ(text, "no permission to use the marvekd socket (" + sock() + ")");
  // The kernel refuses the connect itself, so the service never gets a connection to accept.
  EXPECT_EQ(svc.Accepted(), 0);
}

TEST_F(ClientTest, RequestLines) {
  FakeService svc(sock());
  for (int i = 0; i < 4; i++) svc.Answer("{\"ok\":true}");
  EXPECT_FALSE(call("status"));
  EXPECT_FALSE(call("logout", LogoutArgs{}));  // every field left out: still "args"
  EXPECT_FALSE(call("connect", ConnectArgs{"", "DE"}));
  // Keys keep the order they were given in, b before a, and <&> goes out unescaped.
  EXPECT_FALSE(call("raw", base::OJson{{"b", 1}, {"a", "<&>"}}));
  EXPECT_EQ(svc.Requests(), (std::vector<std::string>{"{\"cmd\":\"status\"}", "{\"cmd\":\"logout\",\"args\":{}}",
                                                      "{\"cmd\":\"connect\",\"args\":{\"country\":\"DE\"}}",
                                                      "{\"cmd\":\"raw\",\"args\":{\"b\":1,\"a\":\"<&>\"}}"}));
}

TEST_F(ClientTest, SuccessfulAnswers) {
  FakeService svc(sock());
  Status st;
  st.version = "untouched";

  svc.Answer("{\"ok\":true}");
  EXPECT_FALSE(call("status", {}, st));
  EXPECT_EQ(st.version, "untouched") << "no data leaves the record as it was";

  // The result is absent here, so exchange returns before any decoding and the data is dropped.
  svc.Answer("{\"ok\":true,\"data\":{\"version\":\"1.9.2\"}}");
  EXPECT_FALSE(call("status")) << "data without a result record";

  // The unknown key new_key must not make decoding fail, so a service that sends more fields still
  // works with this client.
  svc.Push(
      {"{\"ok\":true,\"data\":{\"version\":\"1.9.2\",\"state\":"
       "\"connected\",\"new_key\":1}}"});
  EXPECT_FALSE(call("status", {}, st)) << "a last line without a line feed counts";
  EXPECT_EQ(st.version, "1.9.2");
  EXPECT_EQ(st.state, "connected");

  svc.Answer("{\"ok\":true,\"data\":{\"state\":5}}");
  // A copy from before the call shows that a failed decode leaves the caller's record as it was.
  Status before = st;
  base::Error err = call("status", {}, st);
  Status fresh;
  EXPECT_EQ(err.text(), FromJson(base::Json{{"state", 5}}, fresh).text()) << "the decoder's error, unwrapped";
  EXPECT_EQ(st, before);
}

TEST_F(ClientTest, FailedAnswers) {
  FakeService svc(sock());
  svc.Answer(
      "{\"ok\":false,\"error\":{\"code\":\"DEVICE_PAUSED\",\"message\":"
      "\"paused\",\"data\":{\"device_limit\":2}}}");
  base::Error err = call("connect");
  // The service's own error stays reachable as a record, code and data included, while the text is
  // the message alone.
  const Error* rec = base::As<Error>(err);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(*rec, MakeError("DEVICE_PAUSED", "paused", "{\"device_limit\":2}"));
  EXPECT_EQ(err.text(), "paused");

  svc.Answer("{\"ok\":false}");
  err = call("connect");
  rec = base::As<Error>(err);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(*rec, MakeError("INTERNAL", "marvekd failed without a reason"));
  EXPECT_EQ(err.text(), "marvekd failed without a reason");
}

TEST_F(ClientTest, BrokenAnswers) {
  FakeService svc(sock());
  struct Case {
    std::string bytes;
    std::string want;  // the whole text, or its start when ending in "..."
  } cases[] = {
      {"", "no answer from marvekd: EOF"},
      {"hello\n", "unreadable answer from marvekd: parse error..."},
      {"{\"ok\":\"yes\"}\n", "unreadable answer from marvekd: json: cannot unmarshal string into..."},
      {std::string(kMaxLine, ' ') + "\n", "no answer from marvekd: request too large"},
  };
  for (const auto& c : cases) {
    svc.Push({c.bytes});
    base::Error err = call("status");
    // The last three characters are cut off, and rfind from position 0 returns 0 only when the
    // text starts with the rest.
    if (c.want.ends_with("...")) {
      EXPECT_EQ(err.text().rfind(c.want.substr(0, c.want.size() - 3), 0), 0u) << err.text();
    } else {
      EXPECT_EQ(err.text(), c.want);
    }
    // None of these faults may look like an error the service reported itself.
    EXPECT_EQ(base::As<Error>(err), nullptr);
  }
}

TEST_F(ClientTest, AnswerOfExactlyTheLimitIsRead) {
  FakeService svc(sock());
  const std::string head = "{\"ok\":true,\"data\":{\"version\":\"", tail = "\"}}\n";
  // The frame takes 30 bytes in front and 4 behind, line feed included, so kMaxLine - 34 bytes of
  // version fill the line exactly.
  const std::string version(kMaxLine - head.size() - tail.size(), 'v');
  const std::string line = head + version + tail;
  ASSERT_EQ(line.size(), kMaxLine);
  svc.Push({line});
  Status st;
  EXPECT_FALSE(call("status", {}, st));
  EXPECT_EQ(st.version, version);
}

TEST_F(ClientTest, TimeOutWhileTheServiceWorks) {
  FakeService svc(sock());
  svc.Push({"", true, true});  // reads the request, never answers
  auto start = std::chrono::steady_clock::now();
  base::Error err = call("connect", {}, {}, 100ms);
  EXPECT_EQ(err, base::DeadlineExceeded) << err.text();
  // The bound is loose on purpose for slow machines; it only has to show that the wait ended
  // early.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(svc.WaitHangUp(5s)) << "the connection is closed";
}

TEST_F(ClientTest, TimeOutInsideAnAnswerLine) {
  FakeService svc(sock());
  svc.Push({"{\"ok\":tr", true, true});  // half a line, then silence
  // The bytes already received are not passed off as an answer; the deadline ends the read and is
  // returned without a prefix.
  EXPECT_EQ(call("status", {}, {}, 100ms), base::DeadlineExceeded);
}

TEST_F(ClientTest, TimeOutOfAStalledWrite) {
  FakeService svc(sock());
  svc.Push({"", false, true});  // never reads: a large request fills the socket buffers
  // 8 << 20 is 8388608 bytes, more than the socket buffers take, so sendLine stops at EAGAIN and
  // waits for room. The deadline ends that wait, and exchange reports it instead of a write error.
  base::Error err = call("connect", base::OJson{{"blob", std::string(8 << 20, 'x')}}, {}, 100ms);
  EXPECT_EQ(err, base::DeadlineExceeded) << err.text();
  EXPECT_TRUE(svc.WaitHangUp(5s));
}

TEST_F(ClientTest, CancellationEndsTheCallAtOnce) {
  FakeService svc(sock());
  svc.Push({"", true, true});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // Cancelling only after the request has arrived makes sure that the call is waiting for its
    // answer by then, not still connecting.
    svc.WaitRequests(1, 5s);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  base::Error err = Call(ctx, sock(), "connect", {}, {}, 0s);  // no time-out of its own
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_EQ(err, base::Canceled) << err.text();
  EXPECT_LT(took, 2s);
}

TEST_F(ClientTest, ZeroTimeOutLeavesTheCallersBound) {
  FakeService svc(sock());
  // Only a time-out above zero adds a bound of its own, so 0 and -1 ns both leave the caller's 100
  // ms in charge.
  for (auto timeout : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1)}) {
    svc.Push({"", true, true});
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
    EXPECT_EQ(Call(ctx, sock(), "status", {}, {}, timeout), base::DeadlineExceeded);
    cancel();
  }
  // A caller's context that has already ended stops the call before it
  // connects.
  auto [done, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::Error err = Call(done, sock(), "status", {}, {}, 5s);
  // dial checks the context before it opens a socket and adds its prefix. The error is therefore
  // found with Is, not by equality as after a cancelled read.
  EXPECT_TRUE(base::Is(err, base::Canceled)) << err.text();
  EXPECT_EQ(err.text(), "dial unix " + sock() + ": context canceled");
}

// A listener whose accept queue is full: the connect waits for room, bounded by
// the call context.
class FullQueueTest : public ClientTest {
 protected:
  void SetUp() override {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock().c_str());
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener_, 0), 0);
    // How many connections a backlog of 0 lets in is up to the kernel, so the loop connects until
    // EAGAIN shows that the queue is full; 64 is just a stop.
    for (int i = 0; i < 64; i++) {
      int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ASSERT_EQ(errno, EAGAIN);
        close(c);
        return;
      }
      // These stay open until TearDown, so that their places in the queue remain taken.
      pending_.push_back(c);
    }
    FAIL() << "the accept queue never filled";
  }
  void TearDown() override {
    for (int c : pending_) close(c);
    close(listener_);
  }
  int listener_ = -1;
  std::vector<int> pending_;
};

TEST_F(FullQueueTest, GivesUpWhenTheCallContextEnds) {
  base::Error err = call("status", {}, {}, 100ms);
  EXPECT_TRUE(base::Is(err, base::DeadlineExceeded)) << err.text();
  // dial pauses 5, 10, 20 and 40 ms, 75 in all, and the deadline cuts the next pause of 80 short.
  // The error keeps the dial prefix and is not taken for a missing service.
  EXPECT_EQ(err.text(), "dial unix " + sock() + ": context deadline exceeded");
}

TEST_F(FullQueueTest, ConnectsOnceThereIsRoom) {
  base::Error err;
  std::thread client([&] { err = call("status", {}, {}, 10s); });
  // Drain the queue, then serve the client's connection when it arrives.
  for (size_t i = 0; i < pending_.size(); i++) close(accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
  int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  FdReader r(conn);
  EXPECT_EQ(readLine(r).value(), "{\"cmd\":\"status\"}\n");
  const std::string answer = "{\"ok\":true}\n";
  EXPECT_EQ(send(conn, answer.data(), answer.size(), MSG_NOSIGNAL), static_cast<ssize_t>(answer.size()));
  // The thread writes err, so it must be joined before err is read.
  client.join();
  close(conn);
  EXPECT_FALSE(err) << err.text();
}

TEST_F(ClientTest, EveryWayOutClosesTheConnection) {
  FakeService svc(sock());
  (void)call("status");  // warm up: the timer thread and the like
  const size_t before = openFds();
  svc.Answer("{\"ok\":true}");
  svc.Answer("{\"ok\":false}");
  svc.Push({""});
  svc.Answer("nonsense");
  svc.Push({"", true, true});
  // The four calls use up the first four scripts: success, failure, a hang-up without an answer,
  // and a line that does not parse. The fifth script is left for the call that times out.
  for (int i = 0; i < 4; i++) (void)call("status");
  (void)call("status", {}, {}, 50ms);
  ASSERT_TRUE(svc.WaitHangUp(5s));  // the fake's own end of that connection is closed too
  // The fake closes its ends of the earlier connections on its own threads: give it a moment.
  for (int i = 0; i < 200 && openFds() != before; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(openFds(), before);
}

}  // namespace
}  // namespace marvek::proto
