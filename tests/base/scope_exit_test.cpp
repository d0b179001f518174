/*
 * Checks that a ScopeExit runs its callable once at scope end, not at all after Cancel, and, once
 * moved, when the new owner's scope ends and not again at the old one's.
 */
#include "base/scope_exit.h"

#include <gtest/gtest.h>

#include <utility>

namespace lumadora::base {
namespace {

TEST(ScopeExitTest, RunsOnceUnlessCancelled) {
  int runs = 0;
  {
    ScopeExit guard([&] { ++runs; });
    EXPECT_EQ(runs, 0);
  }
  EXPECT_EQ(runs, 1);
  {
    ScopeExit guard([&] { ++runs; });
    guard.Cancel();
  }
  EXPECT_EQ(runs, 1);
}

TEST(ScopeExitTest, MovedGuardRunsOnlyInItsNewOwner) {
  int runs = 0;
  {
    ScopeExit outer([&] { ++runs; });
    {
      ScopeExit inner(std::move(outer));
      EXPECT_EQ(runs, 0);
    }
    EXPECT_EQ(runs, 1);
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace lumadora::base
