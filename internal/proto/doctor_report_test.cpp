/*
 * Pins the JSON form of the report: the exact text written, what decoding forgives or refuses, and
 * when a report counts as failed. Decoding goes through dec, which parses the text and passes the
 * value to FromJson. Targets are filled beforehand where it matters, to show that success replaces
 * old contents and failure keeps them.
 */
#include "internal/proto/doctor_report.h"

#include <gtest/gtest.h>

#include <string>

namespace marvek::proto {
namespace {

// Text that is not JSON at all fails the test here, so an error a case expects comes from FromJson
// and not from a mistyped literal.
base::Error dec(const std::string& text, DoctorReport& out) {
  auto j = base::ParseJson(text);
  EXPECT_TRUE(j.ok()) << text;
  if (!j.ok()) return j.error();
  return FromJson(*j, out);
}

TEST(DoctorReport, EncodesEveryKeyInOrder) {
  struct Case {
    DoctorReport report;
    std::string json;
  };
  const Case cases[] = {
      {{}, R"({"checks":[]})"},
      {{{{"core", kCheckOK, "sing-box 1.13.0"}}},
       R"({"checks":[{"check":"core","result":"ok","detail":"sing-box 1.13.0"}]})"},
      // Empty texts are written all the same: a reader always finds the three keys.
      {{{{"clock", kCheckWarn, ""}, {"", "", ""}}},
       R"({"checks":[{"check":"clock","result":"warn","detail":""},{"check":"","result":"","detail":""}]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::Dump(ToJson(c.report)), c.json);
    // The unrelated entry makes the comparison below fail if decoding appends to the list instead
    // of replacing it.
    DoctorReport back{{{"stale", kCheckFail, "x"}}};
    ASSERT_FALSE(dec(c.json, back)) << c.json;
    EXPECT_EQ(back, c.report);
  }
}

TEST(DoctorReport, DecodesLeniencyAndStrictness) {
  DoctorReport r;
  ASSERT_FALSE(dec(R"({"checks":[{"check":"tun","result":"ok","extra":1},null],"more":true})", r));
  EXPECT_EQ(r, (DoctorReport{{{"tun", kCheckOK, ""}, {}}}));
  ASSERT_FALSE(dec(R"({"checks":null})", r));
  EXPECT_TRUE(r.checks.empty());

  const DoctorReport seed{{{"panel", kCheckFail, "kept"}}};
  for (const char* bad :
       {R"({"checks":{}})", R"({"checks":[1]})", R"({"checks":[{"result":true}]})", R"([])", R"("ok")"}) {
    DoctorReport out = seed;
    EXPECT_TRUE(dec(bad, out)) << bad;
    EXPECT_EQ(out, seed) << bad;
  }
  DoctorReport out;
  // The path names the list and the field but not the element's index.
  EXPECT_EQ(dec(R"({"checks":[{"detail":7}]})", out).text(),
            "json: cannot unmarshal number into field DoctorReport.checks.detail of type string");
}

TEST(DoctorReport, FailedOnlyWithAFailingCheck) {
  EXPECT_FALSE(DoctorReport{}.failed());
  EXPECT_FALSE((DoctorReport{{{"a", kCheckOK, ""}, {"b", kCheckWarn, ""}}}.failed()));
  EXPECT_TRUE((DoctorReport{{{"a", kCheckOK, ""}, {"b", kCheckFail, ""}}}.failed()));
}

}  // namespace
}  // namespace marvek::proto
