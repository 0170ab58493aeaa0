// Test helper for end-to-end tests: one marvekd at a time in a temporary folder, run against a
// panel URL with the stand-in tunnel core (which records its events in a file the harness
// reads), and the ways a test talks to it: the real marvek, or raw control exchanges. Paths
// follow the service's own layout: lib/state.json, run/marvekd.sock, run/sing-box.json.
// Not thread-safe apart from Ask and Cli, which any thread may call while the service runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/process.h"

namespace marvek::testing {

class FakePanel;

inline constexpr const char* kMarvekd = MARVEK_BINARY_DIR "/marvekd";
inline constexpr const char* kMarvek = MARVEK_BINARY_DIR "/marvek";
inline constexpr const char* kFakeCore = MARVEK_BINARY_DIR "/testing/fake-singbox";

// One line of the stand-in core's record (FAKE_SINGBOX_RECORD_TO).
struct CoreEvent {
  std::string event;  // "start", "up", "term", "int", "exit"
  pid_t pid = 0;
  std::chrono::steady_clock::time_point at;  // the same clock as the test's steady_clock
};

struct SeedOptions {
  std::string access, refresh;  // the token pair; both empty: signed out
  bool autoconnect = false;
  bool lastServer = false;  // srv-de-1 "Frankfurt 1" (DE) as the last server
};

// Writes the state file `path` for `o` (mode 0600), making its directory: device dev-1 "edge
// (headless)" with key "bbb...", the token pair valid for an hour.
void SeedStateFile(const std::string& path, const SeedOptions& o);

class ServiceHarness {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  // `panelURL` becomes MARVEK_API_BASE; empty: a port on the loopback that nothing listens on.
  explicit ServiceHarness(std::string panelURL = "");

  std::string state() const { return dir_ / "lib/state.json"; }
  std::string socket() const { return dir_ / "run/marvekd.sock"; }
  std::string runDir() const { return dir_ / "run"; }
  std::string config() const { return dir_ / "run/sing-box.json"; }
  std::string record() const { return dir_ / "core-events"; }
  const TempDir& dir() const { return dir_; }

  // Writes the state file (device dev-1 "edge (headless)", mode 0600).
  void Seed(const SeedOptions& o);
  // Seed, signed in with a new pair that `panel` issues.
  void SeedSignedIn(FakePanel& panel);

  // Starts marvekd (`extraArgs` after the paths; `env` for the service and so for the core) and,
  // unless told not to, waits until it is ready; a start that does not get ready is a test
  // failure.
  std::unique_ptr<Process> Start(Env env = {}, std::vector<std::string> extraArgs = {}, bool waitReady = true);

  // The real marvek with --socket, run to its end.
  Outcome Cli(std::vector<std::string> args, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // One raw exchange; "<no answer>" when there was none in time.
  std::string Ask(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  bool ConfigExists() const;
  // The stand-in core's records so far, in the order written.
  std::vector<CoreEvent> CoreEvents() const;
  // The records of one kind.
  std::vector<CoreEvent> CoreEvents(const std::string& event) const;

 private:
  TempDir dir_;
  std::string panelURL_;
};

}  // namespace marvek::testing
