// marvek doctor with a replaced Env: the lines and the JSON printed for the service's report,
// and the exit code. Its wrong use and failed calls are in the handler tables of
// handler_pattern_test.cpp.
#include <gtest/gtest.h>

#include "internal/cli/commands.h"
#include "testing/cli_fake_env.h"

namespace marvek::cli {
namespace {

using namespace std::chrono_literals;

const std::string kAllWell =
    R"({"checks":[{"check":"core","result":"ok","detail":"sing-box 1.13.0 at /usr/bin/sing-box"},)"
    R"({"check":"clock","result":"warn","detail":"not checked"},)"
    R"({"check":"sign_in","result":"ok","detail":"signed in as box"}]})";

TEST(Doctor, OneAlignedLinePerCheckAndTheExitCode) {
  struct Case {
    const char* name;
    std::string data;
    int code;
    std::string out;
  } cases[] = {
      {"warnings do not fail", kAllWell, 0,
       "ok    core     sing-box 1.13.0 at /usr/bin/sing-box\n"
       "warn  clock    not checked\n"
       "ok    sign_in  signed in as box\n"},
      {"one failure fails",
       R"({"checks":[{"check":"tun","result":"ok","detail":"/dev/net/tun opens"},)"
       R"({"check":"panel","result":"fail","detail":"no answer"}]})",
       1,
       "ok    tun    /dev/net/tun opens\n"
       "fail  panel  no answer\n"},
      // The service's texts carry the panel's and the core's words: nothing in them can add
      // lines or move the cursor.
      {"outside text escaped",
       R"({"checks":[{"check":"core","result":"warn","detail":"answer \"x\nfail\tpanel\u001b[2K\""}]})", 0,
       "warn  core  answer \"x\\nfail\\tpanel\\x1b[2K\"\n"},
      {"an empty report", R"({"checks":[]})", 0, ""},
      {"no data", "", 0, ""},
  };
  for (const Case& c : cases) {
    Outcome o = runCommand({"doctor"}, c.data);
    EXPECT_EQ(o.code, c.code) << c.name << o.err;
    EXPECT_EQ(o.out, c.out) << c.name;
    EXPECT_EQ(o.err, "") << c.name;
    ASSERT_EQ(o.seen.size(), 1u) << c.name;
    EXPECT_EQ(o.seen[0].cmd, "doctor") << c.name;
    EXPECT_EQ(o.seen[0].args, std::nullopt) << c.name;
    EXPECT_TRUE(o.seen[0].wantsResult) << c.name;
    // Above the service's own bound of about 5 s for all its checks.
    EXPECT_EQ(o.seen[0].timeout, 15s) << c.name;
  }
}

TEST(Doctor, JSONIsTheReportWithTheSameExitCode) {
  Outcome ok = runCommand({"doctor", "--json"}, kAllWell);
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out,
            "{\n"
            "  \"checks\": [\n"
            "    {\n"
            "      \"check\": \"core\",\n"
            "      \"result\": \"ok\",\n"
            "      \"detail\": \"sing-box 1.13.0 at /usr/bin/sing-box\"\n"
            "    },\n"
            "    {\n"
            "      \"check\": \"clock\",\n"
            "      \"result\": \"warn\",\n"
            "      \"detail\": \"not checked\"\n"
            "    },\n"
            "    {\n"
            "      \"check\": \"sign_in\",\n"
            "      \"result\": \"ok\",\n"
            "      \"detail\": \"signed in as box\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  Outcome failed =
      runCommand({"doctor", "-json"}, R"({"checks":[{"check":"tun","result":"fail","detail":"<no \u001b>"}]})");
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.out,
            "{\n  \"checks\": [\n    {\n      \"check\": \"tun\",\n      \"result\": \"fail\",\n"
            "      \"detail\": \"\\u003cno \\u001b\\u003e\"\n    }\n  ]\n}\n");
  Outcome empty = runCommand({"doctor", "--json"});
  EXPECT_EQ(empty.out, "{\n  \"checks\": []\n}\n");
}

}  // namespace
}  // namespace marvek::cli
