// marvek servers with a replaced Env: the request, the table and the JSON form.
#include <gtest/gtest.h>

#include "internal/cli/commands.h"
#include "testing/cli_fake_env.h"

namespace marvek::cli {
namespace {

using namespace std::chrono_literals;

Outcome servers(std::vector<std::string> args, std::string data) {
  args.insert(args.begin(), "servers");
  return runCommand(args, std::move(data));
}

const std::string kList =
    R"([{"id":"s-1","name":"de-1","country":"DE","city":"Frankfurt","status":"online","load":"low",)"
    R"("region":"eu","protocols":["vless-reality"]},)"
    R"({"id":"s-22","name":"tr-istanbul","country":"tr","city":"\u0130stanbul","status":"","load":""},)"
    R"({"id":"s-3","name":"","country":"","city":"","status":"maintenance","load":"87%"}])";

TEST(Servers, Table) {
  Outcome o = servers({}, kList);
  EXPECT_EQ(o.code, 0) << o.err;
  // Columns as wide as their widest cell in characters plus 2; the id is not padded; an
  // empty load or status is "-", other empty cells stay blank; the country as sent.
  EXPECT_EQ(o.out,
            "COUNTRY  CITY       NAME         LOAD  STATUS       ID\n"
            "DE       Frankfurt  de-1         low   online       s-1\n"
            "tr       \u0130stanbul   tr-istanbul  -     -            s-22\n"
            "                                 87%   maintenance  s-3\n");
  EXPECT_EQ(o.err, "");
  ASSERT_EQ(o.seen.size(), 1u);
  EXPECT_EQ(o.seen[0].cmd, "servers");
  EXPECT_EQ(o.seen[0].args, std::nullopt);
  EXPECT_TRUE(o.seen[0].wantsResult);
  EXPECT_EQ(o.seen[0].timeout, 20s);
}

TEST(Servers, Json) {
  Outcome o = servers({"--json"}, R"([{"id":"s-1","name":"<de> & co","country":"DE","city":"Frankfurt",)"
                                  R"("status":"online","load":"low","region":"eu","protocols":["tuic"],"x":1},)"
                                  R"({"id":"s-2","name":"tr-1","country":"TR","city":"","status":"","load":""}])");
  EXPECT_EQ(o.code, 0) << o.err;
  // Every key in field order, region and protocols only when set, nothing else printed.
  EXPECT_EQ(o.out,
            "[\n"
            "  {\n"
            "    \"id\": \"s-1\",\n"
            "    \"name\": \"\\u003cde\\u003e \\u0026 co\",\n"
            "    \"country\": \"DE\",\n"
            "    \"city\": \"Frankfurt\",\n"
            "    \"region\": \"eu\",\n"
            "    \"status\": \"online\",\n"
            "    \"load\": \"low\",\n"
            "    \"protocols\": [\n"
            "      \"tuic\"\n"
            "    ]\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"s-2\",\n"
            "    \"name\": \"tr-1\",\n"
            "    \"country\": \"TR\",\n"
            "    \"city\": \"\",\n"
            "    \"status\": \"\",\n"
            "    \"load\": \"\"\n"
            "  }\n"
            "]\n");
  EXPECT_EQ(o.err, "");
}

TEST(Servers, NoServers) {
  // An empty list, a null list and an answer without data all mean no servers.
  for (std::string data : {"[]", "null", ""}) {
    Outcome table = servers({}, data);
    EXPECT_EQ(table.code, 0) << data;
    EXPECT_EQ(table.out, "COUNTRY  CITY  NAME  LOAD  STATUS  ID\n") << data;
    Outcome json = servers({"-json"}, data);
    EXPECT_EQ(json.code, 0) << data;
    EXPECT_EQ(json.out, "[]\n") << data;
  }
}

TEST(Servers, ControlCharactersCannotBreakTheTable) {
  Outcome o = servers({}, R"([{"id":"s-1","name":"a\tb\nFAKE","country":"DE","city":"\u001b[31mred",)"
                          R"("status":"online","load":"low"}])");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out,
            "COUNTRY  CITY         NAME        LOAD  STATUS  ID\n"
            "DE       \\x1b[31mred  a\\tb\\nFAKE  low   online  s-1\n");

  // The JSON form carries the texts unchanged, escaped by the encoding.
  Outcome json = servers({"--json"}, R"([{"id":"s-1","name":"a\tb","country":"","city":"\u001b",)"
                                     R"("status":"","load":""}])");
  EXPECT_NE(json.out.find("\"name\": \"a\\tb\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"city\": \"\\u001b\""), std::string::npos) << json.out;
}

TEST(Dash, EmptyOnly) {
  EXPECT_EQ(dash(""), "-");
  EXPECT_EQ(dash(" "), " ");
  EXPECT_EQ(dash("low"), "low");
}

}  // namespace
}  // namespace marvek::cli
