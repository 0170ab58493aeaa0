// Test helper: network interfaces of the calling thread's network namespace, looked up by name.
// Stateless; safe from any thread.
#pragma once

#include <string>

namespace marvek::testing {

bool InterfaceExists(const std::string& name);
// Exists and carries the up flag.
bool InterfaceUp(const std::string& name);

}  // namespace marvek::testing
