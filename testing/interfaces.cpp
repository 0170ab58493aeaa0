/*
 * Asks the kernel about an interface by name, through its index for existence and its flags for
 * being up.
 */
#include "testing/interfaces.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace marvek::testing {

bool InterfaceExists(const std::string& name) { return if_nametoindex(name.c_str()) != 0; }

bool InterfaceUp(const std::string& name) {
  // Leaves room for the terminating zero: with IFNAMSIZ 16, at most 15 characters reach the memcpy
  // into the zeroed ifr_name.
  if (name.size() >= IFNAMSIZ) return false;
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  struct ifreq ifr {};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  const bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP);
  close(s);
  return up;
}

}  // namespace marvek::testing
