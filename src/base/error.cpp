/*
 * Builds errors as immutable records linked from the outermost message to its root cause. The
 * factories fill a Rep and hand it to Make, which freezes it behind a shared pointer. The queries
 * walk that chain from the outside in, and the first match wins.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>
#include <vector>

namespace lumadora::base {

Error Error::Make(Rep rep) { return Error(std::make_shared<const Rep>(std::move(rep))); }

Error Error::New(std::string message) {
  Rep rep;
  rep.message = std::move(message);
  return Make(std::move(rep));
}

Error Error::WithCode(ErrorCode code, std::string message) {
  Rep rep;
  rep.message = std::move(message);
  rep.code = code;
  return Make(std::move(rep));
}

Error Error::Errno(int errnum, std::string op) {
  Rep rep;
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in `buf`.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  rep.message = op.empty() ? std::string(text) : op + ": " + text;
  rep.errnum = errnum;
  return Make(std::move(rep));
}

Error Error::ExitStatus(int status) {
  Rep rep;
  rep.message = "exit status " + std::to_string(status);
  rep.code = ErrorCode::kProcessExit;
  rep.exit_code = status;
  return Make(std::move(rep));
}

Error Error::Signaled(int signal) {
  Rep rep;
  // sigabbrev_np gives null for a number without a signal name, which then takes the numeric form.
  // Signal 9 reads "signal: killed".
  std::string name = sigabbrev_np(signal) != nullptr ? strsignal(signal) : "";
  if (name.empty()) {
    name = "signal " + std::to_string(signal);
  }
  name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  rep.message = "signal: " + name;
  rep.code = ErrorCode::kProcessExit;
  rep.exit_code = -1;
  return Make(std::move(rep));
}

Error Error::Wrap(std::string message, Error cause) {
  Rep rep;
  rep.message = std::move(message);
  // A "no error" cause has a null rep_, so the chain simply ends here.
  rep.cause = cause.rep_;
  return Make(std::move(rep));
}

Error Error::Wrap(std::string message, Error cause, std::string after) {
  Rep rep;
  rep.message = std::move(message);
  rep.after = std::move(after);
  rep.cause = cause.rep_;
  return Make(std::move(rep));
}

Error Error::WithType(std::string type) const {
  if (!rep_) {
    return *this;
  }
  // Copies the outer record because other Error values may share it; the cause chain stays shared.
  Rep rep = *rep_;
  rep.type = std::move(type);
  return Make(std::move(rep));
}

// Joins the messages outermost first, then appends the trailing texts innermost first, so each
// follows the cause it belongs to. Wrapping "exit status 1" with message "ffmpeg" and after ": bad
// input" gives "ffmpeg: exit status 1: bad input".
std::string Error::Message() const {
  std::string out;
  std::vector<const std::string*> afters;  // outermost first
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (!r->after.empty()) {
      afters.push_back(&r->after);
    }
    if (r->message.empty()) {
      continue;
    }
    if (!out.empty()) {
      out += ": ";
    }
    out += r->message;
  }
  for (auto it = afters.rbegin(); it != afters.rend(); ++it) {
    out += **it;
  }
  return out;
}

const std::string& Error::Own() const {
  // Gives "no error" a string to return by reference.
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

Error Error::Cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::Has(ErrorCode code) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    // A wrapper made by Wrap is itself kGeneric, so asking for kGeneric matches it whatever its
    // cause is.
    if (r->code == code) {
      return true;
    }
  }
  return false;
}

int Error::Errno() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->errnum != 0) {
      return r->errnum;
    }
  }
  return 0;
}

std::optional<int> Error::ProcessExitCode() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    // Tests the code rather than exit_code, whose default 0 is present in records that have no
    // process behind them.
    if (r->code == ErrorCode::kProcessExit) {
      return r->exit_code;
    }
  }
  return std::nullopt;
}

std::string Error::TypeName() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (!r->type.empty()) {
      return r->type;
    }
  }
  return "base.Error";
}

}  // namespace lumadora::base
