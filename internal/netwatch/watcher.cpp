// The netlink socket: subscribe, dump the current state on a second socket, read
// notifications without blocking.
#include "internal/netwatch/watcher.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/fd.h"

namespace marvek::netwatch {

namespace {

// One recv takes one datagram, and whatever does not fit the buffer is cut off.
constexpr size_t kBuffer = 64 * 1024;

// Reads errno, so it must be called before anything else can change it.
base::Error sysError(const std::string& what) { return base::Error::New(what + ": " + std::strerror(errno)); }

// With `groups` 0 the socket gets no notifications, just the answers to its own requests. nl_pid
// stays 0, which lets the kernel choose the address, so two sockets in one process do not clash.
base::Result<base::UniqueFd> socketFor(unsigned groups, bool nonblocking) {
  base::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), NETLINK_ROUTE));
  if (!fd) return sysError("netlink socket");
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = groups;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return sysError("netlink bind");
  return fd;
}

// One dump request of `type` on the blocking socket `fd`, its answers appended to *out.
base::Error dump(int fd, uint16_t type, uint32_t seq, std::vector<Event>* out) {
  struct {
    nlmsghdr h;
    rtgenmsg g;
  } req{};
  // The length covers the 16-byte header and the 1-byte body, 17 in all, not the padding at the
  // end of the struct.
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  req.h.nlmsg_type = type;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = seq;
  // Asks for IPv4 and IPv6 in one dump.
  req.g.rtgen_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, req.h.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return sysError("netlink dump request");
  }
  std::vector<uint8_t> buf(kBuffer);
  // A dump ends with NLMSG_DONE; the socket's receive time-out bounds every read.
  for (int parts = 0; parts < 100000; ++parts) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("netlink dump");
    }
    std::span<const uint8_t> got(buf.data(), static_cast<size_t>(n));
    // Done before the search for the end, so events sharing a datagram with the closing message
    // are kept.
    for (const Event& e : Parse(got)) out->push_back(e);
    // Look for the end or an error among this datagram's messages.
    size_t off = 0;
    while (off + sizeof(nlmsghdr) <= got.size()) {
      nlmsghdr h;
      std::memcpy(&h, got.data() + off, sizeof h);
      // A length below the header size could keep `off` from advancing, and one past the end would
      // read outside the datagram. Either ends the walk, and the next datagram is read.
      if (h.nlmsg_len < sizeof h || off + h.nlmsg_len > got.size()) break;
      if (h.nlmsg_seq == seq && h.nlmsg_type == NLMSG_DONE) return {};
      if (h.nlmsg_seq == seq && h.nlmsg_type == NLMSG_ERROR) {
        nlmsgerr err{};
        if (h.nlmsg_len >= NLMSG_LENGTH(sizeof err)) std::memcpy(&err, got.data() + off + NLMSG_HDRLEN, sizeof err);
        // An error message with code 0 is an acknowledgement.
        if (err.error == 0) return {};
        // The kernel sends errno values negated; sysError needs the positive one.
        errno = -err.error;
        return sysError("netlink dump");
      }
      // Messages start on 4-byte boundaries: one of 17 bytes is followed by the next at 20.
      off += NLMSG_ALIGN(h.nlmsg_len);
    }
  }
  return base::Error::New("netlink dump: no end");
}

class netlinkWatcher : public Watcher {
 public:
  netlinkWatcher(base::UniqueFd fd, std::vector<Event> initial) : fd_(std::move(fd)), initial_(std::move(initial)) {}

  int Fd() const override { return fd_.get(); }
  const std::vector<Event>& Initial() const override { return initial_; }

  // On failure the error is returned alone, and events collected earlier in the same call are
  // dropped with it.
  base::Result<std::vector<Event>> Read() override {
    std::vector<Event> out;
    // Each datagram is read whole; the loop ends when none is left (bounded for a flood).
    for (int i = 0; i < 1024; ++i) {
      const ssize_t n = ::recv(fd_.get(), buf_.data(), buf_.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // The kernel reports lost notifications this way. It is kept apart from other errors so
        // that a caller can tell it from a broken socket.
        if (errno == ENOBUFS) return ErrOverrun;
        return sysError("netlink read");
      }
      for (Event& e : Parse(std::span<const uint8_t>(buf_.data(), static_cast<size_t>(n)))) out.push_back(std::move(e));
    }
    return out;
  }

 private:
  base::UniqueFd fd_;
  std::vector<Event> initial_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(kBuffer);
};

}  // namespace

base::Result<std::unique_ptr<Watcher>> Open() {
  // Binding to the groups starts the subscription, so from here on notifications queue up while
  // the dumps below run.
  auto watch =
      socketFor(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE, true);
  if (!watch.ok()) return watch.error();
  auto lister = socketFor(0, false);
  if (!lister.ok()) return lister.error();
  // Two seconds for a single recv, not for the whole dump.
  timeval limit{2, 0};
  (void)::setsockopt(lister->get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<Event> initial;
  uint32_t seq = 1;
  // Links come first so that a judge fed in this order knows names and flags before it sees
  // routes. Otherwise a tunnel's default route would count as an uplink until its link arrived.
  for (uint16_t type : {RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE}) {
    if (base::Error e = dump(lister->get(), type, seq++, &initial)) return e;
  }
  return std::unique_ptr<Watcher>(new netlinkWatcher(std::move(*watch), std::move(initial)));
}

}  // namespace marvek::netwatch
