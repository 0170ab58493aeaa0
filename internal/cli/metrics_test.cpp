// marvek metrics with a replaced Env: the request and the text printed. Its wrong use and
// failed calls are in the handler tables of handler_pattern_test.cpp.
#include <gtest/gtest.h>

#include "internal/cli/commands.h"
#include "testing/cli_fake_env.h"

namespace marvek::cli {
namespace {

using namespace std::chrono_literals;

TEST(Metrics, PrintsTheServicesTextLineByLine) {
  struct Case {
    std::string data;
    int code;
    std::string out, err;
  } cases[] = {
      {R"({"text":"# TYPE marvek_signed_in gauge\nmarvek_signed_in 1\n"})", 0,
       "# TYPE marvek_signed_in gauge\nmarvek_signed_in 1\n", ""},
      // A last line without its line end gets one.
      {R"({"text":"marvek_signed_in 0"})", 0, "marvek_signed_in 0\n", ""},
      {R"({"text":""})", 0, "", ""},
      // Nothing but the line ends reaches the terminal as it is.
      {R"({"text":"a\u001b[2J\r 1\n"})", 0, "a\\x1b[2J\\r 1\n", ""},
      {R"({"lines":[]})", 1, "", "marvek: the metrics answer holds no text\n"},
      {R"({"text":7})", 1, "", "marvek: the metrics answer holds no text\n"},
  };
  for (const auto& c : cases) {
    Outcome o = runCommand({"metrics"}, c.data);
    EXPECT_EQ(o.code, c.code) << c.data;
    EXPECT_EQ(o.out, c.out) << c.data;
    EXPECT_EQ(o.err, c.err) << c.data;
    ASSERT_EQ(o.seen.size(), 1u) << c.data;
    EXPECT_EQ(o.seen[0].cmd, "metrics");
    EXPECT_EQ(o.seen[0].args, std::nullopt);
    EXPECT_EQ(o.seen[0].timeout, 20s);
  }
}

}  // namespace
}  // namespace marvek::cli
