// The core's version: the line read as a version, the verdict for each range, and running the
// stand-in core's "version" (its answer, its failures, one that never ends, one that never stops
// writing).
#include "internal/daemon/core_version.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "testing/process.h"

namespace marvek::daemon {
namespace {

using namespace std::chrono_literals;

const std::string kFakeCore = MARVEK_BINARY_DIR "/testing/fake-singbox";

// The accepted lines have three numbers, then nothing or a suffix that begins with '-', '+' or a
// blank. The refused ones fail at different steps: "1.13" has no second dot, "1..0" has no digit
// after the first, "1.13.0x" goes on with a letter, and 9999999999 has ten digits where nine are
// the limit. A leading blank or a missing "version" already fails on the fixed opening words.
TEST(CoreVersion, TheFirstLineReadAsAVersion) {
  struct Case {
    std::string line;
    std::optional<CoreVersion> want;
  } cases[] = {
      {"sing-box version 1.13.0", CoreVersion{1, 13, 0}},
      {"sing-box version 1.12.10-beta.2", CoreVersion{1, 12, 10}},
      {"sing-box version 1.14.0+dirty", CoreVersion{1, 14, 0}},
      {"sing-box version 2.0.1 (fork)", CoreVersion{2, 0, 1}},
      {"sing-box version 1.13", std::nullopt},
      {"sing-box version v1.13.0", std::nullopt},
      {"sing-box version 1.13.0x", std::nullopt},
      {"sing-box version 1..0", std::nullopt},
      {"sing-box version 1.13.9999999999", std::nullopt},
      {"sing-box 1.13.0", std::nullopt},
      {" sing-box version 1.13.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseCoreVersion(c.line), c.want) << c.line;
}

// The cases sit on both sides of each limit: 1.11 and 1.12, 1.14 and 1.15, 1.16 and 1.17. The
// patch number plays no part, so 1.14.99 is still fine. Minors are compared as numbers, not as
// text. Another major overrides the minor: 0.9.9 counts as older than the whole range and 2.0.0 as
// newer, although its minor is 0.
TEST(CoreVersion, RangesOfTheTunnelConfiguration) {
  const std::string exe = "/usr/bin/sing-box";
  const std::string tooOld = " is too old for the tunnel configuration: install sing-box 1.12 to 1.14";
  const std::string deprecated =
      " deprecates the TUN \"stack\" key of the tunnel configuration; sing-box 1.12 to 1.14 take it unchanged";
  const std::string removed =
      " no longer takes the TUN \"stack\" key of the tunnel configuration: install sing-box 1.12 to 1.14";
  struct Case {
    std::string version;
    std::string result, after;  // the detail after "sing-box X.Y.Z at /usr/bin/sing-box"
  } cases[] = {
      {"0.9.9", "fail", tooOld},      {"1.10.7", "fail", tooOld},     {"1.11.15", "fail", tooOld},
      {"1.12.0", "ok", ""},           {"1.13.0", "ok", ""},           {"1.14.99", "ok", ""},
      {"1.15.0", "warn", deprecated}, {"1.16.4", "warn", deprecated}, {"1.17.0", "fail", removed},
      {"1.23.1", "fail", removed},    {"2.0.0", "fail", removed},
  };
  for (const Case& c : cases) {
    const proto::DoctorCheck got = JudgeCoreVersion(exe, "sing-box version " + c.version);
    // Compares the whole check, so the result and the exact wording are both pinned; a change to a
    // message has to be made here as well.
    EXPECT_EQ(got, (proto::DoctorCheck{"core", c.result, "sing-box " + c.version + " at " + exe + c.after}))
        << c.version;
  }
  // An answer that names no version: its words quoted and clipped, control bytes escaped.
  EXPECT_EQ(JudgeCoreVersion(exe, "usage: x\x1b[2J"),
            (proto::DoctorCheck{"core", "warn",
                                "cannot tell the version of /usr/bin/sing-box from its answer \"usage: x\\x1b[2J\"; "
                                "marvek needs sing-box 1.12 to 1.14"}));
  // The fixed words take about 97 characters with this path and the clipped answer about 120, so
  // the detail stays under 250 however long the line is. The dots before the closing quote show
  // that the text was cut before it was quoted.
  const proto::DoctorCheck longLine = JudgeCoreVersion(exe, std::string(5000, 'v'));
  EXPECT_LT(longLine.detail.size(), 250u);
  EXPECT_NE(longLine.detail.find("vvv...\""), std::string::npos) << longLine.detail;
}

// Sets the stand-in's behaviour for one run; the run inherits the test's environment.
class RunCoreVersionTest : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so no setting leaks into the next test of the same process.
  ~RunCoreVersionTest() override {
    for (const char* v : {"FAKE_SINGBOX_VERSION", "FAKE_SINGBOX_EXIT_CODE", "FAKE_SINGBOX_VERSION_STALL",
                          "FAKE_SINGBOX_VERSION_FLOOD"}) {
      ::unsetenv(v);
    }
  }
  // The default bound of 10 s is only a ceiling: a core that hangs fails the test instead of
  // blocking it.
  static base::Result<std::string> Run(std::chrono::milliseconds bound = 10s, const std::string& exe = kFakeCore) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), bound);
    auto got = RunCoreVersion(ctx, exe);
    // Called after the run has returned, so it cannot cut the run short.
    cancel();
    return got;
  }
};

TEST_F(RunCoreVersionTest, TheFirstLineOfTheAnswer) {
  auto got = Run();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "sing-box version 1.13.0");
  ::setenv("FAKE_SINGBOX_VERSION", "1.15.2-rc.1", 1);
  // The environment is handed over at each start, so the new value reaches this run without any
  // other step.
  got = Run();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "sing-box version 1.15.2-rc.1");
}

TEST_F(RunCoreVersionTest, FailuresOfTheRun) {
  ::setenv("FAKE_SINGBOX_EXIT_CODE", "3", 1);
  // A non-zero exit status turns the run into an error, whatever the core may have printed before.
  EXPECT_EQ(Run().error().text(), "exit status 3");
  ::unsetenv("FAKE_SINGBOX_EXIT_CODE");
  // The failure comes from the start itself, so the text names the path and the system's reason,
  // not an exit status.
  EXPECT_EQ(Run(10s, "/nonexistent/sing-box").error().text(), "start /nonexistent/sing-box: No such file or directory");
  // Not executable: refused even to root.
  testing::TempDir dir;
  const std::string plain = dir / "sing-box";
  // The content looks like a good answer, so what makes the run fail is the missing execute
  // permission.
  testing::WriteFile(plain, "sing-box version 1.13.0\n", 0644);
  EXPECT_EQ(Run(10s, plain).error().text(), "start " + plain + ": Permission denied");
}

// Its own bound, so it runs on real time, once, briefly.
TEST_F(RunCoreVersionTest, ACoreThatNeverEndsIsKilledAtTheEndOfTheContext) {
  ::setenv("FAKE_SINGBOX_VERSION_STALL", "1", 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run(300ms).error().text(), "no answer within the time");
  // RunCoreVersion kills and reaps the child before it returns, so the time measured covers that
  // as well. 5 s is far above the 300 ms bound, to allow for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(RunCoreVersionTest, EndlessOutputIsCutAndTheCoreKilled) {
  ::setenv("FAKE_SINGBOX_VERSION_FLOOD", "1", 1);
  // Once 4096 bytes are in, reading stops and the exit status is not judged, so the kill that
  // follows does not turn the run into an error.
  auto got = Run();
  ASSERT_TRUE(got.ok()) << got.error().text();
  // The first line lies well within the part that was read, so cutting the rest does not change
  // the answer.
  EXPECT_EQ(*got, "sing-box version 1.13.0");
}

}  // namespace
}  // namespace marvek::daemon
