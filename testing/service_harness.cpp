/*
 * Prepares a temporary service folder, launches marvekd in it and offers the ways to query it. A
 * test usually seeds the state file first, then calls Start, then uses Cli or Ask against the same
 * socket path. The core inherits the record path from the service's environment and appends events
 * there, which CoreEvents parses afresh on each call.
 */
#include "testing/service_harness.h"

#include "internal/base/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/time.h"
#include "testing/control.h"
#include "testing/fake_panel.h"

namespace marvek::testing {

namespace {

std::string stateFileText(const SeedOptions& o) {
  base::OJson j = base::OJson::object();
  j["schema"] = 1;
  j["device_key"] = std::string(64, 'b');
  // The device id goes with the refresh token, so a signed-out state has a device key and name but
  // no id.
  if (!o.refresh.empty()) j["device_id"] = "dev-1";
  j["device_name"] = "edge (headless)";
  if (!o.access.empty()) j["access_token"] = o.access;
  if (!o.refresh.empty()) j["refresh_token"] = o.refresh;
  j["access_expires_at"] = base::Time::Now().Add(std::chrono::hours(1)).RFC3339();
  if (o.autoconnect) j["autoconnect"] = true;
  if (o.lastServer) {
    j["last_server_id"] = "srv-de-1";
    j["last_server_name"] = "Frankfurt 1";
    j["last_server_country"] = "DE";
  }
  return base::Dump(j, 2);
}

}  // namespace

ServiceHarness::ServiceHarness(std::string panelURL)
    : panelURL_(panelURL.empty() ? "http://127.0.0.1:9/api/v1" : std::move(panelURL)) {}

void SeedStateFile(const std::string& path, const SeedOptions& o) {
  // Makes the last directory level only, so its parent must exist; the result is ignored because
  // the directory may be there from an earlier seed.
  mkdir(base::DirOf(path).c_str(), 0700);
  WriteFile(path, stateFileText(o), 0600);
}

void ServiceHarness::Seed(const SeedOptions& o) { SeedStateFile(state(), o); }

std::unique_ptr<Process> ServiceHarness::Start(Env env, std::vector<std::string> extraArgs, bool waitReady) {
  ProcessOptions o;
  o.argv = {kMarvekd, "--state", state(), "--socket", socket(), "--singbox", kFakeCore};
  o.argv.insert(o.argv.end(), extraArgs.begin(), extraArgs.end());
  o.env = std::move(env);
  o.env.emplace_back("MARVEK_API_BASE", panelURL_);
  o.env.emplace_back("FAKE_SINGBOX_RECORD_TO", record());
  // Values inherited from the developer's shell are dropped, leaving the flags above as the source
  // of these paths.
  o.unsetEnv = {"MARVEK_STATE", "MARVEK_SOCKET", "MARVEK_SINGBOX"};
  auto p = std::make_unique<Process>(o);
  if (waitReady) {
    // An EXPECT records the failure and carries on, so the caller still gets the process and can
    // look at its output.
    EXPECT_TRUE(p->WaitForStderr("msg=\"marvekd ready\"", std::chrono::seconds(10))) << p->Stderr();
  }
  return p;
}

void ServiceHarness::SeedSignedIn(FakePanel& panel) {
  auto [access, refresh] = panel.IssueTokens();
  Seed({access, refresh});
}

Outcome ServiceHarness::Cli(std::vector<std::string> args, std::chrono::milliseconds timeout) const {
  ProcessOptions o;
  o.argv = {kMarvek, "--socket", socket()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = {{"TZ", "UTC"}};
  return RunProgram(o, timeout);
}

std::string ServiceHarness::Ask(const std::string& line, std::chrono::milliseconds timeout) const {
  ExchangeOptions o;
  o.timeout = timeout;
  return Exchange(socket(), line, o).value_or("<no answer>");
}

bool ServiceHarness::ConfigExists() const { return access(config().c_str(), F_OK) == 0; }

std::vector<CoreEvent> ServiceHarness::CoreEvents() const {
  std::vector<CoreEvent> out;
  std::istringstream in(ReadFile(record()));
  std::string event;
  long long pid = 0, ns = 0;
  while (in >> event >> pid >> ns) {
    // The nanoseconds count from the steady clock's epoch, which processes on one machine share,
    // so a test can compare them with its own readings.
    out.push_back(
        CoreEvent{event, static_cast<pid_t>(pid), std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns))});
  }
  return out;
}

std::vector<CoreEvent> ServiceHarness::CoreEvents(const std::string& event) const {
  std::vector<CoreEvent> out;
  for (CoreEvent& e : CoreEvents()) {
    if (e.event == event) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace marvek::testing
