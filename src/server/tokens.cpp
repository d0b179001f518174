/*
 * Keeps sessions, share grants and attempt counts in memory, and makes and checks the bcrypt
 * hashes behind secrets. One mutex guards the tables, and expired entries are swept when a new
 * token of the same kind is issued, while lookups test the expiry themselves. Issuing a session or
 * grant verifies no secret, so callers must have done that first. A grant records the folder's ID
 * and PIN hash, and PermitsShare compares both with the folder as it is now.
 */
#include "server/tokens.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "base/random.h"

namespace lumadora::server {
namespace {

constexpr size_t kBcryptMaxBytes = 72;

// Uses a raw write and _Exit, so no destructors or exit handlers run; callers never continue with
// missing random bytes.
[[noreturn]] void RandomFailed(const base::Error& err) {
  std::string msg = "crypto/rand failed: " + err.Message() + "\n";
  (void)!::write(STDERR_FILENO, msg.data(), msg.size());
  std::_Exit(2);
}

std::string RandomBytes(size_t n) {
  auto bytes = base::RandomBytes(n);
  if (!bytes) {
    RandomFailed(bytes.error());
  }
  return *bytes;
}

template <typename Map, typename Pred>
void EraseIf(Map& m, Pred pred) {
  for (auto it = m.begin(); it != m.end();) {
    if (pred(it->second)) {
      // erase returns the element after the removed one, so the walk never touches a dead
      // iterator.
      it = m.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

TokenStore::TokenStore() : TokenStore([] { return Clock::now(); }) {}
TokenStore::TokenStore(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

std::string TokenStore::Issue() {
  // Drawn before the lock is taken, so other callers don't wait for the random source.
  std::string token = base::HexEncode(RandomBytes(32));
  std::lock_guard lock(mu_);
  const auto now = now_();
  EraseIf(tokens_, [&](Clock::time_point exp) { return exp < now; });
  tokens_[token] = now + kSessionLifetime;
  return token;
}

bool TokenStore::valid(const std::string& token) {
  if (token.empty()) {
    return false;
  }
  std::lock_guard lock(mu_);
  auto it = tokens_.find(token);
  return it != tokens_.end() && now_() < it->second;
}

void TokenStore::Clear() {
  std::lock_guard lock(mu_);
  tokens_.clear();
  pin_grants_.clear();
  pin_attempts_.Clear();
  login_attempts_.Clear();
}

bool TokenStore::AllowSharePINAttempt(const std::string& share_id) {
  std::lock_guard lock(mu_);
  return pin_attempts_.Allow(share_id, now_());
}

bool TokenStore::AllowLoginAttempt(const std::string& client) {
  std::lock_guard lock(mu_);
  return login_attempts_.Allow(client, now_());
}

void TokenStore::ResetLoginAttempts(const std::string& client) {
  std::lock_guard lock(mu_);
  login_attempts_.Reset(client);
}

std::string TokenStore::IssueSharePINGrant(const config::Folder& folder) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string bytes = RandomBytes(26);
  std::string token;
  for (unsigned char b : bytes) {
    // 256 is a multiple of 32, so the remainder favours no letter: each character carries 5 random
    // bits, 26 of them 130. Byte 37 gives 37 % 32 = 5, "F".
    token += kAlphabet[b % 32];
  }
  std::lock_guard lock(mu_);
  const auto now = now_();
  EraseIf(pin_grants_, [&](const SharePINGrant& g) { return g.expires <= now; });
  // Uses the same key as AllowSharePINAttempt, so earlier wrong tries don't count against the next
  // visitor.
  pin_attempts_.Reset(folder.id);
  pin_grants_[token] = SharePINGrant{folder.id, folder.pin_hash, now + kShareGrantLifetime};
  return token;
}

bool TokenStore::PermitsShare(const std::string& share_token, const config::Folder& folder) {
  std::lock_guard lock(mu_);
  auto it = pin_grants_.find(share_token);
  if (it == pin_grants_.end()) {
    return false;
  }
  const SharePINGrant& g = it->second;
  // A changed PIN hash ends older grants at once, without a search through the table.
  return g.id == folder.id && g.hash == folder.pin_hash && now_() < g.expires;
}

bool ValidSharePIN(std::string_view pin) {
  if (pin.size() < 4 || pin.size() > 8) {
    return false;
  }
  for (char c : pin) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

bool BcryptMatches(const std::string& hash, std::string_view secret) {
  // crypt_r picks its algorithm from the prefix and stops at a NUL, so other schemes are refused
  // and "1234" followed by NUL and more text can't pass as "1234".
  if (secret.size() > kBcryptMaxBytes || hash.rfind("$2", 0) != 0 ||
      secret.find('\0') != std::string_view::npos) {
    return false;
  }
  auto data = std::make_unique<crypt_data>();
  std::string pw(secret);
  const char* out = crypt_r(pw.c_str(), hash.c_str(), data.get());
  // crypt_r may report failure with a string starting with "*" instead of null.
  if (out == nullptr || out[0] == '*') {
    return false;
  }
  size_t len = std::strlen(out);
  // The stored hash served as the setting, so a right secret reproduces it whole. CRYPTO_memcmp's
  // time doesn't depend on where the bytes differ.
  return len == hash.size() && CRYPTO_memcmp(out, hash.data(), len) == 0;
}

base::Result<std::string> BcryptHash(std::string_view secret, int cost) {
  if (secret.size() > kBcryptMaxBytes) {
    return base::Fail(base::Error::New("secret is longer than 72 bytes"));
  }
  if (secret.find('\0') != std::string_view::npos) {
    return base::Fail(base::Error::New("secret contains a NUL byte"));
  }
  // A fresh 16-byte salt gives the same secret a different hash each time.
  LM_ASSIGN_OR_RETURN(std::string salt_bytes, base::RandomBytes(16));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), salt_bytes.data(),
                       static_cast<int>(salt_bytes.size()), setting, sizeof setting) == nullptr) {
    return base::Fail(base::Error::Errno(errno, "crypt_gensalt"));
  }
  auto data = std::make_unique<crypt_data>();
  std::string pw(secret);
  const char* out = crypt_r(pw.c_str(), setting, data.get());
  if (out == nullptr || out[0] == '*') {
    return base::Fail(base::Error::New("bcrypt failed"));
  }
  return std::string(out);
}

}  // namespace lumadora::server
