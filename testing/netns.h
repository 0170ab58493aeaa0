// Test helper: moves the calling thread (and the processes it starts afterwards) into a new,
// private network namespace with only the loopback interface, up. Tests that create network
// interfaces or start the service call it first, so the host's interfaces are never touched.
#pragma once

#include <string>

namespace marvek::testing {

// True when the thread now runs in a private network namespace; otherwise false with the
// reason (not root, no namespace support) in *why, for GTEST_SKIP.
bool EnterPrivateNetwork(std::string* why);

// Skips the current test with the reason when no private network namespace can be had.
#define MARVEK_REQUIRE_PRIVATE_NETWORK()                                      \
  do {                                                                        \
    std::string why_;                                                         \
    if (!::marvek::testing::EnterPrivateNetwork(&why_)) GTEST_SKIP() << why_; \
  } while (0)

}  // namespace marvek::testing
