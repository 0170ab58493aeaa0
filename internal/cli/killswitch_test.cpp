// marvek killswitch with a replaced Env: the request for each word and the answer printed.
// Its wrong use and failed calls are in the handler tables of handler_pattern_test.cpp.
#include <gtest/gtest.h>

#include "internal/cli/commands.h"
#include "testing/cli_fake_env.h"

namespace marvek::cli {
namespace {

using namespace std::chrono_literals;

TEST(KillSwitch, SendsTheModeAndPrintsTheAnswer) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> wantArgs;  // nullopt: the request carries no args
    std::string data, out;
  } cases[] = {
      {{"killswitch"}, std::nullopt, R"({"mode":"always"})", "Kill switch: always\n"},
      {{"killswitch"}, std::nullopt, R"({"mode":"off"})", "Kill switch: off\n"},
      {{"killswitch", "on"}, R"({"mode":"on"})", R"({"mode":"on"})", "Kill switch: on\n"},
      {{"killswitch", "always"}, R"({"mode":"always"})", R"({"mode":"always"})", "Kill switch: always\n"},
      {{"killswitch", "off"}, R"({"mode":"off"})", R"({"mode":"off"})", "Kill switch: off\n"},
      {{"killswitch", "ALWAYS"}, R"({"mode":"always"})", R"({"mode":"always"})", "Kill switch: always\n"},
      {{"killswitch", "--", "on"}, R"({"mode":"on"})", R"({"mode":"on"})", "Kill switch: on\n"},
      // What the service answers is shown, not what was asked for.
      {{"killswitch", "on"}, R"({"mode":"on"})", R"({"mode":"always"})", "Kill switch: always\n"},
      {{"killswitch"}, std::nullopt, R"({})", "Kill switch: off\n"},
      {{"killswitch"}, std::nullopt, "", "Kill switch: off\n"},
      {{"killswitch"}, std::nullopt, R"({"mode":"on\r\u001b[2K"})", "Kill switch: on\\r\\x1b[2K\n"},
  };
  for (const auto& c : cases) {
    const std::string name = ::testing::PrintToString(c.args) + " " + c.data;
    Outcome o = runCommand(c.args, c.data);
    EXPECT_EQ(o.code, 0) << name << o.err;
    EXPECT_EQ(o.out, c.out) << name;
    EXPECT_EQ(o.err, "") << name;
    ASSERT_EQ(o.seen.size(), 1u) << name;
    EXPECT_EQ(o.seen[0].cmd, "killswitch") << name;
    EXPECT_EQ(o.seen[0].args, c.wantArgs) << name;
    EXPECT_TRUE(o.seen[0].wantsResult) << name;
    EXPECT_EQ(o.seen[0].timeout, 20s) << name;
  }
}

}  // namespace
}  // namespace marvek::cli
