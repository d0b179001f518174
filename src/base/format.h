#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace lumadora::base {

// One argument of Format. Strings are viewed, not copied: arguments live for the call.
class FmtArg {
 public:
  enum class Kind { kBool, kInt, kUint, kDouble, kString, kError };

  FmtArg(bool v) : kind_(Kind::kBool), b_(v) {}  // NOLINT: implicit by design
  template <std::signed_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) FmtArg(T v)
      : kind_(Kind::kInt), i_(v) {}  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FmtArg(T v) : kind_(Kind::kUint), u_(v) {}  // NOLINT
  FmtArg(double v) : kind_(Kind::kDouble), d_(v) {}                            // NOLINT
  FmtArg(float v) : kind_(Kind::kDouble), d_(v) {}                             // NOLINT
  FmtArg(std::string_view v) : kind_(Kind::kString), s_(v) {}                  // NOLINT
  FmtArg(const std::string& v) : kind_(Kind::kString), s_(v) {}                // NOLINT
  FmtArg(const char* v) : kind_(Kind::kString), s_(v) {}                       // NOLINT
  FmtArg(const Error& e)                                                       // NOLINT
      : kind_(!e.ok() ? Kind::kError : Kind::kString),
        s_(!e.ok() ? std::string_view() : "<nil>"),
        err_(e.Message()) {}

  Kind GetKind() const { return kind_; }
  bool GetBool() const { return b_; }
  int64_t GetInt() const { return i_; }
  uint64_t GetUint() const { return u_; }
  double GetDouble() const { return d_; }
  std::string_view GetString() const { return kind_ == Kind::kError ? std::string_view(err_) : s_; }

 private:
  Kind kind_;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  std::string_view s_;
  std::string err_;
};

// Formats printf-style texts with the verbs the system's messages use, behaving as Go's
// fmt does for them:
//   %v (any), %s (strings, errors), %d (integers), %q (Go-quoted string), %t (bool),
//   %x / %X (hex of integers or of a string's bytes), %f %e %g (floats, %.Nf),
//   %w (an error, as %v), %% (a percent sign);
// flags "-" "+" " " "0" "#", a width and a precision (widths count characters, not bytes);
// and positional arguments "%[n]s" (n counts from 1; later verbs continue from n+1),
// which translated texts use to reorder arguments.
// Mistakes are shown in the text as Go shows them: "%!d(MISSING)", "%!d(string=x)",
// "%!(EXTRA int=1)". Never fails.
std::string FormatArgs(std::string_view format, const FmtArg* args, size_t count);

template <typename... Args>
std::string Format(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatArgs(format, nullptr, 0);
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return FormatArgs(format, list, sizeof...(Args));
  }
}

// Go's strconv.Quote: a double-quoted string with Go escapes; printable non-ASCII
// characters are kept, invalid UTF-8 bytes become \x escapes.
std::string Quote(std::string_view s);

// Drops bytes that are not part of valid UTF-8 sequences.
std::string ValidUTF8(std::string_view s);

}  // namespace lumadora::base
