/*
 * Runs a Unix socket server on one background thread, which accepts a connection, takes the next
 * scripted reply for it and finishes with it before accepting another. Replies are matched at
 * accept time, so one has to be queued before its client connects. Test threads and the serving
 * thread share the script, the records and the counters under one mutex, and a condition variable
 * announces new requests and hang-ups. Each poll also watches an eventfd, through which the
 * destructor ends the wait.
 */
#include "testing/fake_service.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace marvek::testing {

namespace {

// A bound for every wait of the fake, so a broken client cannot hang a test.
constexpr int kMaxWaitMs = 10000;

// Waits until `fd` or the wake eventfd is readable; true for `fd`.
bool waitReadable(int fd, int wake) {
  struct pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    int r = poll(p, 2, kMaxWaitMs);
    if (r < 0 && errno == EINTR) continue;
    // A time-out reads as false too: Loop then checks the stop flag and polls again, while Serve
    // stops reading.
    if (r <= 0) return false;
    if (p[1].revents) return false;
    return true;
  }
}

}  // namespace

FakeService::FakeService(std::string path, unsigned mode) : path_(std::move(path)) {
  // A socket file left at this path would make bind fail with EADDRINUSE.
  unlink(path_.c_str());
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The last byte stays free for the terminating zero, so with Linux's 108-byte sun_path the
  // longest path is 107 bytes.
  if (listener_ < 0 || path_.size() >= sizeof addr.sun_path) throw std::runtime_error("fake service: socket");
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, 16) != 0 ||
      chmod(path_.c_str(), mode) != 0) {
    close(listener_);
    throw std::runtime_error("fake service: bind " + path_ + ": " + std::strerror(errno));
  }
  wake_ = eventfd(0, EFD_CLOEXEC);
  // Started last, because Loop uses both descriptors at once.
  thread_ = std::thread([this] { Loop(); });
}

FakeService::~FakeService() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  // The counter is never read back, so wake_ stays readable and ends later waits as well as the
  // current one.
  uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
  // Joined before the descriptors are closed, as the thread may still be polling them.
  thread_.join();
  close(listener_);
  close(wake_);
  unlink(path_.c_str());
}

void FakeService::Push(FakeReply reply) {
  std::lock_guard<std::mutex> l(mu_);
  script_.push_back(std::move(reply));
}

std::vector<std::string> FakeService::Requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

int FakeService::Accepted() const {
  std::lock_guard<std::mutex> l(mu_);
  return accepted_;
}

bool FakeService::WaitRequests(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] { return requests_.size() >= n; });
}

bool FakeService::WaitHangUp(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  // The count never falls, so one past hang-up satisfies every later call.
  return cv_.wait_for(l, timeout, [&] { return hangUps_ > 0; });
}

bool FakeService::Stopping() const {
  std::lock_guard<std::mutex> l(mu_);
  return stop_;
}

void FakeService::Loop() {
  while (!Stopping()) {
    if (!waitReadable(listener_, wake_)) continue;
    int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    FakeReply reply;
    bool scripted = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      accepted_++;
      if (!script_.empty()) {
        reply = std::move(script_.front());
        script_.pop_front();
        scripted = true;
      }
    }
    if (scripted) Serve(conn, reply);
    close(conn);
    if (scripted && (reply.hold || !reply.readRequest)) {
      std::lock_guard<std::mutex> l(mu_);
      hangUps_++;
      cv_.notify_all();
    }
  }
}

void FakeService::Serve(int conn, const FakeReply& reply) {
  if (!reply.readRequest) {
    // Neither read nor answer: wait for the client to give up.
    struct pollfd p[2] = {{conn, POLLRDHUP, 0}, {wake_, POLLIN, 0}};
    // POLLRDHUP fires on the client's hang-up, whereas POLLIN would also fire on the unread
    // request.
    poll(p, 2, kMaxWaitMs);
    return;
  }
  std::string line;
  char buf[4096];
  // A line may come in pieces: "sta" then "tus\n" is recorded as "status".
  while (line.find('\n') == std::string::npos && waitReadable(conn, wake_)) {
    ssize_t n = read(conn, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  if (size_t lf = line.find('\n'); lf != std::string::npos) line.resize(lf);
  if (reply.onRequest) {
    ucred peer{};
    socklen_t len = sizeof peer;
    reply.onRequest(getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 ? peer.pid : -1);
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    requests_.push_back(line);
    cv_.notify_all();
  }
  size_t off = 0;
  while (off < reply.bytes.size()) {
    // MSG_NOSIGNAL turns a vanished client into an error instead of a SIGPIPE that could kill the
    // test process.
    ssize_t n = send(conn, reply.bytes.data() + off, reply.bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  if (!reply.hold) return;
  // Held open: discard whatever arrives until the client hangs up.
  while (waitReadable(conn, wake_)) {
    if (read(conn, buf, sizeof buf) <= 0) break;
  }
  std::lock_guard<std::mutex> l(mu_);
  hangUps_++;
  cv_.notify_all();
}

}  // namespace marvek::testing
