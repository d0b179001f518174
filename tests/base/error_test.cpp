/*
 * Checks how errors build their text, keep their classification through wrapping, and travel
 * through the early-return macros. Half is the step that can fail; the other helpers chain it
 * through LM_ASSIGN_OR_RETURN and LM_TRY, so a test picks the failing step by its input number
 * alone.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>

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
  // Assigns to the existing h, so the macro has to accept a plain variable as well as a
  // declaration, and twice in one scope. 8 gives 4 and then 2; 6 gives 3 and fails here.
  LM_ASSIGN_OR_RETURN(h, Half(h));
  return h;
}

Error CheckEven(int v) {
  // Drops the value and passes on only the error, from a Result<int> into a function that returns
  // Error.
  LM_TRY(Half(v));
  return {};
}

// The context forms; the context is built only on failure.
Result<int> QuarterWithContext(int v, int* contexts_built) {
  // Uses v, the original input, so a failure in the second step still names 6 and not the halved
  // 3.
  auto context = [&](const char* step) {
    ++*contexts_built;
    return std::string(step) + " " + std::to_string(v);
  };
  LM_ASSIGN_OR_RETURN(int h, Half(v), context("halving"));
  LM_TRY(Half(h), context("checking"));
  // LM_TRY only checked that h is even, so the division is done here.
  return h / 2;
}

TEST(ErrorTest, NoErrorIsFalse) {
  Error none;
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.Message(), "");
  EXPECT_FALSE(none.Has(ErrorCode::kCancelled));
  EXPECT_EQ(none.Errno(), 0);
}

TEST(ErrorTest, WrapKeepsCauseTextAndClassification) {
  Error cause = Error::Errno(ENOENT, "open /x");
  Error wrapped = Error::Wrap("could not load", cause);
  EXPECT_EQ(wrapped.Message(), "could not load: open /x: No such file or directory");
  EXPECT_EQ(wrapped.Errno(), ENOENT);
  // The exit status is found through two layers of wrapping. The fallback of 0 differs from the
  // expected 3, so a lost status would fail.
  EXPECT_EQ(
      Error::Wrap("outer", Error::Wrap("mid", Error::ExitStatus(3))).ProcessExitCode().value_or(0),
      3);
  EXPECT_EQ(Error::Signaled(SIGKILL).Message(), "signal: killed");
  // Death by a signal has an exit code of -1 rather than none, which the fallback of 0 would
  // reveal.
  EXPECT_EQ(Error::Signaled(SIGKILL).ProcessExitCode().value_or(0), -1);
  EXPECT_EQ(Error::Wrap("x", Error::New("y").WithType("media.ProbeError")).TypeName(),
            "media.ProbeError");
}

TEST(ErrorTest, DetailAfterTheCauseNestsOutward) {
  // The third argument goes after the cause's text, so an outer wrap puts its own detail after the
  // inner one. Own() leaves out both the cause and that detail.
  Error inner = Error::Wrap("frame failed", Error::ExitStatus(1), " (bad input)");
  EXPECT_EQ(inner.Message(), "frame failed: exit status 1 (bad input)");
  EXPECT_EQ(Error::Wrap("outer", inner, "!").Message(),
            "outer: frame failed: exit status 1 (bad input)!");
  EXPECT_EQ(inner.ProcessExitCode().value_or(0), 1);
  EXPECT_EQ(inner.Own(), "frame failed");
}

TEST(ErrorTest, Macros) {
  EXPECT_EQ(Quarter(8).value(), 2);
  EXPECT_EQ(Quarter(6).error().Message(), "odd");
  EXPECT_TRUE(CheckEven(4).ok());
  EXPECT_EQ(CheckEven(3).Message(), "odd");
}

TEST(ErrorTest, MacrosWithContext) {
  struct Case {
    const char* name;
    int v;
    int want_value;  // when want_error is empty
    std::string want_error;
    int want_contexts;
  };
  // 7 fails at the first halving; 6 becomes 3 and fails at the check. Each failure builds one
  // context, and success builds none.
  const Case cases[] = {
      {"success builds no context", 8, 2, "", 0},
      {"assign wraps its error", 7, 0, "halving 7: odd", 1},
      {"try wraps its error", 6, 0, "checking 6: odd", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int built = 0;
    Result<int> r = QuarterWithContext(c.v, &built);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(*r, c.want_value);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.want_error);
      // The context wraps the original error rather than replacing it.
      EXPECT_EQ(r.error().Cause().Message(), "odd");
    }
    EXPECT_EQ(built, c.want_contexts);
  }
}

}  // namespace
}  // namespace lumadora::base
