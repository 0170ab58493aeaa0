// "status" and "autoconnect" through the real service's control socket, from pre-seeded
// state files.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/control.h"
#include "testing/netns.h"
#include "testing/process.h"

namespace marvek {
namespace {

using namespace std::chrono_literals;

// The parentheses matter: with braces the initializer-list constructor would win and give the two
// characters "@c" instead of 64 times 'c'.
const std::string kKey(64, 'c');

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override { MARVEK_REQUIRE_PRIVATE_NETWORK(); }

  // The state file is written before the launch, so the service finds it when it starts. The
  // ASSERT at the end returns from this helper only, so a test carries on after a failed start.
  void Start(const std::string& stateText) {
    mkdir((dir_ / "lib").c_str(), 0700);
    testing::WriteFile(state(), stateText, 0600);
    testing::ProcessOptions o;
    o.argv = {MARVEK_BINARY_DIR "/marvekd", "--state", state(), "--socket", socket()};
    // Keeps the caller's own API base and time zone from reaching the service.
    o.unsetEnv = {"MARVEK_API_BASE", "TZ"};
    o.env = {{"TZ", "UTC"}};
    proc_ = std::make_unique<testing::Process>(o);
    ASSERT_TRUE(proc_->WaitForStderr("marvekd ready", 10s)) << proc_->Stderr();
  }
  std::string Ask(const std::string& line) { return testing::Exchange(socket(), line + "\n").value_or("<none>"); }
  std::string state() const { return dir_ / "lib/state.json"; }
  std::string socket() const { return dir_ / "run/marvekd.sock"; }

  testing::TempDir dir_;
  // Declared after dir_ and so destroyed before it: the process object goes while its directory
  // still exists.
  std::unique_ptr<testing::Process> proc_;
};

TEST_F(StatusTest, SignedOut) {
  Start("{\"schema\":1,\"device_key\":\"" + kKey + "\"}");
  EXPECT_EQ(Ask("{\"cmd\":\"status\"}"),
            "{\"ok\":true,\"data\":{\"version\":\"1.9.2\",\"state\":\"logged_out\",\"logged_in\":false,"
            "\"autoconnect\":false}}\n");
  // Taken before the refused command, to show that the refusal leaves the file byte for byte as it
  // was.
  std::string before = testing::ReadFile(state());
  EXPECT_EQ(Ask("{\"cmd\":\"autoconnect\",\"args\":{\"enabled\":true}}"),
            "{\"ok\":false,\"error\":{\"code\":\"NOT_LOGGED_IN\",\"message\":\"not signed in: run `marvek "
            "login`\"}}\n");
  EXPECT_EQ(testing::ReadFile(state()), before);
}

TEST_F(StatusTest, SignedInNeverConnected) {
  // A refresh token without an access token is enough for logged_in to be true.
  Start("{\"schema\":1,\"device_key\":\"" + kKey +
        "\",\"device_id\":\"d-9\",\"device_name\":\"edge box\",\"refresh_token\":\"rt\"}");
  EXPECT_EQ(Ask("{\"cmd\":\"status\"}"),
            "{\"ok\":true,\"data\":{\"version\":\"1.9.2\",\"state\":\"disconnected\",\"logged_in\":true,"
            "\"device\":{\"id\":\"d-9\",\"name\":\"edge box\",\"platform\":\"linux\"},\"autoconnect\":false}}\n");
  // One value has the wrong type; the other is a well-formed JSON number far beyond a double's
  // range (about 1.8e308).
  for (const char* bad : {"\"yes\"", "1e5000"}) {
    EXPECT_EQ(Ask(std::string("{\"cmd\":\"autoconnect\",\"args\":{\"enabled\":") + bad + "}}"),
              "{\"ok\":false,\"error\":{\"code\":\"BAD_REQUEST\",\"message\":\"bad arguments for autoconnect\"}}\n")
        << bad;
  }
  std::string on = Ask("{\"cmd\":\"autoconnect\",\"args\":{\"enabled\":true}}");
  EXPECT_NE(on.find("\"autoconnect\":true"), std::string::npos) << on;
  // The file has a space after the colon, the reply has none, so the two searches differ.
  EXPECT_NE(testing::ReadFile(state()).find("\"autoconnect\": true"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(state().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits, so
  // the rewritten file must still be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  Ask("{\"cmd\":\"autoconnect\",\"args\":{\"enabled\":false}}");
  // Switching off removes the key instead of storing false.
  EXPECT_EQ(testing::ReadFile(state()).find("autoconnect"), std::string::npos);
}

TEST_F(StatusTest, SignedInWithALastServer) {
  // The three flat last_server_ keys come back as one nested object, while the state stays
  // disconnected.
  Start("{\"schema\":1,\"device_key\":\"" + kKey +
        "\",\"device_id\":\"d-9\",\"device_name\":\"box\",\"access_token\":\"at\",\"refresh_token\":\"rt\","
        "\"access_expires_at\":\"2030-01-01T00:00:00Z\",\"last_server_id\":\"s1\",\"last_server_name\":\"Frankfurt "
        "1\",\"last_server_country\":\"DE\"}");
  EXPECT_EQ(Ask("{\"cmd\":\"status\"}"),
            "{\"ok\":true,\"data\":{\"version\":\"1.9.2\",\"state\":\"disconnected\",\"logged_in\":true,"
            "\"device\":{\"id\":\"d-9\",\"name\":\"box\",\"platform\":\"linux\"},\"autoconnect\":false,"
            "\"last_server\":{\"id\":\"s1\",\"name\":\"Frankfurt 1\",\"country\":\"DE\"}}}\n");
}

}  // namespace
}  // namespace marvek
