// The real marvekd binary: flags, root check, start-up, the control socket, the state file
// and a clean stop, each in a private network namespace and a temporary folder.
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "testing/control.h"
#include "testing/netns.h"
#include "testing/process.h"

namespace marvek {
namespace {

using namespace std::chrono_literals;
using testing::ProcessOptions;

// Runs the built marvekd as a child process and judges it from outside: by exit code, exact log
// lines, answers on its control socket and the files it leaves. The flag tests run it to its end
// with their own options. The others go through a fixture that supplies fresh paths, and talk to
// the service once its log says it is ready. Tests that expect a refused start wait for the exit
// code instead.
const std::string kMarvekd = MARVEK_BINARY_DIR "/marvekd";
// Compared with the whole of stderr, so a changed word or one more log line fails the test.
const std::string kRootOnly =
    "level=ERROR msg=\"marvekd must run as root (it creates the TUN device); use the systemd service: sudo "
    "systemctl enable --now marvekd\"\n";

// A group that exists on Debian machines, to check that the socket is handed to it.
const char* kGroup = "daemon";

// Holds the folder and the paths but not the process: each test owns its services as locals, which
// are destroyed before dir_ is. Two services started by one test share the same state file and
// socket, which the restart and second-instance tests rely on.
class MarvekdTest : public ::testing::Test {
 protected:
  void SetUp() override { MARVEK_REQUIRE_PRIVATE_NETWORK(); }

  std::string state() const { return dir_ / "lib/state.json"; }
  std::string socket() const { return dir_ / "run/marvekd.sock"; }

  // Returns without waiting for readiness, as tests of a refused start need. The four variables
  // are removed so that settings in the tester's own environment don't reach the service.
  std::unique_ptr<testing::Process> Start(std::vector<std::string> extra = {}) {
    ProcessOptions o;
    o.argv = {kMarvekd, "--state", state(), "--socket", socket(), "--group", kGroup};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    o.unsetEnv = {"MARVEK_STATE", "MARVEK_SOCKET", "MARVEK_SINGBOX", "MARVEK_API_BASE"};
    return std::make_unique<testing::Process>(o);
  }

  // Uses EXPECT because ASSERT can't be used in a function that returns a value; the caller
  // therefore gets the process even when it never became ready.
  std::unique_ptr<testing::Process> StartReady(std::vector<std::string> extra = {}) {
    auto p = Start(std::move(extra));
    EXPECT_TRUE(p->WaitForStderr("msg=\"marvekd ready\"", 10s)) << p->Stderr();
    return p;
  }

  // A missing answer becomes a text that equals no real one, so the comparison in the test fails
  // and shows it.
  std::string Ask(const std::string& line) { return testing::Exchange(socket(), line).value_or("<no answer>"); }

  testing::TempDir dir_;
};

// Covers both spellings of the flag, for the current user and for nobody. Empty stderr shows that
// the root check doesn't speak up first.
TEST(MarvekdFlags, VersionPrintsEvenWithoutRoot) {
  for (bool asNobody : {false, true}) {
    for (const char* flag : {"--version", "-version"}) {
      ProcessOptions o;
      o.argv = {kMarvekd, flag, "extra-words-are-ignored"};
      if (asNobody) {
        // Only root can switch to another user; without it the runs as the current user still
        // count, so the test isn't skipped as a whole.
        if (geteuid() != 0) continue;
        o.uid = testing::NobodyUid();
        o.gid = testing::NobodyGid();
      }
      auto r = testing::RunProgram(o);
      EXPECT_EQ(r.code, 0) << flag;
      EXPECT_EQ(r.out, "marvekd 1.9.2\n");
      EXPECT_EQ(r.err, "");
    }
  }
}

// Each bad flag must exit with 2, print nothing on stdout and put its message directly before the
// usage text. Asking for help takes the same path with an empty message, so there stderr starts
// with the usage itself.
TEST(MarvekdFlags, BadUseExitsTwoWithUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus\n"},
      {{"--state"}, "flag needs an argument: -state\n"},
      {{"--debug=maybe"}, "invalid boolean value \"maybe\" for -debug: parse error\n"},
      {{"-h"}, ""},
      {{"--help"}, ""},
  };
  for (const auto& c : cases) {
    ProcessOptions o;
    o.argv = {kMarvekd};
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    auto r = testing::RunProgram(o);
    EXPECT_EQ(r.code, 2) << c.args[0];
    EXPECT_EQ(r.out, "");
    // rfind with position 0 can match only at the start, which makes this a prefix test: nothing
    // may be logged before the message.
    EXPECT_EQ(r.err.rfind(c.message + "Usage of marvekd:\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("  -allow-non-root\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(default \"/var/lib/marvek/state.json\")"), std::string::npos) << r.err;
  }
}

TEST(MarvekdFlags, RefusesToRunWithoutRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  testing::TempDir dir;
  ProcessOptions o;
  o.argv = {kMarvekd, "--state", dir / "state.json", "--socket", dir / "s.sock"};
  o.uid = testing::NobodyUid();
  o.gid = testing::NobodyGid();
  auto r = testing::RunProgram(o);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, kRootOnly);
  EXPECT_EQ(access((dir / "state.json").c_str(), F_OK), -1) << "nothing may be written";
}

// Follows one service from start to stop, checking modes and groups on disk, its open descriptors
// and its answers, then starts a second one on the same files to compare the device key.
TEST_F(MarvekdTest, StartsServesAndStopsCleanly) {
  auto p = StartReady();
  EXPECT_NE(p->Stderr().find("level=INFO msg=\"marvekd ready\" version=1.9.2 socket=" + socket() + "\n"),
            std::string::npos)
      << p->Stderr();

  struct stat st {};
  ASSERT_EQ(stat(state().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string file = testing::ReadFile(state());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(file, m, std::regex("\"device_key\": \"([0-9a-f]{64})\""))) << file;
  // Kept for the check after the restart, where a newly generated key would not match.
  std::string key = m[1];

  struct group* g = getgrnam(kGroup);
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(stat((dir_ / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_gid, g->gr_gid);
  // lstat looks at the path itself, so a symbolic link to a socket would not pass.
  ASSERT_EQ(lstat(socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, g->gr_gid);

  // Every socket of the service is close-on-exec: the tunnel core inherits none of them.
  int sockets = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(p->pid()) + "/fd")) {
    // A descriptor may close between the listing and this call; the error code then leaves the
    // target empty and the entry is skipped instead of throwing.
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.rfind("socket:", 0) != 0) continue;
    sockets++;
    std::string info =
        testing::ReadFile("/proc/" + std::to_string(p->pid()) + "/fdinfo/" + fd.path().filename().string());
    std::smatch flags;
    // The kernel prints the flags in octal, hence base 8 below. For example 02000002 masked with
    // 02000000 is nonzero and passes, while 02 gives 0 and fails.
    ASSERT_TRUE(std::regex_search(info, flags, std::regex("flags:\\s*([0-7]+)"))) << info;
    EXPECT_NE(std::stoul(flags[1], nullptr, 8) & 02000000, 0u) << "fd " << fd.path().filename() << " lacks O_CLOEXEC";
  }
  // Without this the loop would pass even if it had found no socket to check.
  EXPECT_GE(sockets, 1);

  EXPECT_EQ(Ask("{\"cmd\":\"ping\"}\n"), "{\"ok\":true,\"data\":{\"version\":\"1.9.2\"}}\n");
  // Unknown keys are ignored, and so are args of an unexpected type, since ping doesn't use them.
  EXPECT_EQ(Ask("{\"cmd\":\"ping\",\"extra\":1,\"args\":[1]}\n"), "{\"ok\":true,\"data\":{\"version\":\"1.9.2\"}}\n");

  p->Signal(SIGTERM);
  EXPECT_EQ(p->ExitCode(15s), 0) << p->Stderr();
  EXPECT_EQ(access(socket().c_str(), F_OK), -1) << "the socket file must be removed";
  // This wording belongs to the error line of a failed run, so a requested stop must not log it.
  EXPECT_EQ(p->Stderr().find("marvekd stopped"), std::string::npos);

  // The device key survives a restart.
  auto again = StartReady();
  EXPECT_NE(testing::ReadFile(state()).find(key), std::string::npos);
  // SIGINT has to end the service as cleanly as SIGTERM did above.
  again->Signal(SIGINT);
  EXPECT_EQ(again->ExitCode(15s), 0);
}

// Relative paths are taken against the start directory, which holds other files: its mode stays.
TEST_F(MarvekdTest, RelativePathsAreTakenAgainstTheStartDirectory) {
  const std::string start = dir_ / "start";
  ASSERT_EQ(mkdir(start.c_str(), 0700), 0);
  // mkdir's mode is cut by the umask, so the exact mode is set separately; 01777 differs from the
  // 0750 the service gives a socket folder of its own, which would reveal a change.
  ASSERT_EQ(chmod(start.c_str(), 01777), 0);
  // This file is what makes the folder count as holding other files, which the warning below
  // depends on.
  testing::WriteFile(start + "/notes.txt", "someone's", 0644);
  ProcessOptions o;
  o.argv = {kMarvekd, "--state", "lib/state.json", "--socket", "rel.sock", "--group", kGroup};
  o.unsetEnv = {"MARVEK_STATE", "MARVEK_SOCKET", "MARVEK_SINGBOX", "MARVEK_API_BASE"};
  o.cwd = start;
  testing::Process p(o);
  ASSERT_TRUE(p.WaitForStderr("msg=\"marvekd ready\"", 10s)) << p.Stderr();
  EXPECT_NE(p.Stderr().find("socket=" + start + "/rel.sock"), std::string::npos) << p.Stderr();
  EXPECT_NE(p.Stderr().find("level=WARN msg=\"socket directory holds other files; its mode and group were left "
                            "unchanged\" dir=" +
                            start),
            std::string::npos)
      << p.Stderr();
  struct stat st {};
  ASSERT_EQ(stat(start.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  EXPECT_TRUE(std::filesystem::exists(start + "/lib/state.json"));
  // Calls Exchange directly because Ask would go to the fixture's socket path, where nothing
  // listens in this test.
  EXPECT_EQ(testing::Exchange(start + "/rel.sock", "{\"cmd\":\"ping\"}\n").value_or(""),
            "{\"ok\":true,\"data\":{\"version\":\"1.9.2\"}}\n");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.ExitCode(15s), 0);
  EXPECT_FALSE(std::filesystem::exists(start + "/rel.sock"));
}

// A service killed while saving leaves temporary files that hold the device key and tokens, and
// one killed while connected its tunnel configuration: the next start removes them.
TEST_F(MarvekdTest, LeftoversOfAKilledServiceAreRemovedAtStart) {
  ASSERT_EQ(mkdir((dir_ / "lib").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir_ / "run").c_str(), 0750), 0);
  // A valid state file is needed here, or the service would refuse to start for a reason of its
  // own.
  testing::WriteFile(state(), "{\"schema\":1,\"device_key\":\"" + std::string(64, 'e') + "\"}", 0600);
  for (const char* name : {"lib/.state-123.tmp", "run/.sing-box-456.tmp", "run/sing-box.json"}) {
    testing::WriteFile(dir_ / name, "{\"refresh_token\":\"secret\"}", 0600);
  }
  // Shares the folder and the .tmp ending with a leftover but not its .state- prefix, so a cleanup
  // that went by the ending alone would fail.
  testing::WriteFile(dir_ / "lib/notes.tmp", "kept", 0600);
  auto p = StartReady();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "lib/.state-123.tmp"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "run/.sing-box-456.tmp"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "run/sing-box.json"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "lib/notes.tmp"));
  EXPECT_NE(p->Stderr().find("marvekd ready"), std::string::npos);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->ExitCode(15s), 0);
}

// Sends each request on a connection of its own and compares the complete answer, then pings once
// more to show that none of them harmed the service.
TEST_F(MarvekdTest, AnswersEveryMalformedRequestAndKeepsServing) {
  auto p = StartReady();
  // Stops just before the command's name; a case adds the rest, as in version"}} and a line feed.
  // The name is echoed as sent, so PING stays in capitals and is not taken for ping.
  const std::string unknown = "{\"ok\":false,\"error\":{\"code\":\"UNKNOWN_COMMAND\",\"message\":\"unknown command ";
  const std::string shape =
      "{\"ok\":false,\"error\":{\"code\":\"BAD_REQUEST\",\"message\":\"request must be a JSON object with a cmd\"}}\n";
  const std::string unreadable =
      "{\"ok\":false,\"error\":{\"code\":\"BAD_REQUEST\",\"message\":\"unreadable request\"}}\n";
  struct Case {
    std::string request;
    std::string answer;
    // Set for the empty request: closing the sending side gives the service an end of input at
    // once, where it would otherwise wait for its read deadline. Two lines in one request get one
    // answer, to the first.
    bool shutdownWrite = false;
  } cases[] = {
      {"{\"cmd\":\"version\"}\n", unknown + "version\"}}\n"},
      {"{\"cmd\":\"PING\"}\n", unknown + "PING\"}}\n"},
      {"{\"cmd\":\"\"}\n", shape},
      {"{}\n", shape},
      {"[]\n", shape},
      {"\"ping\"\n", shape},
      {"{\"cmd\":7}\n", shape},
      {"not json\n", shape},
      {"", unreadable, true},
      {"{\"cmd\":\"ping\"}\n{\"cmd\":\"version\"}\n", "{\"ok\":true,\"data\":{\"version\":\"1.9.2\"}}\n"},
      // Valid JSON whose numbers no double holds: "args" stays raw, ping ignores it.
      {"{\"cmd\":\"ping\",\"args\":1e999}\n", "{\"ok\":true,\"data\":{\"version\":\"1.9.2\"}}\n"},
  };
  for (const auto& c : cases) {
    testing::ExchangeOptions o;
    o.shutdownWrite = c.shutdownWrite;
    EXPECT_EQ(testing::Exchange(socket(), c.request, o).value_or("<no answer>"), c.answer) << c.request;
  }
  EXPECT_EQ(Ask("{\"cmd\":\"ping\"}\n"), "{\"ok\":true,\"data\":{\"version\":\"1.9.2\"}}\n");
}

TEST_F(MarvekdTest, LineLimitIsOneMebibyteIncludingTheLineFeed) {
  auto p = StartReady();
  const std::string head = "{\"cmd\":\"ping\",\"pad\":\"";
  const std::string tail = "\"}\n";
  // The head has 21 bytes and the tail 3, so 1048552 letters of padding bring the line, with its
  // line feed, to exactly 1048576 bytes.
  std::string exact = head + std::string(1048576 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), 1048576u);
  EXPECT_EQ(Ask(exact), "{\"ok\":true,\"data\":{\"version\":\"1.9.2\"}}\n");
  // One letter more, 1048553, makes 1048577 bytes and must be refused.
  std::string over = head + std::string(1048577 - head.size() - tail.size(), 'x') + tail;
  EXPECT_EQ(Ask(over), "{\"ok\":false,\"error\":{\"code\":\"BAD_REQUEST\",\"message\":\"unreadable request\"}}\n");
  EXPECT_EQ(Ask("{\"cmd\":\"ping\"}\n"), "{\"ok\":true,\"data\":{\"version\":\"1.9.2\"}}\n");
}

TEST_F(MarvekdTest, SecondInstanceIsRefusedAndTheFirstKeepsServing) {
  auto first = StartReady();
  auto second = Start();
  EXPECT_EQ(second->ExitCode(15s), 1);
  // Equality with the whole log shows that the second instance never got as far as reporting
  // itself ready.
  EXPECT_EQ(second->Stderr(),
            "level=ERROR msg=\"marvekd stopped\" err=\"another marvekd already listens on " + socket() + "\"\n");
  // Also shows that the second instance, on its way out, did not remove or replace the socket file
  // of the first.
  EXPECT_EQ(Ask("{\"cmd\":\"ping\"}\n"), "{\"ok\":true,\"data\":{\"version\":\"1.9.2\"}}\n");
}

TEST_F(MarvekdTest, StaleSocketIsReplaced) {
  ASSERT_EQ(mkdir((dir_ / "run").c_str(), 0750), 0);
  // The leading colons are needed: inside the fixture, plain socket names the member that returns
  // the path.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket().c_str(), sizeof addr.sun_path - 1);
  // bind creates the socket file, and closing the descriptor does not delete it.
  ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  close(fd);  // bound, never listening: what a crashed service leaves behind
  auto p = StartReady();
  EXPECT_EQ(Ask("{\"cmd\":\"ping\"}\n"), "{\"ok\":true,\"data\":{\"version\":\"1.9.2\"}}\n");
}

// Replacing a stale socket must not extend to other files: the service gives up with exit code 1
// and the file keeps its content.
TEST_F(MarvekdTest, SomethingElseAtTheSocketPathIsKept) {
  ASSERT_EQ(mkdir((dir_ / "run").c_str(), 0750), 0);
  testing::WriteFile(socket(), "precious", 0644);
  auto p = Start();
  EXPECT_EQ(p->ExitCode(15s), 1);
  EXPECT_NE(p->Stderr().find(socket() + " exists and is not a socket"), std::string::npos) << p->Stderr();
  EXPECT_EQ(testing::ReadFile(socket()), "precious");
}

// Builds its own options because Start names a group that exists. The service still becomes ready,
// and the socket keeps mode 0660 with group 0.
TEST_F(MarvekdTest, MissingGroupLeavesTheSocketToRoot) {
  ProcessOptions o;
  o.argv = {kMarvekd, "--state", state(), "--socket", socket(), "--group", "no-such-group-marvek"};
  testing::Process p(o);
  ASSERT_TRUE(p.WaitForStderr("marvekd ready", 10s)) << p.Stderr();
  struct stat st {};
  ASSERT_EQ(lstat(socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(p.Stderr().find("WARN"), std::string::npos) << "a missing group is not reported";
}

TEST_F(MarvekdTest, OpenStateFileIsTightenedWithAWarning) {
  ASSERT_EQ(mkdir((dir_ / "lib").c_str(), 0700), 0);
  const std::string key(64, 'a');
  // The key is valid and only the mode is too open, so the service has to repair the file and go
  // on with the same key.
  testing::WriteFile(state(), "{\"schema\":1,\"device_key\":\"" + key + "\"}", 0644);
  auto p = StartReady();
  EXPECT_NE(p->Stderr().find("level=WARN msg=\"state file was readable by others; tightened to 0600\" path=" + state() +
                             "\n"),
            std::string::npos)
      << p->Stderr();
  struct stat st {};
  ASSERT_EQ(stat(state().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(testing::ReadFile(state()).find(key), std::string::npos);
}

// For each case the service must exit with 1, name the reason, create no socket and leave the
// entry at the state path as it found it, so that nothing in it is lost to a fresh state.
TEST_F(MarvekdTest, UnusableStateFilesStopTheServiceAndStayAsTheyWere) {
  ASSERT_EQ(mkdir((dir_ / "lib").c_str(), 0700), 0);
  const std::string good = "{\"schema\":1,\"device_key\":\"" + std::string(64, 'b') + "\"}";
  struct Case {
    std::string name;
    // Creates the entry at the state path. An ASSERT inside ends only this function and not the
    // test, which then goes on to the lstat check in the loop.
    std::function<void()> make;
    std::string message;
  } cases[] = {
      {"damaged", [&] { testing::WriteFile(state(), "{\"schema\":1,", 0600); }, state() + " is damaged: "},
      {"wrong type", [&] { testing::WriteFile(state(), "{\"autoconnect\":\"yes\"}", 0600); },
       state() + " is damaged: "},
      {"empty", [&] { testing::WriteFile(state(), "", 0600); }, state() + " is damaged: "},
      {"foreign owner",
       [&] {
         // The content is valid, so the owner alone can be the reason for the refusal; the
         // symbolic link below points to the same good content.
         testing::WriteFile(state(), good, 0600);
         ASSERT_EQ(chown(state().c_str(), 1000, 1000), 0);
       },
       state() + ": state file is owned by another user"},
      {"symbolic link",
       [&] {
         testing::WriteFile(dir_ / "lib/real.json", good, 0600);
         ASSERT_EQ(symlink((dir_ / "lib/real.json").c_str(), state().c_str()), 0);
       },
       state() + " is not a regular file"},
      {"directory", [&] { ASSERT_EQ(mkdir(state().c_str(), 0700), 0); }, state() + " is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left, be it a file, a link or a directory; a link is removed
    // without touching the file it points to.
    std::filesystem::remove_all(state());
    c.make();
    struct stat before {};
    ASSERT_EQ(lstat(state().c_str(), &before), 0);
    // Content is compared for regular files only; for the link and the directory, type, mode and
    // owner have to do.
    std::string bytes = S_ISREG(before.st_mode) ? testing::ReadFile(state()) : "";
    auto p = Start();
    EXPECT_EQ(p->ExitCode(15s), 1);
    // Only the start is compared, so the details that follow "is damaged: " may vary.
    EXPECT_EQ(p->Stderr().rfind("level=ERROR msg=\"marvekd stopped\" err=\"loading state: " + c.message, 0), 0u)
        << p->Stderr();
    struct stat after {};
    ASSERT_EQ(lstat(state().c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    if (S_ISREG(before.st_mode)) {
      EXPECT_EQ(testing::ReadFile(state()), bytes);
    }
    EXPECT_EQ(access(socket().c_str(), F_OK), -1);
  }
}

}  // namespace
}  // namespace marvek

namespace marvek {
namespace {

// The one test that waits for the real 10 s read deadline: a silent client is answered and
// dropped, and the service keeps serving others meanwhile.
TEST_F(MarvekdTest, SilentClientIsAnsweredAfterTheReadDeadline) {
  auto p = StartReady();
  // Taken before the thread starts, so the measured time can't come out shorter than the client's
  // real wait.
  auto started = std::chrono::steady_clock::now();
  std::optional<std::string> silent;
  std::thread t([&] {
    testing::ExchangeOptions o;
    // Longer than the service's deadline, so that the service and not this client ends the wait.
    o.timeout = 20s;
    silent = testing::Exchange(socket(), "", o);
  });
  // An EXPECT on purpose: an ASSERT that failed here would leave the test with the thread
  // unjoined, which terminates the whole program.
  EXPECT_EQ(Ask("{\"cmd\":\"ping\"}\n"), "{\"ok\":true,\"data\":{\"version\":\"1.9.2\"}}\n");
  // The thread writes silent, so it may be read only after this join.
  t.join();
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(silent.value_or("<none>"),
            "{\"ok\":false,\"error\":{\"code\":\"BAD_REQUEST\",\"message\":\"unreadable request\"}}\n");
  // The bounds leave room around 10 s: an answer well before the deadline fails the first, one
  // held up long after it fails the second.
  EXPECT_GE(waited, 9s);
  EXPECT_LT(waited, 15s);
}

}  // namespace
}  // namespace marvek
