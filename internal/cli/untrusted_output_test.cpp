// Text that came from the panel or the service reaches the terminal with its control
// characters escaped, in every person-readable output (the --json forms are escaped by their
// encoding).
#include <gtest/gtest.h>

#include "internal/cli/commands.h"
#include "internal/proto/records.h"
#include "testing/cli_fake_env.h"

namespace marvek::cli {
namespace {

// Two paths are fed the same hostile string and must show it as kShown. One fills a Status and
// hands it straight to printStatus; the other runs cmdLogin against a scripted Call that first
// hands out sign-in details and then reports failure. Both leave their text in a Captured, which
// the checks search.
const std::string kHostile = "x\x1b[2J\r\ny";
const std::string kShown = "x\\x1b[2J\\r\\ny";

TEST(UntrustedOutput, StatusRows) {
  proto::Status s;
  s.state = proto::kStateConnected;
  s.loggedIn = true;
  s.device = proto::Device{"d", kHostile, "linux", ""};
  // The country is empty, so the brackets of the Server row take the fourth field.
  s.server = proto::ConnectedServer{"id", kHostile, "", kHostile, {kHostile}};
  s.autoConnect = true;
  s.lastServer = proto::ConnectedServer{"id", kHostile, "", "", {}};
  s.lastError = kHostile;
  Captured cap;
  printStatus(cap.env(), s);
  // A raw line feed can't be ruled out this way, as rows end in one; the exact rows below catch
  // it.
  EXPECT_EQ(cap.out.find('\x1b'), std::string::npos) << cap.out;
  EXPECT_EQ(cap.out.find('\r'), std::string::npos) << cap.out;
  for (const std::string& row :
       {"Server:       " + kShown + " (" + kShown + ")\n", "Transports:   " + kShown + "\n",
        "Device:       " + kShown + "\n", "Autoconnect:  on (" + kShown + ")\n", "Last error:   " + kShown + "\n"}) {
    EXPECT_NE(cap.out.find(row), std::string::npos) << row << "\n" << cap.out;
  }
}

TEST(UntrustedOutput, SignInInstructionsAndMessages) {
  Captured cap;
  Env env = cap.env();
  int statusCalls = 0;
  env.Sleep = [](const base::Context& ctx, Duration) { return ctx.Err(); };
  env.Call = [&](const base::Context&, const std::string& cmd, const proto::Args&, const proto::Into& result,
                 Duration) -> base::Error {
    base::Json data;
    if (cmd == "login_start") {
      // The literal is split because \x would swallow the hex digits C to F.
      data = {{"code",
               "AB\x1b"
               "CDEFG"},
              {"url", "https://x/\r\nfake"},
              {"expires_at", "2027-01-15T08:10:00Z"},
              {"device_name", "box\x07"}};
    } else {
      statusCalls++;
      data = {{"state", "failed"}, {"message", kHostile}};
    }
    return result(data);
  };
  EXPECT_EQ(cmdLogin(base::Context::Background(), {"--no-qr"}, env), kExitFailed);
  EXPECT_EQ(statusCalls, 1);
  EXPECT_NE(cap.out.find("Open  https://x/\\r\\nfake\n"), std::string::npos) << cap.out;
  // The dash follows the fourth raw character (A, B, ESC, C), so grouping must come before
  // escaping; otherwise it would split the escape itself.
  EXPECT_NE(cap.out.find("code is  AB\\x1bC-DEFG\n"), std::string::npos) << cap.out;
  EXPECT_NE(cap.out.find("device is \"box\\a\""), std::string::npos) << cap.out;
  EXPECT_EQ(cap.err, "marvek: " + kShown + "\n");
}

}  // namespace
}  // namespace marvek::cli
