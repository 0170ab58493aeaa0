// marvek logout, activate and autoconnect with a replaced Env: the request each sends, the
// setting words and the output.
#include <gtest/gtest.h>

#include "internal/cli/commands.h"
#include "internal/proto/proto.h"
#include "testing/cli_fake_env.h"

namespace marvek::cli {
namespace {

using namespace std::chrono_literals;

// Each row runs a command line and checks the one request it caused. A false setting is encoded by
// leaving the field out, so the plain command still sends a record, {}. In the last row the later
// --remove-device=false overrides the earlier option.
TEST(Logout, AlwaysSendsTheArgumentRecord) {
  struct Case {
    std::vector<std::string> args;
    std::string wantArgs;
  } cases[] = {
      {{"logout"}, "{}"},
      {{"logout", "--remove-device"}, R"({"remove_device":true})"},
      {{"logout", "-remove-device=true"}, R"({"remove_device":true})"},
      {{"logout", "--remove-device", "--remove-device=false"}, "{}"},
  };
  for (const auto& c : cases) {
    std::string name = ::testing::PrintToString(c.args);
    Outcome o = runCommand(c.args);
    EXPECT_EQ(o.code, 0) << name << o.err;
    EXPECT_EQ(o.out, "Signed out.\n") << name;
    EXPECT_EQ(o.err, "") << name;
    // This has to be an ASSERT: the lines below index seen[0], which does not exist when no
    // request was recorded.
    ASSERT_EQ(o.seen.size(), 1u) << name;
    EXPECT_EQ(o.seen[0].cmd, "logout") << name;
    EXPECT_EQ(o.seen[0].args, c.wantArgs) << name;
    // The handler prints its success line without reading an answer, so it must not ask for one.
    EXPECT_FALSE(o.seen[0].wantsResult) << name;
    EXPECT_EQ(o.seen[0].timeout, 20s) << name;
  }
}

// An empty list, a null list and no data all mean that nothing was paused. A device without a
// platform still gets its line, with empty parentheses, and control characters in either field
// must come out as visible escapes.
TEST(Activate, ListsThePausedDevices) {
  struct Case {
    std::string data, out;
  } cases[] = {
      {R"({"suspended":[]})", "This device is active now.\n"},
      {R"({"suspended":null})", "This device is active now.\n"},
      {"", "This device is active now.\n"},
      {R"({"suspended":[{"id":"1","name":"laptop","platform":"windows"},{"id":"2","name":"pi"}]})",
       "This device is active now.\n"
       "  Paused to make room: laptop (windows)\n"
       "  Paused to make room: pi ()\n"},
      {R"({"suspended":[{"id":"1","name":"evil\r\u001b[2K","platform":"li\nnux"}]})",
       "This device is active now.\n"
       "  Paused to make room: evil\\r\\x1b[2K (li\\nnux)\n"},
  };
  for (const auto& c : cases) {
    Outcome o = runCommand({"activate"}, c.data);
    EXPECT_EQ(o.code, 0) << c.data << o.err;
    EXPECT_EQ(o.out, c.out) << c.data;
    EXPECT_EQ(o.err, "") << c.data;
    ASSERT_EQ(o.seen.size(), 1u);
    EXPECT_EQ(o.seen[0].cmd, "activate");
    // This is nullopt and not "{}": unlike logout, activate sends no argument record at all.
    EXPECT_EQ(o.seen[0].args, std::nullopt);
    EXPECT_TRUE(o.seen[0].wantsResult);
    EXPECT_EQ(o.seen[0].timeout, 20s);
  }
}

// Checks the accepted words through the request they cause. Letter case is ignored, but
// surrounding blanks, the empty word, longer words and an "o" with a combining dot are rejected.
TEST(AutoConnect, SettingWords) {
  struct Case {
    std::string word;
    std::optional<bool> on;  // nullopt: rejected
  } cases[] = {
      {"on", true},   {"yes", true}, {"true", true},   {"1", true},  {"ON", true},   {"Yes", true},    {"tRUE", true},
      {"off", false}, {"no", false}, {"false", false}, {"0", false}, {"OFF", false}, {"No", false},    {"on ", {}},
      {" off", {}},   {"", {}},      {"enable", {}},   {"2", {}},    {"onn", {}},    {"o\u0307n", {}},
  };
  for (const auto& c : cases) {
    // The answer is the same for every row and says true even for the "off" words, so the
    // `enabled` value checked below can only come from the word.
    Outcome o = runCommand({"autoconnect", c.word}, R"({"state":"disconnected","autoconnect":true})");
    if (!c.on) {
      EXPECT_EQ(o.code, 2) << '"' << c.word << '"';
      EXPECT_EQ(o.err, "marvek: usage: marvek autoconnect on|off\n") << c.word;
      EXPECT_EQ(o.out, "") << c.word;
      // Exit code 2 promises that the service was not contacted, so a rejected word must leave no
      // request behind.
      EXPECT_TRUE(o.seen.empty()) << c.word;
      continue;
    }
    EXPECT_EQ(o.code, 0) << c.word << o.err;
    ASSERT_EQ(o.seen.size(), 1u) << c.word;
    EXPECT_EQ(o.seen[0].cmd, "autoconnect");
    EXPECT_EQ(o.seen[0].args, *c.on ? R"({"enabled":true})" : R"({"enabled":false})") << c.word;
    EXPECT_TRUE(o.seen[0].wantsResult);
    EXPECT_EQ(o.seen[0].timeout, 20s);
  }
}

// Covers each output branch: a server with its place, an empty name replaced by the id, an escaped
// name, and no last server, which reads the same whether the field or the whole answer is absent.
TEST(AutoConnect, Messages) {
  const std::string onAtStart = "Autoconnect is on: marvekd reconnects to ";
  struct Case {
    std::string word, data, out;
  } cases[] = {
      {"on",
       R"({"autoconnect":true,"last_server":{"id":"s-1","name":"Frankfurt 1","country":"DE","city":"Frankfurt"}})",
       onAtStart + "Frankfurt 1 (Frankfurt, DE) at start.\n"},
      {"on", R"({"autoconnect":true,"last_server":{"id":"s-9","name":""}})", onAtStart + "s-9 at start.\n"},
      {"on", R"({"autoconnect":true,"last_server":{"id":"s-1","name":"a\u001bb"}})", onAtStart + "a\\x1bb at start.\n"},
      {"on", R"({"autoconnect":true})",
       "Autoconnect is on. Connect once with `marvek connect`; marvekd then reconnects to that server at start.\n"},
      {"on", "",
       "Autoconnect is on. Connect once with `marvek connect`; marvekd then reconnects to that server at start.\n"},
      // Off says only that, whatever the answer holds.
      {"off", R"({"autoconnect":false,"last_server":{"id":"s-1","name":"Frankfurt 1"}})", "Autoconnect is off.\n"},
      {"off", "", "Autoconnect is off.\n"},
  };
  for (const auto& c : cases) {
    Outcome o = runCommand({"autoconnect", c.word}, c.data);
    EXPECT_EQ(o.code, 0) << c.data << o.err;
    EXPECT_EQ(o.out, c.out) << c.data;
    EXPECT_EQ(o.err, "") << c.data;
  }
}

}  // namespace
}  // namespace marvek::cli
