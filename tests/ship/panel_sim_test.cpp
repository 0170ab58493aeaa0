// marvek-panel-sim as a program: the listening line, a sign-in approved after the given
// number of pending polls (each sign-in anew), the simulated servers behind a token, a clean
// stop on SIGINT and SIGTERM, and exit codes for a bad command line or a busy port.
#include <httplib.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <regex>

#include "internal/base/json.h"
#include "testing/process.h"
#include "tests/ship/run.h"

namespace marvek {
namespace {

using namespace std::chrono_literals;

// Starts the simulator as a child process, learns its port from the line it prints, and talks to
// it over loopback HTTP. Sim owns the process and the port, and the tests check the port before
// sending requests. Runs that should end by themselves go through shiptest::Run instead, which
// gives their exit code and output.
const std::string kSim = MARVEK_BINARY_DIR "/marvek-panel-sim";

struct Sim {
  // Waits for the first newline, then requires the whole output to be the listening line: a URL
  // with ":40123/api/v1" gives port 40123. Otherwise port stays 0, which tells the test that
  // startup failed.
  explicit Sim(std::vector<std::string> args) : proc(Options(std::move(args))) {
    proc.WaitForStdout("\n", 15s);
    std::smatch m;
    const std::string out = proc.Stdout();
    if (std::regex_match(out, m, std::regex("listening on http://127\\.0\\.0\\.1:([0-9]+)/api/v1\n"))) {
      port = std::stoi(m[1]);
    }
  }
  // Static because it runs in the initializer list, before proc exists.
  static testing::ProcessOptions Options(std::vector<std::string> args) {
    testing::ProcessOptions o;
    o.argv = {kSim};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    return o;
  }
  testing::Process proc;
  int port = 0;
};

// POSTs a JSON body below /api/v1; {status, body}.
std::pair<int, std::string> Post(int port, const std::string& path, const std::string& body,
                                 const std::string& token = "") {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(10, 0);
  httplib::Headers h;
  if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
  auto r = c.Post("/api/v1" + path, h, body, "application/json");
  // No response at all becomes status -1, which cannot equal an expected HTTP status.
  return r ? std::make_pair(r->status, r->body) : std::make_pair(-1, std::string());
}

TEST(PanelSim, ApprovesEachSignInAfterThePendingPolls) {
  // Port 0 lets the kernel pick a free port, so parallel runs do not collide. With one pending
  // poll, the first poll answers 202 and the second 200.
  Sim sim({"--listen", "127.0.0.1:0", "--approve-after", "1"});
  ASSERT_NE(sim.port, 0) << sim.proc.Stdout() << sim.proc.Stderr();
  // The second round would miss its 202 if the poll count carried over between sign-ins.
  for (int signIn = 0; signIn < 2; signIn++) {
    auto start = Post(sim.port, "/auth/link/start", "{}");
    ASSERT_EQ(start.first, 200) << start.second;
    const std::string token = base::Json::parse(start.second).at("poll_token");
    const std::string poll = "{\"poll_token\":\"" + token + "\"}";
    EXPECT_EQ(Post(sim.port, "/auth/link/poll", poll).first, 202) << "sign-in " << signIn;
    auto approved = Post(sim.port, "/auth/link/poll", poll);
    ASSERT_EQ(approved.first, 200) << approved.second;
    const std::string access = base::Json::parse(approved.second).at("access_token");

    httplib::Client c("127.0.0.1", sim.port);
    auto servers = c.Get("/api/v1/servers", {{"Authorization", "Bearer " + access}, {"X-Device-ID", "dev-1"}});
    ASSERT_TRUE(servers);
    EXPECT_EQ(servers->status, 200);
    EXPECT_GE(base::Json::parse(servers->body).at("servers").size(), 6u);
    // Only the token differs from the accepted request, so the 401 is due to it alone.
    auto refused = c.Get("/api/v1/servers", {{"Authorization", "Bearer wrong"}, {"X-Device-ID", "dev-1"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
  }
}

TEST(PanelSim, StopsOnSigintAndSigterm) {
  for (int sig : {SIGINT, SIGTERM}) {
    Sim sim({});
    ASSERT_NE(sim.port, 0) << sim.proc.Stderr();
    // An answered request shows the server is working before the signal arrives.
    EXPECT_EQ(Post(sim.port, "/auth/link/start", "{}").first, 200);
    sim.proc.Signal(sig);
    EXPECT_EQ(sim.proc.ExitCode(10s), 0) << sig;
  }
}

TEST(PanelSim, RefusesABadCommandLineAndABusyPort) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--listen", "127.0.0.1"}, {"--listen", "127.0.0.1:70000"}, {"--approve-after", "-1"}, {"--bogus"}}) {
    // args is a copy, and the program path goes first, so args[1] below is the option under test.
    args.insert(args.begin(), kSim);
    auto r = shiptest::Run(args, {}, 10s);
    EXPECT_EQ(r.code, 2) << args[1];
    EXPECT_EQ(r.out, "");
  }
  // Stays alive to the end of the test, so its port is still taken when the second process tries
  // it. That failure exits with 1, apart from the 2 for a bad command line.
  Sim first({});
  ASSERT_NE(first.port, 0);
  auto busy = shiptest::Run({kSim, "--listen", "127.0.0.1:" + std::to_string(first.port)}, {}, 10s);
  EXPECT_EQ(busy.code, 1);
  EXPECT_NE(busy.err.find("cannot listen on 127.0.0.1:" + std::to_string(first.port)), std::string::npos) << busy.err;
}

}  // namespace
}  // namespace marvek
