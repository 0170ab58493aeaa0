/*
 * Runs interfaceUp against the real kernel by taking loopback down and up again, which is why the
 * test asks for a private network first. Names that are missing, empty or too long must read as
 * down.
 */
#include "internal/daemon/iface.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "testing/netns.h"

namespace marvek::daemon {
namespace {

void SetLoopbackUp(bool up) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct ifreq ifr {};
  std::strcpy(ifr.ifr_name, "lo");
  ASSERT_EQ(ioctl(fd, SIOCGIFFLAGS, &ifr), 0);
  // Only IFF_UP changes; the other flags go back as they were read.
  ifr.ifr_flags = static_cast<short>(up ? (ifr.ifr_flags | IFF_UP) : (ifr.ifr_flags & ~IFF_UP));
  ASSERT_EQ(ioctl(fd, SIOCSIFFLAGS, &ifr), 0);
  close(fd);
}

TEST(InterfaceUp, FollowsTheUpFlagAndMissingInterfacesAreDown) {
  MARVEK_REQUIRE_PRIVATE_NETWORK();
  EXPECT_TRUE(interfaceUp("lo"));
  SetLoopbackUp(false);
  EXPECT_FALSE(interfaceUp("lo"));
  SetLoopbackUp(true);
  EXPECT_FALSE(interfaceUp("marvek0"));
  EXPECT_FALSE(interfaceUp(""));
  EXPECT_FALSE(interfaceUp(std::string(IFNAMSIZ, 'x')));
}

}  // namespace
}  // namespace marvek::daemon
