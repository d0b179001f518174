#include "server/attempts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "testutil/testutil.h"

namespace lumadora::server {
namespace {

using namespace std::chrono_literals;
using Clock = AttemptWindows::Clock;

const Clock::time_point kStart = Clock::time_point(1000h);

TEST(AttemptWindows, CountsPerKeyInAWindowFromTheFirstAttempt) {
  AttemptWindows w(3, 60s, 100);
  auto now = kStart;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(w.Allow("a", now)) << i;
    now += 10s;
  }
  EXPECT_FALSE(w.Allow("a", now));
  EXPECT_TRUE(w.Allow("b", now));  // another key has its own window
  // A refused attempt is not counted and does not move the window.
  now = kStart + 59s;
  EXPECT_FALSE(w.Allow("a", now));
  now = kStart + 60s;  // the window ends 60 s after the first attempt, exclusive
  EXPECT_TRUE(w.Allow("a", now));
  EXPECT_TRUE(w.Allow("a", now));
  EXPECT_TRUE(w.Allow("a", now));
  EXPECT_FALSE(w.Allow("a", now));

  w.Reset("a");
  EXPECT_TRUE(w.Allow("a", now));
  w.Reset("nobody");  // nothing to forget
  w.Clear();
  EXPECT_EQ(w.Size(), 0u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(w.Allow("b", now)) << i;
  }
}

// Attempts from ever new keys keep the table at its capacity: passed windows are swept, and
// when the table is full the key whose window opened first goes (and so gets a fresh window).
TEST(AttemptWindows, StaysWithinItsCapacity) {
  AttemptWindows w(1, 60s, 3);
  auto now = kStart;
  EXPECT_TRUE(w.Allow("oldest", now));
  EXPECT_FALSE(w.Allow("oldest", now));
  now += 1s;
  EXPECT_TRUE(w.Allow("second", now));
  EXPECT_TRUE(w.Allow("third", now));
  EXPECT_EQ(w.Size(), 3u);
  EXPECT_TRUE(w.Allow("fourth", now));
  EXPECT_EQ(w.Size(), 3u);
  EXPECT_FALSE(w.Allow("second", now));  // still held
  EXPECT_TRUE(w.Allow("oldest", now));   // made room for "fourth"
  EXPECT_FALSE(w.Allow("third", now));   // "second" gave way to "oldest" instead

  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(w.Allow("flood" + std::to_string(i), now));
    ASSERT_LE(w.Size(), 3u);
  }
  // Windows that have passed are swept before a new key is counted.
  now += 60s;
  EXPECT_TRUE(w.Allow("late", now));
  EXPECT_EQ(w.Size(), 1u);

  // A key whose window was reset goes to the back of the line.
  AttemptWindows r(1, 60s, 2);
  EXPECT_TRUE(r.Allow("a", kStart));
  EXPECT_TRUE(r.Allow("b", kStart + 1s));
  r.Reset("a");
  EXPECT_TRUE(r.Allow("a", kStart + 2s));
  EXPECT_TRUE(r.Allow("c", kStart + 3s));  // "b" opened first and goes
  EXPECT_FALSE(r.Allow("a", kStart + 3s));
  EXPECT_TRUE(r.Allow("b", kStart + 3s));
}

// Holds a place in a gate on its own thread until told to leave.
class Holder {
 public:
  Holder(CountingGate& gate, base::Context ctx = base::Context::Background())
      : thread_([this, &gate, ctx] {
          auto got = gate.Run(ctx, [this] {
            entered_ = true;
            std::unique_lock lock(mu_);
            cv_.wait(lock, [this] { return release_; });
            return 7;
          });
          done_ = true;
          result_ = got.value_or(-1);
        }) {}
  ~Holder() {
    Release();
    thread_.join();
  }
  void Release() {
    std::lock_guard lock(mu_);
    release_ = true;
    cv_.notify_all();
  }
  bool Entered() const { return entered_; }
  bool Done() const { return done_; }
  // 7 once `fn` ran, -1 when the gate refused.
  int Result() const { return result_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool release_ = false;
  std::atomic<bool> entered_{false};
  std::atomic<bool> done_{false};
  std::atomic<int> result_{0};
  std::thread thread_;
};

TEST(CountingGate, SecondWaitsUntilFirstLeavesAndLineKeepsItsOrder) {
  CountingGate gate(1);
  auto first = std::make_unique<Holder>(gate);
  ASSERT_TRUE(testutil::WaitUntil([&] { return first->Entered(); }, 30s));
  auto second = std::make_unique<Holder>(gate);
  ASSERT_TRUE(testutil::WaitUntil([&] { return gate.Waiting() == 1; }, 30s));
  auto third = std::make_unique<Holder>(gate);
  ASSERT_TRUE(testutil::WaitUntil([&] { return gate.Waiting() == 2; }, 30s));
  // Both are in line, so neither can be inside.
  EXPECT_FALSE(second->Entered());
  EXPECT_FALSE(third->Entered());
  EXPECT_EQ(gate.Inside(), 1u);

  first->Release();
  ASSERT_TRUE(testutil::WaitUntil([&] { return second->Entered() && first->Done(); }, 30s));
  EXPECT_EQ(first->Result(), 7);
  EXPECT_FALSE(third->Entered());  // the place went to the first in line
  EXPECT_EQ(gate.Inside(), 1u);
  EXPECT_EQ(gate.Waiting(), 1u);

  second->Release();
  ASSERT_TRUE(testutil::WaitUntil([&] { return third->Entered(); }, 30s));
  third->Release();
  ASSERT_TRUE(testutil::WaitUntil([&] { return third->Done(); }, 30s));
  EXPECT_EQ(gate.Inside(), 0u);
  EXPECT_EQ(gate.Waiting(), 0u);
}

TEST(CountingGate, WaiterWhoseContextEndsLeavesTheLine) {
  CountingGate gate(1);
  Holder inside(gate);
  ASSERT_TRUE(testutil::WaitUntil([&] { return inside.Entered(); }, 30s));

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  Holder gone(gate, ctx);
  ASSERT_TRUE(testutil::WaitUntil([&] { return gate.Waiting() == 1; }, 30s));
  cancel();
  ASSERT_TRUE(testutil::WaitUntil([&] { return gone.Done(); }, 30s));
  EXPECT_EQ(gone.Result(), -1);
  EXPECT_FALSE(gone.Entered());
  EXPECT_EQ(gate.Waiting(), 0u);

  // An ended Context is refused at once when the gate is full, and let in when it is not.
  EXPECT_FALSE(gate.Run(ctx, [] { return 1; }).has_value());
  inside.Release();
  ASSERT_TRUE(testutil::WaitUntil([&] { return gate.Inside() == 0; }, 30s));
  EXPECT_EQ(gate.Run(ctx, [] { return 1; }), std::optional<int>(1));
}

TEST(CountingGate, ManyCallersNeverExceedTheLimit) {
  for (size_t limit : {size_t{1}, size_t{2}}) {
    SCOPED_TRACE(limit);
    CountingGate gate(limit);
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> ran{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          auto r = gate.Run(base::Context::Background(), [&] {
            int now = ++inside;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::yield();
            --inside;
            return true;
          });
          ran += r.value_or(false) ? 1 : 0;
        }
      });
    }
    for (auto& t : threads) {
      t.join();
    }
    EXPECT_EQ(ran.load(), 6 * 200);
    EXPECT_GE(most.load(), 1);
    EXPECT_LE(most.load(), static_cast<int>(limit));
    EXPECT_EQ(gate.Inside(), 0u);
  }
}

// A gate asked for no places still lets one caller in rather than shutting everyone out.
TEST(CountingGate, LimitIsAtLeastOne) {
  CountingGate gate(0);
  EXPECT_EQ(gate.Limit(), 1u);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 30s);
  EXPECT_EQ(gate.Run(ctx, [] { return 1; }), std::optional<int>(1));
  cancel();
}

// One key's callers are held to the limit; another key's never wait for them; a key is dropped
// once its last caller is gone.
TEST(KeyedGates, LimitHoldsPerKeyAndKeysAreDropped) {
  KeyedGates gates(2);
  const base::Context bg = base::Context::Background();
  auto [gone, cancel] = base::Context::WithCancel(bg);
  cancel();  // a caller that cannot wait: it gets a place only when one is free at once
  ASSERT_TRUE(gates.Enter(bg, "a"));
  ASSERT_TRUE(gates.Enter(bg, "a"));
  EXPECT_FALSE(gates.Enter(gone, "a"));
  EXPECT_TRUE(gates.Enter(gone, "b"));
  EXPECT_EQ(gates.Keys(), 2u);

  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    if (gates.Enter(bg, "a")) {
      entered = true;
      gates.Leave("a");
    }
  });
  gates.Leave("a");
  EXPECT_TRUE(testutil::WaitUntil([&] { return entered.load(); }, 30s));
  waiter.join();
  gates.Leave("a");
  gates.Leave("b");
  EXPECT_EQ(gates.Keys(), 0u);
  EXPECT_TRUE(gates.Enter(gone, "a"));  // a fresh gate
  gates.Leave("a");
}

}  // namespace
}  // namespace lumadora::server
