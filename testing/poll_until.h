// Test helper: waits for a condition by checking it again and again, bounded both in time and
// in the number of checks, for what a test cannot be told about (another process's state, a
// file appearing). Stateless; safe from any thread.
#pragma once

#include <chrono>
#include <thread>

namespace marvek::testing {

// True as soon as `cond()` holds; false once `timeout` has passed (or after the most checks that
// fit in it at one per `every`) without it holding. `cond` is checked at least once.
template <class Cond>
bool PollUntil(Cond&& cond, std::chrono::milliseconds timeout,
               std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const long rounds = timeout / every + 1;
  for (long i = 0; i <= rounds; i++) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return cond();
}

}  // namespace marvek::testing
