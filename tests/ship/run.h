// Test helper: runs a program to its end (bounded) with extra environment variables, for the
// shipping tests, which mostly run tools (shells, dpkg-deb, systemd-analyze) by path.
// Thread-safe (no shared state).
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "testing/process.h"

namespace marvek::shiptest {

inline testing::Outcome Run(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env = {},
                            std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  testing::ProcessOptions o;
  o.argv = std::move(argv);
  o.env = std::move(env);
  return testing::RunProgram(o, timeout);
}

}  // namespace marvek::shiptest
