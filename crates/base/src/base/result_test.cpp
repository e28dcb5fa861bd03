#include "base/result.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Error, ReportShowsCausesBelowTheMessage) {
  EXPECT_EQ(Error("plain").report(), "plain");
  EXPECT_EQ(Error("outer", Error("inner")).report(), "outer\n\nCaused by:\n    inner");
  EXPECT_EQ(Error("a", Error("b", Error("c"))).report(), "a\n\nCaused by:\n    0: b\n    1: c");
  const Error wrapped("outer", Error("inner"));
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), "inner");
  EXPECT_EQ(wrapped.message(), "outer");
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), 7);
  Result<int> bad = Error("no");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "no");
  Result<void> done;
  EXPECT_TRUE(done.ok());
  Result<void> failed = Error("x");
  EXPECT_EQ(failed.error().message(), "x");
}

}  // namespace
}  // namespace qv
