// The service's event counters since it started: tunnel start attempts and their failures,
// reconnects by cause, sessions the panel ended, token refreshes and their failures. The
// owners count where those things happen; the metrics read them. Each count is a relaxed
// atomic, and a count that changes wakes the one hook set before the service's threads start
// (the status publisher), so a change that leaves the status as it was still reaches the
// metrics file.
//
// Thread safety: Add and Read are safe from any thread and never block; the hook is called on
// the counting thread and must only signal.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace marvek::daemon {

enum class Counter : size_t {
  kTunnelStartAttempts,
  kTunnelStartFailures,
  kReconnectsCoreExit,       // the tunnel core exited
  kReconnectsNetworkChange,  // the way to the servers changed
  kReconnectsRestart,        // a setting needed a core started anew (the kill switch's mark)
  kSessionsEndedByPanel,
  kTokenRefreshes,
  kTokenRefreshFailures,
  kCount,
};

class Counters {
 public:
  using Values = std::array<uint64_t, static_cast<size_t>(Counter::kCount)>;

  // Set once, before any thread counts.
  void SetHook(std::function<void()> hook) { hook_ = std::move(hook); }

  void Add(Counter c) {
    counts_[static_cast<size_t>(c)].fetch_add(1, std::memory_order_relaxed);
    if (hook_) hook_();
  }
  uint64_t Read(Counter c) const { return counts_[static_cast<size_t>(c)].load(std::memory_order_relaxed); }
  Values ReadAll() const {
    Values out{};
    for (size_t i = 0; i < out.size(); i++) out[i] = counts_[i].load(std::memory_order_relaxed);
    return out;
  }

 private:
  std::array<std::atomic<uint64_t>, static_cast<size_t>(Counter::kCount)> counts_{};
  std::function<void()> hook_;
};

}  // namespace marvek::daemon
