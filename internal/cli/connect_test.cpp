// marvek connect and marvek disconnect with a replaced Env: the option checks, the request
// each sends and the output; one run through the real control client.
#include <gtest/gtest.h>

#include <thread>

#include "internal/cli/commands.h"
#include "internal/proto/proto.h"
#include "testing/cli_fake_env.h"
#include "testing/fake_service.h"
#include "testing/process.h"

namespace marvek::cli {
namespace {

using namespace std::chrono_literals;

TEST(Connect, SendsTheCheckedOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string wantArgs;
  } cases[] = {
      {{}, "{}"},  // the service picks the best server
      {{"--country", "de"}, R"({"country":"DE"})"},
      {{"-country=tr"}, R"({"country":"TR"})"},
      {{"--country", " de\t"}, R"({"country":"DE"})"},        // trimmed, then upper-cased
      {{"--country", "1x"}, R"({"country":"1X"})"},           // two bytes are all that is checked
      {{"--country", "\u00fc"}, "{\"country\":\"\u00dc\"}"},  // one letter of two bytes
      {{"--country", ""}, "{}"},
      {{"--country", "   "}, "{}"},  // blanks alone trim to nothing: best server
      {{"--server", "s-1"}, R"({"server_id":"s-1"})"},
      {{"--server", "  Frankfurt 1 "}, R"({"server_id":"Frankfurt 1"})"},
      {{"--server=de-1", "--server", "tr-1"}, R"({"server_id":"tr-1"})"},  // the last one wins
      {{"--country", "", "--server", "s-1"}, R"({"server_id":"s-1"})"},    // an empty value is not given
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "connect");
    Outcome o = runCommand(args, R"({"state":"connected"})");
    std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(o.code, 0) << name << o.err;
    ASSERT_EQ(o.seen.size(), 1u) << name;
    EXPECT_EQ(o.seen[0].cmd, "connect") << name;
    EXPECT_EQ(o.seen[0].args, c.wantArgs) << name;
    EXPECT_TRUE(o.seen[0].wantsResult) << name;
    EXPECT_EQ(o.seen[0].timeout, 90s) << name;
  }
}

TEST(Connect, OptionErrorsBeforeAnyRequest) {
  const std::string either = "marvek: use either --country or --server, not both\n";
  const std::string twoLetters = "marvek: --country takes a two-letter country code such as tr or de\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--country", "de", "--server", "s-1"}, either},
      {{"--country", " ", "--server", "s-1"}, either},  // checked before trimming
      {{"--country", "xx", "--server", " "}, either},
      {{"--country", "deu", "--server", "s-1"}, either},  // the first check wins
      {{"--country", "deu"}, twoLetters},
      {{"--country", "d"}, twoLetters},
      {{"--country", " d "}, twoLetters},  // counted after trimming
      {{"--country", "d e"}, twoLetters},
      {{"de"}, "marvek: marvek connect takes 0 argument(s)\n"},
      {{"--country"}, "flag needs an argument: -country\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "connect");
    Outcome o = runCommand(args);
    std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(o.code, 2) << name;
    EXPECT_EQ(o.out, "") << name << ": nothing, not even \"Connecting...\"";
    EXPECT_EQ(o.err.substr(0, c.err.size()), c.err) << name;
    EXPECT_TRUE(o.seen.empty()) << name;
  }
}

TEST(Connect, Output) {
  struct Case {
    std::string data, out;
  } cases[] = {
      {R"({"state":"connected","server":{"id":"s-1","name":"Frankfurt 1","country":"DE","city":"Frankfurt"}})",
       "Connecting...\nConnected to Frankfurt 1 (Frankfurt, DE).\n"},
      {R"({"state":"connected","server":{"id":"s-7","name":""}})", "Connecting...\nConnected to s-7.\n"},
      {R"({"state":"connected"})", "Connecting...\nConnected.\n"},
      {"", "Connecting...\nConnected.\n"},
      {R"({"state":"connected","server":{"id":"s-1","name":"x\u001b]0;owned\u0007","city":"a\nb"}})",
       "Connecting...\nConnected to x\\x1b]0;owned\\a (a\\nb).\n"},
  };
  for (const auto& c : cases) {
    Outcome o = runCommand({"connect"}, c.data);
    EXPECT_EQ(o.code, 0) << c.data << o.err;
    EXPECT_EQ(o.out, c.out) << c.data;
    EXPECT_EQ(o.err, "") << c.data;
  }
}

TEST(Connect, AFailureFollowsConnecting) {
  Outcome o = runCommand({"connect", "--server", "nowhere"}, "",
                         proto::ToError(proto::MakeError("NO_SUCH_SERVER", "no server matches \"nowhere\"")));
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.both, "Connecting...\nmarvek: no server matches \"nowhere\"\n");
  EXPECT_EQ(o.out, "Connecting...\n");

  Outcome late = runCommand({"connect"}, "", base::DeadlineExceeded);  // the 90 s ran out
  EXPECT_EQ(late.code, 1);
  EXPECT_EQ(late.both, "Connecting...\nmarvek: context deadline exceeded\n");
  EXPECT_EQ(late.seen.size(), 1u) << "nothing more is sent";
}

// Through the real control client: an interrupted connect sends one request, closes its
// connection and reports the cancellation.
TEST(Connect, InterruptClosesTheConnection) {
  testing::TempDir dir;
  testing::FakeService svc(dir / "s.sock");
  svc.Push({"", true, true});  // reads the request, never answers
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread signal([&, cancel = cancel] {
    svc.WaitRequests(1, 5s);
    cancel();
  });
  Captured c;
  Env env = c.env(true);
  env.Socket = svc.path();
  EXPECT_EQ(cli::Run(ctx, {"connect", "--country", " tr "}, env), 130);
  signal.join();
  EXPECT_EQ(c.out, "Connecting...\n");
  EXPECT_EQ(c.err, "marvek: cancelled\n");
  EXPECT_TRUE(svc.WaitHangUp(5s));
  EXPECT_EQ(svc.Accepted(), 1);
  EXPECT_EQ(svc.Requests(), (std::vector<std::string>{R"({"cmd":"connect","args":{"country":"TR"}})"}));
}

TEST(Disconnect, RequestAndOutcome) {
  Outcome ok = runCommand({"disconnect"});
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.out, "Disconnected.\n");
  EXPECT_EQ(ok.err, "");
  ASSERT_EQ(ok.seen.size(), 1u);
  EXPECT_EQ(ok.seen[0].cmd, "disconnect");
  EXPECT_EQ(ok.seen[0].args, std::nullopt);
  EXPECT_FALSE(ok.seen[0].wantsResult);
  EXPECT_EQ(ok.seen[0].timeout, 50s);

  // Only the answer decides: an error record is reported, and "Disconnected." is not written.
  Outcome refused =
      runCommand({"disconnect"}, "", proto::ToError(proto::MakeError("INTERNAL", "cannot stop sing-box")));
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "marvek: cannot stop sing-box\n");
}

}  // namespace
}  // namespace marvek::cli
