#include "base/error.h"

#include <gtest/gtest.h>

namespace ostrel::base {
namespace {

const Error& ErrSentinel() {
  static const Error e = Error::New("sentinel");
  return e;
}

struct StatusError : ErrorData {
  StatusError(int s) : ErrorData(fmt::format("status {}", s)), status(s) {}
  int status;
};

TEST(Error, WrapKeepsInnerReachableAndPrefixesText) {
  Error e = wrap(wrap(ErrSentinel(), "reserve {}", "myapp"), "client config");
  EXPECT_EQ(e.message(), "client config: reserve myapp: sentinel");
  EXPECT_TRUE(is(e, ErrSentinel()));
  EXPECT_FALSE(is(e, Error::New("sentinel"))) << "sentinels compare by identity, not text";
  EXPECT_EQ(e.cause().cause(), ErrSentinel());
}

TEST(Error, EmptyMeansSuccess) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_FALSE(wrap(none, "prefix"));
  EXPECT_EQ(fmt::format("{}", none), "<nil>");
}

TEST(Error, TypedRecordsAreFoundThroughWrapping) {
  Error e = wrap(Error::Make<StatusError>(Error(), 404), "get");
  ASSERT_NE(e.as<StatusError>(), nullptr);
  EXPECT_EQ(e.as<StatusError>()->status, 404);
  EXPECT_EQ(e.message(), "get: status 404");
}

TEST(Result, HoldsValueOrError) {
  Result<int> v = 3;
  Result<int> e = Error::New("bad");
  EXPECT_TRUE(v.ok());
  EXPECT_EQ(*v, 3);
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "bad");
}

}  // namespace
}  // namespace ostrel::base
