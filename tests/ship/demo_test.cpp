// scripts/demo from start to stop, with this build folder's programs: a second demo is
// refused while the first runs; the device signs in, lists servers, connects (the interface
// is up in the demo's own network namespace), disconnects; SIGINT then stops it all, leaving
// no process, namespace, interface or socket behind.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "testing/netns.h"
#include "testing/process.h"
#include "tests/ship/run.h"

namespace marvek {
namespace {

using namespace std::chrono_literals;

// The processes whose network namespace has this inode.
std::vector<std::string> ProcessesIn(ino_t netns) {
  // Compares the inode of each process's /proc/PID/ns/net with the one asked for. The result holds
  // "PID name" entries, so a failed comparison shows what was left running.
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    // Only the all-digit entries of /proc are processes; names such as "self" or "meminfo" are
    // passed over.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    // A process may end between the listing and this call; stat then fails and the entry is
    // skipped.
    if (stat((e.path() / "ns/net").c_str(), &st) == 0 && st.st_ino == netns) {
      out.push_back(pid + " " + testing::ReadFile(e.path() / "comm"));
    }
  }
  return out;
}

// Gives each test its own temporary folder and the means to start the demo in it and to talk to
// its service. The demo folder is a path below the temporary one that the fixture does not create,
// so a test decides what the demo finds there.
class DemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The demo makes a namespace of its own; the test keeps to one as well.
    MARVEK_REQUIRE_PRIVATE_NETWORK();
    if (access("/usr/bin/unshare", X_OK) != 0 || access("/usr/bin/nsenter", X_OK) != 0) {
      GTEST_SKIP() << "unshare and nsenter (util-linux) are needed";
    }
  }

  // Every call names the same folder, which is what makes a second demo collide with a running one
  // and lets a later one follow in its place. The variables are unset so that values from the
  // tester's environment do not reach the demo.
  testing::ProcessOptions Demo() const {
    testing::ProcessOptions o;
    o.argv = {MARVEK_SOURCE_DIR "/scripts/demo"};
    o.env = {{"BUILD_DIR", MARVEK_BINARY_DIR}, {"DEMO_DIR", dir()}, {"DEMO_SKIP_BUILD", "1"}};
    o.unsetEnv = {"MARVEK_STATE", "MARVEK_SOCKET", "MARVEK_SINGBOX", "MARVEK_API_BASE"};
    return o;
  }
  std::string dir() const { return tmp_ / "demo"; }
  std::string socket() const { return dir() + "/marvekd.sock"; }

  // Runs one client command against the demo's socket and waits for it to end. The --socket option
  // goes before the command word, so args starts with the command, as in {"connect", "--country",
  // "de"}.
  testing::Outcome Cli(std::vector<std::string> args, std::chrono::milliseconds timeout = 60s) const {
    testing::ProcessOptions o;
    o.argv = {MARVEK_BINARY_DIR "/marvek", "--socket", socket()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    return testing::RunProgram(o, timeout);
  }

  testing::TempDir tmp_;
};

// The steps build on each other: sign-in comes before the server list and the connection, and the
// namespace's inode is noted while the demo runs because its /proc path is gone once the demo has
// stopped.
TEST_F(DemoTest, RunsTheWholeFlowAndLeavesNothingBehind) {
  testing::Process demo(Demo());
  // This text marks the demo as ready; the copy of its output is taken only afterwards, so the
  // hints checked below are already in it.
  ASSERT_TRUE(demo.WaitForStdout("stops the demo.\n", 30s)) << demo.Stdout() << demo.Stderr();
  const std::string out = demo.Stdout();
  for (const char* line : {" login", " servers", " connect --country de", " status", " disconnect"}) {
    EXPECT_NE(out.find(MARVEK_BINARY_DIR "/marvek --socket " + socket() + line), std::string::npos) << line << out;
  }
  const std::string nsPath = "/proc/" + std::to_string(demo.pid()) + "/ns/net";
  EXPECT_NE(out.find("nsenter --net=" + nsPath + " ip addr show marvek0"), std::string::npos) << out;
  struct stat ns {};
  ASSERT_EQ(stat(nsPath.c_str(), &ns), 0);
  struct stat own {};
  ASSERT_EQ(stat("/proc/self/ns/net", &own), 0);
  EXPECT_NE(ns.st_ino, own.st_ino) << "the demo runs in a namespace of its own";

  // A second demo says so and leaves the first alone.
  auto second = testing::RunProgram(Demo(), 30s);
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.err.find("a demo is already running (pid " + std::to_string(demo.pid()) + ")"), std::string::npos)
      << second.err;
  // A zero wait that returns false means the first demo has not exited; the status call below then
  // shows that its service still answers.
  ASSERT_FALSE(demo.Wait(0ms)) << demo.Stderr();
  EXPECT_EQ(Cli({"status"}).code, 0);

  auto login = Cli({"login", "--no-qr"});
  ASSERT_EQ(login.code, 0) << login.out << login.err;
  EXPECT_NE(login.out.find("Signed in."), std::string::npos) << login.out;

  auto servers = Cli({"servers"});
  ASSERT_EQ(servers.code, 0) << servers.err;
  std::istringstream rows(servers.out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(rows, l);) lines.push_back(l);
  EXPECT_GE(lines.size(), 7u) << servers.out;  // a header and six servers or more
  // The newlines at both ends make the pattern cover a whole row, while " +" leaves the column
  // widths free.
  EXPECT_TRUE(std::regex_search(servers.out, std::regex("\nDE +Frankfurt +Frankfurt 1 +low +online +srv-de-1\n")))
      << servers.out;
  EXPECT_TRUE(std::regex_search(servers.out, std::regex(" - +offline +srv-fi-1\n"))) << servers.out;

  auto connect = Cli({"connect", "--country", "de"}, 90s);
  ASSERT_EQ(connect.code, 0) << connect.out << connect.err << testing::ReadFile(dir() + "/marvekd.log");
  EXPECT_EQ(connect.out, "Connecting...\nConnected to Frankfurt 1 (Frankfurt, DE).\n");

  // Entering the namespace through the demo's /proc path shows its interfaces; the same query
  // without nsenter, further down, looks at the test's own namespace and has to fail.
  auto link = shiptest::Run({"/usr/bin/nsenter", "--net=" + nsPath, "ip", "-o", "link", "show", "marvek0"});
  EXPECT_EQ(link.code, 0) << link.err;
  // The match stays inside the angle brackets that hold the flags. An underscore counts as a word
  // character, so "LOWER_UP" alone does not satisfy \bUP\b; the separate flag "UP" is needed.
  EXPECT_TRUE(std::regex_search(link.out, std::regex("marvek0: <[^>]*\\bUP\\b"))) << link.out;
  auto hostLink = shiptest::Run({"/usr/sbin/ip", "link", "show", "marvek0"});
  EXPECT_NE(hostLink.code, 0) << "the interface is only in the demo's namespace: " << hostLink.out;

  auto status = Cli({"status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("State:        connected\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("Server:       Frankfurt 1 (Frankfurt, DE)\n"), std::string::npos) << status.out;

  auto disconnect = Cli({"disconnect"});
  EXPECT_EQ(disconnect.code, 0) << disconnect.err;
  EXPECT_EQ(disconnect.out, "Disconnected.\n");
  link = shiptest::Run({"/usr/bin/nsenter", "--net=" + nsPath, "ip", "link", "show", "marvek0"});
  EXPECT_NE(link.code, 0) << "the interface goes with the tunnel: " << link.out;

  // Connected again, so the stop has a tunnel to take down.
  ASSERT_EQ(Cli({"connect"}, 90s).code, 0);

  // The clock starts before the signal. The exit is awaited for up to 10 s but must come within 5
  // s, so a slow stop is reported as slow and not as a missing exit code.
  const auto start = std::chrono::steady_clock::now();
  demo.Signal(SIGINT);
  EXPECT_EQ(demo.ExitCode(10s), 0) << demo.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the demo stops within 5 s";
  // Searched by the saved inode rather than by the demo's pid, so processes that outlived the demo
  // in its namespace would be found too.
  EXPECT_EQ(ProcessesIn(ns.st_ino), std::vector<std::string>{}) << "nothing runs in the namespace: it is gone";
  EXPECT_NE(access(nsPath.c_str(), F_OK), 0);
  EXPECT_NE(access(socket().c_str(), F_OK), 0) << "the socket is removed";
  // With the socket gone the client has no service to reach and exits with 1.
  EXPECT_EQ(Cli({"status"}).code, 1);

  // The next demo starts afresh: no state from this one.
  testing::Process again(Demo());
  // Runs in the same folder as the first demo, which was signed in when it stopped, so "signed
  // out" below proves that the sign-in was not carried over.
  ASSERT_TRUE(again.WaitForStdout("stops the demo.\n", 30s)) << again.Stderr();
  auto fresh = Cli({"status"});
  EXPECT_NE(fresh.out.find("State:        signed out\n"), std::string::npos) << fresh.out;
  // The first demo was stopped with SIGINT; this one gets SIGTERM, and both must end with exit
  // code 0.
  again.Signal(SIGTERM);
  EXPECT_EQ(again.ExitCode(10s), 0) << again.Stderr();
}

TEST_F(DemoTest, RefusesAFolderThatIsNotItsOwn) {
  // The folder is made before the demo starts and holds a foreign file; the refusal must leave
  // that file's content as it was.
  ASSERT_EQ(mkdir(dir().c_str(), 0700), 0);
  testing::WriteFile(dir() + "/notes.txt", "mine");
  auto r = testing::RunProgram(Demo(), 30s);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("holds files that are not the demo's"), std::string::npos) << r.err;
  EXPECT_EQ(testing::ReadFile(dir() + "/notes.txt"), "mine");
}

TEST_F(DemoTest, SaysItNeedsRoot) {
  testing::ProcessOptions o = Demo();
  // Only the user and group differ from a normal start, so the refusal comes from the missing root
  // rights. The whole error text is compared, which rules out further messages.
  o.uid = testing::NobodyUid();
  o.gid = testing::NobodyGid();
  auto r = testing::RunProgram(o, 30s);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "demo: run as root (it makes a network namespace and a TUN interface): sudo scripts/demo\n");
  EXPECT_NE(access(dir().c_str(), F_OK), 0) << "nothing made";
}

}  // namespace
}  // namespace marvek
