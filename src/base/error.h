#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace lumadora::base {

// What an error is, as far as classifying it needs to know. An error's own code is
// set where it is made; `Error::Has` looks through the whole cause chain.
enum class ErrorCode {
  kGeneric,         // nothing more specific is known
  kDeadline,        // the operation's deadline passed
  kCancelled,       // the operation was cancelled
  kExecNotFound,    // an executable was not found on the search path
  kEOF,             // end of input reached
  kProcessExit,     // a child process ended unsuccessfully (status or signal)
  kNetworkTimeout,  // an I/O deadline or dial time-out of a network operation
  kServerClosed,    // an HTTP server was shut down or closed
  kRangeNoOverlap,  // no requested byte range overlaps the content
  kBodyTooLarge,    // a request body is longer than its reader allows
};

// An error value: a message and an optional cause, plus what classifying needs (an OS
// error number, a child's exit status, a code, a type tag).
//
// The default-constructed Error is "no error": operations without a value return `Error`,
// and callers test it with `ok()`. There is no conversion to bool, whose "true means failed"
// reads backwards beside Result's "true means a value".
// Errors are immutable and cheap to copy (one shared pointer).
//
// Text: `Message()` is the error's own message followed by ": " and the cause's text
// when there is a cause ("remux failed: exit status 1"); an empty own message shows
// only the cause's text.
class [[nodiscard]] Error {
 public:
  Error() = default;
  // Lets LM_TRY return an error from a function whose result type is Error.
  Error(tl::unexpected<Error> u) : Error(std::move(u.value())) {}  // NOLINT

  // A plain error with a message.
  static Error New(std::string message);
  // An error with a classification code ("context deadline exceeded" as kDeadline).
  static Error WithCode(ErrorCode code, std::string message);
  // An OS error: `op` followed by ": " and strerror(errnum); `op` may be empty.
  static Error Errno(int errnum, std::string op = {});
  // A child process that exited with `status` (0..255): "exit status N".
  static Error ExitStatus(int status);
  // A child process ended by `signal`: "signal: killed" and the like; exit code -1.
  static Error Signaled(int signal);
  // `message` with `cause` after a colon. A "no error" cause gives a plain error.
  static Error Wrap(std::string message, Error cause);
  // The same with `after` written as it stands after the cause's text, for messages that give
  // a detail behind the cause ("ffmpeg: exit status 1: <summary>").
  static Error Wrap(std::string message, Error cause, std::string after);
  // A copy of this error carrying a type tag (module.Type) for classification.
  Error WithType(std::string type) const;

  // True for "no error".
  bool ok() const { return rep_ == nullptr; }

  // The full text, causes included. "" for no error.
  std::string Message() const;
  // The error's own message without the cause.
  const std::string& Own() const;
  // The wrapped error, or no error.
  Error Cause() const;

  // True when this error or any cause has `code`.
  bool Has(ErrorCode code) const;
  // The first OS error number found in the chain, or 0.
  int Errno() const;
  // The first process exit code found in the chain (-1 for a signal), if any.
  std::optional<int> ProcessExitCode() const;
  // The first type tag found in the chain; "base.Error" when none was set.
  std::string TypeName() const;

 private:
  struct Rep {
    std::string message;
    ErrorCode code = ErrorCode::kGeneric;
    int errnum = 0;
    int exit_code = 0;
    std::string type;
    std::string after;  // written after the cause's text
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  static Error Make(Rep rep);

  std::shared_ptr<const Rep> rep_;
};

// The result of an operation that yields a value or fails.
template <typename T>
using Result = tl::expected<T, Error>;

// Makes the failed side of a Result.
inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }

namespace internal {
inline bool IsOk(const Error& e) { return e.ok(); }
template <typename T>
bool IsOk(const Result<T>& r) {
  return r.has_value();
}
inline Error TakeError(Error&& e) { return std::move(e); }
template <typename T>
Error TakeError(Result<T>&& r) {
  return std::move(r).error();
}
}  // namespace internal

}  // namespace lumadora::base

#define LM_CONCAT_INNER_(a, b) a##b
#define LM_CONCAT_(a, b) LM_CONCAT_INNER_(a, b)
#define LM_PICK_3_(a1, a2, a3, name, ...) name

// Returns the error of `expr` (an Error or a Result) from the enclosing function, whose
// return type may be Error or any Result.
//   LM_TRY(expr);
// With a second argument, the error returned is the cause of a new error whose message is
// `context` (a string expression, evaluated only on failure), so the caller's text reads
// "<context>: <cause>":
//   LM_TRY(WriteAll(fd, body), "writing " + path);
#define LM_TRY(...) \
  LM_PICK_3_(__VA_ARGS__, unused, LM_TRY_WRAP_, LM_TRY_PLAIN_, unused)(__VA_ARGS__)

// Unwraps the value of a Result into `lhs` (a declaration or an lvalue), or returns its
// error from the enclosing function:
//   LM_ASSIGN_OR_RETURN(auto fd, OpenFile(path));
// With a third argument, the error returned is wrapped with that context as LM_TRY does:
//   LM_ASSIGN_OR_RETURN(std::string text, ReadFile(path), "reading " + path);
#define LM_ASSIGN_OR_RETURN(...) \
  LM_PICK_3_(__VA_ARGS__, LM_ASSIGN_OR_WRAP_, LM_ASSIGN_OR_RETURN_PLAIN_, unused)(__VA_ARGS__)

#define LM_TRY_PLAIN_(expr)                                                                       \
  do {                                                                                            \
    auto&& lm_try_r_ = (expr);                                                                    \
    if (!::lumadora::base::internal::IsOk(lm_try_r_)) {                                           \
      return ::lumadora::base::Fail(::lumadora::base::internal::TakeError(std::move(lm_try_r_))); \
    }                                                                                             \
  } while (0)

#define LM_TRY_WRAP_(expr, context)                                                 \
  do {                                                                              \
    auto&& lm_try_r_ = (expr);                                                      \
    if (!::lumadora::base::internal::IsOk(lm_try_r_)) {                             \
      return ::lumadora::base::Fail(::lumadora::base::Error::Wrap(                  \
          (context), ::lumadora::base::internal::TakeError(std::move(lm_try_r_)))); \
    }                                                                               \
  } while (0)

// `tmp` and `lhs` name declarations, so they cannot be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define LM_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)          \
  auto tmp = (expr);                                       \
  if (!tmp.has_value()) {                                  \
    return ::lumadora::base::Fail(std::move(tmp).error()); \
  }                                                        \
  lhs = std::move(*tmp)

#define LM_ASSIGN_OR_WRAP_IMPL_(tmp, lhs, expr, context)                   \
  auto tmp = (expr);                                                       \
  if (!tmp.has_value()) {                                                  \
    return ::lumadora::base::Fail(                                         \
        ::lumadora::base::Error::Wrap((context), std::move(tmp).error())); \
  }                                                                        \
  lhs = std::move(*tmp)
// NOLINTEND(bugprone-macro-parentheses)

#define LM_ASSIGN_OR_RETURN_PLAIN_(lhs, expr) \
  LM_ASSIGN_OR_RETURN_IMPL_(LM_CONCAT_(lm_assign_r_, __LINE__), lhs, expr)
#define LM_ASSIGN_OR_WRAP_(lhs, expr, context) \
  LM_ASSIGN_OR_WRAP_IMPL_(LM_CONCAT_(lm_assign_r_, __LINE__), lhs, expr, context)
