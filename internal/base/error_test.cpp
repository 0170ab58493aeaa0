/*
 * Checks that identity, text and typed details are still reachable after an error has been
 * wrapped, and that an empty Error behaves as success. Errno errors and the Result holder are
 * covered with the same sentinel and prefix helpers.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "internal/base/result.h"

namespace marvek::base {
namespace {

const Error ErrSentinel = Error::New("not signed in");

struct Detail {
  std::string code;
};

TEST(Error, WrappingSeenThroughSeveralLayers) {
  // The sentinel is the cause here but its text is not included, so the texts below never show
  // "not signed in" while Is still finds it.
  Error inner = Error::WithDetail(Detail{"DEVICE_PAUSED"}, "paused", ErrSentinel);
  Error mid = Prefix("refreshing: ", inner);
  Error outer = Prefix("connect: ", mid);
  EXPECT_EQ(outer.text(), "connect: refreshing: paused");
  EXPECT_TRUE(Is(outer, ErrSentinel));
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_FALSE(Is(inner, outer));
  EXPECT_FALSE(Is(outer, Error::New("not signed in")));  // identity, not text
  ASSERT_NE(As<Detail>(outer), nullptr);
  EXPECT_EQ(As<Detail>(outer)->code, "DEVICE_PAUSED");
  EXPECT_EQ(As<int>(outer), nullptr);
  EXPECT_EQ(outer.cause().text(), "refreshing: paused");
}

TEST(Error, EmptyIsSuccess) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.text(), "");
  EXPECT_FALSE(Is(ok, ErrSentinel));
  EXPECT_EQ(As<Detail>(ok), nullptr);
}

TEST(Error, ErrnoTextAndDetail) {
  Error e = Prefix("listen: ", FromErrno(EACCES, "open", "/x"));
  EXPECT_EQ(e.text(), "listen: open /x: permission denied");
  EXPECT_EQ(ErrnoOf(e), EACCES);
  // Without a path the separating space is left out as well.
  EXPECT_EQ(FromErrno(ENOENT, "stat").text(), "stat: no such file or directory");
}

TEST(Result, HoldsValueOrError) {
  Result<int> good(3);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  Result<int> bad(ErrSentinel);
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.error(), ErrSentinel));
}

}  // namespace
}  // namespace marvek::base
