// The real marvek binary: against the real marvekd for "status", "status
// --json" and "autoconnect", against a stopped service, interrupted while it
// waits for an answer or in the sign-in's pause, and what the process holds
// while its request is in flight.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/fake_service.h"
#include "testing/netns.h"
#include "testing/process.h"
#include "testing/procfs.h"

namespace marvek {
namespace {

using namespace std::chrono_literals;
using testing::ProcessOptions;

const std::string kMarvek = MARVEK_BINARY_DIR "/marvek";
const std::string kMarvekd = MARVEK_BINARY_DIR "/marvekd";
// Stored as device_key in the state file that Start() writes.
const std::string kKey(64, 'c');

// The tests compare the whole of stderr, so these lines must match the client's output byte for
// byte, down to the last newline.
const std::string kNotRunningHints =
    "  Start it with: sudo systemctl enable --now marvekd\n"
    "  See why it is not running: journalctl -u marvekd -e\n";

// Runs the client to its end, with a 20 s limit, and hands back its exit code and both outputs.
// `env` adds to or overrides what the client would inherit.
testing::Outcome marvek(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
  ProcessOptions o;
  o.argv = {kMarvek};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = std::move(env);
  // Pins the time zone, so that no local time in the output can vary with the machine.
  o.env.emplace_back("TZ", "UTC");
  bool setsSocket = false;
  for (const auto& [k, v] : o.env) setsSocket |= k == "MARVEK_SOCKET";
  // A MARVEK_SOCKET inherited from the developer's shell would redirect the client, so it goes
  // unless the caller set one. Only the key is compared: {"MARVEK_SOCKET", ""} counts as set and
  // reaches the client as an empty variable.
  if (!setsSocket) o.unsetEnv = {"MARVEK_SOCKET"};
  return testing::RunProgram(o, 20s);
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override { MARVEK_REQUIRE_PRIVATE_NETWORK(); }

  // Writes a signed-in state file and starts marvekd on it. A failed ASSERT here returns from
  // Start() only, which is why the tests wrap the call in ASSERT_NO_FATAL_FAILURE.
  void Start() {
    mkdir((dir_ / "lib").c_str(), 0700);
    // The device name holds &, < and > to show how each output form treats them. A last server is
    // recorded but no autoconnect setting, which status reports as off.
    testing::WriteFile(dir_ / "lib/state.json",
                       "{\"schema\":1,\"device_key\":\"" + kKey +
                           "\",\"device_id\":\"d-9\",\"device_name\":\"box & "
                           "<pi>\",\"access_token\":\"at\","
                           "\"refresh_token\":\"rt\",\"access_expires_at\":"
                           "\"2030-01-01T00:00:00Z\","
                           "\"last_server_id\":\"s1\",\"last_server_name\":"
                           "\"Frankfurt 1\",\"last_server_country\":"
                           "\"DE\"}",
                       0600);
    ProcessOptions o;
    o.argv = {kMarvekd, "--state", dir_ / "lib/state.json", "--socket", socket()};
    // Variables set in the developer's shell must not reach the service; state and socket come
    // from the options above.
    o.unsetEnv = {"MARVEK_STATE", "MARVEK_SOCKET", "MARVEK_SINGBOX", "MARVEK_API_BASE"};
    service_ = std::make_unique<testing::Process>(o);
    // A client started before this line appears might find no socket yet.
    ASSERT_TRUE(service_->WaitForStderr("msg=\"marvekd ready\"", 10s)) << service_->Stderr();
  }
  std::string socket() const { return dir_ / "run/marvekd.sock"; }

  // Members are destroyed in reverse order, so the service goes before the directory that holds
  // its state and socket.
  testing::TempDir dir_;
  std::unique_ptr<testing::Process> service_;
};

TEST_F(CliTest, Status) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string person =
      "State:        disconnected\n"
      "Device:       box & <pi>\n"
      "Autoconnect:  off\n";
  // The option, the environment variable, and the option winning over the
  // variable.
  for (auto r : {marvek({"--socket", socket(), "status"}), marvek({"status"}, {{"MARVEK_SOCKET", socket()}}),
                 marvek({"--socket", socket(), "status"}, {{"MARVEK_SOCKET", dir_ / "elsewhere.sock"}})}) {
    // The braced list is built whole, so all three clients have ended before the first check. In
    // the third, nothing listens on elsewhere.sock, so only a client that prefers the option can
    // succeed.
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, person);
    EXPECT_EQ(r.err, "");
  }

  auto r = marvek({"--socket", socket(), "status", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n"
            "  \"version\": \"1.9.2\",\n"
            "  \"state\": \"disconnected\",\n"
            "  \"logged_in\": true,\n"
            "  \"device\": {\n"
            "    \"id\": \"d-9\",\n"
            "    \"name\": \"box \\u0026 \\u003cpi\\u003e\",\n"
            "    \"platform\": \"linux\"\n"
            "  },\n"
            "  \"autoconnect\": false,\n"
            "  \"last_server\": {\n"
            "    \"id\": \"s1\",\n"
            "    \"name\": \"Frankfurt 1\",\n"
            "    \"country\": \"DE\"\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(CliTest, AutoConnect) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Upper case on purpose: the argument is accepted in any such spelling as ON. The server named
  // in the answer is the last_server of the seeded file.
  auto on = marvek({"--socket", socket(), "autoconnect", "ON"});
  EXPECT_EQ(on.code, 0) << on.err;
  EXPECT_EQ(on.out, "Autoconnect is on: marvekd reconnects to Frankfurt 1 (DE) at start.\n");
  EXPECT_EQ(on.err, "");
  // A separate client process asks, so the setting must have been kept by the service.
  auto st = marvek({"--socket", socket(), "status"});
  EXPECT_NE(st.out.find("Autoconnect:  on (Frankfurt 1 (DE))\n"), std::string::npos) << st.out;

  auto off = marvek({"--socket", socket(), "autoconnect", "off"});
  EXPECT_EQ(off.code, 0) << off.err;
  EXPECT_EQ(off.out, "Autoconnect is off.\n");
  st = marvek({"--socket", socket(), "status"});
  EXPECT_NE(st.out.find("Autoconnect:  off\n"), std::string::npos) << st.out;
}

TEST_F(CliTest, StoppedService) {
  ASSERT_NO_FATAL_FAILURE(Start());
  service_->Signal(SIGTERM);
  // Waiting for the exit keeps the client from reaching a service that is still shutting down.
  ASSERT_EQ(service_->ExitCode(15s), 0) << service_->Stderr();
  auto r = marvek({"status"}, {{"MARVEK_SOCKET", socket()}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "marvek: marvekd is not running (" + socket() + ")\n" + kNotRunningHints);
}

TEST(Cli, EmptyEnvironmentVariableMeansTheDefaultPath) {
  const std::string def = "/run/marvek/marvekd.sock";
  // The default path lies outside the test's own directory, so an installed service would answer
  // there and the expected error would not come.
  if (access(def.c_str(), F_OK) == 0) GTEST_SKIP() << "a service is installed on this machine";
  auto r = marvek({"status"}, {{"MARVEK_SOCKET", ""}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "marvek: marvekd is not running (" + def + ")\n" + kNotRunningHints);
}

TEST(Cli, InterruptWhileWaiting) {
  testing::TempDir dir;
  testing::FakeService svc(dir / "s.sock");
  svc.Push({"", true, true});  // takes the request and never answers
  for (int sig : {SIGINT, SIGTERM}) {
    svc.Push({"", true, true});
    ProcessOptions o;
    o.argv = {kMarvek, "--socket", svc.path(), "status"};
    testing::Process p(o);
    // The fake service is shared by both passes and its count goes on: 1 request after the SIGINT
    // client, 2 after the SIGTERM one. Signalling before the request has arrived would test an
    // interrupted start, not an interrupted wait.
    ASSERT_TRUE(svc.WaitRequests(sig == SIGINT ? 1 : 2, 10s));
    p.Signal(sig);
    // Both signals give the same code, 130. A process that died of the signal would show as a
    // negative number, so this also proves that the client handled it and ended by itself.
    EXPECT_EQ(p.ExitCode(5s), 130) << sig;
    EXPECT_EQ(p.Stderr(), "marvek: cancelled\n");
    EXPECT_EQ(p.Stdout(), "");
  }
}

// The client starts no thread of its own (a wake-up across CPUs and an exit with blocked
// helper threads are most of a short run's cost), and a command that draws no QR code does
// not load the QR library.
TEST(Cli, StatusHasOneThreadAndNoQRLibraryWhileItWaits) {
  testing::TempDir dir;
  testing::FakeService svc(dir / "s.sock");
  size_t threads = 0;
  std::string maps;
  testing::FakeReply reply{
      R"({"ok":true,"data":{"version":"1.9.2","state":"logged_out","logged_in":false,"autoconnect":false}})"
      "\n"};
  // Looks at the client from outside, through /proc, when its request comes in; once the client
  // has exited, its entries there are gone.
  reply.onRequest = [&](pid_t client) {
    threads = testing::ThreadCount(client);
    maps = testing::ReadFile("/proc/" + std::to_string(client) + "/maps");
  };
  svc.Push(std::move(reply));
  auto r = marvek({"--socket", svc.path(), "status", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(svc.WaitRequests(1, 10s));
  EXPECT_EQ(svc.Requests(), std::vector<std::string>{R"({"cmd":"status"})"});
  // Guards the library check below, which would pass on an empty or foreign text. The path is made
  // canonical because maps lists resolved paths, and the newline ends the match, so that marvekd
  // does not pass for marvek.
  ASSERT_NE(maps.find(std::filesystem::canonical(kMarvek).string() + "\n"), std::string::npos)
      << "not the client's maps:\n"
      << maps;
  EXPECT_EQ(threads, 1u);
  EXPECT_EQ(maps.find("libqrencode"), std::string::npos) << maps;
}

TEST(Cli, InterruptDuringTheSignInPause) {
  testing::TempDir dir;
  testing::FakeService svc(dir / "s.sock");
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // Replies are queued before the client starts, in the order of its requests: login_start gets
    // the code, login_cancel the plain ok.
    svc.Answer(R"({"ok":true,"data":{"code":"ABCD2345","url":"https://my.marvek.net/link?c=ABCD2345",)"
               R"("expires_at":"2030-01-01T00:00:00Z","device_name":"box"}})");
    svc.Answer(R"({"ok":true})");  // login_cancel
    // Requests of the earlier pass stay in the list, so this is 0 in the first pass and 2 in the
    // second.
    const size_t before = svc.Requests().size();
    ProcessOptions o;
    o.argv = {kMarvek, "--socket", svc.path(), "login", "--qr"};
    testing::Process p(o);
    // The waiting line comes just before the first 2 s pause; the code is drawn above it, by
    // the library loaded for it.
    ASSERT_TRUE(p.WaitForStdout("Ctrl+C cancels.\n", 10s)) << p.Stderr();
    // U+2588 is the full block character, which the drawn code is made of.
    EXPECT_NE(p.Stdout().find("\u2588"), std::string::npos) << p.Stdout();
    p.Signal(sig);
    EXPECT_EQ(p.ExitCode(10s), 130);
    EXPECT_EQ(p.Stderr(), "marvek: sign-in cancelled\n");
    ASSERT_TRUE(svc.WaitRequests(before + 2, 10s));
    const auto seen = svc.Requests();
    // Compares only this pass's requests, from index `before` on: the interrupt must also withdraw
    // the sign-in at the service, after starting it once.
    EXPECT_EQ(std::vector<std::string>(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end()),
              (std::vector<std::string>{R"({"cmd":"login_start"})", R"({"cmd":"login_cancel"})"}));
  }
}

}  // namespace
}  // namespace marvek
