#include "internal/proto/answer.h"

#include <gtest/gtest.h>

#include "internal/proto/line.h"

namespace marvek::proto {
namespace {

// No answer may exceed what a client reads: one that would says so instead, so the client shows
// a reason rather than "request too large".
TEST(AnswerLine, NeverLongerThanTheLineLimit) {
  const std::string fits(kMaxLine - 22, 'x');  // {"ok":true,"data":"..."}\n is 22 bytes more
  const std::string line = AnswerLine(base::OJson(fits));
  EXPECT_EQ(line.size(), kMaxLine);
  EXPECT_EQ(line.back(), '\n');

  const std::string over = AnswerLine(base::OJson(fits + "x"));
  EXPECT_EQ(over,
            std::string(R"({"ok":false,"error":{"code":"INTERNAL","message":"the answer is too large to send ()") +
                std::to_string(kMaxLine + 1) + " bytes)\"}}\n");

  const std::string failure = AnswerLine(MakeError("UPSTREAM_ERROR", std::string(2 << 20, 'm')));
  EXPECT_LT(failure.size(), 200u);
  EXPECT_NE(failure.find("the answer is too large to send"), std::string::npos);
}

}  // namespace
}  // namespace marvek::proto
