/*
 * Checks base-36 text, request ids drawn from a counter, ids and notes carried by a context, and
 * opaque hex tokens. The counter outlives a single test, so the expected ids hold only if nothing
 * drew one earlier. The threaded tests join their threads before they read any result.
 */
#include "trace/trace.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <thread>
#include <vector>

namespace lumadora::trace {
namespace {

// The cases sit on both sides of each change in length: 35 is the last one-digit value, and 1295 =
// 35 * 36 + 35 is the last with two.
TEST(Base36, Digits) {
  struct Case {
    uint64_t n;
    const char* want;
  } cases[] = {{0, "0"},  {1, "1"},   {9, "9"},     {10, "a"},
               {35, "z"}, {36, "10"}, {1295, "zz"}, {1296, "100"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(Base36(c.n), c.want);
  }
}

// Runs first in this program (gtest keeps file order), so the counter starts at zero.
TEST(RequestID, RunsInBase36FromR1) {
  // Index i holds number i + 1, so ids[34] is 35, "rz", and ids[35] is 36, the first carry, "r10".
  std::vector<std::string> ids;
  for (int i = 0; i < 36; ++i) {
    ids.push_back(NewRequestID());
  }
  EXPECT_EQ(ids[0], "r1");
  EXPECT_EQ(ids[9], "ra");
  EXPECT_EQ(ids[34], "rz");
  EXPECT_EQ(ids[35], "r10");
}

TEST(RequestID, CarriedByContext) {
  auto bg = base::Context::Background();
  EXPECT_EQ(RequestID(bg), "");
  auto ctx = WithRequestID(bg, "r42");
  EXPECT_EQ(RequestID(ctx), "r42");
  // Children and value-only copies keep it.
  auto [child, cancel] = base::Context::WithCancel(ctx);
  EXPECT_EQ(RequestID(child), "r42");
  EXPECT_EQ(RequestID(base::Context::WithoutCancel(child)), "r42");
  cancel();
}

TEST(Notes, AbsentOrEmptyListGivesEmptyText) {
  auto bg = base::Context::Background();
  Note(bg, "ignored");  // no list: no effect, no failure
  EXPECT_EQ(Notes(bg), "");
  auto ctx = WithNotes(bg);
  EXPECT_EQ(Notes(ctx), "");
  Note(ctx, "media=abc");
  Note(ctx, "cache_hit=metadata");
  EXPECT_EQ(Notes(ctx), "media=abc cache_hit=metadata");
  // A fresh list does not see the notes of another.
  EXPECT_EQ(Notes(WithNotes(ctx)), "");
}

TEST(Notes, ConcurrentNotesAreAllKept) {
  auto ctx = WithNotes(base::Context::Background());
  constexpr int kPerThread = 500;
  std::thread a([&] {
    for (int i = 0; i < kPerThread; ++i) {
      Note(ctx, "a");
    }
  });
  std::thread b([&] {
    for (int i = 0; i < kPerThread; ++i) {
      Note(ctx, "b");
    }
  });
  a.join();
  b.join();
  std::string notes = Notes(ctx);
  EXPECT_EQ(std::count(notes.begin(), notes.end(), 'a'), kPerThread);
  EXPECT_EQ(std::count(notes.begin(), notes.end(), 'b'), kPerThread);
  // 1000 one-letter notes and 999 separators make 1999 characters, so a lost note or separator
  // shows in the total.
  EXPECT_EQ(notes.size(), 2u * kPerThread * 2 - 1);
}

TEST(Opaque, StablePerPurposeAndValue) {
  std::string a = Opaque("media", "/Movies/a.mkv");
  EXPECT_TRUE(RE2::FullMatch(a, RE2("[0-9a-f]{16}"))) << a;
  EXPECT_EQ(Opaque("media", "/Movies/a.mkv"), a);
  EXPECT_NE(Opaque("hls-session", "/Movies/a.mkv"), a);
  EXPECT_NE(Opaque("media", "/Movies/b.mkv"), a);
  // The separator keeps purpose and value apart: "ab"+"c" is not "a"+"bc".
  EXPECT_NE(Opaque("ab", "c"), Opaque("a", "bc"));
}

TEST(Opaque, ConcurrentFirstUseAgrees) {
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Each thread writes its own element of a vector already at full size, so no lock is needed; i
    // is captured by value because the loop changes it.
    threads.emplace_back([&, i] { got[i] = Opaque("x", "y"); });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (const auto& g : got) {
    EXPECT_EQ(g, got[0]);
  }
}

}  // namespace
}  // namespace lumadora::trace
