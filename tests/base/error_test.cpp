#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

namespace lumadora::base {
namespace {

Result<int> Half(int v) {
  if (v % 2 != 0) {
    return Fail(Error::New("odd"));
  }
  return v / 2;
}

Result<int> Quarter(int v) {
  LM_ASSIGN_OR_RETURN(int h, Half(v));
  LM_ASSIGN_OR_RETURN(h, Half(h));
  return h;
}

Error CheckEven(int v) {
  LM_TRY(Half(v));
  return {};
}

TEST(ErrorTest, NoErrorIsFalse) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Message(), "");
  EXPECT_FALSE(none.Has(ErrorCode::kCancelled));
  EXPECT_EQ(none.Errno(), 0);
}

TEST(ErrorTest, WrapKeepsCauseTextAndClassification) {
  Error cause = Error::Errno(ENOENT, "open /x");
  Error wrapped = Error::Wrap("could not load", cause);
  EXPECT_EQ(wrapped.Message(), "could not load: open /x: No such file or directory");
  EXPECT_EQ(wrapped.Errno(), ENOENT);
  EXPECT_EQ(
      Error::Wrap("outer", Error::Wrap("mid", Error::ExitStatus(3))).ProcessExitCode().value_or(0),
      3);
  EXPECT_EQ(Error::Signaled(SIGKILL).Message(), "signal: killed");
  EXPECT_EQ(Error::Signaled(SIGKILL).ProcessExitCode().value_or(0), -1);
  EXPECT_EQ(Error::Wrap("x", Error::New("y").WithType("media.ProbeError")).TypeName(),
            "media.ProbeError");
}

TEST(ErrorTest, Macros) {
  EXPECT_EQ(Quarter(8).value(), 2);
  EXPECT_EQ(Quarter(6).error().Message(), "odd");
  EXPECT_FALSE(CheckEven(4));
  EXPECT_EQ(CheckEven(3).Message(), "odd");
}

}  // namespace
}  // namespace lumadora::base
