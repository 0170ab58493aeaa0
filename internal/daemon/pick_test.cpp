/*
 * Checks the load ranking, the choice of one server and the sorted server list against small
 * hand-built panel records. The choice is tested by two tables, one of requests that must yield a
 * particular record and one of requests that must fail with an exact text, each run by a loop
 * below it. The list tests cover order, copied fields, stability over many equal records and the
 * JSON form of an empty list. The tests share no state, so they can run in any order.
 */
#include "internal/daemon/pick.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "internal/base/json.h"
#include "internal/daemon/errors.h"

namespace marvek::daemon {
namespace {

// A panel record with the fields the choice looks at; City tells records apart in tests.
api::Server S(std::string id, std::string name, std::string country, std::string status, std::string load,
              std::string city = "") {
  // Region and Protocols are not set here and stay empty; a test that needs them has to build its
  // record directly.
  api::Server s;
  s.ID = std::move(id);
  s.Name = std::move(name);
  s.Country = std::move(country);
  s.City = std::move(city);
  s.Status = std::move(status);
  s.Load = std::move(load);
  return s;
}

// The rank is taken from the whole lower-cased text, without trimming or prefix matching: "LOW"
// gives 0, while " low", "low\n" and "lowest" all fall through to 3.
TEST(LoadRank, Words) {
  struct Case {
    const char* load;
    int rank;
  };
  // U+0130 lower-cases to "i" (Unicode lower-casing, not ASCII); full-width letters stay
  // themselves.
  const Case cases[] = {
      {"low", 0}, {"LOW", 0},  {"Medium", 1}, {"high", 2},   {"HiGh", 2}, {"med\u0130um", 1},
      {"", 3},    {" low", 3}, {"low\n", 3},  {"lowest", 3}, {"0", 3},    {"\uFF4C\uFF4F\uFF57", 3},
  };
  // The JSON form in the failure message makes otherwise invisible input readable, such as the
  // line feed in "low\n".
  for (const Case& c : cases) EXPECT_EQ(loadRank(c.load), c.rank) << base::Dump(base::Json(c.load));
}

TEST(PickServer, Choices) {
  struct Case {
    const char* name;
    std::vector<api::Server> servers;
    std::string server, country;
    // The city matters only where two records share an id, as in the full tie; elsewhere both
    // sides are the empty default of S.
    std::string wantID, wantCity;  // the chosen record
  };
  // Rows with several records put the wanted one where a wrong rule would miss it. For " tr ",
  // trimming and case folding leave tr2 (medium, rank 1) and tr1 (high, rank 2), so tr2 wins
  // although its name "C" sorts after "B", and the low-load DE record is filtered out. For "  "
  // with "de", the blank server trims to empty before the conflict check, so the country filter
  // applies and the busier DE record beats the NL one.
  const Case cases[] = {
      {"empty status is online", {S("a", "Alpha", "DE", "", "high")}, "alpha", "", "a", ""},
      {"capital initial is online", {S("a", "Alpha", "DE", "Online", "high")}, "a", "", "a", ""},
      {"name with blanks around it and in another case",
       {S("x", "other", "DE", "online", "low"), S("b1", "berlin-1", "DE", "online", "high")},
       "  Berlin-1 \t",
       "",
       "b1",
       ""},
      {"id in another case", {S("srv-de-1", "Frankfurt 1", "DE", "ONLINE", "")}, "SRV-DE-1", "", "srv-de-1", ""},
      {"Unicode case of the name", {S("z", "\u00c4rzte-1", "DE", "online", "")}, "\u00e4RZTE-1", "", "z", ""},
      {"the first record in panel order, whether by id or by name",
       {S("x", "alpha", "DE", "online", "high"), S("alpha", "y", "NL", "online", "low")},
       "ALPHA",
       "",
       "x",
       ""},
      {"a requested server is not chosen by load",
       {S("best", "Best", "DE", "online", "low"), S("w", "Worst", "DE", "online", "high")},
       "worst",
       "",
       "w",
       ""},
      {"low beats medium, high in capitals and empty",
       {S("h", "A", "DE", "online", "HIGH"), S("e", "B", "DE", "online", ""), S("m", "C", "DE", "online", "medium"),
        S("l", "D", "DE", "online", "low")},
       "",
       "",
       "l",
       ""},
      {"empty load and an unknown word rank alike: the name decides",
       {S("2", "Zulu", "DE", "online", "busy"), S("1", "Yankee", "DE", "online", "")},
       "",
       "",
       "1",
       ""},
      {"names compare byte-wise: capitals first",
       {S("1", "alpha", "DE", "online", ""), S("2", "Zulu", "DE", "online", "unknown")},
       "",
       "",
       "2",
       ""},
      {"equal rank and name: the smaller id",
       {S("srv-b", "Same", "DE", "online", "low"), S("srv-a", "Same", "DE", "online", "LOW")},
       "",
       "",
       "srv-a",
       ""},
      {"equal in all three: the earlier in panel order",
       {S("s", "Same", "DE", "online", "low", "first"), S("s", "Same", "DE", "online", "low", "second")},
       "",
       "",
       "s",
       "first"},
      {"offline servers are never chosen by load",
       {S("off", "A", "DE", "offline", "low"), S("maint", "B", "DE", "maintenance", "low"),
        S("on", "C", "DE", "online", "high")},
       "",
       "",
       "on",
       ""},
      {"the country in any case, trimmed",
       {S("de", "A", "DE", "online", "low"), S("tr2", "C", "tr", "online", "medium"),
        S("tr1", "B", "TR", "online", "high")},
       "",
       " tr ",
       "tr2",
       ""},
      {"white space only is no request",
       {S("m", "A", "DE", "online", "medium"), S("l", "B", "NL", "online", "low")},
       " \t",
       "\u00a0",
       "l",
       ""},
      {"a blank server with a country is no conflict",
       {S("nl", "A", "NL", "online", "low"), S("de", "B", "DE", "online", "high")},
       "  ",
       "de",
       "de",
       ""},
  };
  for (const Case& c : cases) {
    // Names the row in any failure below, since all rows fail at the same source lines.
    SCOPED_TRACE(c.name);
    base::Result<api::Server> got = PickServer(c.servers, c.server, c.country);
    // Fatal, because the lines below read the record, which exists only on success; a failure here
    // also ends the test before the remaining rows.
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->ID, c.wantID);
    EXPECT_EQ(got->City, c.wantCity);
  }
}

TEST(PickServer, Failures) {
  // Longer than the 256 bytes that the expected text keeps ahead of its "..." mark.
  const std::string longName(300, 'n');
  struct Case {
    const char* name;
    std::vector<api::Server> servers;
    std::string server, country;
    std::string text;
    // False only for the row giving both a server and a country: that request is contradictory,
    // which is a different error from finding no match.
    bool noServer;  // wraps ErrNoMatchingServer
  };
  // The texts are compared whole, so a change of wording in PickServer must be made here too. The
  // status "online " with a trailing blank counts as not online, and "  Beta " is quoted as "Beta"
  // because the request is trimmed before it is put in the message.
  const Case cases[] = {
      {"empty list", {}, "", "", "no matching server: no server is online", true},
      {"empty list with a country", {}, "", "de", R"(no matching server: no online server in "DE")", true},
      {"nothing online",
       {S("a", "A", "DE", "offline", "low"), S("b", "B", "NL", "online ", "low")},
       "",
       "",
       "no matching server: no server is online",
       true},
      {"nothing online in the country, written upper-case",
       {S("a", "A", "TR", "offline", "low"), S("b", "B", "tr", "Offline", "low"), S("c", "C", "DE", "online", "low")},
       "",
       " tr",
       R"(no matching server: no online server in "TR")",
       true},
      {"the country upper-cased by Unicode rules",
       {S("a", "A", "DE", "online", "low")},
       "",
       "\u00e7a",
       "no matching server: no online server in \"\u00c7A\"",
       true},
      {"the first match is offline, a later one online",
       {S("b1", "Berlin-1", "DE", "offline", "low"), S("b2", "berlin-1", "DE", "online", "low")},
       "BERLIN-1",
       "",
       "no matching server: Berlin-1 is offline",
       true},
      {"matched by id, named by its name",
       {S("srv-9", "Nine", "DE", "maintenance", "")},
       "srv-9",
       "",
       "no matching server: Nine is offline",
       true},
      {"no such id or name",
       {S("a", "Alpha", "DE", "online", "low")},
       "  Beta ",
       "",
       R"(no matching server: no server with id or name "Beta")",
       true},
      {"the requested text quoted with escapes",
       {},
       "a\"b\\c\x01",
       "",
       R"(no matching server: no server with id or name "a\"b\\c\x01")",
       true},
      {"both a server and a country",
       {S("a", "Alpha", "DE", "online", "low")},
       "Alpha",
       "DE",
       "choose either a server or a country, not both",
       false},
      {"a long name is shortened",
       {S("a", longName, "DE", "offline", "")},
       "a",
       "",
       "no matching server: " + std::string(256, 'n') + "... is offline",
       true},
      {"a long request is shortened on a character boundary",
       {},
       "x" + std::string(250, 'y') + "\u00e9\u00e9\u00e9\u00e9",
       "",
       // 1 + 250 + 2 + 2 bytes fit in 256; the third two-byte character does not.
       "no matching server: no server with id or name \"x" + std::string(250, 'y') + "\u00e9\u00e9...\"",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<api::Server> got = PickServer(c.servers, c.server, c.country);
    // The id is read only when the assertion fails, which is when a record was returned and got
    // holds one.
    ASSERT_FALSE(got.ok()) << got->ID;
    EXPECT_EQ(got.error().text(), c.text);
    // Compares in both directions: the error must wrap ErrNoMatchingServer where the row says so,
    // and must not where it does not.
    EXPECT_EQ(base::Is(got.error(), ErrNoMatchingServer), c.noServer);
  }
}

TEST(ServerList, CopiedAndSortedByCountryThenName) {
  // Written in field order: id, name, country, city, region, status, load, protocols. The ids give
  // the panel position, so the expected order below can be read against this list. Record 6 tests
  // byte order: its name starts with the UTF-8 byte 0xC3, which is above "z" (0x7A), so it follows
  // both DE "zeta" records.
  std::vector<api::Server> panel = {
      {"1", "beta", "de", "Berlin", "", "online", "low", {"tuic"}},
      {"2", "Alpha", "NL", "Amsterdam", "eu", "offline", "", {}},
      {"3", "zeta", "DE", "Munich", "eu", "", "HIGH", {"vless-reality", "hysteria2"}},
      {"4", "Zeta", "DE", "Hamburg", "", "maintenance", "medium", {}},
      {"5", "zeta", "DE", "Cologne", "eu", "online", "low", {}},
      {"6", "\u00c4rzte", "DE", "Bonn", "", "online", "", {}},
      {"7", "alpha", "", "", "", "online", "", {}},
  };
  const std::vector<proto::Server> got = serverList(panel);
  std::vector<std::string> order;
  for (const proto::Server& s : got) order.push_back(s.id);
  // Empty country first; "DE" before "NL" before "de"; "Zeta" before "zeta" before "Ärzte";
  // the two DE "zeta" in panel order.
  EXPECT_EQ(order, (std::vector<std::string>{"7", "4", "3", "5", "6", "2", "1"}));
  const proto::Server want3{"3", "zeta", "DE", "Munich", "eu", "", "HIGH", {"vless-reality", "hysteria2"}};
  // Index 2 is id "3" in the order above. Its empty status and capital "HIGH" must arrive
  // unchanged, as the list copies texts without normalising them.
  EXPECT_EQ(got[2], want3);
  const proto::Server want2{"2", "Alpha", "NL", "Amsterdam", "eu", "offline", "", {}};
  // Index 5 is id "2", an offline record, which shows that the list does not filter by status.
  EXPECT_EQ(got[5], want2);
  EXPECT_EQ(panel[0].ID, "1");  // the panel's list is left as it was
}

// Enough equal records that an unstable sort would reorder them.
TEST(ServerList, EqualRecordsKeepThePanelOrder) {
  std::vector<api::Server> panel;
  for (int i = 0; i < 200; i++) {
    // The id is the panel position. The remainders by 2 and 3 repeat every 6 records and give four
    // country and name pairs, so 200 records leave 33 to 67 with the same key, spread through the
    // list.
    panel.push_back(S(std::to_string(i), i % 2 == 0 ? "Same" : "Other", i % 3 == 0 ? "NL" : "DE", "online", ""));
  }
  const std::vector<proto::Server> got = serverList(panel);
  ASSERT_EQ(got.size(), panel.size());
  for (size_t i = 1; i < got.size(); i++) {
    const proto::Server& a = got[i - 1];
    const proto::Server& b = got[i];
    // Asks that the later record is not smaller, rather than that the earlier one is, because
    // neighbours with equal keys are allowed.
    ASSERT_FALSE(std::tie(b.country, b.name) < std::tie(a.country, a.name)) << i;
    if (a.country == b.country && a.name == b.name) {
      // Compared as numbers, since text order would be wrong: ids 8 and 10 are neighbours under DE
      // "Same", yet "10" sorts before "8" as text.
      ASSERT_LT(std::stoi(a.id), std::stoi(b.id)) << i;
    }
  }
}

TEST(ServerList, EmptyListIsAnEmptyArray) {
  const std::vector<proto::Server> got = serverList({});
  EXPECT_TRUE(got.empty());
  // The JSON must be an empty array, not null, so a reader of the answer can treat it as a list in
  // either case.
  EXPECT_EQ(base::Dump(proto::ToJson(got)), "[]");
}

}  // namespace
}  // namespace marvek::daemon
