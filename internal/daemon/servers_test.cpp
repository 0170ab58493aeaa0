// The "servers" command against the fake panel.
#include <gtest/gtest.h>

#include "testing/daemon_fake_env.h"

namespace marvek::daemon {
namespace {

// Sends the "servers" command through the daemon's Handle and compares the whole encoded answer as
// text, so the order of fields and the absence of optional ones count as well as the values. Ask
// folds success and failure into one string. A test sets up the panel and the device's state
// first, then calls it.
class ServersTest : public DaemonEnv {
 protected:
  std::string Ask() {
    proto::Reply r = d_->Handle(base::Context::Background(), {"servers", ""});
    if (!r.ok()) return r.error().code + " " + r.error().message;
    return r.Encode().value();
  }
};

// Within DE, Aachen comes before Zwickau; then NL, then tr. Empty strings stay in the records,
// while region and protocols appear just where the panel gave them.
TEST_F(ServersTest, AnswersTheListSortedByCountryThenName) {
  panel().Update([](testing::FakePanel::Scenario& s) {
    s.servers = base::Json::parse(R"([
      {"id":"nl","name":"Amsterdam","country":"NL","city":"Amsterdam","status":"online","load":"low"},
      {"id":"de-z","name":"Zwickau","country":"DE","city":"Zwickau","status":"offline","load":"high"},
      {"id":"small","name":"Ankara","country":"tr","city":"","status":"","load":""},
      {"id":"de-a","name":"Aachen","country":"DE","city":"Aachen","region":"eu","status":"online","load":"medium",
       "protocols":["tuic"]}
    ])");
  });
  Make(nullptr, SignedIn(10s));  // the token is refreshed on the way
  EXPECT_EQ(Ask(), R"([{"id":"de-a","name":"Aachen","country":"DE","city":"Aachen","region":"eu","status":"online",)"
                   R"("load":"medium","protocols":["tuic"]},)"
                   R"({"id":"de-z","name":"Zwickau","country":"DE","city":"Zwickau","status":"offline","load":"high"},)"
                   R"({"id":"nl","name":"Amsterdam","country":"NL","city":"Amsterdam","status":"online","load":"low"},)"
                   R"({"id":"small","name":"Ankara","country":"tr","city":"","status":"","load":""}])");
  EXPECT_EQ(panel().Requests("/auth/refresh").size(), 1u);
}

TEST_F(ServersTest, AnEmptyListIsAnEmptyArray) {
  panel().Update([](testing::FakePanel::Scenario& s) { s.servers = base::Json::array(); });
  Make();
  EXPECT_EQ(Ask(), "[]");
}

TEST_F(ServersTest, NeedsASignedInDeviceAndAnswersPanelFailures) {
  Make(nullptr, "{\"schema\":1,\"device_key\":\"" + std::string(64, 'a') + "\"}");
  // Requests from before this point are dropped, so the check below speaks for Ask alone: a device
  // that is not signed in is refused without asking the panel.
  panel().ClearRequests();
  EXPECT_EQ(Ask(), "NOT_LOGGED_IN not signed in: run `marvek login`");
  EXPECT_TRUE(panel().Requests().empty());

  Make();
  panel().AnswerOnce("/servers", 403, testing::FakePanel::Envelope("QUOTA_EXCEEDED", "used up"));
  EXPECT_EQ(Ask(), "UPSTREAM_ERROR the traffic quota of the plan is used up (QUOTA_EXCEEDED)");
}

}  // namespace
}  // namespace marvek::daemon
