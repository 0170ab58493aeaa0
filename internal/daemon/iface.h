// The tunnel's readiness test: whether a network interface exists and is up.
#pragma once

#include <string>

namespace marvek::daemon {

// True when the interface `name` exists and its flags include IFF_UP; false when it does
// not exist, the name is too long or the lookup fails.
bool interfaceUp(const std::string& name);

}  // namespace marvek::daemon
