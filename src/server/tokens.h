#pragma once

// Sign-in tokens, share PIN grants, and attempt counting for PINs and sign-in, all in memory
// only: a process restart signs every client out and locks every PIN folder again.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "config/config.h"
#include "server/attempts.h"

namespace lumadora::server {

inline constexpr std::chrono::hours kSessionLifetime{24 * 30};
inline constexpr std::chrono::hours kShareGrantLifetime{12};
inline constexpr std::chrono::seconds kPINAttemptWindow{60};
inline constexpr int kMaxPINAttempts = 5;
inline constexpr std::chrono::seconds kLoginAttemptWindow{60};
inline constexpr int kMaxLoginAttempts = 10;
// Keys (client addresses, share IDs) whose attempts each table counts at once; past that the
// key whose window opened first is forgotten.
inline constexpr size_t kAttemptTableCapacity = 4096;

// Thread-safety: one mutex guards the tables; every operation holds it for its whole run
// and never calls out while holding it.
class TokenStore {
 public:
  using Clock = std::chrono::steady_clock;

  // An empty store on the steady clock, or on `now` for tests.
  TokenStore();
  explicit TokenStore(std::function<Clock::time_point()> now);

  // A new session token (64 lowercase hex characters), valid for 30 days. Sweeps expired
  // tokens. Ends the process ("crypto/rand failed: ...") if the random source fails.
  std::string Issue();
  // True exactly when token is non-empty, stored and not expired.
  bool valid(const std::string& token);
  // Forgets all session tokens, share grants and attempt windows.
  void Clear();

  // Counts a sign-in attempt from a client address (without its port); false (refused, not
  // counted) once 10 attempts were made in the 60 s after the first one. Holds at most 4096
  // addresses.
  bool AllowLoginAttempt(const std::string& client);
  // Forgets the address's attempts, after it signed in.
  void ResetLoginAttempts(const std::string& client);

  // Counts a PIN attempt on the share; false (refused) once 5 attempts were made in the 60 s
  // after the first one.
  bool AllowSharePINAttempt(const std::string& share_id);
  // A share token (26 characters of the base32 alphabet) for the folder, valid for 12 h and
  // only while the folder's PIN hash stays the same. Resets the share's attempt count.
  std::string IssueSharePINGrant(const config::Folder& folder);
  // True when shareToken was granted for this folder, with its current PIN hash, and has not
  // expired.
  bool PermitsShare(const std::string& share_token, const config::Folder& folder);

 private:
  struct SharePINGrant {
    std::string id;
    std::string hash;
    Clock::time_point expires;
  };
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::map<std::string, Clock::time_point> tokens_;
  std::map<std::string, SharePINGrant> pin_grants_;
  // Per share ID; bounded by the configured folders, since only those are counted.
  AttemptWindows pin_attempts_{kMaxPINAttempts, kPINAttemptWindow, kAttemptTableCapacity};
  AttemptWindows login_attempts_{kMaxLoginAttempts, kLoginAttemptWindow, kAttemptTableCapacity};
};

// True for a PIN of 4 to 8 ASCII digits.
bool ValidSharePIN(std::string_view pin);

// Compares a secret with a bcrypt hash. False for a hash that does not parse and for a secret
// longer than 72 bytes (bcrypt would silently compare only its first 72).
bool BcryptMatches(const std::string& hash, std::string_view secret);

// A bcrypt hash ("$2b$", cost 10) of secret. Fails for a secret longer than 72 bytes.
[[nodiscard]] base::Result<std::string> BcryptHash(std::string_view secret, int cost = 10);

}  // namespace lumadora::server
