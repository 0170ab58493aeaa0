// Test fake: a stand-in for marvekd on a Unix socket, serving one connection at
// a time from a script of replies and recording the request lines it received.
// Used by the tests of the control client and of the CLI. Thread-safe; the
// destructor ends any connection still held and joins the serving thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace marvek::testing {

// What one connection gets.
struct FakeReply {
  std::string bytes;        // written after the request line was read (may be empty)
  bool readRequest = true;  // false: write nothing and read nothing (the client's write stalls)
  bool hold = false;        // keep the connection open after writing, until the client
                            // hangs up
  // Runs once the request line was read and before anything is written, with the pid of the
  // client process (from SO_PEERCRED), so a test can inspect the client while it waits. It
  // runs on the serving thread and before the request is recorded: WaitRequests orders it
  // before the test's next step.
  std::function<void(pid_t client)> onRequest = {};
};

class FakeService {
 public:
  // Listens at `path` (removed first) with the given socket file mode.
  explicit FakeService(std::string path, unsigned mode = 0600);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  const std::string& path() const { return path_; }
  // Queues the reply of the next connection; with the queue empty a connection
  // is closed unread.
  void Push(FakeReply reply);
  // Shorthand: answer `line` followed by a line feed.
  void Answer(const std::string& line) { Push({line + "\n"}); }
  // The request lines received so far, line feeds removed.
  std::vector<std::string> Requests() const;
  // Waits until `n` request lines were received; false on time-out.
  bool WaitRequests(size_t n, std::chrono::milliseconds timeout);
  // Waits until a held connection's client has hung up and the connection is closed; false on
  // time-out.
  bool WaitHangUp(std::chrono::milliseconds timeout);
  // How many connections were accepted.
  int Accepted() const;

 private:
  void Loop();
  void Serve(int conn, const FakeReply& reply);
  bool Stopping() const;

  std::string path_;
  int listener_ = -1;
  int wake_ = -1;  // eventfd: the destructor wakes every wait through it
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<FakeReply> script_;       // guarded by mu_
  std::vector<std::string> requests_;  // guarded by mu_
  int accepted_ = 0;                   // guarded by mu_
  int hangUps_ = 0;                    // guarded by mu_
  bool stop_ = false;                  // guarded by mu_
  std::thread thread_;
};

}  // namespace marvek::testing
