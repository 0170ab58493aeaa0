// No secret reaches the service's log or an answer: the real marvekd with --debug, the fake panel
// and the stand-in core in a private network namespace go through sign-in, connect, a token
// refresh, a restart and sign-out, with the panel echoing a request's credentials back in an
// error once at each step, and repeating secrets that the request did not carry. Afterwards every token and poll token
// the panel handed out, and every token and the device key the state file held, is searched for in the log and in every
// answer.
#include <signal.h>

#include <gtest/gtest.h>

#include <set>

#include "internal/base/json.h"
#include "testing/fake_panel.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/service_harness.h"

namespace marvek {
namespace {

using namespace std::chrono_literals;
using testing::FakePanel;

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MARVEK_REQUIRE_PRIVATE_NETWORK();
    panel_ = std::make_unique<FakePanel>();  // inside the namespace: on its loopback
    panel_->Update([](FakePanel::Scenario& s) { s.linkInterval = 1; });
    h_ = std::make_unique<testing::ServiceHarness>(panel_->URL());
  }

  // One exchange, its answer kept for the search.
  std::string Ask(const std::string& line) {
    std::string answer = h_->Ask(line);
    answers_.push_back(answer);
    return answer;
  }

  // The panel answers the next request to `path` by echoing what the request carried.
  void EchoOnce(const std::string& method, const std::string& path) {
    FakePanel::Fault f;
    f.method = method;
    f.path = path;
    f.status = 400;
    f.times = 1;
    f.echo = true;
    panel_->Inject(f);
  }

  // Starts a sign-in and waits for its outcome; returns the last login_status answer.
  std::string SignIn() {
    EXPECT_NE(Ask("{\"cmd\":\"login_start\"}\n").find("\"ok\":true"), std::string::npos);
    std::string state;
    EXPECT_TRUE(testing::PollUntil(
        [&] {
          state = Ask("{\"cmd\":\"login_status\"}\n");
          return state.find("\"state\":\"pending\"") == std::string::npos;
        },
        15s, 200ms));
    return state;
  }

  // A text member of the state file, or "".
  std::string StateValue(const char* key) {
    auto j = base::ParseJson(testing::ReadFile(h_->state()));
    if (!j.ok() || !j->is_object() || !j->contains(key) || !(*j)[key].is_string()) return "";
    return (*j)[key].get<std::string>();
  }

  // The secrets the state file holds now.
  void NoteStateSecrets() {
    auto j = base::ParseJson(testing::ReadFile(h_->state()));
    ASSERT_TRUE(j.ok() && j->is_object());
    for (const char* key : {"device_key", "access_token", "refresh_token"}) {
      if (j->contains(key) && (*j)[key].is_string()) stateSecrets_.insert((*j)[key].get<std::string>());
    }
  }

  std::unique_ptr<FakePanel> panel_;
  std::unique_ptr<testing::ServiceHarness> h_;
  std::vector<std::string> answers_;
  std::set<std::string> stateSecrets_;
};

TEST_F(SecretsTest, SignInConnectRefreshAndSignOutLeaveNoSecretInTheLogOrAnAnswer) {
  auto service = h_->Start({}, {"--debug"});
  NoteStateSecrets();  // the device key

  // Sign-in: the registration is refused once with the poll's access token and the device key
  // echoed; the second attempt succeeds.
  EchoOnce("POST", "/devices/register");
  const std::string failed = SignIn();
  EXPECT_NE(failed.find("\"state\":\"failed\""), std::string::npos) << failed;
  EXPECT_NE(failed.find("ECHO"), std::string::npos) << "the echo reached the answer, cleaned: " << failed;
  const std::string approved = SignIn();
  ASSERT_NE(approved.find("\"state\":\"approved\""), std::string::npos) << approved << service->Stderr();
  NoteStateSecrets();

  // Connect: the configuration is refused once with the access token echoed.
  EXPECT_NE(Ask("{\"cmd\":\"servers\"}\n").find("\"ok\":true"), std::string::npos);
  EchoOnce("GET", "/config");
  const std::string refused = Ask("{\"cmd\":\"connect\",\"args\":{\"country\":\"DE\"}}\n");
  EXPECT_NE(refused.find("ECHO"), std::string::npos) << refused;
  const std::string up = Ask("{\"cmd\":\"connect\",\"args\":{\"country\":\"DE\"}}\n");
  ASSERT_NE(up.find("\"state\":\"connected\""), std::string::npos) << up << service->Stderr();
  NoteStateSecrets();

  // A refresh: the access token is refused as expired; the refresh is refused once with the
  // refresh token echoed, then succeeds.
  const size_t refreshes = panel_->Requests("/auth/refresh").size();
  panel_->ExpireAccessToken();
  EchoOnce("POST", "/auth/refresh");
  EXPECT_NE(Ask("{\"cmd\":\"servers\"}\n").find("ECHO"), std::string::npos);
  EXPECT_NE(Ask("{\"cmd\":\"servers\"}\n").find("\"ok\":true"), std::string::npos) << service->Stderr();
  EXPECT_EQ(panel_->Requests("/auth/refresh").size(), refreshes + 2);
  NoteStateSecrets();
  EXPECT_NE(Ask("{\"cmd\":\"status\"}\n").find("\"state\":\"connected\""), std::string::npos);

  // The panel repeats secrets the request did not carry (the refresh token, the device key):
  // during a connect, and after a restart, when the service has them only from its state file.
  auto repeatOnce = [&](const std::string& path) {
    panel_->AnswerOnce(path, 400,
                       FakePanel::Envelope("STALE", "refresh token " + panel_->RefreshToken() + ", device key " +
                                                        std::string(StateValue("device_key"))));
  };
  repeatOnce("/config");
  EXPECT_NE(Ask("{\"cmd\":\"connect\",\"args\":{\"country\":\"DE\"}}\n").find("STALE"), std::string::npos);
  service->Signal(SIGTERM);
  EXPECT_EQ(service->ExitCode(15s), 0) << service->Stderr();
  std::string log = service->Stderr();
  service = h_->Start({}, {"--debug"});
  repeatOnce("/servers");
  EXPECT_NE(Ask("{\"cmd\":\"servers\"}\n").find("STALE"), std::string::npos);
  ASSERT_NE(Ask("{\"cmd\":\"connect\",\"args\":{\"country\":\"DE\"}}\n").find("\"state\":\"connected\""),
            std::string::npos)
      << service->Stderr();

  // Sign-out removing the device: the removal is refused once with the token echoed.
  EchoOnce("DELETE", "/devices/dev-1");
  EXPECT_NE(Ask("{\"cmd\":\"logout\",\"args\":{\"remove_device\":true}}\n").find("\"ok\":true"), std::string::npos);
  EXPECT_NE(Ask("{\"cmd\":\"status\"}\n").find("\"state\":\"logged_out\""), std::string::npos);
  service->Signal(SIGTERM);
  EXPECT_EQ(service->ExitCode(15s), 0) << service->Stderr();
  log += service->Stderr();

  // The echoes reached the log's records, cleaned.
  for (const char* record :
       {"msg=\"sign-in could not be completed\"", "msg=\"tunnel start failed\" err=\"ECHO",
        "msg=\"tunnel start failed\" err=\"STALE", "msg=\"could not remove the device from the account\" err=\"ECHO"}) {
    EXPECT_NE(log.find(record), std::string::npos) << record << "\n" << log;
  }
  std::set<std::string> secrets = stateSecrets_;
  for (const std::string& s : panel_->Secrets()) secrets.insert(s);
  EXPECT_GE(secrets.size(), 8u) << "a poll token, a device key and at least three token pairs";
  for (const std::string& secret : secrets) {
    ASSERT_GE(secret.size(), 8u) << secret;
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log:\n" << log;
    for (const std::string& answer : answers_) {
      EXPECT_EQ(answer.find(secret), std::string::npos) << secret << " in an answer: " << answer;
    }
  }
}

}  // namespace
}  // namespace marvek
