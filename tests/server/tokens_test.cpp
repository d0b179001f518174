#include "server/tokens.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace lumadora::server {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  TokenStore::Clock::time_point now = TokenStore::Clock::time_point(1000h);
  std::function<TokenStore::Clock::time_point()> Fn() {
    return [this] { return now; };
  }
};

TEST(TokenStore, SessionTokensLiveThirtyDays) {
  FakeClock clock;
  TokenStore ts(clock.Fn());
  EXPECT_FALSE(ts.valid(""));
  std::string t = ts.Issue();
  EXPECT_TRUE(RE2::FullMatch(t, RE2("[0-9a-f]{64}"))) << t;
  EXPECT_NE(ts.Issue(), t);
  EXPECT_TRUE(ts.valid(t));
  EXPECT_FALSE(ts.valid(t + "0"));
  clock.now += 720h - 1s;
  EXPECT_TRUE(ts.valid(t));
  clock.now += 1s;
  EXPECT_FALSE(ts.valid(t));  // expiry is exclusive

  std::string fresh = ts.Issue();
  ts.Clear();
  EXPECT_FALSE(ts.valid(fresh));
}

TEST(TokenStore, PINAttemptWindow) {
  FakeClock clock;
  TokenStore ts(clock.Fn());
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(ts.AllowSharePINAttempt("a")) << i;
    clock.now += 5s;
  }
  EXPECT_FALSE(ts.AllowSharePINAttempt("a"));
  EXPECT_TRUE(ts.AllowSharePINAttempt("b"));  // counted per share
  // The window runs 60 s from the first attempt, not the last.
  clock.now += 34s;  // 59 s after the first
  EXPECT_FALSE(ts.AllowSharePINAttempt("a"));
  clock.now += 1s;
  EXPECT_TRUE(ts.AllowSharePINAttempt("a"));
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(ts.AllowSharePINAttempt("a"));
  }
  EXPECT_FALSE(ts.AllowSharePINAttempt("a"));
}

TEST(TokenStore, GrantsResetAttemptsAndDieWithThePIN) {
  FakeClock clock;
  TokenStore ts(clock.Fn());
  config::Folder f{"a1b2c3d4", "Kids", "/srv/kids", "$2b$10$first"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ts.AllowSharePINAttempt(f.id));
  }
  std::string tok = ts.IssueSharePINGrant(f);
  EXPECT_TRUE(RE2::FullMatch(tok, RE2("[A-Z2-7]{26}"))) << tok;
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(ts.AllowSharePINAttempt(f.id)) << "count was reset, attempt " << i;
  }

  EXPECT_TRUE(ts.PermitsShare(tok, f));
  EXPECT_FALSE(ts.PermitsShare("", f));
  config::Folder other = f;
  other.id = "ffffffff";
  EXPECT_FALSE(ts.PermitsShare(tok, other));
  config::Folder changed = f;
  changed.pin_hash = "$2b$10$second";
  EXPECT_FALSE(ts.PermitsShare(tok, changed));

  clock.now += 12h;
  EXPECT_FALSE(ts.PermitsShare(tok, f));
}

// Ten sign-in attempts per client address in the minute after its first, whatever the others
// do; a sign-in or a password change starts the count again, and the table of addresses stays
// bounded however many addresses try.
TEST(TokenStore, LoginAttemptWindow) {
  FakeClock clock;
  TokenStore ts(clock.Fn());
  const auto first = clock.now;
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(ts.AllowLoginAttempt("192.0.2.7")) << i;
    clock.now += 1s;
  }
  EXPECT_FALSE(ts.AllowLoginAttempt("192.0.2.7"));
  EXPECT_TRUE(ts.AllowLoginAttempt("198.51.100.1"));
  clock.now = first + 59s;
  EXPECT_FALSE(ts.AllowLoginAttempt("192.0.2.7"));
  clock.now = first + 60s;
  EXPECT_TRUE(ts.AllowLoginAttempt("192.0.2.7"));

  ts.ResetLoginAttempts("192.0.2.7");
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(ts.AllowLoginAttempt("192.0.2.7")) << "count was reset, attempt " << i;
  }
  EXPECT_FALSE(ts.AllowLoginAttempt("192.0.2.7"));
  ts.Clear();
  EXPECT_TRUE(ts.AllowLoginAttempt("192.0.2.7"));

  // The PIN windows are a table of their own.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(ts.AllowSharePINAttempt("192.0.2.7")) << i;
  }

  // A flood from more addresses than the table holds pushes out the oldest window.
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(ts.AllowLoginAttempt("192.0.2.7"));
  }
  EXPECT_FALSE(ts.AllowLoginAttempt("192.0.2.7"));
  clock.now += 1s;
  for (size_t i = 0; i < kAttemptTableCapacity; ++i) {
    ASSERT_TRUE(ts.AllowLoginAttempt("2001:db8::" + std::to_string(i)));
  }
  EXPECT_TRUE(ts.AllowLoginAttempt("192.0.2.7"));
}

TEST(ValidSharePIN, Table) {
  struct Case {
    const char* pin;
    bool ok;
  } cases[] = {{"1234", true},  {"12345678", true}, {"123", false},      {"123456789", false},
               {"12a4", false}, {"", false},        {"１２３４", false}, {"12 34", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pin);
    EXPECT_EQ(ValidSharePIN(c.pin), c.ok);
  }
}

TEST(Bcrypt, HashAndCompare) {
  auto h = BcryptHash("correct horse", 4);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  EXPECT_EQ(h->rfind("$2b$04$", 0), 0u) << *h;
  EXPECT_TRUE(BcryptMatches(*h, "correct horse"));
  EXPECT_FALSE(BcryptMatches(*h, "correct hors"));
  EXPECT_FALSE(BcryptMatches("not a hash", "correct horse"));
  EXPECT_FALSE(BcryptMatches("", ""));

  // Past 72 bytes bcrypt would compare only the prefix; such secrets never match and cannot
  // be set.
  std::string long72(72, 'x');
  auto h72 = BcryptHash(long72, 4);
  ASSERT_TRUE(h72.has_value());
  EXPECT_TRUE(BcryptMatches(*h72, long72));
  EXPECT_FALSE(BcryptMatches(*h72, long72 + "y"));
  EXPECT_FALSE(BcryptHash(long72 + "y", 4).has_value());
}

}  // namespace
}  // namespace lumadora::server
