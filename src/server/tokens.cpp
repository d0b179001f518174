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

[[noreturn]] void randomFailed(const base::Error& err) {
  std::string msg = "crypto/rand failed: " + err.Message() + "\n";
  (void)!::write(STDERR_FILENO, msg.data(), msg.size());
  std::_Exit(2);
}

std::string randomBytes(size_t n) {
  auto bytes = base::RandomBytes(n);
  if (!bytes) {
    randomFailed(bytes.error());
  }
  return *bytes;
}

template <typename Map, typename Pred>
void eraseIf(Map& m, Pred pred) {
  for (auto it = m.begin(); it != m.end();) {
    if (pred(it->second)) {
      it = m.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

tokenStore::tokenStore() : tokenStore([] { return Clock::now(); }) {}
tokenStore::tokenStore(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

std::string tokenStore::issue() {
  std::string token = base::HexEncode(randomBytes(32));
  std::lock_guard lock(mu_);
  const auto now = now_();
  eraseIf(tokens_, [&](Clock::time_point exp) { return exp < now; });
  tokens_[token] = now + kSessionLifetime;
  return token;
}

bool tokenStore::valid(const std::string& token) {
  if (token.empty()) {
    return false;
  }
  std::lock_guard lock(mu_);
  auto it = tokens_.find(token);
  return it != tokens_.end() && now_() < it->second;
}

void tokenStore::clear() {
  std::lock_guard lock(mu_);
  tokens_.clear();
  pinGrants_.clear();
  pinAttempts_.clear();
}

bool tokenStore::allowSharePINAttempt(const std::string& share_id) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  eraseIf(pinAttempts_, [&](const pinAttemptWindow& w) { return w.expires <= now; });
  pinAttemptWindow w;
  if (auto it = pinAttempts_.find(share_id); it != pinAttempts_.end()) {
    w = it->second;
  }
  if (w.count >= kMaxPINAttempts) {
    return false;
  }
  if (w.count == 0) {
    w.expires = now + kPINAttemptWindow;
  }
  ++w.count;
  pinAttempts_[share_id] = w;
  return true;
}

std::string tokenStore::issueSharePINGrant(const config::Folder& folder) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string bytes = randomBytes(26);
  std::string token;
  for (unsigned char b : bytes) {
    token += kAlphabet[b % 32];
  }
  std::lock_guard lock(mu_);
  const auto now = now_();
  eraseIf(pinGrants_, [&](const sharePINGrant& g) { return g.expires <= now; });
  pinAttempts_.erase(folder.ID);
  pinGrants_[token] = sharePINGrant{folder.ID, folder.PINHash, now + kShareGrantLifetime};
  return token;
}

bool tokenStore::permitsShare(const std::string& shareToken, const config::Folder& folder) {
  std::lock_guard lock(mu_);
  auto it = pinGrants_.find(shareToken);
  if (it == pinGrants_.end()) {
    return false;
  }
  const sharePINGrant& g = it->second;
  return g.id == folder.ID && g.hash == folder.PINHash && now_() < g.expires;
}

bool validSharePIN(std::string_view pin) {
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

bool bcryptMatches(const std::string& hash, std::string_view secret) {
  if (secret.size() > kBcryptMaxBytes || hash.rfind("$2", 0) != 0 ||
      secret.find('\0') != std::string_view::npos) {
    return false;
  }
  auto data = std::make_unique<crypt_data>();
  std::string pw(secret);
  const char* out = crypt_r(pw.c_str(), hash.c_str(), data.get());
  if (out == nullptr || out[0] == '*') {
    return false;
  }
  size_t len = std::strlen(out);
  return len == hash.size() && CRYPTO_memcmp(out, hash.data(), len) == 0;
}

base::Result<std::string> bcryptHash(std::string_view secret, int cost) {
  if (secret.size() > kBcryptMaxBytes) {
    return base::Fail(base::Error::New("secret is longer than 72 bytes"));
  }
  if (secret.find('\0') != std::string_view::npos) {
    return base::Fail(base::Error::New("secret contains a NUL byte"));
  }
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
