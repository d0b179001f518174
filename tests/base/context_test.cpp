/*
 * Checks how contexts end and what they hand to their children: cancellation, deadlines, values,
 * the pollable descriptor and waiting on a condition variable. Contexts that can end are made
 * together with a cancel function, and an end passes from parent to child but not back. Most
 * deadline tests run on SimulatedTime, which moves only through Advance, so they can check the
 * exact moment and count pending timers without sleeping.
 */
#include "base/context.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace lumadora::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ContextTest, CancelEndsChildrenNotParents) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  // Created after the first child was cancelled, which shows that the parent still accepts
  // children and still ends them.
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
  // The parent's end has already been passed on, so the child has to pick it up while it is being
  // made.
  auto [child, cancel_child] = Context::WithCancel(parent);
  EXPECT_TRUE(child.Done());
  cancel_child();
}

TEST(ContextTest, DeadlineEndsWithDeadlineError) {
  SimulatedTime time;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), milliseconds(20), time);
  // Stops 1 ms short of the deadline. The next step lands exactly on 20 ms, which already counts
  // as ended.
  time.Advance(milliseconds(19));
  EXPECT_FALSE(ctx.Done());
  time.Advance(milliseconds(1));
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err().Has(ErrorCode::kDeadline));
  // Children inherit the reason.
  auto [child, cancel_child] = Context::WithCancel(ctx);
  EXPECT_TRUE(child.Err().Has(ErrorCode::kDeadline));
  cancel();
  cancel_child();
}

TEST(ContextTest, RealDeadlineEnds) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), milliseconds(20));
  // The 30 seconds are only an upper limit for a slow machine; the wait should end after about 20
  // ms.
  EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(30)));
  EXPECT_TRUE(ctx.Err().Has(ErrorCode::kDeadline));
  cancel();
}

TEST(ContextTest, EarlierDeadlineOfTheParentWins) {
  SimulatedTime time;
  auto [parent, cancel_parent] = Context::WithTimeout(Context::Background(), seconds(5), time);
  auto [later, cancel_later] = Context::WithTimeout(parent, seconds(20), time);
  auto [sooner, cancel_sooner] = Context::WithTimeout(parent, seconds(1), time);
  // The later child asked for 20 seconds but is cut to the parent's 5, so the two timers counted
  // below belong to the parent and the sooner child.
  EXPECT_EQ(later.Deadline(), parent.Deadline());
  EXPECT_EQ(time.PendingTimers(), 2u);  // the later child needs no timer of its own
  time.Advance(seconds(1));
  EXPECT_TRUE(sooner.Err().Has(ErrorCode::kDeadline));
  EXPECT_FALSE(parent.Done());
  // Brings the clock to 1 + 4 = 5 seconds. The parent ends then and takes the later child with it.
  time.Advance(seconds(4));
  EXPECT_TRUE(later.Err().Has(ErrorCode::kDeadline));
  cancel_parent();
  cancel_later();
  cancel_sooner();
}

// A context that ends early, or is dropped, takes its timer out at once: a busy server makes
// many contexts with long deadlines that mostly end well before them.
TEST(ContextTest, EndedOrDroppedContextRemovesItsTimer) {
  SimulatedTime time;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), seconds(20), time);
  EXPECT_EQ(time.PendingTimers(), 1u);
  cancel();
  EXPECT_EQ(time.PendingTimers(), 0u);
  EXPECT_TRUE(ctx.Err().Has(ErrorCode::kCancelled));
  // Goes past the original 20-second deadline, which must not replace the cancellation as the
  // reason.
  time.Advance(seconds(30));
  EXPECT_TRUE(ctx.Err().Has(ErrorCode::kCancelled));  // the reason stays the first one

  {
    // Cancel is never called here. Leaving the block destroys both the context and its cancel
    // function, and that alone has to remove the timer.
    auto [dropped, cancel_dropped] = Context::WithTimeout(Context::Background(), seconds(20), time);
    EXPECT_EQ(time.PendingTimers(), 1u);
  }
  EXPECT_EQ(time.PendingTimers(), 0u);

  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithTimeout(parent, seconds(20), time);
  // The parent has no timer of its own, so the one that disappears is the child's.
  cancel_parent();
  EXPECT_TRUE(child.Err().Has(ErrorCode::kCancelled));
  EXPECT_EQ(time.PendingTimers(), 0u);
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
  // A key that was never set gives a null pointer, not a default value.
  EXPECT_EQ(with.Value(kOther), nullptr);
  // Keeps the values but drops the link to the parent's cancellation.
  Context detached = Context::WithoutCancel(with);
  cancel();
  EXPECT_TRUE(with.Done());  // values share their parent's cancellation
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(*detached.Value(kName), "r1");
  EXPECT_FALSE(detached.Deadline().has_value());
}

TEST(ContextTest, FdBecomesReadableOnCancel) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto fd_or = ctx.Fd();
  ASSERT_TRUE(fd_or.has_value()) << fd_or.error().Message();
  int fd = *fd_or;
  ASSERT_GE(fd, 0);
  pollfd p{fd, POLLIN, 0};
  // A timeout of 0 returns at once, and the result 0 says that the descriptor is not readable yet.
  EXPECT_EQ(poll(&p, 1, 0), 0);
  std::thread t([c = cancel] { c(); });
  // Waits at most 5 seconds, so a cancel that fails to signal the descriptor fails the test
  // instead of hanging it.
  EXPECT_EQ(poll(&p, 1, 5000), 1);
  t.join();
  // The background context has no descriptor and reports -1. The fallback of 0 keeps a failed call
  // from looking like that.
  EXPECT_EQ(Context::Background().Fd().value_or(0), -1);
}

TEST(ContextTest, WaitOnWakesOnCancel) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable_any cv;
  std::thread t([c = cancel] {
    // Gives the main thread time to be waiting before the cancel comes.
    std::this_thread::sleep_for(milliseconds(10));
    c();
  });
  std::unique_lock<std::mutex> lock(mu);
  // The predicate is never true, so only the cancellation can end this wait, and false reports
  // that the condition was not met.
  EXPECT_FALSE(WaitOn(ctx, cv, lock, [] { return false; }));
  t.join();
}

}  // namespace
}  // namespace lumadora::base
