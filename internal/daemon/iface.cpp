/*
 * Asks the kernel for an interface's flags through a short-lived datagram socket that sends
 * nothing. Each failure on the way reads as "not up", so callers get no reason.
 */
#include "internal/daemon/iface.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace marvek::daemon {

bool interfaceUp(const std::string& name) {
  // A name of IFNAMSIZ characters would leave no room for the terminating zero that the zeroed ifr
  // supplies after the copy.
  if (name.empty() || name.size() >= IFNAMSIZ) return false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct ifreq ifr {};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP) != 0;
  close(fd);
  return up;
}

}  // namespace marvek::daemon
