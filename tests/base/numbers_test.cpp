/*
 * Table test that ParseInt64 takes a whole decimal string with an optional sign and refuses
 * anything outside the 64-bit range.
 */
#include "base/numbers.h"

#include <gtest/gtest.h>

namespace lumadora::base {
namespace {

TEST(ParseInt64, Table) {
  struct Case {
    const char* in;
    bool ok;
    int64_t want;
  } cases[] = {
      {"0", true, 0},
      {"+17", true, 17},
      {"-17", true, -17},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"0x10", false, 0},
      {"1e3", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // No row expects 42, so finding it afterwards shows that a failed parse left the output
    // untouched.
    int64_t got = 42;
    EXPECT_EQ(ParseInt64(c.in, &got), c.ok);
    EXPECT_EQ(got, c.ok ? c.want : 42);
  }
}

}  // namespace
}  // namespace lumadora::base
