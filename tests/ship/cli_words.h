// Test helper: the words marvek and marvekd themselves say they take, read from their usage
// texts, so the manuals and completions are checked against the programs and not against a
// copy of their lists. Each call runs the program anew; thread-safe.
#pragma once

#include <string>
#include <vector>

namespace marvek::shiptest {

// The command words of `marvek help`, in its order ("login", "logout", ...).
std::vector<std::string> Commands();
// The option names (without dashes) in the summary of `marvek CMD -h`.
std::vector<std::string> OptionsOf(const std::string& command);
// The option names in the summary of `marvekd -h`.
std::vector<std::string> ServiceFlags();

}  // namespace marvek::shiptest
