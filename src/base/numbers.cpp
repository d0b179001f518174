/*
 * Accumulates digits unsigned under a sign-dependent limit, so the most negative value parses too.
 */
#include "base/numbers.h"

namespace lumadora::base {

bool ParseInt64(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return false;
  }
  uint64_t v = 0;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
    const auto d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps: at v=922337203685477580, a final 8 fails when
    // positive but passes when negative.
    if (v > (limit - d) / 10) {
      return false;
    }
    v = v * 10 + d;
  }
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

}  // namespace lumadora::base
