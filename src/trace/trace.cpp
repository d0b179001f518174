/*
 * Carries a request's identifier and notes in its Context and makes labels that stand in for
 * sensitive values. WithNotes must come before Note, or the text is dropped. Contexts that carry
 * the same list share it through a pointer, so a note added through one shows up in Notes through
 * another.
 */
#include "trace/trace.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "base/random.h"

namespace lumadora::trace {
namespace {

std::atomic<uint64_t> g_request_counter{0};

// Held by shared pointer and appended to from several threads, so notes is only touched with mu
// held.
struct NotesList {
  std::mutex mu;
  std::vector<std::string> notes;
};

const base::ContextKey<std::string> kRequestIDKey;
const base::ContextKey<NotesList> kNotesKey;

}  // namespace

std::string Base36(uint64_t n) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  if (n == 0) {
    return "0";
  }
  std::string out;
  while (n > 0) {
    // Remainders come lowest digit first, so each goes in front: 71 gives "z" (35), then 1, making
    // "1z".
    out.insert(out.begin(), kDigits[n % 36]);
    n /= 36;
  }
  return out;
}

// fetch_add returns the value before the addition, so the first caller gets 0 + 1, "r1", and no
// two threads get the same number.
std::string NewRequestID() { return "r" + Base36(g_request_counter.fetch_add(1) + 1); }

base::Context WithRequestID(const base::Context& ctx, std::string id) {
  return base::Context::WithValue(ctx, kRequestIDKey, std::make_shared<std::string>(std::move(id)));
}

std::string RequestID(const base::Context& ctx) {
  auto id = ctx.Value(kRequestIDKey);
  return id ? *id : std::string();
}

base::Context WithNotes(const base::Context& ctx) {
  return base::Context::WithValue(ctx, kNotesKey, std::make_shared<NotesList>());
}

void Note(const base::Context& ctx, std::string text) {
  auto list = ctx.Value(kNotesKey);
  if (!list) {
    return;
  }
  std::lock_guard lock(list->mu);
  list->notes.push_back(std::move(text));
}

std::string Notes(const base::Context& ctx) {
  auto list = ctx.Value(kNotesKey);
  if (!list) {
    return {};
  }
  std::lock_guard lock(list->mu);
  std::string out;
  for (const auto& n : list->notes) {
    // Tests the joined text, not the position, so empty notes at the start add no space.
    if (!out.empty()) {
      out += ' ';
    }
    out += n;
  }
  return out;
}

std::string Opaque(std::string_view purpose, std::string_view value) {
  // Drawn once even when several threads ask at the same moment; only read afterwards.
  static const std::string kKey = [] {
    auto bytes = base::RandomBytes(32);
    if (!bytes) {
      std::fputs("operating system random source unavailable\n", stderr);
      std::exit(1);
    }
    return *bytes;
  }();
  std::string msg;
  msg.reserve(purpose.size() + 1 + value.size());
  msg.append(purpose);
  // The NUL keeps the boundary visible: "ab" with "c" and "a" with "bc" would otherwise give the
  // same message.
  msg.push_back('\0');
  msg.append(value);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), digest, &len);
  // Keeps 8 of the digest's 32 bytes, which makes 16 hex characters.
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 8));
}

}  // namespace lumadora::trace
