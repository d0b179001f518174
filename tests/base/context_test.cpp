#include "base/context.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace lumadora::base {
namespace {

using std::chrono::milliseconds;

TEST(ContextTest, CancelEndsChildrenNotParents) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  auto [other, cancel_other] = Context::WithCancel(parent);
  cancel_parent();
  EXPECT_TRUE(other.Done());
  EXPECT_TRUE(other.Err().Has(ErrorCode::kCancelled));
  EXPECT_EQ(other.Err().Message(), "context canceled");
  cancel_other();
}

TEST(ContextTest, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto [child, cancel_child] = Context::WithCancel(parent);
  EXPECT_TRUE(child.Done());
  cancel_child();
}

TEST(ContextTest, DeadlineEndsWithDeadlineError) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), milliseconds(20));
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(ctx.Err().Has(ErrorCode::kDeadline));
  // Children inherit the reason.
  auto [child, cancel_child] = Context::WithCancel(ctx);
  EXPECT_TRUE(child.Err().Has(ErrorCode::kDeadline));
  cancel();
  cancel_child();
}

TEST(ContextTest, PastDeadlineIsAlreadyEnded) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), milliseconds(-1));
  EXPECT_TRUE(ctx.Done());
  cancel();
}

TEST(ContextTest, ValuesAndWithoutCancel) {
  static const ContextKey<std::string> kName;
  static const ContextKey<int> kOther;
  auto [base, cancel] = Context::WithCancel(Context::Background());
  Context with = Context::WithValue(base, kName, std::make_shared<std::string>("r1"));
  EXPECT_EQ(*with.Value(kName), "r1");
  EXPECT_EQ(with.Value(kOther), nullptr);
  Context detached = Context::WithoutCancel(with);
  cancel();
  EXPECT_TRUE(with.Done());  // values share their parent's cancellation
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(*detached.Value(kName), "r1");
  EXPECT_FALSE(detached.Deadline().has_value());
}

TEST(ContextTest, FdBecomesReadableOnCancel) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int fd = ctx.Fd();
  ASSERT_GE(fd, 0);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  std::thread t([c = cancel] { c(); });
  EXPECT_EQ(poll(&p, 1, 5000), 1);
  t.join();
  EXPECT_EQ(Context::Background().Fd(), -1);
}

TEST(ContextTest, WaitOnWakesOnCancel) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable_any cv;
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(milliseconds(10));
    c();
  });
  std::unique_lock<std::mutex> lock(mu);
  EXPECT_FALSE(WaitOn(ctx, cv, lock, [] { return false; }));
  t.join();
}

}  // namespace
}  // namespace lumadora::base
